// End-to-end tests of the capture as a user meets it: on a private Xvfb with
// a window manager (openbox), a compositor (xcompmgr) and a tray host that
// reserves a strip of the screen (trayer), the program runs in the
// background; an editor holds a selection; the menu shortcut (Ctrl+Shift+Space
// by default) is pressed with xdotool. The program copies the selection with
// an injected Ctrl+C and opens the Moxal window over the work area; the same
// shortcut hides it. With nothing selected the window opens with the reason
// once the copy wait is over.
//
// The page is examined through Qt WebEngine's DevTools endpoint
// (QTWEBENGINE_REMOTE_DEBUGGING). Needs Xvfb, trayer, openbox, xcompmgr,
// xdotool, xclip, xwininfo, xprop and the test editor (VELKO_TARGET_EDITOR);
// skips, saying so, when one is missing, except under CI, where it fails.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import { DevToolsSession, listTargets } from './devtools.mjs';
import { Desktop, findExecutable, missingTools, waitFor } from './desktop.mjs';

const missing = [...missingTools(), ...['xcompmgr', 'xclip'].filter((tool) => !findExecutable(tool))].map(
  (tool) => `${tool} (not installed)`,
);
if (!process.env.VELKO_TARGET_EDITOR) missing.push('the test editor (VELKO_TARGET_EDITOR is not set)');
// On a developer's machine these tests skip when something is missing; CI
// has it all, so there anything missing is a failure, not a skip.
const skip = missing.length && !process.env.CI ? `needs ${missing.join(', ')}` : false;

const PAGE_URL = 'velko://app/index.html';
const TITLE = 'Velko Moxal';
const SELECTION = 'Bonjour le monde';
const NOTHING_COPIED = 'Aucune sélection copiée. Sélectionnez du texte dans un champ qui accepte Ctrl+C.';
// The program waits this long for the copied text before giving up.
const COPY_WAIT_LIMIT_MS = 1100;

describe('capturing a selection with the menu shortcut', { skip }, () => {
  const desktop = new Desktop();
  let program;
  let page;
  let area;
  let editorA;

  const heard = () => page.evaluate('window.e2eHeard || []');
  const snapshot = () => page.evaluate(`window.velko.invoke('moxal_snapshot', {})`);
  const shownWindows = () => desktop.visibleWindows(TITLE);

  async function pressMenuShortcut() {
    const result = await desktop.xdotool('key', '--clearmodifiers', 'ctrl+shift+space');
    assert.equal(result.code, 0, `xdotool: ${result.stderr}`);
  }

  async function pointAt(x, y) {
    // Not "mousemove --sync": it never returns when the pointer is there already.
    const result = await desktop.xdotool('mousemove', String(x), String(y));
    assert.equal(result.code, 0, `xdotool: ${result.stderr}`);
    await waitFor(`the pointer at ${x},${y}`, async () => {
      const location = (await desktop.xdotool('getmouselocation')).stdout;
      return location.startsWith(`x:${x} y:${y} `);
    });
  }

  before(async () => {
    assert.deepEqual(missing, [], `the capture tests need ${missing.join(', ')}`);
    assert.ok(process.env.VELKO_BIN, 'VELKO_BIN must name the program');
    ({ workArea: area } = await desktop.startUserDesktop({ reserveStrip: true }));

    let port;
    ({ program, port } = await desktop.startProgramWithDevTools(desktop.newUser('capture'), ['--background']));
    await waitFor('the tray icon in the tray host', () => desktop.trayIconDocked(), { details: () => program.output });
    const target = await waitFor(
      'the page target on the DevTools endpoint',
      async () => ((await listTargets(port)) || []).find((entry) => entry.url === PAGE_URL),
      { details: () => program.output },
    );
    page = await DevToolsSession.connect(target.webSocketDebuggerUrl);
    // The target is listed once the navigation starts: until the page's own
    // document is there, evaluations run in the empty one before it.
    await waitFor('the page to load with its bridge', () =>
      page.evaluate(`document.readyState === 'complete' && location.href === '${PAGE_URL}' && typeof window.velko === 'object'`),
    );
    await page.evaluate(`window.velko.listen('moxal-open', (message) => {
      window.e2eHeard = (window.e2eHeard || []).concat([message]);
    }).then(() => true)`);
  });

  after(async () => {
    if (page) page.close();
    await desktop.stopAll();
  });

  test('the selection is copied and the menu opens over the work area at the pointer', async () => {
    const { width, height } = await desktop.screenSize();
    assert.deepEqual(area, { x: 0, y: 32, width, height: height - 32 }, 'the tray strip is left out of the work area');
    const editor = await desktop.startTargetEditor({ title: 'Editeur A', text: SELECTION, select: 'all' });
    editorA = editor;
    await desktop.activate(editor.window, editor.title);
    await pointAt(300, 200);
    assert.deepEqual(await shownWindows(), [], 'no Moxal window before the shortcut');

    await pressMenuShortcut();
    const [id] = await waitFor('the Moxal window to be mapped', () => shownWindows().then((ids) => ids.length && ids), {
      details: () => program.output,
    });

    // The program's Ctrl+C reached the editor, once, with its selection.
    await editor.waitForEvent('the Ctrl+C of the program', (event) => event.event === 'copy');
    const copies = editor.events.filter((event) => event.event === 'copy');
    assert.deepEqual(copies.map((event) => event.selection), [SELECTION]);
    assert.equal(await desktop.clipboardText(), SELECTION);

    assert.deepEqual(await desktop.windowGeometry(id), area);
    await waitFor('the Moxal window to take the focus', async () => (await desktop.activeWindow()) === id);

    const [message] = await waitFor('the page to hear "moxal-open"', async () => (await heard()).length && heard());
    assert.equal(message.event, 'moxal-open');
    const payload = message.payload;
    assert.ok(Number.isInteger(payload.session_id) && payload.session_id > 0, `session_id ${payload.session_id}`);
    assert.deepEqual(payload, {
      session_id: payload.session_id,
      characters: SELECTION.length,
      // The pointer, from the work area's corner.
      x: 300 - area.x,
      y: 200 - area.y,
      view: 'menu',
      error: null,
      result: '',
      action: null,
      language: 'en',
    });
    assert.deepEqual(await snapshot(), payload);
    assert.equal((await heard()).length, 1, 'one "moxal-open" for one use of the shortcut');
  });

  test('the menu shortcut pressed again hides the window and ends the session', async () => {
    const [id] = await shownWindows();
    assert.ok(id, 'the Moxal window is shown');
    assert.notEqual(await snapshot(), null);

    await pressMenuShortcut();
    await waitFor('the Moxal window to be hidden', async () => (await shownWindows()).length === 0, {
      details: () => program.output,
    });
    assert.equal(await snapshot(), null);
    // The window manager gives the focus back: the user can paste at once.
    await waitFor('the editor to be active again', async () => (await desktop.activeWindow()) === editorA.window);
    const state = await desktop.xdotool('search', '--name', `^${TITLE}$`);
    assert.ok(state.stdout.split('\n').includes(id), 'the window is hidden, not destroyed');
    assert.equal((await heard()).length, 1, 'hiding sends no "moxal-open"');
    assert.ok(program.running, `the program ended: ${JSON.stringify(program.exit)}\n${program.output}`);
  });

  test('with nothing selected the menu opens with the reason after the copy wait, and the clipboard is kept', async () => {
    const editor = await desktop.startTargetEditor({ title: 'Editeur B', text: 'Rien ici', select: 'none' });
    await desktop.activate(editor.window, editor.title);
    await pointAt(640, 400);
    const before = (await heard()).length;

    const started = Date.now();
    await pressMenuShortcut();
    const [id] = await waitFor('the Moxal window to be mapped', () => shownWindows().then((ids) => ids.length && ids), {
      interval: 20,
      details: () => program.output,
    });
    const elapsed = Date.now() - started;
    // The wait starts once the keys are up, after the start of the press.
    assert.ok(elapsed >= COPY_WAIT_LIMIT_MS, `the window came ${elapsed} ms after the press, before the copy wait was over`);
    // Bounded: the margin covers a loaded machine (3.0 s seen at load 30 on 8 cores).
    assert.ok(elapsed < COPY_WAIT_LIMIT_MS + 5000, `the window came ${elapsed} ms after the press`);
    assert.deepEqual(await desktop.windowGeometry(id), area);

    const [, message] = await waitFor('the page to hear "moxal-open"', async () => {
      const messages = await heard();
      return messages.length > before && [messages.length, messages[before]];
    });
    assert.equal(message.event, 'moxal-open');
    assert.deepEqual(message.payload, {
      session_id: message.payload.session_id,
      characters: 0,
      x: 640 - area.x,
      y: 400 - area.y,
      view: 'menu',
      error: NOTHING_COPIED,
      result: '',
      action: null,
      language: 'en',
    });
    const [first] = await heard();
    assert.ok(message.payload.session_id > first.payload.session_id, 'a new session');
    assert.deepEqual(await snapshot(), message.payload);
    // The editor got the Ctrl+C but had nothing to copy.
    const copy = await editor.waitForEvent('the Ctrl+C of the program', (event) => event.event === 'copy');
    assert.equal(copy.selection, '');

    await pressMenuShortcut();
    await waitFor('the Moxal window to be hidden', async () => (await shownWindows()).length === 0);

    // What the first editor copied is still there, and pastes as it was.
    assert.equal(await desktop.clipboardText(), SELECTION);
    await desktop.activate(editor.window, editor.title);
    const from = editor.events.length;
    assert.equal((await desktop.xdotool('key', '--clearmodifiers', 'ctrl+v')).code, 0);
    const pasted = await editor.waitForEvent('the pasted text', (event) => event.event === 'text', { from });
    assert.equal(pasted.text, `Rien ici${SELECTION}`);
  });
});
