// The Moxal window's page: follows the program's sessions, draws the radial
// menu around the pointer, runs actions and shows the settings, result and
// notebook panels. Talks to the program only through window.velko (invoke
// and listen). Uses VelkoI18n (i18n.js) and VelkoMoxal (moxal-geometry.js).
'use strict';

(function () {
  const bridge = window.velko;
  const I18n = window.VelkoI18n;
  const Moxal = window.VelkoMoxal;

  const SVG = 'http://www.w3.org/2000/svg';
  const BRANCH = ['english', 'french', 'english_improve'];
  const body = document.body;
  const byId = function (id) {
    return document.getElementById(id);
  };

  // --- Elements -------------------------------------------------------------
  const scene = byId('scene');
  const links = byId('links');
  const dragWire = byId('drag-wire');
  const settingsToggle = byId('settings-toggle');
  const origin = byId('origin');
  const ghost = byId('ghost');
  const translationChildren = byId('translation-children');
  const submenuBack = byId('submenu-back');
  const hint = byId('hint');
  const errorLine = byId('error');
  const settingsPanel = byId('settings-panel');
  const learningPanel = byId('learning-panel');
  const resultPanel = byId('result-panel');
  // The panels by the names `panel` takes.
  const PANELS = { settings: settingsPanel, result: resultPanel, learning: learningPanel };

  const settingsForm = byId('settings-form');
  const languageSelect = byId('language');
  const endpointInput = byId('endpoint');
  const modelSelect = byId('model');
  const refreshButton = byId('refresh');
  const resetButton = byId('shortcuts-reset');
  const saveButton = byId('save');
  const settingsStatusLine = byId('settings-status');

  const resultStatus = byId('result-status');
  const resultText = byId('result-text');
  const resultCopy = byId('result-copy');

  const learningEnabled = byId('learning-enabled');
  const learningStats = byId('learning-stats');
  const learningReview = byId('learning-review');
  const learningMastered = byId('learning-mastered');
  const learningStatusLine = byId('learning-status');
  const learningList = byId('learning-list');
  const learningRefresh = byId('learning-refresh');
  const learningClear = byId('learning-clear');
  const learningConfirm = byId('learning-confirm');
  const learningClearConfirm = byId('learning-clear-confirm');

  // --- State ----------------------------------------------------------------
  let context = null; // the MoxalPayload of the session on show
  let points = null; // the current RadialLayout
  let dragging = false;
  let submitting = false;
  let lastId = -1;
  let panel = null; // null, "settings", "result" or "learning"
  let settings = null;
  let settingsRequest = 0;
  let learning = null; // the NotebookView on show
  let learningFilter = false; // false: cards to review; true: learned cards
  let learningLoading = false;
  let language = 'en';
  let translationOpen = false;
  const shortcutActions = ['menu', 'correct', 'english', 'improve'];
  let defaultShortcuts = null;
  const buttons = Array.from(document.querySelectorAll('[data-action]'));
  let settingsLocked = false; // the settings form is waiting for a reply

  const translateButton = buttonFor('translate');

  // --- Bridge and texts -----------------------------------------------------
  function invoke(name, args) {
    try {
      return Promise.resolve(args === undefined ? bridge.invoke(name) : bridge.invoke(name, args));
    } catch (error) {
      return Promise.reject(error);
    }
  }

  function listen(name, handler) {
    try {
      return Promise.resolve(bridge.listen(name, handler));
    } catch (error) {
      return Promise.reject(error);
    }
  }

  // The text of a refusal: the program refuses with a string; anything else
  // (an exception of the page itself) is shown by its message.
  function reason(error) {
    if (typeof error === 'string') return error;
    if (error && typeof error.message === 'string') return error.message;
    return String(error);
  }

  function t(key, values) {
    return I18n.text(language, key, values);
  }

  function message(value) {
    return I18n.message(language, value);
  }

  function buttonFor(action) {
    return buttons.find(function (button) {
      return button.dataset.action === action;
    });
  }

  function focusMascot() {
    origin.focus({ preventScroll: true });
  }

  function setError(text) {
    errorLine.textContent = text;
    placeError();
  }

  function showHint() {
    hint.textContent = t(submitting ? 'working' : translationOpen ? 'translation_help' : 'help');
  }

  function setNodesDisabled(disabled) {
    for (const button of buttons) button.disabled = disabled;
  }

  // --- Sessions -------------------------------------------------------------
  function open(next) {
    if (!next || typeof next !== 'object' || !(next.session_id > lastId)) return;
    lastId = next.session_id;
    context = next;
    dragging = false;
    submitting = false;
    settingsRequest += 1;
    setTranslation(false);
    if (next.language) applyLanguage(next.language);
    const nothing = !next.characters;
    if (nothing && (next.view === 'settings' || next.view === 'result')) setError('');
    else setError(next.error === null || next.error === undefined ? '' : message(next.error));
    body.classList.add('ready');
    body.classList.remove('dragging', 'busy');
    scene.setAttribute('aria-busy', 'false');
    settingsToggle.disabled = false;
    hint.textContent = t('help');
    setNodesDisabled(nothing);
    arrange();
    highlight(null);
    setPanel(null);
    lookAt(points.origin.x, points.origin.y);
    if (next.view === 'settings') showSettings();
    else if (next.view === 'result') showResult();
    else focusMascot();
    if (next.action) working(next);
  }

  function dismiss() {
    context = null;
    dragging = false;
    submitting = false;
    settingsRequest += 1;
    highlight(null);
    setPanel(null);
    setTranslation(false);
    body.classList.remove('ready', 'dragging', 'busy');
    scene.setAttribute('aria-busy', 'false');
  }

  function close() {
    dismiss();
    invoke('hide_moxal').catch(function (error) {
      setError(message(reason(error)));
    });
  }

  function working(next) {
    if (!context || !next || next.session_id !== context.session_id) return;
    setTranslation(BRANCH.includes(next.action));
    submitting = true;
    dragging = false;
    highlight(next.action);
    body.classList.remove('dragging');
    body.classList.add('busy');
    scene.setAttribute('aria-busy', 'true');
    setError('');
    showHint();
    settingsToggle.disabled = true;
    setNodesDisabled(true);
  }

  function execute(action) {
    if (!context || !context.characters || panel !== null || submitting) return;
    const sessionId = context.session_id;
    working({ session_id: sessionId, action: action });
    invoke('moxal_action', { sessionId: sessionId, action: action }).catch(function (error) {
      if (!context || context.session_id !== sessionId) return;
      submitting = false;
      body.classList.remove('busy');
      highlight(null);
      scene.setAttribute('aria-busy', 'false');
      settingsToggle.disabled = false;
      showHint();
      setNodesDisabled(!context.characters);
      setError(message(reason(error)));
    });
  }

  function setPanel(next) {
    if (next && translationOpen) setTranslation(false);
    const previous = panel;
    panel = next;
    for (const name of Object.keys(PANELS)) PANELS[name].hidden = next !== name;
    learningConfirm.hidden = true;
    body.classList.toggle('panel-open', next !== null);
    if (next !== null) placePanels();
    else if (previous !== null) placeError();
  }

  // Gives the keyboard focus to a control; `reveal` scrolls its panel to it
  // (the controls at a panel's top need no scrolling).
  function focusControl(element, reveal) {
    element.focus({ preventScroll: reveal !== true });
  }

  // The controls of an element that Tab reaches, in document order.
  function tabStops(root) {
    return Array.from(root.querySelectorAll('button, input, select, textarea, summary, [tabindex]')).filter(function (item) {
      return !item.disabled && item.tabIndex >= 0 && item.getClientRects().length > 0;
    });
  }

  // Tab and Shift+Tab go round the controls of the open panel, and bring a
  // focus that is outside it (on the page itself, once the control that had
  // it was disabled) back in.
  function keepTabInPanel(event) {
    const section = panel && PANELS[panel];
    if (!section) return;
    const stops = tabStops(section);
    if (!stops.length) return;
    const active = document.activeElement;
    const inside = section.contains(active);
    const first = stops[0];
    const last = stops[stops.length - 1];
    if (event.shiftKey ? !inside || active === first : !inside || active === last) {
      event.preventDefault();
      focusControl(event.shiftKey ? last : first, true);
    }
  }

  function backToMenu() {
    settingsRequest += 1;
    setPanel(null);
    focusMascot();
  }

  // The notebook goes back to the settings, or, while an action runs (the
  // settings cannot open then), to the busy menu.
  function leaveLearning() {
    if (submitting) backToMenu();
    else showSettings();
  }

  function applyLanguage(value) {
    language = value === 'fr' ? 'fr' : 'en';
    if (context) context.language = language;
    document.documentElement.lang = language;
    for (const element of document.querySelectorAll('[data-i18n]')) {
      element.textContent = t(element.dataset.i18n);
    }
    for (const element of document.querySelectorAll('[data-i18n-aria]')) {
      element.setAttribute('aria-label', t(element.dataset.i18nAria));
    }
    showHint();
    if (panel === 'learning' && learning) renderLearning();
  }

  function settingsActive(request) {
    return context !== null && panel === 'settings' && request === settingsRequest;
  }

  function learningActive(request) {
    return context !== null && panel === 'learning' && request === settingsRequest;
  }

  // --- Radial menu ----------------------------------------------------------
  function position(element, x, y) {
    element.style.left = x + 'px';
    element.style.top = y + 'px';
  }

  function coordinate(value) {
    const number = Number(value);
    return Number.isFinite(number) ? number : 0;
  }

  function linkPath(from, to, classes, action) {
    const path = document.createElementNS(SVG, 'path');
    path.setAttribute('d', 'M ' + from.x + ' ' + from.y + ' L ' + to.x + ' ' + to.y);
    path.setAttribute('class', classes);
    if (action) path.dataset.action = action;
    return path;
  }

  function arrange() {
    if (!context) return;
    const width = window.innerWidth;
    const height = window.innerHeight;
    points = Moxal.layout(width, height, coordinate(context.x), coordinate(context.y));
    const c = points.center;
    const o = points.origin;
    const translateNode = points.nodes[2];

    position(origin, o.x, o.y);
    position(settingsToggle, c.x, c.y - 65);
    position(hint, c.x, translationOpen ? translateNode.y + 43 : Math.min(height - 30, c.y + 194));
    position(submenuBack, c.x, c.y + 58);

    links.replaceChildren();
    const placed = points.nodes.map(function (node) {
      return { node: node, from: o, classes: 'link root-link' };
    });
    if (translationOpen) {
      for (const node of points.translations) placed.push({ node: node, from: translateNode, classes: 'link sub-link' });
    }
    for (const item of placed) {
      const button = buttonFor(item.node.action);
      button.querySelector('.number').textContent = String(item.node.number);
      button.setAttribute('aria-keyshortcuts', String(item.node.number));
      position(button, item.node.x, item.node.y);
      links.appendChild(linkPath(item.from, item.node, item.classes, item.node.action));
    }
    links.appendChild(linkPath(o, { x: c.x, y: c.y - 65 }, 'utility-link', null));
    placePanels();
    placeError();
  }

  // --- Placing the error line and the panels ---------------------------------
  const EDGE = 8; // least distance from the window's edges
  const CLEARANCE = 4; // least distance of the error line from a radial control

  // The centre of a box of `size` nearest to `centre` that keeps the box
  // EDGE px inside [0, room]; the middle when the box cannot fit.
  function within(centre, size, room) {
    const low = size / 2 + EDGE;
    const high = room - size / 2 - EDGE;
    if (low > high) return room / 2;
    return Math.min(high, Math.max(low, centre));
  }

  // Each panel at its place in the layout, moved inward only as far as its
  // actual size needs to stay inside the window (a tall result panel near
  // the top or the bottom edge). Hidden panels are not measured.
  function placePanels() {
    if (!context || !points) return;
    const width = window.innerWidth;
    const height = window.innerHeight;
    const c = points.center;
    const panelX = Math.max(226, Math.min(width - 226, c.x));
    const resultY = Math.max(215, Math.min(height - 215, c.y));
    const spots = [
      [settingsPanel, panelX, height / 2],
      [resultPanel, panelX, resultY],
      [learningPanel, panelX, height / 2],
    ];
    const sizes = spots.map(function (spot) {
      return spot[0].hidden ? null : { width: spot[0].offsetWidth, height: spot[0].offsetHeight };
    });
    spots.forEach(function (spot, i) {
      const size = sizes[i];
      if (!size) position(spot[0], spot[1], spot[2]);
      else position(spot[0], within(spot[1], size.width, width), within(spot[2], size.height, height));
    });
  }

  // The boxes of the radial parts on show that the error line must not cover.
  function radialBoxes() {
    const boxes = [];
    const add = function (element, grow) {
      if (!element || element.offsetWidth === 0) return;
      const box = element.getBoundingClientRect();
      boxes.push({ left: box.left - grow, top: box.top - grow, right: box.right + grow, bottom: box.bottom + grow });
    };
    for (const button of buttons) {
      add(button, 0);
      add(button.querySelector('.number'), 0);
    }
    add(origin, 10); // the mascot's outer ring
    add(settingsToggle, 0);
    add(submenuBack, 0);
    add(hint, 0);
    return boxes;
  }

  // The error line hangs centred under its point in the layout. Where that
  // box would cover a node, the mascot or another radial part, or leave the
  // window, it goes to the nearest place that is clear of them all, tried at
  // the edges of those parts and of the window.
  function placeError() {
    if (!context || !points) return;
    const x = points.center.x;
    const y = Math.max(10, points.center.y - 205);
    position(errorLine, x, y);
    if (errorLine.textContent === '' || panel !== null) return;
    const width = window.innerWidth;
    const height = window.innerHeight;
    const w = errorLine.offsetWidth;
    const h = errorLine.offsetHeight;
    const boxes = radialBoxes();
    const clear = function (left, top) {
      if (left < EDGE || top < EDGE || left + w > width - EDGE || top + h > height - EDGE) return false;
      return boxes.every(function (box) {
        return (
          left >= box.right + CLEARANCE ||
          left + w <= box.left - CLEARANCE ||
          top >= box.bottom + CLEARANCE ||
          top + h <= box.top - CLEARANCE
        );
      });
    };
    const left0 = x - w / 2;
    const lefts = [left0, EDGE, width - EDGE - w];
    const tops = [y, EDGE, height - EDGE - h];
    for (const box of boxes) {
      lefts.push(box.left - CLEARANCE - w, box.right + CLEARANCE);
      tops.push(box.top - CLEARANCE - h, box.bottom + CLEARANCE);
    }
    let best = null;
    for (const top of tops) {
      for (const left of lefts) {
        if (!clear(left, top)) continue;
        const distance = Math.hypot(left - left0, top - y);
        if (best === null || distance < best.distance) best = { left: left, top: top, distance: distance };
      }
    }
    if (best === null) {
      best = { left: Math.min(width - EDGE - w, Math.max(EDGE, left0)), top: Math.min(height - EDGE - h, Math.max(EDGE, y)) };
    }
    if (best.left !== left0 || best.top !== y) position(errorLine, best.left + w / 2, best.top);
  }

  function lookAt(x, y) {
    if (!context || !points || panel !== null) return;
    const g = Moxal.gaze(x, y, points.origin);
    origin.style.setProperty('--look-x', g.x + 'px');
    origin.style.setProperty('--look-y', g.y + 'px');
    origin.style.setProperty('--face-x', g.x * 0.25 + 'px');
    origin.style.setProperty('--face-y', g.y * 0.25 + 'px');
    origin.style.setProperty('--face-tilt', g.x * 0.8 + 'deg');
  }

  function highlight(action) {
    for (const button of buttons) button.classList.toggle('active', action !== null && button.dataset.action === action);
    for (const path of links.querySelectorAll('.link')) {
      path.classList.toggle('active', action !== null && path.dataset.action === action);
    }
  }

  function setTranslation(open) {
    translationOpen = open;
    translationChildren.hidden = !open;
    submenuBack.hidden = !open;
    body.classList.toggle('branch-open', open);
    translateButton.setAttribute('aria-expanded', open ? 'true' : 'false');
    showHint();
    arrange();
    highlight(null);
  }

  function choose(action) {
    if (!context || !context.characters || panel !== null || submitting) return;
    if (action === 'translate') setTranslation(true);
    else execute(action);
  }

  function hoverTarget(x, y) {
    if (!points) return null;
    if (translationOpen) {
      return Moxal.targetAt(x, y, points.translations) || Moxal.targetAt(x, y, [points.nodes[2]]);
    }
    return Moxal.targetAt(x, y, points.nodes);
  }

  function drawWire(x, y) {
    const o = points.origin;
    let d = 'M ' + o.x + ' ' + o.y;
    if (translationOpen) d += ' L ' + points.nodes[2].x + ' ' + points.nodes[2].y;
    dragWire.setAttribute('d', d + ' L ' + x + ' ' + y);
  }

  function distanceToMascot(x, y) {
    return Math.hypot(x - points.origin.x, y - points.origin.y);
  }

  scene.addEventListener('pointerdown', function (event) {
    if (!context || submitting || event.button !== 0) return;
    if (event.target.closest('.node, .panel, #settings-toggle, #submenu-back')) return;
    if (panel !== null || distanceToMascot(event.clientX, event.clientY) > 55) {
      close();
      return;
    }
    event.preventDefault();
    dragging = true;
    body.classList.add('dragging');
    scene.setPointerCapture(event.pointerId);
    position(ghost, event.clientX, event.clientY);
    drawWire(event.clientX, event.clientY);
  });

  scene.addEventListener('pointermove', function (event) {
    const x = event.clientX;
    const y = event.clientY;
    lookAt(x, y);
    if (!context || !context.characters || submitting || panel !== null) return;
    if (translationOpen && distanceToMascot(x, y) < 45) setTranslation(false);
    const target = hoverTarget(x, y);
    if (target === 'translate' && !translationOpen) setTranslation(true);
    highlight(target);
    if (dragging) {
      position(ghost, x, y);
      drawWire(x, y);
    }
  });

  scene.addEventListener('pointerup', function (event) {
    if (!dragging) return;
    event.preventDefault();
    const target = hoverTarget(event.clientX, event.clientY);
    dragging = false;
    body.classList.remove('dragging');
    if (scene.hasPointerCapture(event.pointerId)) scene.releasePointerCapture(event.pointerId);
    if (target) choose(target);
    else if (!translationOpen) close();
  });

  scene.addEventListener('pointercancel', function () {
    if (dragging) close();
  });

  // --- Keyboard -------------------------------------------------------------
  document.addEventListener('keydown', function (event) {
    if (event.key === 'Tab' && !event.ctrlKey && !event.altKey && !event.metaKey) {
      keepTabInPanel(event);
      return;
    }
    if (panel === 'learning') {
      if (event.key === 'Escape') {
        event.preventDefault();
        if (!learningConfirm.hidden) hideConfirm();
        else leaveLearning();
      }
      return;
    }
    if (event.key === 'Escape') {
      event.preventDefault();
      if (panel !== null) backToMenu();
      else if (translationOpen && !submitting) setTranslation(false);
      else close();
      return;
    }
    if (!context || submitting || panel === 'settings') return;
    if (event.key === 'Backspace' && translationOpen && panel === null) {
      event.preventDefault();
      setTranslation(false);
      return;
    }
    const action = Moxal.actionForKey(event, translationOpen);
    if (action === 'settings') {
      event.preventDefault();
      showSettings();
    } else if (action && panel === null) {
      event.preventDefault();
      highlight(action);
      choose(action);
    }
  });

  // --- Settings panel -------------------------------------------------------
  // Modifier combinations: the bit sets 1 to 15 of Control 1, Alt 2, Shift 4,
  // Super 8, without Shift alone (a global shortcut needs Control, Alt or Super).
  const MODIFIERS = ['Control', 'Alt', 'Shift', 'Super'];
  const COMBINATIONS = [];
  for (let bits = 1; bits <= 15; bits += 1) {
    if (bits === 4) continue;
    COMBINATIONS.push(
      MODIFIERS.filter(function (name, i) {
        return bits & (1 << i);
      }).join('+'),
    );
  }
  const KEYS = [];
  for (let code = 65; code <= 90; code += 1) KEYS.push('Key' + String.fromCharCode(code));
  for (let digit = 0; digit <= 9; digit += 1) KEYS.push('Digit' + digit);
  KEYS.push('Space', 'Tab', 'Enter');
  for (let f = 1; f <= 12; f += 1) KEYS.push('F' + f);
  const MODIFIER_WORDS = {
    ctrl: 'Control',
    control: 'Control',
    alt: 'Alt',
    option: 'Alt',
    shift: 'Shift',
    super: 'Super',
    meta: 'Super',
    cmd: 'Super',
    command: 'Super',
  };
  const SLOT_NAME = { menu: 'shortcut_menu', correct: 'correct', english: 'english', improve: 'improve' };

  function slotSelects(slot) {
    return { mods: byId('shortcut-' + slot + '-mods'), key: byId('shortcut-' + slot + '-key') };
  }

  function modifierLabel(combination) {
    return combination
      .split('+')
      .map(function (name) {
        if (name === 'Control') return 'Ctrl';
        if (name === 'Shift') return t('shortcut_shift');
        if (name === 'Super') return 'Win';
        return name;
      })
      .join(' + ');
  }

  function keyLabel(key) {
    if (key.startsWith('Key') && key.length === 4) return key.slice(3);
    if (key.startsWith('Digit') && key.length === 6) return key.slice(5);
    if (key === 'Space') return t('shortcut_space');
    if (key === 'Enter') return t('shortcut_enter');
    return key;
  }

  function parseShortcut(text) {
    const words = text.split('+');
    let key = words.pop();
    if (key === '') key = 'Space';
    else if (/^[A-Za-z]$/.test(key)) key = 'Key' + key.toUpperCase();
    const found = new Set();
    for (const word of words) {
      const name = MODIFIER_WORDS[word.toLowerCase()];
      if (name) found.add(name);
    }
    const combination = MODIFIERS.filter(function (name) {
      return found.has(name);
    }).join('+');
    return { combination: combination, key: key };
  }

  function renderShortcuts(bindings) {
    for (const slot of shortcutActions) {
      const text = bindings && typeof bindings[slot] === 'string' ? bindings[slot] : '';
      const parsed = parseShortcut(text);
      const selects = slotSelects(slot);
      const modOptions = [];
      if (slot !== 'menu') modOptions.push(new Option(t('shortcut_disabled'), ''));
      for (const combination of COMBINATIONS) modOptions.push(new Option(modifierLabel(combination), combination));
      selects.mods.replaceChildren.apply(selects.mods, modOptions);
      selects.mods.selectedIndex = modOptions.findIndex(function (option) {
        return option.value === parsed.combination;
      });
      const keyOptions = KEYS.map(function (key) {
        return new Option(keyLabel(key), key);
      });
      if (!KEYS.includes(parsed.key)) keyOptions.push(new Option(parsed.key, parsed.key));
      selects.key.replaceChildren.apply(selects.key, keyOptions);
      selects.key.value = parsed.key;
      selects.key.disabled = settingsLocked || selects.mods.value === '';
      const name = t(SLOT_NAME[slot]);
      selects.mods.setAttribute('aria-label', name + ' · ' + t('shortcut_modifiers'));
      selects.key.setAttribute('aria-label', name + ' · ' + t('shortcut_key'));
    }
  }

  function readShortcuts() {
    const bindings = {};
    for (const slot of shortcutActions) {
      const selects = slotSelects(slot);
      bindings[slot] = selects.mods.value === '' ? '' : selects.mods.value + '+' + selects.key.value;
    }
    return bindings;
  }

  function settingsBusy(busy) {
    settingsLocked = busy;
    for (const control of [saveButton, refreshButton, endpointInput, modelSelect, languageSelect, resetButton]) {
      control.disabled = busy;
    }
    for (const slot of shortcutActions) {
      const selects = slotSelects(slot);
      selects.mods.disabled = busy;
      selects.key.disabled = busy || selects.mods.value === '';
    }
  }

  function settingsStatus(text, error) {
    settingsStatusLine.textContent = I18n.message(language, text);
    settingsStatusLine.classList.toggle('failure', error === true);
  }

  function fillModels(names, selected) {
    const options = names.map(function (name) {
      return new Option(name, name);
    });
    modelSelect.replaceChildren.apply(modelSelect, options);
    modelSelect.selectedIndex = Math.max(0, names.indexOf(selected));
  }

  async function fetchModels(request, candidate) {
    const reply = await invoke('list_models', { settings: candidate });
    if (!settingsActive(request)) return;
    const names = Array.isArray(reply) ? reply.map(String) : [];
    const model = String(candidate.model === undefined || candidate.model === null ? '' : candidate.model);
    fillModels(names.length ? names : [model], model);
    if (names.length) settingsStatus(t(names.length === 1 ? 'models_one' : 'models_many', { count: names.length }));
    else settingsStatus(t('no_models'), true);
  }

  function joinLines(first, second) {
    return first ? first + '\n' + second : second;
  }

  async function showSettings() {
    if (!context || submitting) return;
    setPanel('settings');
    focusControl(byId('settings-close'));
    settingsRequest += 1;
    const request = settingsRequest;
    settingsBusy(true);
    settingsStatus(t('loading_settings'));
    try {
      const replies = await Promise.all([invoke('get_settings'), invoke('shortcut_defaults')]);
      if (!settingsActive(request)) return;
      const stored = replies[0];
      settings = stored;
      defaultShortcuts = replies[1];
      applyLanguage(stored.language || 'en');
      languageSelect.value = language;
      endpointInput.value = stored.endpoint === undefined || stored.endpoint === null ? '' : String(stored.endpoint);
      const model = stored.model === undefined || stored.model === null ? '' : String(stored.model);
      fillModels([model], model);
      renderShortcuts(stored.shortcuts || defaultShortcuts);
      await fetchModels(request, stored);
      if (settingsActive(request) && context.error) settingsStatus(context.error, true);
    } catch (error) {
      if (settingsActive(request)) settingsStatus(joinLines(context.error, reason(error)), true);
    } finally {
      if (settingsActive(request)) settingsBusy(false);
    }
  }

  async function refreshModels() {
    if (!context || settings === null) return;
    settingsRequest += 1;
    const request = settingsRequest;
    const candidate = Object.assign({}, settings, {
      endpoint: endpointInput.value.trim(),
      model: modelSelect.value || settings.model,
      language: language,
    });
    settingsBusy(true);
    settingsStatus(t('connecting'));
    try {
      await fetchModels(request, candidate);
    } catch (error) {
      if (settingsActive(request)) settingsStatus(reason(error), true);
    } finally {
      if (settingsActive(request)) settingsBusy(false);
    }
  }

  async function saveSettings(event) {
    event.preventDefault();
    if (!context || panel !== 'settings') return;
    settingsRequest += 1;
    const request = settingsRequest;
    const next = {
      endpoint: endpointInput.value.trim(),
      model: modelSelect.value,
      language: languageSelect.value,
      shortcuts: readShortcuts(),
    };
    settingsBusy(true);
    settingsStatus(t('saving'));
    try {
      await invoke('save_settings', { settings: next });
      if (!settingsActive(request)) return;
      settings = next;
      context.error = null;
      applyLanguage(next.language);
      renderShortcuts(next.shortcuts);
      settingsStatus(t('saved', { model: next.model }));
    } catch (error) {
      if (settingsActive(request)) settingsStatus(reason(error), true);
    } finally {
      if (settingsActive(request)) settingsBusy(false);
    }
  }

  // --- Result panel ---------------------------------------------------------
  function showResult() {
    setPanel('result');
    resultStatus.textContent = context.error ? message(context.error) : t('result_ready');
    const result = typeof context.result === 'string' ? context.result : '';
    resultText.value = result;
    resultText.hidden = result === '';
    resultCopy.disabled = result === '';
    placePanels();
    if (resultCopy.disabled) focusControl(byId('result-close'));
    else focusControl(resultCopy, true);
  }

  function copyResult() {
    if (!context) return;
    const sessionId = context.session_id;
    // An answer about an earlier session says nothing about the one on show.
    const current = function () {
      return context !== null && context.session_id === sessionId;
    };
    invoke('copy_result', { sessionId: sessionId }).then(
      function () {
        if (current()) resultStatus.textContent = t('copied');
      },
      function (error) {
        if (current()) resultStatus.textContent = message(reason(error));
      },
    );
  }

  // --- Notebook panel -------------------------------------------------------
  function learningBusy(busy) {
    learningLoading = busy;
    learningPanel.setAttribute('aria-busy', busy ? 'true' : 'false');
    for (const control of [
      learningEnabled,
      learningRefresh,
      learningReview,
      learningMastered,
      learningClear,
      learningClearConfirm,
    ]) {
      control.disabled = busy;
    }
  }

  function learningStatus(text, error) {
    learningStatusLine.textContent = I18n.message(language, text);
    learningStatusLine.classList.toggle('failure', error === true);
  }

  // Hides the clear confirmation; a focus that was in it goes back to the
  // clear button.
  function hideConfirm() {
    const had = learningConfirm.contains(document.activeElement);
    learningConfirm.hidden = true;
    if (had) focusControl(learningClear);
  }

  function markTabs() {
    learningReview.setAttribute('aria-pressed', learningFilter ? 'false' : 'true');
    learningMastered.setAttribute('aria-pressed', learningFilter ? 'true' : 'false');
  }

  function element(tag, className, text) {
    const node = document.createElement(tag);
    if (className) node.className = className;
    if (text !== undefined) node.textContent = text;
    return node;
  }

  function passage(tag, text, placeholderKey) {
    const value = typeof text === 'string' ? text : '';
    if (value !== '') return element(tag, null, value);
    return element(tag, 'learning-none', t(placeholderKey));
  }

  function card(entry) {
    const article = element('article', 'learning-card');
    const heading = element('div', 'learning-card-heading');
    heading.append(
      element('strong', null, message(entry.topic)),
      element('small', null, t(entry.count === 1 ? 'observations_one' : 'observations_many', { count: entry.count })),
    );
    const diff = element('div', 'learning-diff');
    diff.append(passage('del', entry.before, 'addition'), element('span', null, '→'), passage('ins', entry.after, 'removal'));
    const tip = element('p', 'learning-tip', message(entry.tip));
    const mastered = entry.mastered === true;
    const button = element('button', 'learning-mark', t(mastered ? 'unmark_mastered' : 'mark_mastered'));
    button.type = 'button';
    button.addEventListener('click', function () {
      updateLearning('mark_learned', { id: entry.id, mastered: !mastered });
    });
    article.append(heading, diff, tip, button);
    return article;
  }

  function renderLearning() {
    if (!learning) return;
    const view = learning;
    learningEnabled.checked = view.enabled === true;
    const entries = Array.isArray(view.entries) ? view.entries : [];
    const todo = entries.filter(function (entry) {
      return entry.mastered !== true;
    }).length;
    const acquired = entries.length - todo;
    learningStats.textContent = t(view.corrections === 1 ? 'stats_one' : 'stats_many', {
      count: view.corrections,
      todo: todo,
      acquired: acquired,
    });
    learningReview.textContent = t('review_count', { count: todo });
    learningMastered.textContent = t('mastered_count', { count: acquired });
    markTabs();
    const shown = entries.filter(function (entry) {
      return (entry.mastered === true) === learningFilter;
    });
    if (shown.length) {
      learningList.replaceChildren.apply(learningList, shown.map(card));
    } else {
      const key = learningFilter ? 'empty_mastered' : entries.length ? 'all_reviewed' : 'empty';
      learningList.replaceChildren(element('p', 'learning-empty', t(key)));
    }
    if (typeof view.error === 'string' && view.error !== '') learningStatus(view.error, true);
    else if (Number(view.skipped) > 0) learningStatus(t('skipped', { count: view.skipped }));
    else if (view.enabled !== true) learningStatus(t('paused'));
    else learningStatus('');
  }

  async function showLearning() {
    if (!context || submitting) return;
    setPanel('learning');
    focusControl(byId('learning-close'));
    learningFilter = false;
    learning = null;
    learningList.replaceChildren();
    learningStats.textContent = '';
    learningReview.textContent = t('review');
    learningMastered.textContent = t('mastered');
    markTabs();
    settingsRequest += 1;
    const request = settingsRequest;
    learningBusy(true);
    learningStatus(t('loading_notebook'));
    try {
      const view = await invoke('get_learning');
      if (learningActive(request)) {
        learning = view;
        renderLearning();
      }
    } catch (error) {
      if (learningActive(request)) learningStatus(reason(error), true);
    } finally {
      if (learningActive(request)) learningBusy(false);
    }
  }

  async function updateLearning(command, args) {
    if (!context || panel !== 'learning' || learningLoading) return;
    settingsRequest += 1;
    const request = settingsRequest;
    learningBusy(true);
    learningStatus(t('updating'));
    try {
      const view = await invoke(command, args);
      if (learningActive(request)) {
        learning = view;
        renderLearning();
        hideConfirm();
      }
    } catch (error) {
      if (learningActive(request)) {
        // A refused switch does not stay flipped.
        if (learning) learningEnabled.checked = learning.enabled === true;
        else if (command === 'set_learning_enabled') learningEnabled.checked = !args.enabled;
        learningStatus(reason(error), true);
      }
    } finally {
      if (learningActive(request)) learningBusy(false);
    }
  }

  // --- Wiring ---------------------------------------------------------------
  settingsToggle.addEventListener('click', showSettings);
  for (const button of buttons) {
    button.addEventListener('click', function () {
      choose(button.dataset.action);
    });
  }
  submenuBack.addEventListener('click', function () {
    if (submitting) return;
    setTranslation(false);
    focusMascot();
  });
  for (const id of ['settings-close', 'settings-back', 'result-close', 'result-back']) {
    byId(id).addEventListener('click', backToMenu);
  }
  byId('result-settings').addEventListener('click', showSettings);
  for (const id of ['learning-back', 'learning-close']) {
    byId(id).addEventListener('click', leaveLearning);
  }
  byId('learning-open').addEventListener('click', showLearning);

  settingsForm.addEventListener('submit', saveSettings);
  refreshButton.addEventListener('click', refreshModels);
  resetButton.addEventListener('click', function () {
    if (defaultShortcuts) renderShortcuts(defaultShortcuts);
  });
  for (const slot of shortcutActions) {
    const selects = slotSelects(slot);
    selects.mods.addEventListener('change', function () {
      selects.key.disabled = settingsLocked || selects.mods.value === '';
    });
  }

  resultCopy.addEventListener('click', copyResult);

  learningRefresh.addEventListener('click', function () {
    updateLearning('get_learning');
  });
  learningEnabled.addEventListener('change', function () {
    updateLearning('set_learning_enabled', { enabled: learningEnabled.checked });
  });
  learningReview.addEventListener('click', function () {
    learningFilter = false;
    markTabs();
    renderLearning();
  });
  learningMastered.addEventListener('click', function () {
    learningFilter = true;
    markTabs();
    renderLearning();
  });
  learningClear.addEventListener('click', function () {
    learningConfirm.hidden = false;
    focusControl(byId('learning-clear-cancel'), true);
  });
  byId('learning-clear-cancel').addEventListener('click', hideConfirm);
  learningClearConfirm.addEventListener('click', function () {
    updateLearning('clear_learning');
  });

  window.addEventListener('resize', arrange);
  // A panel that grows or shrinks (its status, its cards, the result's text
  // area pulled taller) is placed again.
  if (typeof window.ResizeObserver === 'function') {
    const watcher = new window.ResizeObserver(placePanels);
    for (const section of Object.values(PANELS)) watcher.observe(section);
  }

  // --- Start ----------------------------------------------------------------
  (async function start() {
    try {
      await listen('moxal-open', function (event) {
        open(event.payload);
      });
      await listen('language-changed', function (event) {
        applyLanguage(event.payload);
      });
      await listen('moxal-working', function (event) {
        working(event.payload);
      });
      await listen('moxal-finished', function (event) {
        if (context && context.session_id === event.payload) dismiss();
      });
      open(await invoke('moxal_snapshot'));
    } catch (error) {
      setError(message(reason(error)));
    }
  })();
})();
