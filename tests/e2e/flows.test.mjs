// End-to-end flows as a user meets them, on a private Xvfb display with a
// window manager (openbox), a compositor (xcompmgr) and a tray host (trayer):
// the program runs in the background against a stand-in for the local model
// server (model_stand_in.mjs), an editor (the test editor) holds the text.
// Keys and clicks are real X input (xdotool); what the user gets is read
// where the user would find it: the clipboard (xclip), the editor's text
// after Ctrl+V, the windows on the screen (xdotool, xwininfo), the page
// (DevTools evaluation, no test hook in the program), screenshots (import)
// and the tray icon's tooltip and menu, read off the screen by comparing
// their pixels with the same words drawn by a Qt program (the test editor):
// trayer keeps no text of them anywhere else.
//
// Screenshots of the radial menu and of the panels are kept in the folder
// VELKO_TEST_OUTPUT (default: velko-e2e-output in the temporary folder).
//
// Needs Xvfb, openbox, xcompmgr, trayer, xdotool, xclip, xwininfo, xprop,
// ImageMagick (import, convert) and the test editor (VELKO_TARGET_EDITOR);
// skips, saying so, when one is missing, except under CI, where it fails.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import { Desktop, findExecutable, missingTools, run, waitFor, within } from './desktop.mjs';
import { ModelStandIn } from './model_stand_in.mjs';

const missing = [...missingTools(), ...['xcompmgr', 'xclip', 'import', 'convert'].filter((tool) => !findExecutable(tool))].map(
  (tool) => `${tool} (not installed)`,
);
if (!process.env.VELKO_TARGET_EDITOR) missing.push('the test editor (VELKO_TARGET_EDITOR is not set)');
const skip = missing.length && !process.env.CI ? `needs ${missing.join(', ')}` : false;
// Past this the suite fails, naming the test under way: nothing here may
// wait for ever, whatever the program or the machine does.
const SUITE_TIMEOUT = 6 * 60 * 1000;

const TITLE = 'Velko Moxal';
const MODELS = ['m1', 'mistral-small:24b', 'qwen3:8b'];
const OUTPUT = process.env.VELKO_TEST_OUTPUT || path.join(os.tmpdir(), 'velko-e2e-output');

// English texts of the page and of the program, as the user reads them.
const EN = {
  newCopyKept: 'Your newer clipboard content was preserved. Use Copy result to retrieve the generated text.',
  copied: 'Result copied. Paste with Ctrl+V.',
  emptyReply: 'The model returned an empty response.',
  settingsUnusable: 'Settings are unreadable or invalid. Check the values before saving.',
  notebookUnreadable: 'Unreadable notebook: collection paused. The file was preserved. Clear the notebook to start again.',
  tooltipIdle: 'Velko Moxal · Ctrl+Shift+Space · 0 for settings',
  tooltipCopied: 'Velko Moxal · result copied, ready to paste with Ctrl+V',
  tooltipInterrupted: 'Velko Moxal · action interrupted, see the menu',
  trayMenu: ['Open Moxal', 'Settings', 'Quit'],
};
const FR = {
  tooltipIdle: 'Velko Moxal · Ctrl+Alt+M · 0 pour les réglages',
  trayMenu: ['Ouvrir Moxal', 'Réglages', 'Quitter'],
  help: '1–4 actions · 0 réglages · Échap pour fermer',
};

// --- Reading Qt text off the screen -------------------------------------------
// Dark pixels ("ink") of a grey image, grouped into lines of text: runs of
// rows with ink, where a gap of one empty row (under an accent) does not split.
function inkLines(image, threshold = 128) {
  const { width, height, data } = image;
  const ink = (x, y) => data[y * width + x] < threshold;
  const rows = [];
  for (let y = 0; y < height; y++) {
    let any = false;
    for (let x = 0; x < width && !any; x++) any = ink(x, y);
    rows.push(any);
  }
  const spans = [];
  for (let y = 0; y < height; y++) {
    if (!rows[y]) continue;
    const last = spans[spans.length - 1];
    if (last && y - last.y1 <= 2) last.y1 = y;
    else spans.push({ y0: y, y1: y });
  }
  return spans.map(({ y0, y1 }) => {
    let x0 = width;
    let x1 = -1;
    for (let y = y0; y <= y1; y++) {
      for (let x = 0; x < width; x++) {
        if (ink(x, y)) {
          x0 = Math.min(x0, x);
          x1 = Math.max(x1, x);
        }
      }
    }
    const w = x1 - x0 + 1;
    const h = y1 - y0 + 1;
    const mask = new Uint8Array(w * h);
    let count = 0;
    for (let y = 0; y < h; y++) {
      for (let x = 0; x < w; x++) {
        if (ink(x0 + x, y0 + y)) {
          mask[y * w + x] = 1;
          count++;
        }
      }
    }
    return { width: w, height: h, mask, count };
  });
}

// How far apart two lines of ink are: at the shift of up to one pixel that
// leaves the fewest differing pixels, the worst share of differing pixels
// in any band 12 pixels wide (about two letters), so that one letter for
// another counts; 1 when their sizes differ by more than 2 pixels. The same
// words drawn on two backgrounds stay under 0.06; "settinqs" for "settings"
// is over 0.16.
function lineDistance(a, b) {
  if (Math.abs(a.width - b.width) > 2 || Math.abs(a.height - b.height) > 2) return 1;
  const BAND = 12;
  let best = null;
  for (let dy = -1; dy <= 1; dy++) {
    for (let dx = -1; dx <= 1; dx++) {
      const width = Math.max(a.width, b.width + dx) + 1;
      const height = Math.max(a.height, b.height + dy) + 1;
      const columns = [];
      let differing = 0;
      for (let x = -1; x < width; x++) {
        let differ = 0;
        let ink = 0;
        for (let y = -1; y < height; y++) {
          const inA = x >= 0 && y >= 0 && x < a.width && y < a.height && a.mask[y * a.width + x] === 1;
          const bx = x - dx;
          const by = y - dy;
          const inB = bx >= 0 && by >= 0 && bx < b.width && by < b.height && b.mask[by * b.width + bx] === 1;
          if (inA !== inB) differ++;
          if (inA || inB) ink++;
        }
        columns.push({ differ, ink });
        differing += differ;
      }
      let worst = 0;
      for (let i = 0; i < columns.length; i++) {
        let differ = 0;
        let ink = 0;
        for (const column of columns.slice(i, i + BAND)) {
          differ += column.differ;
          ink += column.ink;
        }
        worst = Math.max(worst, differ / Math.max(ink, BAND));
      }
      if (!best || differing < best.differing) best = { differing, worst };
    }
  }
  return best.worst;
}

const SAME_TEXT = 0.12;

function sameLines(seen, expected) {
  return seen.length === expected.length && seen.every((line, i) => lineDistance(line, expected[i]) <= SAME_TEXT);
}

// --- Pixels -------------------------------------------------------------------
// The share of pixels of `rect` whose grey level differs by more than 24
// between two screenshots.
async function changedShare(desktop, before, after, rect) {
  const a = await desktop.grayPixels(before, rect);
  const b = await desktop.grayPixels(after, rect);
  let changed = 0;
  for (let i = 0; i < a.data.length; i++) if (Math.abs(a.data[i] - b.data[i]) > 24) changed++;
  return changed / a.data.length;
}

function clampRect(rect, screen) {
  const x = Math.max(0, Math.round(rect.x));
  const y = Math.max(0, Math.round(rect.y));
  return {
    x,
    y,
    width: Math.min(screen.width - x, Math.round(rect.width)),
    height: Math.min(screen.height - y, Math.round(rect.height)),
  };
}

describe('the program as a user meets it, with a stand-in model server', { skip, timeout: SUITE_TIMEOUT }, () => {
  const desktop = new Desktop();
  const standIn = new ModelStandIn({ models: MODELS, track: (name, child) => desktop.track(name, child) });
  let area;
  let screen;
  let scratch;
  let shotNumber = 0;

  // A screenshot in the scratch folder.
  async function screenshot() {
    return desktop.screenshot(path.join(scratch, `shot-${++shotNumber}.png`));
  }

  // The same words as Qt draws them: a test editor shows `lines` without a
  // cursor (the focus is given back to `focus`), and their ink is read.
  async function qtReference(lines, focus) {
    // An empty line between two keeps their ink apart.
    const editor = await desktop.startTargetEditor({ title: 'Velko reference text', text: lines.join('\n\n'), select: 'none' });
    try {
      await desktop.activate(focus.window, focus.title);
      const geometry = await desktop.windowGeometry(editor.window);
      const inside = { x: geometry.x + 4, y: geometry.y + 4, width: geometry.width - 8, height: geometry.height - 8 };
      // Drawn once its lines of ink are all there and stay the same.
      let previous = null;
      let file = null;
      return await waitFor('the reference text to be drawn', async () => {
        file = await screenshot();
        const found = inkLines(await desktop.grayPixels(file, inside));
        const settled = found.length === lines.length && previous && sameLines(found, previous);
        previous = found;
        return settled && found;
      }, { details: () => `${previous && previous.length} line(s) of ink for ${lines.length}; screenshot kept in ${keep(file, 'reference')}` });
    } finally {
      await editor.stop();
    }
  }

  // A screenshot kept in the output folder, to look at after a failure.
  function keep(file, name) {
    if (!file) return 'nothing';
    const kept = path.join(OUTPUT, `unlike-${name}-${shotNumber}.png`);
    fs.copyFileSync(file, kept);
    return kept;
  }

  // What was seen instead of the expected text; the screenshot is kept.
  function unlike(name, seen, reference) {
    if (!seen) return 'nothing was seen';
    const kept = keep(seen.file, name);
    return `${seen.lines.length} line(s) of ink for ${reference.length} expected, ` +
      `distances ${JSON.stringify(seen.lines.map((line, i) => reference[i] && lineDistance(line, reference[i])))}; ` +
      `sizes ${JSON.stringify(seen.lines.map((line) => [line.width, line.height]))} for ` +
      `${JSON.stringify(reference.map((line) => [line.width, line.height]))}; screenshot kept in ${kept}`;
  }

  // The tray icon's tooltip as shown on hovering the icon: waits until the
  // tooltip window shows `text` (drawn like a Qt program draws it). The
  // reference can be drawn beforehand, while no Moxal window covers it.
  async function expectTrayTooltip(text, focus, reference = null) {
    if (!reference) reference = await qtReference([text], focus);
    const centre = await desktop.trayIconCentre();
    assert.ok(centre, 'the tray icon is docked');
    const tooltips = () => desktop.visibleWindowsOfType('velko', '_NET_WM_WINDOW_TYPE_TOOLTIP');
    await desktop.pointAt(640, 420);
    await waitFor('no tooltip on the screen', async () => (await tooltips()).length === 0);
    let seen = null;
    await desktop.pointAt(centre.x, centre.y);
    await waitFor(`the tray tooltip "${text}"`, async () => {
      const [id] = await tooltips();
      if (!id) return false;
      const geometry = await desktop.windowGeometry(id);
      const inside = { x: geometry.x + 2, y: geometry.y + 2, width: geometry.width - 4, height: geometry.height - 4 };
      const file = await screenshot();
      seen = { file, lines: inkLines(await desktop.grayPixels(file, inside)) };
      return sameLines(seen.lines, reference);
    }, {
      timeout: 8000,
      interval: 100,
      details: () => unlike('tooltip', seen, reference),
    });
    await desktop.pointAt(640, 420);
    return reference;
  }

  // The open tray menu: Qt gives it no window type of its own; it is the
  // program's mapped override-redirect window that is neither the docked
  // icon nor a tooltip.
  async function trayMenus() {
    const found = [];
    for (const id of (await desktop.xdotool('search', '--onlyvisible', '--class', 'velko')).stdout.split('\n').filter(Boolean)) {
      const types = (await run('xprop', ['-id', id, '_NET_WM_WINDOW_TYPE'], desktop.env)).stdout;
      if (types.includes('_KDE_NET_WM_WINDOW_TYPE_OVERRIDE') || types.includes('_NET_WM_WINDOW_TYPE_TOOLTIP')) continue;
      if (/Override Redirect State: yes/.test((await run('xwininfo', ['-id', id], desktop.env)).stdout)) found.push(id);
    }
    return found;
  }

  // The tray menu's items as drawn once it is open (pointer off the menu).
  async function expectTrayMenu(items, focus) {
    const reference = await qtReference(items, focus);
    const centre = await desktop.trayIconCentre();
    await desktop.click(centre.x, centre.y, 3);
    const [id] = await waitFor('the tray menu to open', async () => {
      const found = await trayMenus();
      return found.length && found;
    });
    await desktop.pointAt(10, 400);
    let seen = null;
    try {
      await waitFor(`the tray menu to read ${JSON.stringify(items)}`, async () => {
        const geometry = await desktop.windowGeometry(id);
        const inside = { x: geometry.x + 2, y: geometry.y + 2, width: geometry.width - 4, height: geometry.height - 4 };
        const file = await screenshot();
        seen = { file, lines: inkLines(await desktop.grayPixels(file, inside)) };
        return sameLines(seen.lines, reference);
      }, {
        timeout: 8000,
        interval: 100,
        details: () => unlike('tray-menu', seen, reference),
      });
    } finally {
      await desktop.xdotool('key', 'Escape');
      await waitFor('the tray menu to close', async () => (await trayMenus()).length === 0);
    }
    return reference;
  }

  before(async () => {
    assert.deepEqual(missing, [], `the flows need ${missing.join(', ')}`);
    assert.ok(process.env.VELKO_BIN, 'VELKO_BIN must name the program');
    fs.mkdirSync(OUTPUT, { recursive: true });
    scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'velko-flows-shots-'));
    console.log(`screenshots of the radial menu and the panels are kept in ${OUTPUT}`);
    ({ workArea: area } = await desktop.startUserDesktop({ reserveStrip: true }));
    screen = await desktop.screenSize();
    await standIn.start();
  });

  after(async () => {
    await desktop.stopAll();
    if (scratch) fs.rmSync(scratch, { recursive: true, force: true });
  });

  // --- One program and its page -----------------------------------------------
  // A new user with these settings and files, and its program and page
  // (desktop.startSession).
  async function startUser(name, { args = ['--background'], settings = null, files = {} } = {}) {
    const user = desktop.newUser(name);
    if (settings) desktop.writeConfigFile(user, 'settings.json', JSON.stringify(settings));
    for (const [file, text] of Object.entries(files)) desktop.writeConfigFile(user, file, text);
    return { user, ...(await desktop.startSession(user, args)) };
  }

  function pageTools(session) {
    const { page, program } = session;
    const tools = {
      events: async (name) => (await page.evaluate('window.e2eEvents || []')).filter((entry) => entry.event === name),

      // The next event `name` after the `count` already seen, satisfying `check`.
      async nextEvent(name, count, check = () => true, options = {}) {
        return waitFor(`the page to hear "${name}"`, async () => {
          const found = (await tools.events(name)).slice(count).find((entry) => check(entry.payload));
          return found && found.payload;
        }, { details: () => program.output, ...options });
      },

      shown: () => desktop.visibleWindows(TITLE),

      async waitShown() {
        const [id] = await waitFor('the Moxal window to be mapped', async () => {
          const ids = await tools.shown();
          return ids.length && ids;
        }, { details: () => program.output });
        await waitFor('the Moxal window to take the focus', async () => (await desktop.activeWindow()) === id);
        return id;
      },

      waitHidden: () => waitFor('the Moxal window to be hidden', async () => (await tools.shown()).length === 0, {
        details: () => program.output,
      }),

      // Text and state of an element, as the user sees it.
      look: (selector) => page.evaluate(`(() => {
        const element = document.querySelector(${JSON.stringify(selector)});
        if (!element) return null;
        const rect = element.getBoundingClientRect();
        const style = getComputedStyle(element);
        return {
          text: element.textContent.trim(),
          value: 'value' in element ? element.value : null,
          disabled: element.disabled === true,
          visible: !element.closest('[hidden]') && style.visibility !== 'hidden' && rect.width > 0 && rect.height > 0,
        };
      })()`),

      async waitLook(selector, what, check) {
        let last = null;
        return waitFor(what, async () => {
          last = await tools.look(selector);
          return last && check(last) && last;
        }, { details: () => `${selector}: ${JSON.stringify(last)}\n${program.output}` });
      },

      // The centre of an element on the screen, once it is shown, enabled,
      // no longer moving and scrolled into sight (with the mouse wheel, as a
      // user would): its rectangle in the page, scaled, from the window's
      // corner.
      async screenCentre(selector) {
        const [id] = await tools.shown();
        assert.ok(id, `the Moxal window is shown to reach ${selector}`);
        const corner = await desktop.windowGeometry(id);
        const onScreen = (x, y, scale) => ({ x: corner.x + x * scale, y: corner.y + y * scale });
        let previous = null;
        const rect = await waitFor(`${selector} to be shown, in sight and still`, async () => {
          const now = await page.evaluate(`(() => {
            const element = document.querySelector(${JSON.stringify(selector)});
            if (!element || element.closest('[hidden]') || element.disabled) return null;
            const r = element.getBoundingClientRect();
            if (!(r.width > 0)) return null;
            // The part of the page it can be seen in: the window, and each
            // scrolled box around it.
            let top = 0;
            let bottom = window.innerHeight;
            let box = null;
            for (let parent = element.parentElement; parent; parent = parent.parentElement) {
              if (!/auto|scroll/.test(getComputedStyle(parent).overflowY) || parent.scrollHeight <= parent.clientHeight) continue;
              const p = parent.getBoundingClientRect();
              top = Math.max(top, p.top);
              bottom = Math.min(bottom, p.bottom);
              if (!box) box = { x: p.x + p.width / 2, y: p.y + p.height / 2 };
            }
            const scroll = r.top < top ? 'up' : r.bottom > bottom ? 'down' : null;
            return { x: r.x, y: r.y, width: r.width, height: r.height, scale: window.devicePixelRatio, scroll, box };
          })()`);
          if (now && now.scroll && now.box) {
            const wheel = onScreen(now.box.x, now.box.y, now.scale);
            await desktop.pointAt(wheel.x, wheel.y);
            await desktop.xdotool('click', now.scroll === 'down' ? '5' : '4');
            previous = null;
            return false;
          }
          const still = now && previous && JSON.stringify(now) === JSON.stringify(previous);
          previous = now;
          return still && now;
        }, { interval: 60, details: () => `${JSON.stringify(previous)}\n${program.output}` });
        const topLeft = onScreen(rect.x, rect.y, rect.scale);
        return {
          x: topLeft.x + (rect.width / 2) * rect.scale,
          y: topLeft.y + (rect.height / 2) * rect.scale,
          rect: { ...topLeft, width: rect.width * rect.scale, height: rect.height * rect.scale },
        };
      },

      // Waits until the element is drawn on the screen (as composited), not
      // only in the page: most of its rectangle shows its dark background.
      async waitDrawn(selector) {
        const { rect } = await tools.screenCentre(selector);
        const inner = clampRect({ x: rect.x + 24, y: rect.y + 24, width: rect.width - 48, height: rect.height - 48 }, screen);
        let file = null;
        let share = null;
        await waitFor(`${selector} on the screen`, async () => {
          file = await screenshot();
          const { data } = await desktop.grayPixels(file, inner);
          share = data.filter((level) => level < 70).length / data.length;
          return share > 0.6;
        }, { interval: 100, details: () => `dark share ${share} in ${JSON.stringify(inner)} (${file})` });
        return file;
      },

      async clickOn(selector) {
        const { x, y } = await tools.screenCentre(selector);
        await desktop.click(x, y);
      },

      // A real key press in the focused window.
      async key(...keys) {
        const result = await desktop.xdotool('key', '--clearmodifiers', ...keys);
        assert.equal(result.code, 0, `xdotool: ${result.stderr}`);
      },

      // The editor active, the pointer at x,y, the shortcut pressed: the menu
      // opens with the editor's selection.
      async openMenu(editor, { x = 360, y = 330, shortcut = 'ctrl+shift+space' } = {}) {
        await desktop.activate(editor.window, editor.title);
        await desktop.pointAt(x, y);
        const opened = (await tools.events('moxal-open')).length;
        const mark = editor.events.length;
        await tools.key(shortcut);
        const payload = await tools.nextEvent('moxal-open', opened);
        const id = await tools.waitShown();
        const copy = await editor.waitForEvent('the Ctrl+C of the program', (event) => event.event === 'copy', { from: mark });
        assert.equal(payload.view, 'menu');
        assert.equal(payload.characters, [...copy.selection].length, 'the page is told the length of what was copied');
        assert.equal(payload.error, null);
        // Drawn: the node buttons are there once the page has arranged them.
        await tools.waitLook('.node[data-action="correct"]', 'the radial menu to be drawn', (look) => look.visible && !look.disabled);
        return { payload, id };
      },
    };
    return tools;
  }

  test('a first start without files opens the settings view with the defaults', async () => {
    const session = await startUser('first', { args: [] });
    const tools = pageTools(session);
    try {
      await tools.waitShown();
      const [open] = await waitFor('the page to be opened on a view', async () => {
        const snapshot = await session.page.evaluate(`window.velko.invoke('moxal_snapshot', {})`);
        return snapshot && [snapshot];
      });
      assert.equal(open.view, 'settings');
      await tools.waitLook('#settings-panel', 'the settings panel', (look) => look.visible);
      await tools.waitLook('#endpoint', 'the address field', (look) => look.value === 'http://127.0.0.1:11434' && !look.disabled);
      assert.equal((await tools.look('#language')).value, 'en');
      assert.equal((await tools.look('#settings-panel h2')).text, 'Settings');
      assert.equal((await tools.look('#result-panel')).visible, false);
      assert.equal((await tools.look('#learning-panel')).visible, false);
      const exit = await session.program.stop();
      assert.deepEqual({ code: exit.code, signal: exit.signal }, { code: 0, signal: null }, session.program.output);
    } finally {
      session.page.close();
      await session.program.stop();
    }
  });

  describe('a day of writing', () => {
    let session;
    let tools;
    let notebookFile;
    const SETTINGS = () => ({ endpoint: standIn.endpoint, model: 'm1' });

    before(async () => {
      session = await startUser('writer', { settings: SETTINGS() });
      tools = pageTools(session);
      notebookFile = path.join(desktop.configFolder(session.user), 'learning.json');
      assert.deepEqual(await tools.shown(), [], 'started in the background, no window');
    });

    after(async () => {
      if (session) {
        session.page.close();
        await session.program.stop();
      }
    });

    test('the menu shortcut draws the radial menu at the pointer; a click on Correct copies the correction, which pastes', async () => {
      const DRAFT = 'Je suis alé au marché ce matin.';
      const CORRECTED = 'Je suis allé au marché ce matin.';
      await standIn.script({ replies: { correct: CORRECTED } });
      const editor = await desktop.editorWith('Brouillon', DRAFT);
      const pointer = { x: 420, y: 360 };
      await desktop.pointAt(pointer.x, pointer.y);
      const before = await screenshot();

      const { payload } = await tools.openMenu(editor, pointer);
      assert.equal(await desktop.clipboardText(), DRAFT, 'the program copied the selection');
      assert.deepEqual({ x: payload.x, y: payload.y }, { x: pointer.x - area.x, y: pointer.y - area.y });

      // The mascot sits at the pointer, the Correct node above it.
      const mascot = await tools.screenCentre('#origin');
      assert.ok(Math.abs(mascot.x - pointer.x) <= 1 && Math.abs(mascot.y - pointer.y) <= 1,
        `the mascot is at ${mascot.x},${mascot.y}, the pointer at ${pointer.x},${pointer.y}`);
      const correct = await tools.screenCentre('.node[data-action="correct"]');
      assert.ok(correct.y < pointer.y, 'Correct is above the pointer');

      // As composited on the screen: drawn around the pointer and on the
      // node, while far from the menu the desktop shows through.
      const around = clampRect({ x: pointer.x - 250, y: pointer.y - 200, width: 500, height: 400 }, screen);
      const far = clampRect({ x: 0, y: screen.height - 80, width: 200, height: 80 }, screen);
      let shot = null;
      let shares = null;
      await waitFor('the radial menu on the screen', async () => {
        shot = await screenshot();
        shares = {
          around: await changedShare(desktop, before, shot, around),
          node: await changedShare(desktop, before, shot, clampRect(correct.rect, screen)),
          far: await changedShare(desktop, before, shot, far),
        };
        return shares.around > 0.05 && shares.node > 0.3;
      }, { interval: 100, details: () => `changed shares: ${JSON.stringify(shares)} (${shot})` });
      assert.ok(shares.far < 0.01, `the window is transparent far from the menu: ${JSON.stringify(shares)}`);
      fs.copyFileSync(shot, path.join(OUTPUT, 'radial-menu.png'));

      const from = standIn.requests.length;
      await desktop.click(correct.x, correct.y);
      const request = await standIn.waitForRequest('the correct request', (entry) => entry.path === '/api/chat', { from });
      assert.deepEqual({ action: request.action, text: request.text, model: request.model, stream: request.stream },
        { action: 'correct', text: DRAFT, model: 'm1', stream: false });
      await waitFor('the correction on the clipboard', async () => (await desktop.clipboardText()) === CORRECTED, {
        details: () => session.program.output,
      });
      await tools.waitHidden();

      await waitFor('the editor to be active again', async () => (await desktop.activeWindow()) === editor.window);
      const mark = editor.events.length;
      await tools.key('ctrl+v');
      const pasted = await editor.waitForEvent('the pasted text', (event) => event.event === 'text', { from: mark });
      assert.equal(pasted.text, CORRECTED);
      await editor.stop();
    });

    test('the notebook shows the card of that correction; it is marked learned, then cleared after confirmation', async () => {
      // The correction is compared once its result was copied; the card is
      // saved in the notebook file.
      const saved = await waitFor('the card in learning.json', () => {
        if (!fs.existsSync(notebookFile)) return false;
        const book = JSON.parse(fs.readFileSync(notebookFile, 'utf8'));
        return book.entries && book.entries.length > 0 && book;
      }, { details: () => session.program.output });
      assert.deepEqual(saved.entries.map((entry) => [entry.before, entry.after, entry.mastered]), [['alé', 'allé', false]]);

      // Tray menu › Settings, then the notebook entry of the settings panel.
      const opened = (await tools.events('moxal-open')).length;
      const centre = await desktop.trayIconCentre();
      await desktop.click(centre.x, centre.y, 3);
      await waitFor('the tray menu to open', async () => (await trayMenus()).length === 1);
      await desktop.pointAt(10, 400);
      await tools.key('Down', 'Down', 'Return');
      const open = await tools.nextEvent('moxal-open', opened);
      assert.equal(open.view, 'settings');
      await tools.waitShown();
      await tools.waitLook('#save', 'the settings to be loaded', (look) => look.visible && !look.disabled);
      await tools.clickOn('#learning-open');

      await tools.waitLook('#learning-panel', 'the notebook panel', (look) => look.visible);
      const card = await tools.waitLook('#learning-list .learning-card', 'the card', (look) => look.visible);
      assert.match(card.text, /alé→allé/);
      assert.equal((await tools.look('#learning-list .learning-card del')).text, 'alé');
      assert.equal((await tools.look('#learning-list .learning-card ins')).text, 'allé');
      assert.equal((await tools.look('#learning-stats')).text, '1 correction observed · 1 to review · 0 learned');
      await tools.waitLook('.learning-mark', 'the card\'s button', (look) => look.text === '✓ Learned' && !look.disabled);
      fs.copyFileSync(await tools.waitDrawn('#learning-panel'), path.join(OUTPUT, 'notebook-panel.png'));

      await tools.clickOn('#learning-list .learning-card .learning-mark');
      await tools.waitLook('#learning-stats', 'the card to be learned', (look) => look.text === '1 correction observed · 0 to review · 1 learned');
      assert.equal((await tools.look('#learning-list')).text, 'All reviewed for now. Well done!');
      assert.deepEqual(JSON.parse(fs.readFileSync(notebookFile, 'utf8')).entries.map((entry) => entry.mastered), [true]);
      await tools.clickOn('#learning-mastered');
      await tools.waitLook('#learning-list .learning-card', 'the card under Learned', (look) => look.visible && /alé→allé/.test(look.text));

      // Clearing asks first; Keep keeps, Clear all clears.
      await tools.clickOn('#learning-clear');
      await tools.waitLook('#learning-confirm', 'the question', (look) => look.visible && look.text.includes('Clear every card and counter?'));
      await tools.clickOn('#learning-clear-cancel');
      await tools.waitLook('#learning-confirm', 'the question to go', (look) => !look.visible);
      assert.equal(JSON.parse(fs.readFileSync(notebookFile, 'utf8')).entries.length, 1, 'Keep clears nothing');
      await tools.clickOn('#learning-clear');
      await tools.waitLook('#learning-confirm', 'the question', (look) => look.visible);
      await tools.clickOn('#learning-clear-confirm');
      await tools.waitLook('#learning-stats', 'the notebook to be empty', (look) => look.text === '0 corrections observed · 0 to review · 0 learned');
      const cleared = JSON.parse(fs.readFileSync(notebookFile, 'utf8'));
      assert.deepEqual({ entries: cleared.entries, corrections: cleared.corrections }, { entries: [], corrections: 0 });

      await tools.key('ctrl+shift+space');
      await tools.waitHidden();
    });

    test('the English shortcut translates the selection onto the clipboard without showing a window', async () => {
      const SOURCE = 'Bonjour à toutes et à tous.';
      const TRANSLATION = 'Hello everyone.';
      await standIn.script({ replies: { english: TRANSLATION } });
      const editor = await desktop.editorWith('Message', SOURCE);
      const from = standIn.requests.length;
      let windowSeen = false;
      let watching = true;
      const watcher = (async () => {
        while (watching) {
          if ((await tools.shown()).length) windowSeen = true;
          await new Promise((resolve) => setTimeout(resolve, 20));
        }
      })();
      try {
        await tools.key('ctrl+alt+c');
        await waitFor('the translation on the clipboard', async () => (await desktop.clipboardText()) === TRANSLATION, {
          details: () => session.program.output,
        });
      } finally {
        watching = false;
        await watcher;
      }
      assert.equal(windowSeen, false, 'no window was shown');
      const request = standIn.requests.slice(from).find((entry) => entry.path === '/api/chat');
      assert.deepEqual({ action: request.action, text: request.text }, { action: 'english', text: SOURCE });
      const active = await desktop.activeWindow();
      assert.equal(active, editor.window, `the editor keeps the focus; active: ${await desktop.describeWindow(active)}`);
      await expectTrayTooltip(EN.tooltipCopied, editor);
      await editor.stop();
    });

    test('a copy made during a run is kept; the result panel offers the result, and Copy result copies it', async () => {
      const SOURCE = 'le rapport est pret demain';
      const IMPROVED = 'Le rapport sera prêt demain.';
      const OTHER = 'numéro de commande 4521';
      await standIn.script({ replies: { improve: IMPROVED }, hold: true });
      const editor = await desktop.editorWith('Notes', SOURCE);
      await tools.openMenu(editor);
      const from = standIn.requests.length;
      const working = (await tools.events('moxal-working')).length;
      await tools.key('2');
      const request = await standIn.waitForRequest('the improve request, held', (entry) => entry.path === '/api/chat' && entry.held, { from });
      assert.equal(request.action, 'improve');
      assert.equal((await tools.nextEvent('moxal-working', working)).action, 'improve');
      await tools.waitLook('#hint', 'the page to say it works', (look) => look.text === 'Working… · Esc to cancel');

      await desktop.copyToClipboard(OTHER);
      const opened = (await tools.events('moxal-open')).length;
      await standIn.release(request.id);
      const result = await tools.nextEvent('moxal-open', opened);
      assert.equal(result.view, 'result');
      assert.equal(result.result, IMPROVED);
      await tools.waitLook('#result-panel', 'the result panel', (look) => look.visible);
      assert.equal((await tools.look('#result-status')).text, EN.newCopyKept);
      assert.equal((await tools.look('#result-text')).value, IMPROVED);
      assert.equal(await desktop.clipboardText(), OTHER, 'the newer copy is still on the clipboard');
      await tools.waitLook('#result-copy', 'Copy result', (look) => look.visible && !look.disabled && look.text === 'Copy result');
      fs.copyFileSync(await tools.waitDrawn('#result-panel'), path.join(OUTPUT, 'result-panel.png'));

      await tools.clickOn('#result-copy');
      await waitFor('the result on the clipboard', async () => (await desktop.clipboardText()) === IMPROVED);
      await tools.waitLook('#result-status', 'the page to say it copied', (look) => look.text === EN.copied);
      await tools.key('ctrl+shift+space');
      await tools.waitHidden();
      await editor.stop();
    });

    test('failed runs show their message in the result panel, in English; a run can be started again from there', async () => {
      const SOURCE = 'Texte à traduire vers l’anglais.';
      await standIn.script({ status: 500, error: "model 'm1' is loading" });
      const editor = await desktop.editorWith('Traduction', SOURCE);
      const interrupted = await qtReference([EN.tooltipInterrupted], editor);
      await tools.openMenu(editor);

      // 3 opens the translation branch, 1 there picks English.
      await tools.key('3');
      await tools.waitLook('.node[data-action="english"]', 'the translation branch', (look) => look.visible && look.text.includes('English'));
      const opened = (await tools.events('moxal-open')).length;
      const from = standIn.requests.length;
      await tools.key('1');
      const failed = await tools.nextEvent('moxal-open', opened);
      assert.equal(standIn.requests.slice(from).find((entry) => entry.path === '/api/chat').action, 'english');
      assert.equal(failed.view, 'result');
      await tools.waitLook('#result-panel', 'the result panel', (look) => look.visible);
      // The server's own words are shown as they came.
      assert.equal((await tools.look('#result-status')).text, "Ollama (500 Internal Server Error) : model 'm1' is loading");
      assert.equal((await tools.look('#result-panel .panel-heading p')).text, 'Result kept aside');
      const copy = await tools.look('#result-copy');
      assert.deepEqual({ text: copy.text, disabled: copy.disabled }, { text: 'Copy result', disabled: true });
      assert.equal((await tools.look('#result-text')).visible, false, 'no result to show');
      assert.equal(await desktop.clipboardText(), SOURCE, 'the clipboard keeps the selection');
      fs.copyFileSync(await tools.waitDrawn('#result-panel'), path.join(OUTPUT, 'result-panel-failure.png'));

      // Back to the menu, Correct; the model answers nothing.
      await standIn.script({ content: '   ' });
      await tools.clickOn('#result-back');
      await tools.waitLook('.node[data-action="correct"]', 'the menu again', (look) => look.visible && !look.disabled);
      const again = (await tools.events('moxal-open')).length;
      await tools.key('1');
      const empty = await tools.nextEvent('moxal-open', again);
      assert.equal(empty.view, 'result');
      await tools.waitLook('#result-status', 'the translated message', (look) => look.visible && look.text === EN.emptyReply);
      await expectTrayTooltip(EN.tooltipInterrupted, editor, interrupted);
      await tools.key('ctrl+shift+space');
      await tools.waitHidden();
      await editor.stop();
    });

    // A failure without the server's own words reads
    // "Ollama (<status>) : erreur inconnue"; like every status failure of the
    // model server it is shown as the program wrote it, also in English.
    test('a server failure without words of its own is shown as the program wrote it', async () => {
      const SOURCE = 'Encore un texte.';
      await standIn.script({ status: 500 });
      const editor = await desktop.editorWith('Sans message', SOURCE);
      await tools.openMenu(editor);
      const opened = (await tools.events('moxal-open')).length;
      await tools.key('1');
      assert.equal((await tools.nextEvent('moxal-open', opened)).view, 'result');
      try {
        const status = await tools.waitLook('#result-status', 'the failure', (look) => look.visible && look.text.startsWith('Ollama (500 Internal Server Error)'));
        assert.equal(status.text, 'Ollama (500 Internal Server Error) : erreur inconnue');
      } finally {
        await tools.key('ctrl+shift+space');
        await tools.waitHidden();
        await editor.stop();
      }
    });

    test('Escape during a run cancels it: the request is dropped and the clipboard keeps the selection', async () => {
      const SOURCE = 'Une phrase a corriger plus tard.';
      await standIn.script({ replies: { correct: 'Une phrase à corriger plus tard.' }, hold: true });
      const editor = await desktop.editorWith('Annulation', SOURCE);
      await tools.openMenu(editor);
      const from = standIn.requests.length;
      await tools.key('1');
      const request = await standIn.waitForRequest('the correct request, held', (entry) => entry.path === '/api/chat' && entry.held, { from });
      await tools.waitLook('#hint', 'the page to say it works', (look) => look.text === 'Working… · Esc to cancel');

      await tools.key('Escape');
      await tools.waitHidden();
      await waitFor('the stand-in to see the request dropped', () => request.closedByClient !== null, {
        details: () => JSON.stringify(request),
      });
      assert.equal(await desktop.clipboardText(), SOURCE);
      // The answer comes too late for anyone.
      const released = standIn.events.length;
      await standIn.release(request.id);
      await waitFor('the stand-in to answer', () => standIn.events.slice(released).some((event) => event.type === 'released'));
      assert.equal(request.status, null, 'nothing was sent on the closed connection');
      assert.equal(await desktop.clipboardText(), SOURCE);
      assert.deepEqual(await tools.shown(), []);
      await editor.stop();
    });

    test('settings: the models are listed; a new menu shortcut and French apply on Save, the old shortcut is free again', async () => {
      const editor = await desktop.editorWith('Réglages', 'Un texte quelconque');
      await expectTrayTooltip(EN.tooltipIdle, editor);
      await expectTrayMenu(EN.trayMenu, editor);

      await tools.openMenu(editor);
      await tools.key('0');
      await tools.waitLook('#settings-panel', 'the settings panel', (look) => look.visible);
      await tools.waitLook('#settings-status', 'the models to be listed', (look) => look.text === '3 models available.');
      const listed = await session.page.evaluate(`Array.from(document.querySelectorAll('#model option'), (option) => option.value)`);
      assert.deepEqual(listed, MODELS);
      assert.equal((await tools.look('#model')).value, 'm1');
      assert.equal((await tools.look('#endpoint')).value, standIn.endpoint);
      fs.copyFileSync(await tools.waitDrawn('#settings-panel'), path.join(OUTPUT, 'settings-panel.png'));

      // The shortcut editor is opened with a click; the selects are set as a
      // user's choice would set them; Save is clicked.
      await tools.clickOn('#shortcut-editor summary');
      await tools.waitLook('#shortcut-menu-mods', 'the shortcut editor', (look) => look.visible);
      await session.page.evaluate(`(() => {
        const choose = (id, value) => {
          const select = document.getElementById(id);
          if (!Array.from(select.options).some((option) => option.value === value)) throw new Error(id + ' has no ' + value);
          select.value = value;
          select.dispatchEvent(new Event('input', { bubbles: true }));
          select.dispatchEvent(new Event('change', { bubbles: true }));
        };
        choose('shortcut-menu-mods', 'Control+Alt');
        choose('shortcut-menu-key', 'KeyM');
        choose('language', 'fr');
        return true;
      })()`);
      await tools.clickOn('#save');
      await tools.waitLook('#settings-status', 'the page to say it saved', (look) => look.text === 'Enregistré · m1');
      assert.equal((await tools.look('#save')).text, 'Enregistrer');
      const stored = JSON.parse(fs.readFileSync(path.join(desktop.configFolder(session.user), 'settings.json'), 'utf8'));
      assert.deepEqual(stored, {
        endpoint: standIn.endpoint,
        model: 'm1',
        language: 'fr',
        shortcuts: { menu: 'Control+Alt+KeyM', correct: 'Control+Alt+KeyX', english: 'Control+Alt+KeyC', improve: 'Control+Alt+KeyV' },
      });

      // The new shortcut closes the window at once.
      await tools.key('ctrl+alt+m');
      await tools.waitHidden();

      // The old one is no longer taken: the editor gets it as a plain key.
      await desktop.activate(editor.window, editor.title);
      const mark = editor.events.length;
      const opened = (await tools.events('moxal-open')).length;
      await tools.key('ctrl+shift+space');
      await editor.waitForEvent('Ctrl+Shift+Space as a key of its own', (event) => event.event === 'key' && event.type === 'press' && event.key === 0x20, { from: mark });
      const { payload } = await tools.openMenu(editor, { shortcut: 'ctrl+alt+m' });
      assert.equal(payload.language, 'fr');
      const since = await tools.events('moxal-open');
      assert.equal(since.length, opened + 1, 'only the new shortcut opened the window');
      assert.equal(editor.events.slice(mark).filter((event) => event.event === 'copy').length, 1, 'one copy, for the new shortcut');
      assert.equal((await tools.look('.node[data-action="correct"] .label span')).text, 'Corriger');
      assert.equal((await tools.look('#hint')).text, FR.help);
      fs.copyFileSync(await tools.waitDrawn('.node[data-action="correct"]'), path.join(OUTPUT, 'radial-menu-french.png'));
      await tools.key('ctrl+alt+m');
      await tools.waitHidden();

      await expectTrayTooltip(FR.tooltipIdle, editor);
      await expectTrayMenu(FR.trayMenu, editor);
      await editor.stop();
    });
  });

  // A hide can leave the page's main thread waiting for a frame that no hidden
  // window draws; the page then answers nothing until the next show. Here the
  // page is held in a script loop as it is hidden, which it cannot answer
  // through either: the program must draw it off screen, never mapping the
  // window, until it answers, and hide it again. What the program tells the
  // web engine of the page's visibility is read from the engine's own report
  // to the developer tools.
  test('a hidden page that answers nothing is drawn off screen, never mapped, until it answers; the menu opens meanwhile and after', async () => {
    await standIn.script({ replies: {} });
    const session = await startUser('held', { settings: { endpoint: standIn.endpoint, model: 'm1' } });
    const { page } = session;
    const tools = pageTools(session);
    const editor = await desktop.editorWith('Brouillon', 'Un mot.');
    const seen = [];
    page.on('Page.screencastVisibilityChanged', ({ visible }) => seen.push(visible));
    try {
      await page.send('Page.startScreencast', { format: 'jpeg', quality: 10, everyNthFrame: 1000000 });
      await page.send('Debugger.enable');

      // Held, hidden, then shown (or let go) while drawn off screen.
      async function holdAndHide() {
        await tools.openMenu(editor);
        // The loop holds the page before the hide: it stops first at
        // `debugger`, and once let go from there runs with no task between.
        const paused = new Promise((resolve) => {
          const stop = page.on('Debugger.paused', () => {
            stop();
            resolve(true);
          });
        });
        const held = page.send('Runtime.evaluate', { expression: 'debugger; for (;;) {}' }, { timeout: 120000 })
          .then(() => 'ended by itself', (error) => error.message);
        assert.equal(await within(paused, 30000), true, 'the page stopped at `debugger`');
        await page.send('Debugger.resume');
        const mark = seen.length;
        await tools.key('ctrl+shift+space');
        await tools.waitHidden();
        const mapped = [];
        await waitFor('the held page to be drawn off screen after the hide', async () => {
          mapped.push(...await tools.shown());
          const since = seen.slice(mark);
          return since.indexOf(true) > since.indexOf(false) && since.indexOf(false) >= 0;
        }, { timeout: 60000, interval: 20, details: () => `visibility since the hide: ${JSON.stringify(seen.slice(mark))}` });
        assert.deepEqual(mapped, [], 'the window was mapped while the page was drawn off screen');
        return { held, mark };
      }
      const release = async (held) => {
        await page.send('Runtime.terminateExecution');
        assert.match(await held, /terminated/);
      };

      // The user opens the menu while the page is drawn off screen: it is
      // shown for real, and the page, let go, draws the menu there.
      let { held } = await holdAndHide();
      await tools.key('ctrl+shift+space');
      await tools.waitShown();
      await release(held);
      await tools.waitLook('.node[data-action="correct"]', 'the radial menu to be drawn', (look) => look.visible && !look.disabled);
      await tools.key('ctrl+shift+space');
      await tools.waitHidden();

      // Let go while hidden: the page answers, and is hidden again, at rest.
      let mark;
      ({ held, mark } = await holdAndHide());
      await release(held);
      await waitFor('the page to be hidden again, at rest', async () =>
        seen.at(-1) === false && (await page.evaluate('document.visibilityState')) === 'hidden',
      { details: () => `visibility since the hide: ${JSON.stringify(seen.slice(mark))}` });
      assert.deepEqual(await tools.shown(), []);
      await tools.openMenu(editor);
      await tools.key('ctrl+shift+space');
      await tools.waitHidden();
    } finally {
      await editor.stop();
      page.close();
      await session.program.stop();
    }
  });

  // Quit and SIGTERM do not wait for the run: the process ends at once, and
  // a start right after it is the only program, with every shortcut its own.
  const ENDINGS = [
    ['Quit in the tray menu', async () => {
      const centre = await desktop.trayIconCentre();
      assert.ok(centre, 'the tray icon is docked');
      await desktop.click(centre.x, centre.y, 3);
      await waitFor('the tray menu to open', async () => (await trayMenus()).length === 1);
      // Off the menu, so that no item is under the pointer; Up then selects
      // the last item, Quit.
      await desktop.pointAt(10, 400);
      await desktop.xdotool('key', 'Up');
      const ended = Date.now();
      await desktop.xdotool('key', 'Return');
      return ended;
    }],
    ['SIGTERM', async (program) => {
      const ended = Date.now();
      process.kill(program.pid, 'SIGTERM');
      return ended;
    }],
  ];
  for (const [how, end] of ENDINGS) {
    test(`${how} during a run the server holds for 60 s ends the program within 2 s with code 0; a start right after registers every shortcut`, async () => {
      const name = how === 'SIGTERM' ? 'terminated' : 'quitter';
      const SOURCE = 'Une phrase à traduire.';
      await standIn.script({ replies: { english: 'A sentence to translate.' }, delayMs: 60000 });
      const session = await startUser(name, { settings: { endpoint: standIn.endpoint, model: 'm1' } });
      let again = null;
      const editor = await desktop.startTargetEditor({ title: `Fin ${name}`, text: SOURCE, select: 'all' });
      try {
        await desktop.activate(editor.window, editor.title);
        const from = standIn.requests.length;
        await pageTools(session).key('ctrl+alt+c');
        const request = await standIn.waitForRequest('the english request', (entry) => entry.path === '/api/chat', { from });
        assert.equal(request.action, 'english');
        const socket = desktop.instanceSocket(session.user);
        assert.ok(fs.existsSync(socket), 'the instance socket exists while the program runs');

        const ended = await end(session.program);
        const exit = await within(session.program.exited, 10000);
        const took = Date.now() - ended;
        assert.ok(exit, `the program still runs 10 s after ${how}\n${session.program.output}`);
        assert.deepEqual({ code: exit.code, signal: exit.signal }, { code: 0, signal: null }, session.program.output);
        assert.ok(took < 2000, `the program took ${took} ms to end`);
        await waitFor('the stand-in to see the request dropped', () => request.closedByClient !== null);
        assert.ok(!fs.existsSync(socket), 'the instance socket is removed');
        assert.equal(await desktop.clipboardText(), SOURCE, 'no result reached the clipboard');

        // Started again at once, without --background: the settings view
        // opens, and it would list every shortcut it could not register.
        const { program, port } = await desktop.startProgramWithDevTools(session.user, []);
        again = { program, page: null };
        await waitFor('the new tray icon in the tray host', () => desktop.trayIconDocked(), { details: () => program.output });
        again.page = await desktop.openPage(port, program);
        const open = await waitFor('the settings view', async () => {
          const snapshot = await again.page.evaluate(`window.velko.invoke('moxal_snapshot', {})`);
          return snapshot && snapshot.view === 'settings' && snapshot;
        }, { details: () => program.output });
        assert.equal(open.error, null, 'every shortcut was registered');
        assert.ok(program.running, program.output);
      } finally {
        if (again) {
          if (again.page) again.page.close();
          await again.program.stop();
        }
        session.page.close();
        await session.program.stop();
        await editor.stop();
      }
    });
  }

  test('an invalid settings.json gives the warning and an unreadable notebook says so; both files are left as they were', async () => {
    const SETTINGS_TEXT = `{"endpoint": "${standIn.endpoint}", "model": "m1",}\n`;
    const NOTEBOOK_TEXT = '{"version": 1, "entries": [ not a notebook';
    const session = await startUser('damaged', { files: { 'settings.json': SETTINGS_TEXT, 'learning.json': NOTEBOOK_TEXT } });
    const tools = pageTools(session);
    const folder = desktop.configFolder(session.user);
    const state = (name) => {
      const file = path.join(folder, name);
      return { text: fs.readFileSync(file, 'utf8'), modified: fs.statSync(file).mtimeMs };
    };
    const settingsBefore = state('settings.json');
    const notebookBefore = state('learning.json');
    try {
      // Started with --background, it shows the settings with the warning.
      await tools.waitShown();
      await tools.waitLook('#settings-panel', 'the settings panel', (look) => look.visible);
      const status = await tools.waitLook('#settings-status', 'the warning', (look) => look.text.startsWith(EN.settingsUnusable));
      assert.ok(status.visible);
      // The defaults stand in for the unusable file.
      assert.equal((await tools.look('#endpoint')).value, 'http://127.0.0.1:11434');

      await tools.waitLook('#learning-open', 'the notebook entry', (look) => look.visible && !look.disabled);
      await tools.clickOn('#learning-open');
      await tools.waitLook('#learning-status', 'the notebook\'s message', (look) => look.text === EN.notebookUnreadable);
      assert.equal(await session.page.evaluate(`document.getElementById('learning-enabled').checked`), false, 'collection is paused');
      assert.equal((await tools.look('#learning-list')).text, 'Your notebook starts here. Use “Correct” on your next texts: small changes will appear here after the result is copied.');
      fs.copyFileSync(await tools.waitDrawn('#learning-panel'), path.join(OUTPUT, 'notebook-unreadable.png'));

      const exit = await session.program.stop();
      assert.deepEqual({ code: exit.code, signal: exit.signal }, { code: 0, signal: null }, session.program.output);
      assert.deepEqual(state('settings.json'), settingsBefore);
      assert.deepEqual(state('learning.json'), notebookBefore);
      assert.deepEqual(fs.readdirSync(folder).sort(), ['learning.json', 'settings.json']);
    } finally {
      session.page.close();
      await session.program.stop();
    }
  });
});
