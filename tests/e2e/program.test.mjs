// End-to-end tests of the real program on its own Xvfb display with a tray
// host: start-up in the background, the single instance (the socket a crash
// leaves, a check that cannot be set up, another user's squat), the page under its content security policy with the bridge
// and its bound on argument texts, the first start, closing under a window manager, Quit, no display.
//
// The page is examined through Qt WebEngine's DevTools endpoint, which Qt
// opens when QTWEBENGINE_REMOTE_DEBUGGING is set: the program carries no test
// hook. Needs Xvfb, trayer, openbox, xdotool, xwininfo and xprop; skips
// (saying so) when one is missing, except under CI, where it fails. VELKO_BIN names the program, VELKO_UI_DIR the page folder.
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { execFileSync, spawn } from 'node:child_process';
import { after, before, describe, test } from 'node:test';

import { DevToolsSession, listTargets } from './devtools.mjs';
import { Desktop, freePort, missingTools, processTree, run, waitFor, within } from './desktop.mjs';

const missing = missingTools();
// On a developer's machine the desktop tests skip when a tool is missing; CI
// installs them all, so there a missing tool is a failure, not a skip.
const skip = missing.length && !process.env.CI ? `needs ${missing.join(', ')} (not installed)` : false;
// Past this the suite fails, naming the test under way: nothing here may
// wait for ever, whatever the program or the machine does.
const SUITE_TIMEOUT = 4 * 60 * 1000;
const PAGE_URL = 'velko://app/index.html';
const TITLE = 'Velko Moxal';

function hashSource(file) {
  const digest = crypto.createHash('sha256').update(fs.readFileSync(path.join(process.env.VELKO_UI_DIR, file))).digest('base64');
  return `'sha256-${digest}'`;
}

async function openPage(port, program) {
  const target = await waitFor(
    'the page target on the DevTools endpoint',
    async () => ((await listTargets(port)) || []).find((entry) => entry.url === PAGE_URL),
    { details: () => program.output },
  );
  const page = await DevToolsSession.connect(target.webSocketDebuggerUrl);
  // The target is listed once the navigation starts: until the page's own
  // document is there, evaluations run in the empty one before it.
  await waitFor('the page to load with its bridge', () =>
    page.evaluate(`location.href === '${PAGE_URL}' && typeof window.velko === 'object'`),
    { details: () => program.output },
  );
  return page;
}

test('without a display the program says why and exits with code 1', async () => {
  assert.ok(process.env.VELKO_BIN, 'VELKO_BIN must name the program');
  const home = fs.mkdtempSync(path.join(os.tmpdir(), 'velko-e2e-nodisplay-'));
  try {
    const env = { ...process.env, XDG_CONFIG_HOME: home, XDG_RUNTIME_DIR: home, QTWEBENGINE_DISABLE_SANDBOX: '1' };
    delete env.DISPLAY;
    delete env.WAYLAND_DISPLAY;
    delete env.QT_QPA_PLATFORM;
    const result = await run(process.env.VELKO_BIN, ['--background'], env);
    assert.equal(result.code, 1, result.stderr);
    assert.match(result.stderr, /^Velko Moxal : cannot open the X display: DISPLAY is not set$/m);
  } finally {
    fs.rmSync(home, { recursive: true, force: true });
  }
});

const NO_CHECK_LINE = 'Velko: running without the single-instance check: ';
const NO_CHECK_NOTICE = {
  fr: 'Impossible de vérifier qu’une seule copie de Velko est lancée. Si une autre copie est ouverte, quittez-la.',
  en: 'Cannot check that only one copy of Velko is running. If another copy is open, quit it.',
};

// Another local user, for the squatting test: only root can create one.
const otherUserSkip = process.getuid() !== 0 ? 'runs as root only: it creates a second user with useradd' : false;
function createOtherUser() {
  const name = `velkoe2e${process.pid}`;
  execFileSync('useradd', ['--system', '--user-group', '--no-create-home', '--shell', '/usr/sbin/nologin', name]);
  const id = (flag) => Number(execFileSync('id', [flag, name]).toString().trim());
  const uid = id('-u');
  const gid = id('-g');
  return { uid, gid, remove: () => execFileSync('userdel', [name]) };
}

// Run by the other user: a folder of its own open to all, with a socket
// listening in it at the program's socket name, and a link to it where the
// program makes its private folder. It says "connection" if anything connects.
const SQUATTER = `
const fs = require('node:fs');
const net = require('node:net');
const path = require('node:path');
const [decoy, link] = process.argv.slice(1);
fs.mkdirSync(decoy);
fs.chmodSync(decoy, 0o777);
const socket = path.join(decoy, 'local.velko.desktop');
net.createServer((connection) => {
  console.log('connection');
  connection.on('data', (data) => console.log('data ' + data.length));
}).listen(socket, () => {
  fs.chmodSync(socket, 0o777);
  fs.symlinkSync(decoy, link);
  console.log('ready');
});
`;

describe('the program on a real X display', { skip, timeout: SUITE_TIMEOUT }, () => {
  const desktop = new Desktop();

  before(async () => {
    assert.deepEqual(missing, [], `the desktop tests need ${missing.join(', ')}`);
    assert.ok(process.env.VELKO_BIN, 'VELKO_BIN must name the program');
    assert.ok(process.env.VELKO_UI_DIR, 'VELKO_UI_DIR must name the page folder');
    await desktop.startUserDesktop({ windowManager: false, compositor: false });
  });

  after(async () => {
    await desktop.stopAll();
  });

  describe('started in the background, then started again', () => {
    let user;
    let program;
    let port;
    let page;

    before(async () => {
      user = desktop.newUser('background');
      port = await freePort();
      program = desktop.startProgram(user, ['--background'], { debugPort: port });
    });

    after(async () => {
      if (page) page.close();
      await program.stop();
    });

    test('its tray icon docks and its page loads, with no window shown', async () => {
      await waitFor('the tray icon in the tray host', () => desktop.trayIconDocked(), { details: () => program.output });
      page = await openPage(port, program);
      await waitFor('the page to load', async () => (await page.evaluate('document.readyState')) === 'complete');
      assert.ok(program.running, `the program ended: ${JSON.stringify(program.exit)}\n${program.output}`);
      assert.deepEqual(await desktop.visibleWindows(TITLE), []);
    });

    test('the page is served with its content security policy first in <head>', async () => {
      const head = await page.evaluate(`(() => {
        const first = document.head.firstElementChild;
        return { tag: first.tagName, httpEquiv: first.httpEquiv, content: first.content };
      })()`);
      assert.equal(head.tag, 'META');
      assert.equal(head.httpEquiv, 'Content-Security-Policy');
      const scripts = ['moxal-geometry.js', 'i18n.js', 'moxal.js'].map(hashSource);
      for (const source of scripts) assert.equal(source.length, 53);
      assert.equal(
        head.content,
        `default-src 'self'; script-src 'self' ${scripts.join(' ')}; style-src 'self'; img-src 'self' data:; ` +
          `connect-src ipc: velko://ipc`,
      );
    });

    test('an inline script is refused by the policy; scripts of the page\'s own origin are not', async () => {
      const outcome = await page.evaluate(`new Promise((resolve) => {
        const violations = [];
        const loads = {};
        document.addEventListener('securitypolicyviolation', (event) => {
          violations.push(event.violatedDirective + ' ' + event.blockedURI);
        });
        const inline = document.createElement('script');
        inline.textContent = 'window.inlineScriptRan = true;';
        document.head.appendChild(inline);
        for (const [key, src] of [['ownOrigin', 'velko://app/no-such-file.js'], ['otherOrigin', 'velko://elsewhere/x.js']]) {
          const script = document.createElement('script');
          script.onload = () => { loads[key] = 'loaded'; };
          script.onerror = () => { loads[key] = 'failed'; };
          script.src = src;
          document.head.appendChild(script);
        }
        const deadline = Date.now() + 5000;
        (function poll() {
          const settled = violations.length >= 2 && Object.keys(loads).length === 2;
          if (settled || Date.now() > deadline) {
            resolve({ inlineRan: window.inlineScriptRan === true, violations: violations.sort(), loads });
          } else {
            setTimeout(poll, 10);
          }
        })();
      })`);
      assert.deepEqual(outcome, {
        inlineRan: false,
        // The inline script and the other origin's script break the policy;
        // the unknown file of the page's own origin is allowed, then not found.
        violations: ['script-src-elem inline', 'script-src-elem velko'],
        loads: { ownOrigin: 'failed', otherOrigin: 'failed' },
      });
    });

    test('window.velko offers invoke and listen only, and invoke round-trips', async () => {
      const surface = await page.evaluate(`({
        keys: Object.keys(window.velko),
        frozen: Object.isFrozen(window.velko),
        channel: typeof QWebChannel,
        transportSend: typeof (window.qt && window.qt.webChannelTransport && window.qt.webChannelTransport.send),
      })`);
      assert.deepEqual(surface, { keys: ['invoke', 'listen'], frozen: true, channel: 'undefined', transportSend: 'undefined' });

      const settle = (call) => `${call}.then((value) => ({ ok: true, value }), (message) => ({ ok: false, message }))`;
      assert.deepEqual(await page.evaluate(settle(`window.velko.invoke('page_probe', { inline: false })`)), {
        ok: false,
        message: 'command page_probe not found',
      });
      assert.deepEqual(await page.evaluate(settle(`window.velko.invoke('page_probe', [1, 2])`)), {
        ok: false,
        message: 'invalid args for command page_probe: expected a JSON object',
      });
      assert.equal(await page.evaluate(`window.velko.listen('moxal-open', () => {}).then((unlisten) => typeof unlisten)`), 'function');
    });

    test('an argument text past its bound is refused, and a call sent right after it is answered after it', async () => {
      // 4 MiB of ASCII in one member: the page refuses it before it is sent.
      // 2.2 million "é" are fewer UTF-16 units than the bound but more UTF-8
      // bytes: they reach the program, which refuses them unread.
      const order = await page.evaluate(`(async () => {
        const order = [];
        for (const [label, pad] of [['ascii', 'x'.repeat(4 * 1024 * 1024)], ['accented', 'é'.repeat(2200000)]]) {
          const huge = window.velko.invoke('get_settings', { pad })
            .then(() => order.push(label + ': answered'), (message) => order.push(label + ': ' + message));
          const next = window.velko.invoke('get_settings', {})
            .then((settings) => order.push('next: ' + typeof settings.model), (message) => order.push('next: ' + message));
          await Promise.all([huge, next]);
        }
        return order;
      })()`);
      const refusal = 'invalid args for command get_settings: the argument text is larger than 4 MiB';
      assert.deepEqual(order, ['ascii: ' + refusal, 'next: string', 'accented: ' + refusal, 'next: string']);
    });

    test('a second start hands over and ends at once; the first shows its window', async () => {
      await page.evaluate(`window.velko.listen('moxal-open', (message) => {
        window.e2eHeard = (window.e2eHeard || []).concat([message]);
      })`);
      const started = Date.now();
      const second = desktop.startProgram(user, []);
      const exit = await second.exited;
      assert.deepEqual({ code: exit.code, signal: exit.signal }, { code: 0, signal: null }, second.output);
      assert.ok(Date.now() - started < 5000, `the second start took ${Date.now() - started} ms`);

      const [id] = await waitFor('the Moxal window to be mapped', () => desktop.visibleWindows(TITLE).then((ids) => ids.length && ids), {
        details: () => program.output,
      });
      // Laid over the work area of the screen under the pointer.
      assert.deepEqual(await desktop.windowGeometry(id), { x: 0, y: 0, width: 1280, height: 800 });
      const [heard] = await waitFor('the page to hear "moxal-open"', () => page.evaluate('window.e2eHeard'));
      assert.equal(heard.event, 'moxal-open');
      assert.equal(heard.payload.view, 'settings');
      assert.ok(program.running);
    });
  });

  test('at start-up the hidden window is made ready at the size of the screen, and nothing is mapped meanwhile', async () => {
    const user = desktop.newUser('warm-up');
    // The start-up marks say when the window is ready.
    const program = desktop.startProgram(user, ['--background'], { env: { VELKO_BENCH: '1' } });
    try {
      const sightings = [];
      await waitFor('the window to be made ready', async () => {
        const shown = await desktop.visibleWindows(TITLE);
        if (shown.length) sightings.push(shown);
        if (!program.running) throw new Error(`the program ended: ${JSON.stringify(program.exit)}\n${program.output}`);
        return /^velko-bench warmed-up /m.test(program.output);
      }, { interval: 5, details: () => program.output });
      assert.deepEqual(sightings, [], 'a window was mapped during start-up');
      assert.deepEqual(await desktop.visibleWindows(TITLE), []);
      // The page drew while the window went through its show.
      const frames = Number(/^velko-bench warmed-up frames=(\d+)/m.exec(program.output)[1]);
      assert.ok(frames >= 1, `no frame was drawn: ${frames}`);
      // The native window and its buffers are given back until the first
      // show; the page stays ready. (A page slow to answer once hidden is
      // drawn off screen a while first: its window is given back after.)
      await waitFor('the native window to be given back', async () => (await desktop.windows(TITLE)).length === 0,
        { details: () => program.output });
      // Drawn in software: no GL driver is loaded.
      const maps = fs.readFileSync(`/proc/${program.pid}/maps`, 'utf8');
      assert.doesNotMatch(maps, /\/dri\/|libLLVM|libGLX_mesa|libEGL_mesa/);
      // The web engine's helpers: the renderer's zygote and what it forks,
      // no zygote for unsandboxed helpers.
      const helpers = processTree(program.pid).slice(1)
        .map((pid) => fs.readFileSync(`/proc/${pid}/cmdline`, 'utf8').split('\0').join(' '));
      assert.ok(helpers.some((command) => /--type=zygote/.test(command)), helpers.join('\n'));
      assert.ok(!helpers.some((command) => /--type=zygote .*--no-zygote-sandbox/.test(command)), helpers.join('\n'));
    } finally {
      await program.stop();
    }
  });

  test('Quit in the tray menu ends the program with code 0', async () => {
    const user = desktop.newUser('quit');
    const program = desktop.startProgram(user, ['--background']);
    await waitFor('the tray icon in the tray host', () => desktop.trayIconDocked(), { details: () => program.output });
    const socket = desktop.instanceSocket(user);
    assert.ok(fs.existsSync(socket), 'the instance socket exists while the program runs');

    const centre = await desktop.trayIconCentre();
    assert.ok(centre, 'the docked icon has a position');
    const shown = async () => (await desktop.xdotool('search', '--onlyvisible', '--class', 'velko')).stdout.split('\n').filter(Boolean);
    assert.equal((await shown()).length, 1, 'only the tray icon is shown');
    await desktop.xdotool('mousemove', String(centre.x), String(centre.y), 'click', '3');
    await waitFor('the tray menu to open', async () => (await shown()).length === 2);
    // Off the menu, so that no item is under the pointer; then Up selects the last item.
    await desktop.xdotool('mousemove', '10', '400');
    // The last item is "Quit" ("Quitter" in French).
    await desktop.xdotool('key', 'Up', 'Return');
    const exit = await within(program.exited, 10000);
    assert.ok(exit, `the program is still running after Quit\n${program.output}`);
    assert.deepEqual({ code: exit.code, signal: exit.signal }, { code: 0, signal: null }, program.output);
    assert.ok(!fs.existsSync(socket), 'the instance socket is removed at exit');
  });

  test('a relative XDG_CONFIG_HOME is ignored: the settings are read from ~/.config', async () => {
    const user = desktop.newUser('relative');
    const home = path.join(desktop.home, 'relative', 'home');
    const work = path.join(desktop.home, 'relative', 'work');
    const place = (folder, model) => {
      const file = path.join(folder, 'local.velko.desktop', 'settings.json');
      fs.mkdirSync(path.dirname(file), { recursive: true });
      fs.writeFileSync(file, JSON.stringify({ model }));
      return file;
    };
    place(path.join(home, '.config'), 'from-home');
    const relative = place(path.join(work, 'relative-config'), 'from-relative');
    const port = await freePort();
    const program = desktop.startProgram(user, ['--background'], {
      debugPort: port,
      env: { HOME: home, XDG_CONFIG_HOME: 'relative-config' },
      cwd: work,
    });
    let page = null;
    try {
      page = await openPage(port, program);
      const settings = await page.evaluate(`window.velko.invoke('get_settings', {})`);
      assert.equal(settings.model, 'from-home');
      assert.deepEqual(fs.readdirSync(path.dirname(relative)), ['settings.json']);
    } finally {
      if (page) page.close();
      const exit = await program.stop();
      assert.deepEqual({ code: exit.code, signal: exit.signal }, { code: 0, signal: null }, program.output);
    }
  });

  test('a start after a crash takes over the socket it left', async () => {
    const user = desktop.newUser('crash');
    const crashed = desktop.startProgram(user, ['--background']);
    const socket = desktop.instanceSocket(user);
    await waitFor('the instance socket', () => fs.existsSync(socket), { details: () => crashed.output });
    await waitFor('the tray icon in the tray host', () => desktop.trayIconDocked(), { details: () => crashed.output });
    process.kill(crashed.pid, 'SIGKILL');
    await crashed.exited;
    assert.ok(fs.existsSync(socket), 'a killed program leaves its socket file');
    await waitFor('the crashed icon to leave the tray', async () => !(await desktop.trayIconDocked()));

    const next = desktop.startProgram(user, ['--background']);
    await waitFor('the new tray icon in the tray host', () => desktop.trayIconDocked(), { details: () => next.output });
    assert.ok(next.running, `the new start ended: ${JSON.stringify(next.exit)}\n${next.output}`);
    // It serves later starts in its turn.
    const later = desktop.startProgram(user, []);
    assert.equal((await later.exited).code, 0, later.output);
    await waitFor('the Moxal window to be mapped', async () => (await desktop.visibleWindows(TITLE)).length === 1);
    const exit = await next.stop();
    assert.deepEqual({ code: exit.code, signal: exit.signal }, { code: 0, signal: null }, 'SIGTERM ends the loop politely');
    await waitFor('the Moxal window to go', async () => (await desktop.visibleWindows(TITLE)).length === 0);
  });

  // When the single-instance check cannot be set up, the program says so on
  // standard error at once, runs, and opens the settings with the notice,
  // which the page shows in English.
  async function expectStartWithoutTheCheck(user, reason) {
    // The line comes within 2 s of the start, before anything else is loaded.
    const first = desktop.startProgram(user, ['--background']);
    await waitFor('the line on standard error', () => first.output.includes(NO_CHECK_LINE), { timeout: 2000, details: () => first.output });
    assert.ok(first.output.split('\n').includes(NO_CHECK_LINE + reason), first.output);
    await waitFor('the tray icon in the tray host', () => desktop.trayIconDocked(), { details: () => first.output });
    await first.stop();
    await waitFor('the icon to leave the tray', async () => !(await desktop.trayIconDocked()));

    const { program, port } = await desktop.startProgramWithDevTools(user, ['--background']);
    let page;
    try {
      assert.ok(program.output.split('\n').includes(NO_CHECK_LINE + reason), program.output);
      await waitFor('the tray icon in the tray host', () => desktop.trayIconDocked(), { details: () => program.output });
      page = await desktop.openPage(port, program);
      const snapshot = await page.evaluate(`window.velko.invoke('moxal_snapshot', {})`);
      assert.equal(snapshot.view, 'settings');
      assert.equal(snapshot.error, NO_CHECK_NOTICE.fr);
      await waitFor('the notice in the settings panel', async () =>
        (await page.evaluate(`document.getElementById('settings-status').textContent`)).startsWith(NO_CHECK_NOTICE.en),
      { details: () => program.output });
      assert.ok(program.running, `the program ended: ${JSON.stringify(program.exit)}\n${program.output}`);
    } finally {
      if (page) page.close();
      const exit = await program.stop();
      assert.deepEqual({ code: exit.code, signal: exit.signal }, { code: 0, signal: null }, program.output);
    }
  }

  test('a runtime folder too long for the socket: the program runs without the check and says so', async () => {
    const user = desktop.newUser('long');
    user.runtimeDir = path.join(user.runtimeDir, 'r'.repeat(120));
    fs.mkdirSync(user.runtimeDir, { mode: 0o700 });
    await expectStartWithoutTheCheck(user, `the instance socket path is too long: ${user.runtimeDir}/local.velko.desktop`);
  });

  test('another user\'s link in place of the private folder: never followed, and said so', { skip: otherUserSkip }, async () => {
    const other = createOtherUser();
    let squatter;
    try {
      const user = desktop.newUser('squatted');
      // A temporary folder shared as /tmp is, with no runtime folder.
      fs.chmodSync(desktop.home, 0o711);
      fs.chmodSync(path.dirname(user.configHome), 0o711);
      user.tempDir = path.join(path.dirname(user.configHome), 'tmp');
      fs.mkdirSync(user.tempDir);
      fs.chmodSync(user.tempDir, 0o1777);
      user.runtimeDir = null;
      const decoy = path.join(user.tempDir, 'decoy');
      const folder = path.join(user.tempDir, `local.velko.desktop-${process.getuid()}.run`);
      squatter = desktop.track('squatter', spawn(process.execPath, ['-e', SQUATTER, decoy, folder], {
        uid: other.uid, gid: other.gid, stdio: ['ignore', 'pipe', 'pipe'],
      }));
      await waitFor('the squatter to be ready', () => squatter.output.includes('ready'), { details: () => squatter.output });

      await expectStartWithoutTheCheck(user, `${folder} is a link`);
      assert.ok(!squatter.output.includes('connection'), squatter.output);
      assert.deepEqual(fs.readdirSync(decoy), ['local.velko.desktop']);
    } finally {
      if (squatter) await squatter.stop();
      other.remove();
    }
  });

  test('under a window manager the window takes the focus, and closing it only hides it', async () => {
    const windowManager = await desktop.startWindowManager();
    try {
      await desktop.settleWindowManager();
      const user = desktop.newUser('managed');
      const program = desktop.startProgram(user, []);
      const [id] = await waitFor('the Moxal window to be mapped', () => desktop.visibleWindows(TITLE).then((ids) => ids.length && ids), {
        details: () => program.output,
      });
      await waitFor('the Moxal window to be active', async () => (await desktop.xdotool('getactivewindow')).stdout.trim() === id);
      // The window manager's Close (Alt+F4) asks the window to close.
      await desktop.xdotool('key', 'alt+F4');
      await waitFor('the Moxal window to be hidden', async () => (await desktop.visibleWindows(TITLE)).length === 0);
      assert.ok(program.running, `the program ended on close: ${JSON.stringify(program.exit)}\n${program.output}`);
      // The same window comes back on the next request.
      const again = desktop.startProgram(user, []);
      assert.equal((await again.exited).code, 0, again.output);
      const shown = await waitFor('the Moxal window to be mapped again', () => desktop.visibleWindows(TITLE).then((ids) => ids.length && ids));
      assert.deepEqual(shown, [id]);
      const exit = await program.stop();
      assert.deepEqual({ code: exit.code, signal: exit.signal }, { code: 0, signal: null }, program.output);
    } finally {
      await windowManager.stop();
    }
  });

  test('a first start without --background and without settings shows the window', async () => {
    const user = desktop.newUser('first');
    const program = desktop.startProgram(user, []);
    const [id] = await waitFor('the Moxal window to be mapped', () => desktop.visibleWindows(TITLE).then((ids) => ids.length && ids), {
      details: () => program.output,
    });
    assert.deepEqual(await desktop.windowGeometry(id), { x: 0, y: 0, width: 1280, height: 800 });
    assert.ok(program.running);
    await program.stop();
  });
});
