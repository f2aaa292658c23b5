// Geometry of the radial menu: where the nodes go around the pointer, which
// node lies under a point, which key picks which node and where the mascot
// looks. Pure functions, no access to the document. Installs VelkoMoxal.
'use strict';

(function (global) {
  const actions = Object.freeze(['correct', 'improve', 'translate', 'prompt']);
  const translations = Object.freeze(['english', 'french', 'english_improve']);

  // Directions of the main nodes at −90°, 0°, 90° and 180°: above, right,
  // below and left of the centre (exact, without rounding noise).
  const directions = Object.freeze([
    [0, -1],
    [1, 0],
    [0, 1],
    [-1, 0],
  ]);

  // Half the hit box around a node's centre (188 × 86 px).
  const HIT_X = 94;
  const HIT_Y = 43;

  function clamp(value, minimum, maximum) {
    return Math.max(minimum, Math.min(maximum, value));
  }

  function layout(width, height, x, y) {
    const rx = Math.min(180, Math.max(70, (width - 190) / 2));
    const ry = Math.min(130, Math.max(70, (height - 240) / 2));
    const marginX = rx + 94;
    const marginTop = ry + 54;
    const marginBottom = ry + 154;
    const cx = width < marginX * 2 ? width / 2 : clamp(x, marginX, width - marginX);
    const cy = height < marginTop + marginBottom ? (height - 100) / 2 : clamp(y, marginTop, height - marginBottom);
    const nodes = actions.map(function (action, i) {
      return { action: action, number: i + 1, x: cx + directions[i][0] * rx, y: cy + directions[i][1] * ry };
    });
    const branch = translations.map(function (action, i) {
      return { action: action, number: i + 1, x: cx + (i - 1) * rx, y: cy + ry + 110 };
    });
    return {
      origin: { x: clamp(x, 0, width), y: clamp(y, 0, height) },
      center: { x: cx, y: cy },
      nodes: nodes,
      translations: branch,
    };
  }

  function targetAt(x, y, nodes) {
    const hits = [];
    for (const node of nodes) {
      if (Math.abs(node.x - x) <= HIT_X && Math.abs(node.y - y) <= HIT_Y) {
        hits.push({ action: node.action, distance: Math.hypot(node.x - x, node.y - y) });
      }
    }
    // Array sort is stable: nodes at equal distance keep their list order.
    hits.sort(function (a, b) {
      return a.distance - b.distance;
    });
    return hits.length ? hits[0].action : null;
  }

  const DIGIT_CODE = /^(?:Digit|Numpad)([0-6])$/;
  const DIGIT_KEY = /^[0-6]$/;

  function actionForKey(event, translation) {
    if (event.repeat || event.isComposing || event.keyCode === 229) return null;
    if (event.ctrlKey || event.altKey || event.metaKey || event.shiftKey) return null;
    let digit = null;
    const code = DIGIT_CODE.exec(String(event.code || ''));
    if (code) digit = code[1];
    else if (DIGIT_KEY.test(String(event.key || ''))) digit = event.key;
    if (digit === null) return null;
    if (digit === '0') return 'settings';
    const list = translation ? translations : actions;
    const position = Number(digit);
    return position <= list.length ? list[position - 1] : null;
  }

  function gaze(x, y, origin) {
    const dx = x - origin.x;
    const dy = y - origin.y;
    const d = Math.max(48, Math.hypot(dx, dy));
    return { x: (dx / d) * 3.5, y: (dy / d) * 4 };
  }

  global.VelkoMoxal = Object.freeze({
    actions: actions,
    translations: translations,
    layout: layout,
    targetAt: targetAt,
    actionForKey: actionForKey,
    gaze: gaze,
  });
})(globalThis);
