// The radial menu's geometry (ui/moxal-geometry.js) run in node: layout,
// hit testing, keys and gaze.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { loadScripts } from './harness.mjs';

const { VelkoMoxal } = loadScripts('moxal-geometry.js');

// Plain copies, so that deepEqual does not compare objects of another realm.
const plain = (value) => JSON.parse(JSON.stringify(value));

function near(actual, expected, what) {
  assert.ok(Math.abs(actual - expected) < 1e-9, `${what}: ${actual} is not ${expected}`);
}

function assertPoints(actual, expected, what) {
  assert.equal(actual.length, expected.length, what);
  expected.forEach(([action, number, x, y], i) => {
    assert.equal(actual[i].action, action, `${what} ${i}`);
    assert.equal(actual[i].number, number, `${what} ${action}`);
    near(actual[i].x, x, `${what} ${action} x`);
    near(actual[i].y, y, `${what} ${action} y`);
  });
}

describe('layout', () => {
  test('a large window with the pointer in the middle', () => {
    const layout = VelkoMoxal.layout(1920, 1040, 960, 520);
    assert.deepEqual(plain(layout.origin), { x: 960, y: 520 });
    assert.deepEqual(plain(layout.center), { x: 960, y: 520 });
    assertPoints(
      layout.nodes,
      [
        ['correct', 1, 960, 390],
        ['improve', 2, 1140, 520],
        ['translate', 3, 960, 650],
        ['prompt', 4, 780, 520],
      ],
      'main node',
    );
    assertPoints(
      layout.translations,
      [
        ['english', 1, 780, 760],
        ['french', 2, 960, 760],
        ['english_improve', 3, 1140, 760],
      ],
      'branch node',
    );
  });

  const cases = [
    // width, height, pointer, origin, centre, rx, ry
    { name: 'the pointer in the top left corner', size: [1920, 1040], at: [10, 10], origin: [10, 10], center: [274, 184], rx: 180, ry: 130 },
    { name: 'a window too small for the margins', size: [300, 300], at: [20, 280], origin: [20, 280], center: [150, 100], rx: 70, ry: 70 },
    { name: 'the window of the program at creation', size: [520, 440], at: [100, 100], origin: [100, 100], center: [259, 154], rx: 165, ry: 100 },
    { name: 'the pointer in the bottom right corner', size: [1920, 1040], at: [1915, 1035], origin: [1915, 1035], center: [1646, 756], rx: 180, ry: 130 },
    { name: 'a pointer outside the window is kept inside', size: [1920, 1040], at: [-40, 2000], origin: [0, 1040], center: [274, 756], rx: 180, ry: 130 },
  ];
  for (const item of cases) {
    test(item.name, () => {
      const layout = VelkoMoxal.layout(...item.size, ...item.at);
      assert.deepEqual(plain(layout.origin), { x: item.origin[0], y: item.origin[1] });
      assert.deepEqual(plain(layout.center), { x: item.center[0], y: item.center[1] });
      const [cx, cy] = item.center;
      assertPoints(
        layout.nodes,
        [
          ['correct', 1, cx, cy - item.ry],
          ['improve', 2, cx + item.rx, cy],
          ['translate', 3, cx, cy + item.ry],
          ['prompt', 4, cx - item.rx, cy],
        ],
        'main node',
      );
      assertPoints(
        layout.translations,
        [
          ['english', 1, cx - item.rx, cy + item.ry + 110],
          ['french', 2, cx, cy + item.ry + 110],
          ['english_improve', 3, cx + item.rx, cy + item.ry + 110],
        ],
        'branch node',
      );
    });
  }

  test('a pointer at the bottom still leaves room for the branch row', () => {
    const layout = VelkoMoxal.layout(1920, 1040, 960, 1000);
    const branchRow = layout.translations[0].y;
    assert.ok(branchRow + 43 < 1040, `the branch row at ${branchRow} fits in the window`);
    assert.equal(layout.nodes[2].y + 110, branchRow);
  });
});

describe('targetAt', () => {
  const node = (action, x, y) => ({ action, number: 1, x, y });
  const nodes = [node('correct', 500, 300), node('improve', 650, 300)];

  const cases = [
    { name: 'the centre of a node', at: [500, 300], expected: 'correct' },
    { name: '94 px to the side, level with the centre', at: [406, 300], expected: 'correct' },
    { name: '95 px to the side', at: [405, 300], expected: null },
    { name: '43 px above', at: [500, 257], expected: 'correct' },
    { name: '44 px below', at: [500, 344], expected: null },
    { name: 'the corner of the hit box', at: [406, 343], expected: 'correct' },
    { name: 'inside two boxes, nearer the second', at: [576, 300], expected: 'improve' },
    { name: 'at equal distance the earlier node wins', at: [575, 300], expected: 'correct' },
    { name: 'far from every node', at: [100, 100], expected: null },
  ];
  for (const item of cases) {
    test(item.name, () => {
      assert.equal(VelkoMoxal.targetAt(...item.at, nodes), item.expected);
    });
  }

  test('ties keep the order of the list, whichever it is', () => {
    assert.equal(VelkoMoxal.targetAt(575, 300, [...nodes].reverse()), 'improve');
  });

  test('a nearer node whose box misses loses to a farther one whose box hits', () => {
    assert.equal(VelkoMoxal.targetAt(0, 44, [node('correct', 0, 0), node('improve', 90, 44)]), 'improve');
  });

  test('an empty list hits nothing', () => {
    assert.equal(VelkoMoxal.targetAt(0, 0, []), null);
  });
});

describe('actionForKey', () => {
  const key = (fields) => ({ key: '', code: '', repeat: false, isComposing: false, ctrlKey: false, altKey: false, metaKey: false, shiftKey: false, ...fields });
  const cases = [
    // event, main menu result, branch result
    { name: 'digit 0', event: key({ key: '0', code: 'Digit0' }), main: 'settings', branch: 'settings' },
    { name: 'digit 1', event: key({ key: '1', code: 'Digit1' }), main: 'correct', branch: 'english' },
    { name: 'digit 2', event: key({ key: '2', code: 'Digit2' }), main: 'improve', branch: 'french' },
    { name: 'digit 3', event: key({ key: '3', code: 'Digit3' }), main: 'translate', branch: 'english_improve' },
    { name: 'digit 4', event: key({ key: '4', code: 'Digit4' }), main: 'prompt', branch: null },
    { name: 'digit 5', event: key({ key: '5', code: 'Digit5' }), main: null, branch: null },
    { name: 'digit 6', event: key({ key: '6', code: 'Digit6' }), main: null, branch: null },
    { name: 'digit 7', event: key({ key: '7', code: 'Digit7' }), main: null, branch: null },
    { name: 'keypad 2', event: key({ key: '2', code: 'Numpad2' }), main: 'improve', branch: 'french' },
    { name: 'keypad 1 with Num Lock off', event: key({ key: 'End', code: 'Numpad1' }), main: 'correct', branch: 'english' },
    { name: 'keypad 0 with Num Lock off', event: key({ key: 'Insert', code: 'Numpad0' }), main: 'settings', branch: 'settings' },
    { name: 'the key value when the code is unknown', event: key({ key: '4', code: '' }), main: 'prompt', branch: null },
    { name: 'a French keyboard: digit row without Shift', event: key({ key: '&', code: 'Digit1' }), main: 'correct', branch: 'english' },
    { name: 'a letter', event: key({ key: 'a', code: 'KeyA' }), main: null, branch: null },
    { name: 'a key value of two characters', event: key({ key: '12', code: 'KeyX' }), main: null, branch: null },
    { name: 'Escape', event: key({ key: 'Escape', code: 'Escape' }), main: null, branch: null },
    { name: 'Shift', event: key({ key: '!', code: 'Digit1', shiftKey: true }), main: null, branch: null },
    { name: 'Ctrl', event: key({ key: '1', code: 'Digit1', ctrlKey: true }), main: null, branch: null },
    { name: 'Alt', event: key({ key: '1', code: 'Digit1', altKey: true }), main: null, branch: null },
    { name: 'Meta', event: key({ key: '1', code: 'Digit1', metaKey: true }), main: null, branch: null },
    { name: 'auto-repeat', event: key({ key: '1', code: 'Digit1', repeat: true }), main: null, branch: null },
    { name: 'composition', event: key({ key: '1', code: 'Digit1', isComposing: true }), main: null, branch: null },
    { name: 'the key that starts a composition', event: key({ key: 'Process', code: 'Digit1', keyCode: 229 }), main: null, branch: null },
  ];
  for (const item of cases) {
    test(item.name, () => {
      assert.equal(VelkoMoxal.actionForKey(item.event), item.main, 'main menu, translation not given');
      assert.equal(VelkoMoxal.actionForKey(item.event, false), item.main, 'main menu');
      assert.equal(VelkoMoxal.actionForKey(item.event, true), item.branch, 'branch');
    });
  }
});

describe('gaze', () => {
  const origin = { x: 100, y: 200 };
  const cases = [
    { name: 'on the mascot', at: [100, 200], expected: [0, 0] },
    { name: '24 px to the right', at: [124, 200], expected: [1.75, 0] },
    { name: '100 px to the right', at: [200, 200], expected: [3.5, 0] },
    { name: '100 px to the left', at: [0, 200], expected: [-3.5, 0] },
    { name: '48 px below', at: [100, 248], expected: [0, 4] },
    { name: '300 px above', at: [100, -100], expected: [0, -4] },
    { name: '30 and 40 px away (50 px)', at: [130, 240], expected: [2.1, 3.2] },
  ];
  for (const item of cases) {
    test(item.name, () => {
      const g = VelkoMoxal.gaze(...item.at, origin);
      near(g.x, item.expected[0], 'x');
      near(g.y, item.expected[1], 'y');
    });
  }
});

test('the lists of actions in badge order', () => {
  assert.deepEqual(plain(VelkoMoxal.actions), ['correct', 'improve', 'translate', 'prompt']);
  assert.deepEqual(plain(VelkoMoxal.translations), ['english', 'french', 'english_improve']);
  assert.ok(Object.isFrozen(VelkoMoxal));
});
