// The page in Chromium under the program's content security policy, with a
// stand-in for window.velko: sessions, the radial menu, pointer and keys,
// the busy state, failures and the language.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { writeFileSync } from 'node:fs';
import {
  PageUnderTest,
  SCRIPTS,
  contentPolicy,
  loadScripts,
  outputPath,
  pageSuite,
  payload,
  samplePng,
  scriptHash,
} from './harness.mjs';

const { VelkoMoxal } = loadScripts('moxal-geometry.js');

const suite = pageSuite();
const { page } = suite;

// Node centres of a session at (640, 400) in the 1280 × 800 window.
const AT = {
  mascot: [640, 400],
  correct: [640, 270],
  improve: [820, 400],
  translate: [640, 530],
  prompt: [460, 400],
  english: [460, 640],
  french: [640, 640],
  english_improve: [820, 640],
  away: [1100, 150],
};

const node = (action) => `.node[data-action="${action}"]`;

async function actionCalls(p) {
  return (await p.calls('moxal_action')).map((call) => call.args);
}

async function drag(p, points) {
  const mouse = p.page.mouse;
  await mouse.move(...points[0]);
  await mouse.down();
  for (const point of points.slice(1)) await mouse.move(...point, { steps: 4 });
  await mouse.up();
}

async function nodesDisabled(p) {
  return p.page.evaluate(() => Array.from(document.querySelectorAll('.node')).map((button) => button.disabled));
}

test('the page loads under the program policy, registers its events, then asks for the snapshot', async () => {
  const p = await PageUnderTest.open(suite.browser, suite.server);
  try {
    const snapshot = await p.started();
    assert.equal(snapshot.args, null, 'the snapshot is asked without arguments');
    assert.deepEqual(await p.page.evaluate(() => window.__bridge.registered), [
      'moxal-open',
      'language-changed',
      'moxal-working',
      'moxal-finished',
    ]);
    assert.equal((await p.calls()).length, 1, 'one command at load');
    await p.resolve(snapshot, null);
    await p.settle();
    assert.deepEqual(await p.bodyClasses(), [], 'a null snapshot leaves the page hidden');
    assert.equal(await p.page.evaluate(() => getComputedStyle(document.getElementById('scene')).opacity), '0');
    assert.equal(await p.page.evaluate(() => document.documentElement.lang), 'en');

    // The program's policy is the first thing in the head, with the hashes of the three scripts, and it is enforced.
    const meta = await p.page.evaluate(() => {
      const first = document.head.firstElementChild;
      return [first.getAttribute('http-equiv'), first.getAttribute('content')];
    });
    assert.deepEqual(meta, ['Content-Security-Policy', contentPolicy()]);
    assert.match(meta[1], new RegExp(`script-src 'self' ${SCRIPTS.map(scriptHash).join(' ').replace(/[+/]/g, '\\$&')};`));
    assert.equal(await p.page.evaluate(() => typeof window.VelkoI18n.text + typeof window.VelkoMoxal.layout), 'functionfunction');
    assert.deepEqual(await p.violations(), []);
    await p.page.evaluate(() => {
      const style = document.createElement('style');
      style.textContent = 'body { color: red; }';
      document.head.append(style);
    });
    await p.until(() => window.__bridge.violations.length > 0);
    assert.match((await p.violations())[0], /^style-src/);
    assert.deepEqual(p.errors.filter((error) => !error.includes('Content Security Policy')), []);
    const files = new Set(suite.server.requests.filter((file) => file !== '/favicon.ico'));
    assert.deepEqual([...files].sort(), ['/i18n.js', '/index.html', '/moxal-geometry.js', '/moxal.css', '/moxal.js']);
  } finally {
    await p.close();
  }
});

test('a session opens at the pointer, with the menu laid out around it (screenshot kept)', async () => {
  await page({}, async (p) => {
    await p.ready();
    await p.openSession({ x: 300, y: 250 });
    const layout = VelkoMoxal.layout(1280, 800, 300, 250);
    assert.deepEqual(await p.centre('#origin'), { x: 300, y: 250 });
    for (const item of layout.nodes) {
      assert.deepEqual(await p.centre(node(item.action)), { x: item.x, y: item.y }, item.action);
      assert.equal(await p.text(`${node(item.action)} .number`), String(item.number));
      assert.equal(await p.page.getAttribute(node(item.action), 'aria-keyshortcuts'), String(item.number));
    }
    for (const item of layout.translations) assert.equal(await p.visible(node(item.action)), false, item.action);
    assert.deepEqual(await p.centre('#settings-toggle'), { x: layout.center.x, y: layout.center.y - 65 });
    assert.equal(await p.page.locator('#links .root-link').count(), 4);
    assert.equal(await p.page.locator('#links .utility-link').count(), 1);
    assert.equal(await p.text('#hint'), '1–4 actions · 0 settings · Esc to close');
    assert.equal(await p.visible('#error'), false);
    assert.deepEqual(await nodesDisabled(p), [false, false, false, false, false, false, false]);
    assert.equal(await p.page.evaluate(() => document.activeElement.id), 'origin');
    assert.equal(await p.page.evaluate(() => getComputedStyle(document.getElementById('scene')).opacity), '1');

    const png = await p.page.screenshot({ omitBackground: true });
    const file = outputPath('radial-menu.png');
    writeFileSync(file, png);
    const eyeWhite = [300 - 28 + Math.round(20 * 0.875), 250 - 28 + Math.round(17 * 0.875)];
    const shot = await samplePng(suite.browser, png, [[300, 250], eyeWhite, [1200, 760], [40, 40]]);
    assert.deepEqual([shot.width, shot.height], [1280, 800]);
    assert.ok(shot.covered > 0.01 && shot.covered < 0.4, `share of drawn pixels ${shot.covered}`);
    const [face, eye, far, corner] = shot.samples;
    assert.equal(face[3], 255, 'the mascot is drawn at the pointer');
    assert.ok(face[0] > face[1] + 40 && face[2] > face[1] + 40, `violet at the pointer: ${face}`);
    assert.ok(eye.slice(0, 3).every((channel) => channel > 220), `the eye is white: ${eye}`);
    assert.equal(far[3], 0, 'transparent away from the menu');
    assert.equal(corner[3], 0, 'transparent in the corner');
  });
});

test('a session is shown once, whether by the event or the snapshot; older payloads are ignored', async () => {
  await page({}, async (p) => {
    const snapshot = await p.started();
    await p.openSession({ session_id: 2, x: 640, y: 400 });
    await p.resolve(snapshot, payload({ session_id: 2, x: 100, y: 100 }));
    await p.settle();
    assert.deepEqual(await p.centre('#origin'), { x: 640, y: 400 }, 'the same session is not taken again');
    await p.emit('moxal-open', payload({ session_id: 1, x: 100, y: 100 }));
    assert.deepEqual(await p.centre('#origin'), { x: 640, y: 400 }, 'an older session is ignored');

    await p.emit('moxal-finished', 2);
    assert.deepEqual(await p.bodyClasses(), [], 'finished: hidden');
    assert.deepEqual(await p.calls('hide_moxal'), [], 'finished does not ask to hide');
    await p.emit('moxal-open', payload({ session_id: 2 }));
    assert.deepEqual(await p.bodyClasses(), [], 'a session once taken is not taken again');
    await p.emit('moxal-open', null);
    assert.deepEqual(await p.bodyClasses(), []);
    await p.openSession({ session_id: 3, x: 200, y: 300 });
    assert.deepEqual(await p.centre('#origin'), { x: 200, y: 300 });
  });
});

test('a failed capture shows the translated error with every node disabled; 0 and Escape still work', async () => {
  await page({}, async (p) => {
    await p.ready();
    await p.openSession({
      characters: 0,
      error: 'Sélectionnez du texte dans votre application, puis ouvrez Moxal avec votre raccourci.',
    });
    assert.equal(await p.text('#error'), 'Select text in your application, then open Moxal with your shortcut.');
    assert.equal(await p.visible('#error'), true);
    assert.deepEqual(await nodesDisabled(p), [true, true, true, true, true, true, true]);

    await p.page.keyboard.press('2');
    assert.equal(await p.page.locator(`${node('improve')}.active`).count(), 1, 'the digit marks its node');
    await p.page.keyboard.press('3');
    assert.equal(await p.page.evaluate(() => document.body.classList.contains('branch-open')), false);
    await p.page.locator(node('correct')).click({ force: true });
    // Resting on or dragging to a node runs nothing either.
    await drag(p, [AT.mascot, AT.translate, AT.improve]);
    assert.deepEqual(await actionCalls(p), []);
    assert.equal(await p.page.evaluate(() => document.body.classList.contains('branch-open')), false);
    assert.deepEqual(await p.calls('hide_moxal'), [], 'a release on a node does not close');

    await p.page.keyboard.press('0');
    await p.call('get_settings');
    assert.equal(await p.visible('#settings-panel'), true);
    assert.equal(await p.visible('#error'), false, 'the error line is not shown over a panel');
    await p.page.keyboard.press('Escape');
    assert.equal(await p.visible('#settings-panel'), false);
    assert.equal(await p.visible('#error'), true, 'back on the menu the failure shows again');
    await p.page.keyboard.press('Escape');
    await p.call('hide_moxal');
    assert.deepEqual(await p.bodyClasses(), []);
  });
});

test('a menu without text and without error, and start-up notices, show no error line', async () => {
  await page({}, async (p) => {
    await p.ready();
    await p.openSession({ session_id: 1, characters: 0 });
    assert.equal(await p.visible('#error'), false);
    assert.deepEqual(await nodesDisabled(p), [true, true, true, true, true, true, true]);
    await p.openSession({
      session_id: 2,
      characters: 0,
      view: 'settings',
      error: 'Réglages illisibles ou invalides. Vérifiez les valeurs avant d’enregistrer.',
    });
    assert.equal(await p.visible('#settings-panel'), true);
    await p.page.keyboard.press('Escape');
    assert.equal(await p.visible('#settings-panel'), false);
    assert.equal(await p.text('#error'), '');
    assert.equal(await p.visible('#error'), false);
  });
});

test('digits pick nodes, with modifiers, repeats and numbers past the list ignored; Escape and Backspace', async () => {
  await page({}, async (p) => {
    await p.ready();
    await p.openSession({ session_id: 1 });
    for (const key of ['Control+1', 'Alt+2', 'Shift+Digit1', 'Meta+1', '5', '6', 'a']) await p.page.keyboard.press(key);
    await p.page.evaluate(() => {
      document.dispatchEvent(new KeyboardEvent('keydown', { key: '1', code: 'Digit1', repeat: true, bubbles: true }));
      document.dispatchEvent(new KeyboardEvent('keydown', { key: '1', code: 'Digit1', isComposing: true, bubbles: true }));
    });
    assert.deepEqual(await actionCalls(p), []);
    assert.deepEqual(await p.bodyClasses(), ['ready']);

    await p.page.keyboard.press('3');
    assert.deepEqual(await p.bodyClasses(), ['branch-open', 'ready']);
    assert.equal(await p.page.getAttribute(node('translate'), 'aria-expanded'), 'true');
    assert.equal(await p.text('#hint'), '1 English · 2 French · 3 Polished English · Esc back');
    for (const [action, number] of [['english', '1'], ['french', '2'], ['english_improve', '3']]) {
      assert.equal(await p.visible(node(action)), true, action);
      assert.equal(await p.text(`${node(action)} .number`), number);
    }
    assert.equal(await p.visible(node('correct')), false, 'the other main nodes give way to the branch');
    assert.equal(await p.page.locator('#links .sub-link').count(), 3);
    await p.page.keyboard.press('4');
    assert.deepEqual(await actionCalls(p), [], '4 picks nothing in the branch');
    await p.page.keyboard.press('Backspace');
    assert.deepEqual(await p.bodyClasses(), ['ready']);
    assert.equal(await p.page.getAttribute(node('translate'), 'aria-expanded'), 'false');
    assert.equal(await p.text('#hint'), '1–4 actions · 0 settings · Esc to close');
    await p.page.keyboard.press('3');
    await p.page.keyboard.press('Escape');
    assert.deepEqual(await p.bodyClasses(), ['ready'], 'Escape closes the branch first');
    assert.deepEqual(await p.calls('hide_moxal'), []);

    // The keypad's 1 with Num Lock off reports "End".
    await p.page.keyboard.press('3');
    await p.page.evaluate(() => {
      document.dispatchEvent(new KeyboardEvent('keydown', { key: 'End', code: 'Numpad1', bubbles: true, cancelable: true }));
    });
    assert.deepEqual(await actionCalls(p), [{ sessionId: 1, action: 'english' }]);
    assert.deepEqual(await p.bodyClasses(), ['branch-open', 'busy', 'ready']);
    assert.equal(await p.page.locator(`${node('english')}.active`).count(), 1);
    await p.page.keyboard.press('2');
    assert.equal((await actionCalls(p)).length, 1, 'no second action while one runs');
    await p.page.keyboard.press('Escape');
    await p.call('hide_moxal');
    assert.deepEqual(await p.bodyClasses(), [], 'Escape while busy closes the window');

    await p.openSession({ session_id: 2 });
    await p.page.keyboard.press('Numpad4');
    assert.deepEqual((await actionCalls(p))[1], { sessionId: 2, action: 'prompt' });
  });
});

test('a drag from the mascot runs the node under the release; a release away closes', async () => {
  await page({}, async (p) => {
    await p.ready();
    await p.openSession({ session_id: 1 });
    const mouse = p.page.mouse;
    await mouse.move(...AT.mascot);
    await mouse.down();
    await mouse.move(...AT.improve, { steps: 5 });
    assert.deepEqual(await p.bodyClasses(), ['dragging', 'ready']);
    assert.deepEqual(await p.centre('#ghost'), { x: AT.improve[0], y: AT.improve[1] }, 'the ghost follows the pointer');
    assert.deepEqual(
      await p.page.evaluate(() => {
        const wire = document.getElementById('drag-wire');
        return [getComputedStyle(wire).display, wire.getAttribute('d')];
      }),
      ['inline', `M 640 400 L ${AT.improve[0]} ${AT.improve[1]}`],
      'the drag wire runs from the mascot to the pointer',
    );
    assert.equal(await p.page.locator(`${node('improve')}.active`).count(), 1);
    await mouse.up();
    assert.deepEqual(await actionCalls(p), [{ sessionId: 1, action: 'improve' }]);
    assert.deepEqual(await p.bodyClasses(), ['busy', 'ready']);
    assert.equal(await p.page.getAttribute('#scene', 'aria-busy'), 'true');

    // Release away from every node: the window closes.
    await p.openSession({ session_id: 2 });
    await drag(p, [AT.mascot, AT.away]);
    await p.call('hide_moxal');
    assert.deepEqual(await p.bodyClasses(), []);

    // A press farther than 55 px from the mascot closes at once; 55 px starts a drag.
    await p.openSession({ session_id: 3 });
    await mouse.move(AT.mascot[0] + 55, AT.mascot[1]);
    await mouse.down();
    assert.deepEqual(await p.bodyClasses(), ['dragging', 'ready']);
    await mouse.move(...AT.prompt, { steps: 4 });
    await mouse.up();
    assert.deepEqual((await actionCalls(p))[1], { sessionId: 3, action: 'prompt' });
    await p.openSession({ session_id: 4 });
    await mouse.move(AT.mascot[0] + 56, AT.mascot[1]);
    await mouse.down();
    await mouse.up();
    assert.equal((await p.calls('hide_moxal')).length, 2);
    assert.deepEqual(await p.bodyClasses(), []);

    // A click on a node runs it without a drag.
    await p.openSession({ session_id: 5 });
    await p.page.locator(node('correct')).click();
    assert.deepEqual((await actionCalls(p))[2], { sessionId: 5, action: 'correct' });

    // Through the translate node into the branch.
    await p.openSession({ session_id: 6 });
    await drag(p, [AT.mascot, AT.translate, AT.french]);
    assert.deepEqual((await actionCalls(p))[3], { sessionId: 6, action: 'french' });
    assert.deepEqual(await p.bodyClasses(), ['branch-open', 'busy', 'ready']);

    // A release away with the branch open keeps the branch for another try.
    await p.openSession({ session_id: 7 });
    await drag(p, [AT.mascot, AT.translate, AT.away]);
    assert.deepEqual(await p.bodyClasses(), ['branch-open', 'ready']);
    assert.equal((await p.calls('hide_moxal')).length, 2);
    assert.equal((await actionCalls(p)).length, 4);
    // The settings toggle and the branch back button never start a drag.
    await p.page.locator('#submenu-back').click();
    assert.deepEqual(await p.bodyClasses(), ['ready']);
    await p.page.locator('#settings-toggle').click();
    assert.equal(await p.visible('#settings-panel'), true);
    // With a panel open, a press beside it closes the window.
    await mouse.click(20, 20);
    assert.equal((await p.calls('hide_moxal')).length, 3);
  });
});

test('resting on translate opens the branch; back within 45 px of the mascot closes it', async () => {
  await page({}, async (p) => {
    await p.ready();
    await p.openSession({ session_id: 1 });
    const mouse = p.page.mouse;
    await mouse.move(...AT.translate);
    assert.deepEqual(await p.bodyClasses(), ['branch-open', 'ready']);
    assert.deepEqual(await p.centre(node('translate')), { x: AT.translate[0], y: AT.translate[1] }, 'translate stays in place');
    await mouse.move(...AT.french, { steps: 3 });
    assert.equal(await p.page.locator(`${node('french')}.active`).count(), 1);
    await mouse.move(AT.mascot[0] + 45, AT.mascot[1]);
    assert.deepEqual(await p.bodyClasses(), ['branch-open', 'ready'], 'at 45 px the branch stays');
    await mouse.move(AT.mascot[0] + 44, AT.mascot[1]);
    assert.deepEqual(await p.bodyClasses(), ['ready'], 'nearer than 45 px it closes');
    assert.deepEqual(await actionCalls(p), []);
    assert.deepEqual(await p.calls('hide_moxal'), []);
  });
});

test('the eyes follow the pointer', async () => {
  await page({}, async (p) => {
    await p.ready();
    await p.openSession({ session_id: 1 });
    const names = ['--look-x', '--look-y', '--face-x', '--face-y', '--face-tilt'];
    const units = ['px', 'px', 'px', 'px', 'deg'];
    const expectLook = async (expected, what) => {
      const values = await p.page.evaluate(
        (list) => list.map((name) => document.getElementById('origin').style.getPropertyValue(name)),
        names,
      );
      values.forEach((value, i) => {
        assert.ok(value.endsWith(units[i]), `${what}: ${names[i]} is ${value}`);
        assert.ok(Math.abs(parseFloat(value) - expected[i]) < 1e-9, `${what}: ${names[i]} is ${value}, not ${expected[i]}`);
      });
    };
    await expectLook([0, 0, 0, 0, 0], 'straight ahead at opening');
    await p.page.mouse.move(AT.mascot[0] + 100, AT.mascot[1]);
    await expectLook([3.5, 0, 0.875, 0, 2.8], '100 px to the right');
    await p.page.mouse.move(AT.mascot[0] + 24, AT.mascot[1]);
    await expectLook([1.75, 0, 0.4375, 0, 1.4], '24 px to the right');
    await p.page.mouse.move(AT.mascot[0], AT.mascot[1] - 200);
    await expectLook([0, -4, 0, -1, 0], 'far above');
    // With a panel open the eyes keep their last direction.
    await p.page.keyboard.press('0');
    await p.page.mouse.move(AT.mascot[0] + 200, AT.mascot[1]);
    await expectLook([0, -4, 0, -1, 0], 'behind a panel');
  });
});

test('"moxal-working" and "moxal-finished" act only for the session on show', async () => {
  await page({}, async (p) => {
    await p.ready();
    await p.openSession({ session_id: 5, error: 'Sélection expirée.' });
    await p.emit('moxal-working', payload({ session_id: 4, action: 'english' }));
    assert.deepEqual(await p.bodyClasses(), ['ready'], 'another session: nothing');
    await p.emit('moxal-working', payload({ session_id: 5, action: 'english' }));
    assert.deepEqual(await p.bodyClasses(), ['branch-open', 'busy', 'ready']);
    assert.equal(await p.page.getAttribute('#scene', 'aria-busy'), 'true');
    assert.equal(await p.page.locator(`${node('english')}.active`).count(), 1);
    assert.equal(await p.text('#hint'), 'Working… · Esc to cancel');
    assert.equal(await p.text('#error'), '', 'the error line is emptied');
    assert.equal(await p.page.isDisabled('#settings-toggle'), true);
    assert.deepEqual(await nodesDisabled(p), [true, true, true, true, true, true, true]);
    assert.equal(await p.page.evaluate(() => getComputedStyle(document.querySelector('.mascot-thinking')).display), 'inline');
    assert.equal(await p.page.evaluate(() => getComputedStyle(document.querySelector('.mascot-smile')).display), 'none');
    await p.page.mouse.move(...AT.mascot);
    await p.page.mouse.down();
    await p.page.mouse.up();
    assert.deepEqual(await p.calls('hide_moxal'), [], 'presses are ignored while busy');

    await p.emit('moxal-finished', 4);
    assert.deepEqual(await p.bodyClasses(), ['branch-open', 'busy', 'ready'], 'another session finished: nothing');
    await p.emit('moxal-finished', 5);
    assert.deepEqual(await p.bodyClasses(), [], 'hidden');
    assert.deepEqual(await p.calls('hide_moxal'), [], 'without asking the program to hide');
    await p.emit('moxal-working', payload({ session_id: 5, action: 'improve' }));
    assert.deepEqual(await p.bodyClasses(), [], 'while hidden: nothing');

    // A direct action while the result panel shows: busy behind the panel.
    await p.openSession({ session_id: 6, view: 'result', result: 'Texte' });
    await p.emit('moxal-working', payload({ session_id: 6, action: 'correct' }));
    assert.deepEqual(await p.bodyClasses(), ['busy', 'panel-open', 'ready']);
    assert.equal(await p.visible('#result-panel'), true);
    await p.page.keyboard.press('Escape');
    assert.deepEqual(await p.bodyClasses(), ['busy', 'ready']);
    assert.equal(await p.visible(node('correct')), true);
    assert.equal(await p.page.locator(`${node('correct')}.active`).count(), 1);
  });
});

test('a snapshot taken while a run goes on shows the busy state at once', async () => {
  await page({}, async (p) => {
    await p.ready(payload({ session_id: 9, action: 'french' }));
    await p.until(() => document.body.classList.contains('busy'));
    assert.deepEqual(await p.bodyClasses(), ['branch-open', 'busy', 'ready']);
    assert.equal(await p.page.locator(`${node('french')}.active`).count(), 1);
  });
});

test('a refused moxal_action ends the busy state unless another session came meanwhile', async () => {
  await page({}, async (p) => {
    await p.ready();
    await p.openSession({ session_id: 1 });
    await p.page.keyboard.press('3');
    await p.page.keyboard.press('1');
    assert.deepEqual(await p.bodyClasses(), ['branch-open', 'busy', 'ready']);
    await p.refuse('moxal_action', 'Un traitement est déjà en cours.');
    await p.until(() => !document.body.classList.contains('busy'));
    assert.equal(await p.text('#error'), 'A task is already running.');
    assert.deepEqual(await p.bodyClasses(), ['branch-open', 'ready'], 'the branch stays open');
    assert.equal(await p.text('#hint'), '1 English · 2 French · 3 Polished English · Esc back');
    assert.equal(await p.page.getAttribute('#scene', 'aria-busy'), 'false');
    assert.equal(await p.page.locator('.node.active').count(), 0);
    assert.deepEqual(await nodesDisabled(p), [false, false, false, false, false, false, false]);
    assert.equal(await p.page.isDisabled('#settings-toggle'), false);
    await p.page.keyboard.press('2');
    assert.deepEqual((await actionCalls(p))[1], { sessionId: 1, action: 'french' }, 'another try works');

    // A refusal that comes after a newer session is dropped.
    await p.openSession({ session_id: 2 });
    await p.page.keyboard.press('1');
    await p.openSession({ session_id: 3 });
    await p.reject(await p.call('moxal_action', 1), 'Sélection expirée.');
    await p.reject(await p.call('moxal_action', 2), 'Sélection expirée.');
    await p.settle();
    assert.equal(await p.text('#error'), '');
    assert.deepEqual(await p.bodyClasses(), ['ready']);

    // A refused hide_moxal writes into the error line and stays hidden.
    await p.page.keyboard.press('Escape');
    await p.refuse('hide_moxal', 'Fenêtre Moxal indisponible.');
    await p.until(() => document.getElementById('error').textContent !== '');
    assert.equal(await p.text('#error'), 'Moxal window unavailable.');
    assert.deepEqual(await p.bodyClasses(), []);
  });
});

test('the interface follows "language-changed" and the language of each payload', async () => {
  await page({}, async (p) => {
    await p.ready();
    await p.openSession({ session_id: 1 });
    await p.emit('language-changed', 'fr');
    assert.equal(await p.page.evaluate(() => document.documentElement.lang), 'fr');
    assert.equal(await p.text('#hint'), '1–4 actions · 0 réglages · Échap pour fermer');
    assert.equal(await p.text(`${node('correct')} .label > span`), 'Corriger');
    assert.equal(await p.text(`${node('translate')} small`), 'Choisir une langue');
    assert.equal(await p.page.getAttribute('#scene', 'aria-label'), 'Menu radial Velko Moxal');
    assert.equal(await p.page.getAttribute('#settings-toggle', 'aria-label'), 'Ouvrir les réglages');
    await p.page.keyboard.press('3');
    assert.equal(await p.text('#hint'), '1 Anglais · 2 Français · 3 Anglais amélioré · Échap retour');
    assert.equal(await p.text('#submenu-back'), '← Retour');
    await p.page.keyboard.press('2');
    await p.refuse('moxal_action', 'Sélection expirée.');
    await p.until(() => !document.body.classList.contains('busy'));
    assert.equal(await p.text('#error'), 'Sélection expirée.', 'French messages stay French');

    await p.openSession({ session_id: 2, language: undefined });
    assert.equal(await p.page.evaluate(() => document.documentElement.lang), 'fr', 'no language keeps the current one');
    await p.openSession({ session_id: 3, language: 'de' });
    assert.equal(await p.page.evaluate(() => document.documentElement.lang), 'en', 'another language is English');
    assert.equal(await p.text('#hint'), '1–4 actions · 0 settings · Esc to close');
    await p.openSession({ session_id: 4, language: 'fr', error: 'Menu Moxal fermé.' });
    assert.equal(await p.text('#error'), 'Menu Moxal fermé.');
    await p.emit('language-changed', 'en');
    assert.equal(await p.text(`${node('correct')} .label > span`), 'Correct');
  });
});

test('a failed start shows its text and waits for a session by the events already registered', async () => {
  await page({ bridge: { failListen: 'moxal-working', failText: 'event.listen not allowed' } }, async (p) => {
    await p.until(() => document.getElementById('error').textContent !== '');
    assert.equal(await p.text('#error'), 'event.listen not allowed');
    assert.deepEqual(await p.calls('moxal_snapshot'), [], 'the sequence stops at the failed step');
    assert.deepEqual(await p.bodyClasses(), []);
    await p.openSession({ session_id: 1 });
    assert.equal(await p.text('#hint'), '1–4 actions · 0 settings · Esc to close');
  });
});

test('a resize lays the menu out again from the payload position', async () => {
  await page({}, async (p) => {
    await p.ready();
    await p.openSession({ session_id: 1, x: 100, y: 100 });
    // Registered after the page's own handler, so it runs after it.
    await p.page.evaluate(() => window.addEventListener('resize', () => (window.resized = window.innerWidth)));
    await p.page.setViewportSize({ width: 520, height: 440 });
    await p.until(() => window.resized === 520);
    const layout = VelkoMoxal.layout(520, 440, 100, 100);
    assert.deepEqual(await p.centre('#origin'), { x: 100, y: 100 });
    assert.deepEqual(await p.centre(node('correct')), { x: layout.nodes[0].x, y: layout.nodes[0].y });
    assert.deepEqual(await p.centre(node('improve')), { x: 424, y: 154 });
  });
});

test('reduced motion: no blinking, breathing, pulsing or easing', async () => {
  const looks = (p) =>
    p.page.evaluate(() => {
      const style = (selector, pseudo) => getComputedStyle(document.querySelector(selector), pseudo);
      return {
        blink: style('.mascot-eye').animationName,
        pupils: style('.mascot-pupil').transitionDuration,
        node: style('.node').transitionDuration,
        ring: style('#origin', '::before').animationName,
        glow: style('.node.active').animationName,
        spin: style('.node.active .glyph', '::after').animationName,
      };
    });
  const busy = async (p) => {
    await p.ready();
    await p.openSession({ session_id: 1 });
    await p.emit('moxal-working', payload({ session_id: 1, action: 'correct' }));
  };
  await page({}, async (p) => {
    await busy(p);
    assert.deepEqual(await looks(p), {
      blink: 'mascot-blink',
      pupils: '0.09s',
      node: '0.12s, 0.12s, 0.12s, 0.12s',
      ring: 'mascot-breathe',
      glow: 'working-glow',
      spin: 'working-spin',
    });
  });
  await page({ reducedMotion: 'reduce' }, async (p) => {
    await busy(p);
    assert.deepEqual(await looks(p), { blink: 'none', pupils: '0s', node: '0s', ring: 'none', glow: 'none', spin: 'none' });
  });
});

// --- The error line's place and the focus ring -------------------------------

// The error line's box, and the radial parts on show that it covers (a node
// with its key badge, the mascot with its outer ring, the settings toggle,
// the branch back button, the hint line).
function errorPlace(p) {
  return p.page.evaluate(() => {
    const box = document.getElementById('error').getBoundingClientRect();
    const covered = [];
    const check = (element, name, grow = 0) => {
      if (!element || element.getClientRects().length === 0) return;
      const other = element.getBoundingClientRect();
      const apart =
        box.right <= other.left - grow || box.left >= other.right + grow || box.bottom <= other.top - grow || box.top >= other.bottom + grow;
      if (!apart) covered.push(name);
    };
    for (const button of document.querySelectorAll('.node')) {
      check(button, button.dataset.action);
      check(button.querySelector('.number'), `${button.dataset.action} badge`);
    }
    check(document.getElementById('origin'), 'mascot', 10);
    for (const id of ['settings-toggle', 'submenu-back', 'hint']) check(document.getElementById(id), id);
    return {
      left: box.left,
      top: box.top,
      right: box.right,
      bottom: box.bottom,
      centre: Math.round((box.left + box.right) / 2),
      height: box.height,
      covered,
      width: window.innerWidth,
      windowHeight: window.innerHeight,
    };
  });
}

const THREE_LINES = [
  'Aucune sélection copiée. Sélectionnez du texte dans un champ qui accepte Ctrl+C.',
  'Ollama ne répond pas. Lancez Ollama, puis réessayez.',
  'Presse-papiers occupé. Réessayez.',
].join('\n');
const LONG_LINE =
  'Le modèle a dépassé le délai de 3 minutes. Essayez une sélection plus courte. Aucune sélection copiée. Sélectionnez du texte dans un champ qui accepte Ctrl+C. Presse-papiers occupé. Réessayez.';

const errorCases = [
  { name: 'three lines at the top', at: [800, 5], shot: 'error-line-top.png' },
  { name: 'three lines in the middle', at: [800, 450], shot: 'error-line-middle.png' },
  { name: 'three lines at the bottom', at: [800, 895], shot: 'error-line-bottom.png' },
  { name: 'three lines in the top left corner', at: [5, 5] },
  { name: 'three lines in the bottom right corner', at: [1595, 895] },
  { name: 'a long line wrapped at the top', at: [800, 5], error: LONG_LINE },
  { name: 'three lines at the top of a small window', at: [512, 5], viewport: { width: 1024, height: 600 } },
  { name: 'three lines in the middle of a small window', at: [512, 300], viewport: { width: 1024, height: 600 } },
  { name: 'three lines at the top with the branch open', at: [800, 5], branch: true },
  { name: 'three lines at the bottom with the branch open', at: [800, 895], branch: true },
];
for (const item of errorCases) {
  test(`the error line stays clear of the menu and inside the window: ${item.name}`, async () => {
    const viewport = item.viewport ?? { width: 1600, height: 900 };
    await page({ viewport }, async (p) => {
      await p.ready();
      const [x, y] = item.at;
      const text = item.error ?? THREE_LINES;
      if (item.branch) {
        await p.openSession({ session_id: 1, x, y });
        await p.page.keyboard.press('3');
        await p.page.keyboard.press('1');
        await p.refuse('moxal_action', text);
        await p.until(() => !document.body.classList.contains('busy'));
        assert.deepEqual(await p.bodyClasses(), ['branch-open', 'ready']);
      } else {
        await p.openSession({ session_id: 1, x, y, characters: 0, error: text });
      }
      const place = await errorPlace(p);
      assert.ok(place.height > 45, `the message takes three lines or more (${place.height} px)`);
      assert.deepEqual(place.covered, [], 'covers nothing');
      assert.ok(place.left >= 0 && place.top >= 0, `inside the window: ${place.left}, ${place.top}`);
      assert.ok(place.right <= place.width && place.bottom <= place.windowHeight, `inside the window: ${place.right}, ${place.bottom}`);
      if (item.shot) writeFileSync(outputPath(item.shot), await p.page.screenshot({ omitBackground: true }));

      // Escape and the way back from a panel leave it clear too.
      if (!item.branch) {
        await p.page.keyboard.press('0');
        await p.page.keyboard.press('Escape');
        assert.deepEqual((await errorPlace(p)).covered, [], 'back from the settings');
      }
    });
  });
}

test('the error line keeps its place in the layout where it fits', async () => {
  await page({ viewport: { width: 1600, height: 900 } }, async (p) => {
    await p.ready();
    for (const [id, x, y] of [
      [1, 800, 450],
      [2, 300, 700],
      [3, 1200, 300],
    ]) {
      await p.openSession({ session_id: id, x, y, characters: 0, error: 'Sélection expirée.' });
      const layout = VelkoMoxal.layout(1600, 900, x, y);
      const place = await errorPlace(p);
      assert.equal(place.centre, layout.center.x, `centred over the ring at (${x}, ${y})`);
      assert.equal(Math.round(place.top), Math.max(10, layout.center.y - 205), `hangs from its point at (${x}, ${y})`);
      assert.deepEqual(place.covered, []);
    }
  });
});

test('every control of the menu shows a ring when it has the keyboard focus', async () => {
  await page({}, async (p) => {
    await p.ready();
    await p.openSession({ session_id: 1 });
    const ring = () =>
      p.page.evaluate(() => {
        const element = document.activeElement;
        const style = getComputedStyle(element);
        return {
          name: element.id || element.dataset.action,
          shown: element.matches(':focus-visible') && style.outlineStyle === 'solid' && parseFloat(style.outlineWidth) >= 2,
          colour: style.outlineColor,
        };
      });
    const seen = [];
    await p.page.keyboard.press('Shift+Tab');
    seen.push(await ring());
    for (let i = 0; i < 5; i += 1) {
      await p.page.keyboard.press('Tab');
      seen.push(await ring());
    }
    await p.page.keyboard.press('Shift+Tab');
    await p.page.keyboard.press('Shift+Tab');
    await p.page.keyboard.press('Shift+Tab');
    await p.page.keyboard.press('Shift+Tab');
    assert.equal((await ring()).name, 'origin');
    await p.page.keyboard.press('3');
    for (let i = 0; i < 5; i += 1) {
      await p.page.keyboard.press('Tab');
      seen.push(await ring());
    }
    assert.deepEqual(
      seen.map((item) => item.name),
      ['settings-toggle', 'origin', 'correct', 'improve', 'translate', 'prompt', 'translate', 'english', 'french', 'english_improve', 'submenu-back'],
    );
    for (const item of seen) {
      assert.ok(item.shown, `${item.name} shows a ring`);
      assert.doesNotMatch(item.colour, /rgba\(\d+, \d+, \d+, 0\)|transparent/, `${item.name}: ring colour ${item.colour}`);
    }
  });
});
