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
import http from 'node:http';
import { after, before, describe, test } from 'node:test';

import { DevToolsSession, listTargets } from './devtools.mjs';
import { Desktop, findExecutable, missingTools, pageProcesses, waitFor } from './desktop.mjs';

const missing = [...missingTools(), ...['xcompmgr', 'xclip'].filter((tool) => !findExecutable(tool))].map(
  (tool) => `${tool} (not installed)`,
);
if (!process.env.VELKO_TARGET_EDITOR) missing.push('the test editor (VELKO_TARGET_EDITOR is not set)');
// On a developer's machine these tests skip when something is missing; CI
// has it all, so there anything missing is a failure, not a skip.
const skip = missing.length && !process.env.CI ? `needs ${missing.join(', ')}` : false;
// Past this the suite fails, naming the test under way: nothing here may
// wait for ever, whatever the program or the machine does.
const SUITE_TIMEOUT = 4 * 60 * 1000;

const PAGE_URL = 'velko://app/index.html';
const TITLE = 'Velko Moxal';
const SELECTION = 'Bonjour le monde';
const NOTHING_COPIED = 'Aucune sélection copiée. Sélectionnez du texte dans un champ qui accepte Ctrl+C.';
// The program waits this long for the copied text before giving up.
const COPY_WAIT_LIMIT_MS = 1100;

describe('capturing a selection with the menu shortcut', { skip, timeout: SUITE_TIMEOUT }, () => {
  const desktop = new Desktop();
  let program;
  let page;
  let area;
  let editorA;

  // The page's own document is there, with its bridge.
  const pageLoaded = () =>
    page.evaluate(`document.readyState === 'complete' && location.href === '${PAGE_URL}' && typeof window.velko === 'object'`);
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
    await waitFor('the page to load with its bridge', pageLoaded);
    await listenForOpen();
  });

  async function listenForOpen() {
    await page.evaluate(`window.velko.listen('moxal-open', (message) => {
      window.e2eHeard = (window.e2eHeard || []).concat([message]);
    }).then(() => true)`);
  }

  after(async () => {
    if (page) page.close();
    await desktop.stopAll();
  });

  // A model server on loopback that lists the model `name`, holding every
  // request until release(), and answering at once from then on.
  async function modelListServer(name) {
    const held = [];
    let open = false;
    let asked = 0;
    let answered = 0;
    const answer = (response) => {
      answered++;
      response.writeHead(200, { 'Content-Type': 'application/json' });
      response.end(JSON.stringify({ models: [{ name }] }));
    };
    const server = http.createServer((request, response) => {
      asked++;
      if (open) answer(response);
      else held.push(response);
    });
    await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
    return {
      endpoint: `http://127.0.0.1:${server.address().port}`,
      asked: () => asked,
      answered: () => answered,
      release() {
        open = true;
        for (const response of held.splice(0)) answer(response);
      },
      close() {
        server.close();
        server.closeAllConnections();
      },
    };
  }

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

  test('the page\'s process ends: the page is loaded again, takes no answer meant for the old one, and the shortcut opens the menu', async () => {
    // The old page asks one model server for its list, the new page
    // another; the first answers come while the new page waits.
    const servers = await Promise.all(['old-model', 'new-model'].map(modelListServer));
    try {
      const settings = await page.evaluate(`window.velko.invoke('get_settings', {})`);
      const ask = (server, count) => `Promise.all(Array.from({ length: ${count} }, () => window.velko.invoke('list_models', {
        settings: ${JSON.stringify({ ...settings, endpoint: server.endpoint })},
      }).then((reply) => JSON.stringify(reply), (error) => 'failed: ' + error)))`;
      await page.evaluate(`(${ask(servers[0], 8)}, true)`);
      await waitFor('the old page\'s requests to be under way', () => servers[0].asked() === 8);

      const ended = pageProcesses(program.pid);
      assert.equal(ended.length, 1, `one page process: ${ended}`);
      process.kill(ended[0], 'SIGKILL');
      await waitFor('the page to be loaded again with its bridge', async () => {
        const fresh = pageProcesses(program.pid);
        return fresh.length === 1 && fresh[0] !== ended[0] && pageLoaded();
      }, { details: () => program.output });
      assert.match(program.output, /Velko: the page's process ended \(status \d+, code -?\d+\); loading the page again/);

      await page.evaluate(`(window.e2eReplies = ${ask(servers[1], 40)}, true)`);
      servers[0].release();
      await waitFor('the answers to the old page', () => servers[0].answered() === 8);
      // Time for those answers to reach the page, before the new ones come.
      await new Promise((resolve) => setTimeout(resolve, 500));
      servers[1].release();
      const replies = await page.evaluate('window.e2eReplies');
      assert.equal(replies.length, 40);
      const foreign = replies.filter((reply) => reply.includes('old-model'));
      assert.deepEqual(foreign, [], `${foreign.length} of the new page's calls took an answer meant for the old page`);
      assert.ok(replies.some((reply) => reply.includes('new-model')), replies[0]);
    } finally {
      for (const server of servers) server.close();
    }
    await listenForOpen();

    const editor = await desktop.startTargetEditor({ title: 'Editeur C', text: SELECTION, select: 'all' });
    await desktop.activate(editor.window, editor.title);
    await pointAt(500, 300);
    await pressMenuShortcut();
    const [message] = await waitFor('the page to hear "moxal-open"', async () => (await heard()).length && heard(), {
      details: () => program.output,
    });
    assert.deepEqual({ characters: message.payload.characters, view: message.payload.view, error: message.payload.error },
      { characters: SELECTION.length, view: 'menu', error: null });
    assert.deepEqual(await snapshot(), message.payload);
    await waitFor('the Moxal window to be mapped', () => shownWindows().then((ids) => ids.length === 1));
    await pressMenuShortcut();
    await waitFor('the Moxal window to be hidden', async () => (await shownWindows()).length === 0);
  });
});
