// The real desktop for end-to-end tests: a private Xvfb display, a tray host
// (trayer), the program itself, and the X tools that look at them. Every
// process started here is ended by its process id.
import { execFile, spawn } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';

import { DevToolsSession, getJsonOrNull, listTargets } from './devtools.mjs';

export const TOOLS = ['Xvfb', 'trayer', 'xdotool', 'xwininfo', 'xprop', 'openbox'];

export function findExecutable(name) {
  for (const folder of (process.env.PATH || '').split(path.delimiter)) {
    if (!folder) continue;
    const candidate = path.join(folder, name);
    try {
      fs.accessSync(candidate, fs.constants.X_OK);
      return candidate;
    } catch {
      // not here
    }
  }
  return null;
}

export function missingTools() {
  return TOOLS.filter((tool) => !findExecutable(tool));
}

// Polls `check` until it returns a truthy value, or fails after `timeout` ms.
export async function waitFor(what, check, { timeout = 15000, interval = 50, details = () => '' } = {}) {
  const deadline = Date.now() + timeout;
  let lastError = null;
  for (;;) {
    try {
      const value = await check();
      if (value) return value;
    } catch (error) {
      lastError = error;
    }
    if (Date.now() > deadline) {
      const extra = details();
      throw new Error(
        `timed out after ${timeout} ms waiting for ${what}` +
          (lastError ? ` (last error: ${lastError.message})` : '') +
          (extra ? `\n${extra}` : ''),
      );
    }
    await new Promise((resolve) => setTimeout(resolve, interval));
  }
}

export function run(file, args, env) {
  return new Promise((resolve) => {
    execFile(file, args, { env, timeout: 10000 }, (error, stdout, stderr) => {
      resolve({ code: error ? (typeof error.code === 'number' ? error.code : -1) : 0, stdout, stderr });
    });
  });
}

// A started process: its output kept, its end awaited.
class Child {
  constructor(name, child) {
    this.name = name;
    this.process = child;
    this.pid = child.pid;
    this.output = '';
    this.exit = null;
    this.exited = new Promise((resolve) => {
      child.on('exit', (code, signal) => {
        this.exit = { code, signal };
        resolve(this.exit);
      });
      child.on('error', (error) => {
        this.output += `\n[${name}: ${error.message}]`;
        this.exit = { code: null, signal: null, error };
        resolve(this.exit);
      });
    });
    for (const stream of [child.stdout, child.stderr]) {
      if (!stream) continue;
      stream.setEncoding('utf8');
      stream.on('data', (text) => {
        this.output = (this.output + text).slice(-20000);
      });
    }
  }

  get running() {
    return this.exit === null;
  }

  // SIGTERM, then SIGKILL if it is still there after `grace` ms.
  async stop(grace = 5000) {
    if (!this.running) return this.exit;
    signal(this.pid, 'SIGTERM');
    if ((await within(this.exited, grace)) === null) signal(this.pid, 'SIGKILL');
    return this.exited;
  }
}

function signal(pid, name) {
  try {
    process.kill(pid, name);
  } catch {
    // already gone
  }
}

// `pid` and every process below it, parents before children. A process is
// the child of the thread that started it, so every thread's children are
// read (the web engine starts its helpers from threads other than the main
// one). Processes that end meanwhile are left out.
export function processTree(pid) {
  const tree = [pid];
  for (let i = 0; i < tree.length; i++) {
    let threads = [];
    try {
      threads = fs.readdirSync(`/proc/${tree[i]}/task`);
    } catch {
      continue; // ended
    }
    for (const thread of threads) {
      let children = '';
      try {
        children = fs.readFileSync(`/proc/${tree[i]}/task/${thread}/children`, 'utf8');
      } catch {
        continue; // ended
      }
      for (const child of children.trim().split(/\s+/).filter(Boolean)) tree.push(Number(child));
    }
  }
  return tree;
}

// A file of /proc, or '' once its process or thread has ended.
function readProc(file) {
  try {
    return fs.readFileSync(file, 'utf8').trim();
  } catch {
    return '';
  }
}

// The fields of a /proc stat file after the command name in parentheses:
// state, parent, ...; none once the process or thread has ended.
const statFields = (file) => (readProc(file).split(') ')[1] || '').split(' ');

// The processes that run the pages of the program `pid`: the web engine's
// zygote forks them, and they keep its command line.
export function pageProcesses(pid) {
  const zygote = (process) => readProc(`/proc/${process}/cmdline`).includes('--type=zygote');
  const parent = (process) => Number(statFields(`/proc/${process}/stat`)[1]) || 0;
  return processTree(pid).filter((process) => zygote(process) && zygote(parent(process)));
}

// What each process of the program `pid` is doing, for a failure's message:
// a line a process, with the state and kernel wait of its threads.
export function processStates(pid) {
  return processTree(pid).map((process) => {
    let threads = [];
    try {
      threads = fs.readdirSync(`/proc/${process}/task`);
    } catch {
      return `${process}: ended`;
    }
    const kind = (readProc(`/proc/${process}/cmdline`).match(/--type=([a-z-]+)/) || [null, 'main'])[1];
    const states = threads.map((thread) => {
      const task = `/proc/${process}/task/${thread}`;
      const state = statFields(`${task}/stat`)[0] || '?';
      return `${readProc(`${task}/comm`)}=${state}/${readProc(`${task}/wchan`) || '-'}`;
    });
    return `${process} (${kind}): ${states.join(' ')}`;
  }).join('\n');
}

// The promise's value, or null when it takes longer than `ms`.
export async function within(promise, ms) {
  let timer;
  const timeout = new Promise((resolve) => {
    timer = setTimeout(resolve, ms, null);
  });
  try {
    return await Promise.race([promise, timeout]);
  } finally {
    clearTimeout(timer);
  }
}

export class Desktop {
  constructor() {
    this.children = [];
    this.display = null;
    this.home = null;
  }

  track(name, child) {
    const tracked = new Child(name, child);
    this.children.push(tracked);
    return tracked;
  }

  get env() {
    const env = { ...process.env, DISPLAY: this.display };
    // The tray icon must dock in our tray host, not in a session's
    // StatusNotifier watcher.
    delete env.DBUS_SESSION_BUS_ADDRESS;
    delete env.VELKO_BENCH;
    delete env.QTWEBENGINE_REMOTE_DEBUGGING;
    return env;
  }

  // A user's desktop, as every end-to-end test and desktop benchmark starts
  // it: the display, then a window manager, a compositor (the Moxal window is
  // transparent) and a tray host, each of the first two unless left out.
  // With `reserveStrip` the tray host reserves its strip at the top, and this
  // returns once the window manager's work area leaves it out. Returns the
  // tray host and that work area (null without `reserveStrip`).
  async startUserDesktop({ windowManager = true, compositor = true, reserveStrip = false } = {}) {
    await this.startDisplay();
    if (windowManager) {
      await this.startWindowManager();
      await this.settleWindowManager();
    }
    if (compositor) await this.startCompositor();
    const trayHost = await this.startTrayHost({ reserveStrip });
    if (!reserveStrip) return { trayHost, workArea: null };
    let seen = null;
    const workArea = await waitFor('the work area without the tray strip', async () => {
      seen = await this.workArea();
      return seen && seen.y === 32 && seen;
    }, { details: () => `work area: ${JSON.stringify(seen)}\n${trayHost.output}` });
    return { trayHost, workArea };
  }

  // Xvfb picks a free display number itself and writes it to fd 3 when ready.
  async startDisplay() {
    // -noreset: the server stays as it is when its last client leaves (the
    // tests start and end clients one after the other).
    const child = spawn('Xvfb', ['-displayfd', '3', '-nolisten', 'tcp', '-noreset', '-screen', '0', '1280x800x24'], {
      stdio: ['ignore', 'ignore', 'pipe', 'pipe'],
    });
    const xvfb = this.track('Xvfb', child);
    let written = '';
    child.stdio[3].setEncoding('utf8');
    child.stdio[3].on('data', (text) => (written += text));
    const number = await waitFor('Xvfb to announce its display', () => /^\d+\n/.test(written) && written.trim(), {
      timeout: 10000,
      details: () => xvfb.output,
    });
    this.display = `:${number}`;
    return xvfb;
  }

  // With `reserveStrip`, the tray host reserves its 32-pixel strip at the top
  // (a partial strut), so that a window manager's work area is smaller than
  // the screen.
  async startTrayHost({ reserveStrip = false } = {}) {
    const child = spawn(
      'trayer',
      ['--SetDockType', 'true', '--transparent', 'false', '--edge', 'top', '--align', 'right', '--widthtype', 'pixel',
        '--width', '200', '--height', '32', ...(reserveStrip ? ['--SetPartialStrut', 'true'] : [])],
      { env: this.env, stdio: ['ignore', 'pipe', 'pipe'] },
    );
    const trayer = this.track('trayer', child);
    await waitFor('the tray host window', async () => (await this.windowTree()).includes('("panel" "trayer")'), {
      details: () => trayer.output,
    });
    return trayer;
  }

  // Openbox with its stock configuration, for the tests that need a window
  // manager; the caller ends it.
  async startWindowManager() {
    const child = spawn('openbox', ['--sm-disable'], {
      env: { ...this.env, XDG_CONFIG_HOME: path.join(this.home || os.tmpdir(), 'no-openbox-config') },
      stdio: ['ignore', 'pipe', 'pipe'],
    });
    const openbox = this.track('openbox', child);
    await waitFor('the window manager', async () => {
      const result = await run('xprop', ['-root', '_NET_SUPPORTING_WM_CHECK'], this.env);
      return result.code === 0 && /window id # 0x/.test(result.stdout);
    }, { details: () => openbox.output });
    return openbox;
  }

  // Openbox sets _NET_SUPPORTING_WM_CHECK before its event loop runs, and a
  // window mapped in that gap can stay unmapped and unmanaged for good (seen
  // with trayer's panel, a few times in a hundred under load). This returns
  // once the window manager acts on requests: it goes to the next desktop and
  // back. Call it after startWindowManager, before mapping windows.
  async settleWindowManager() {
    const read = async (name) => Number(((await run('xprop', ['-root', name], this.env)).stdout.match(/=\s*(\d+)/) || [])[1]);
    // These too are set one after the other at its start.
    const { count, home } = await waitFor('the window manager to publish its desktops', async () => {
      const desktops = { count: await read('_NET_NUMBER_OF_DESKTOPS'), home: await read('_NET_CURRENT_DESKTOP') };
      return desktops.count >= 1 && desktops.home >= 0 && desktops;
    });
    if (count < 2) throw new Error('the window manager offers one desktop: it cannot be seen switching');
    for (const wanted of [(home + 1) % count, home]) {
      await waitFor(`the window manager to show desktop ${wanted}`, async () => {
        await run('xdotool', ['set_desktop', String(wanted)], this.env);
        return (await read('_NET_CURRENT_DESKTOP')) === wanted;
      }, { interval: 20 });
    }
  }

  // xcompmgr, for the tests that look at a translucent window as it is drawn.
  async startCompositor() {
    const child = spawn('xcompmgr', [], { env: this.env, stdio: ['ignore', 'pipe', 'pipe'] });
    const compositor = this.track('xcompmgr', child);
    // It names the window that holds its _NET_WM_CM_S<n> selection "xcompmgr".
    await waitFor('the compositor', async () => compositor.running && (await this.windows('xcompmgr')).length > 0, {
      details: () => compositor.output,
    });
    return compositor;
  }

  // The test editor (VELKO_TARGET_EDITOR) showing `text` with `select`
  // ("all", "none" or "START:END") selected, once its window is up.
  async startTargetEditor({ title, text, select = 'all' }) {
    const file = process.env.VELKO_TARGET_EDITOR;
    if (!file) throw new Error('VELKO_TARGET_EDITOR must name the test editor');
    const child = spawn(file, ['--window-title', title, '--text', text, '--select', select], {
      env: { ...this.env, QT_QPA_PLATFORM: 'xcb' },
      stdio: ['ignore', 'pipe', 'pipe'],
    });
    const editor = new TargetEditor(title, this.track(title, child));
    const ready = await editor.waitForEvent('its window', (event) => event.event === 'ready');
    editor.window = String(ready.window);
    await waitFor(`the window "${title}" to be mapped`, async () => (await this.visibleWindows(title)).includes(editor.window), {
      details: () => editor.process.output,
    });
    return editor;
  }

  // The test editor showing `text`, all of it selected, as the active window.
  async editorWith(title, text) {
    const editor = await this.startTargetEditor({ title, text, select: 'all' });
    await this.activate(editor.window, title);
    return editor;
  }

  // The window `window` (titled `title`) made the active one, as a click on
  // it would, once the window manager says it is.
  async activate(window, title) {
    const result = await this.xdotool('windowactivate', '--sync', window);
    if (result.code !== 0) throw new Error(`xdotool windowactivate: ${result.stderr}`);
    await waitFor(`"${title}" to be the active window`, async () => (await this.activeWindow()) === window);
  }

  // Ids of the windows (mapped or not) titled exactly `title`.
  async windows(title) {
    const result = await run('xdotool', ['search', '--name', `^${title}$`], this.env);
    return result.stdout.split('\n').filter(Boolean);
  }

  async activeWindow() {
    return (await run('xdotool', ['getactivewindow'], this.env)).stdout.trim();
  }

  // A window as a failure message names it: its id, title, class and state.
  async describeWindow(id) {
    const name = (await run('xdotool', ['getwindowname', id], this.env)).stdout.trim();
    const names = (await run('xprop', ['-id', id, 'WM_CLASS'], this.env)).stdout.trim();
    const state = ((await run('xwininfo', ['-id', id], this.env)).stdout.match(/Map State: (\w+)/) || [])[1];
    return `window ${id} "${name}" ${names} (${state})`;
  }

  // The work area of the first desktop, as the window manager publishes it.
  async workArea() {
    const result = await run('xprop', ['-root', '_NET_WORKAREA'], this.env);
    const match = result.stdout.match(/=\s*(\d+), (\d+), (\d+), (\d+)/);
    if (!match) return null;
    return { x: Number(match[1]), y: Number(match[2]), width: Number(match[3]), height: Number(match[4]) };
  }

  async screenSize() {
    const result = await run('xwininfo', ['-root'], this.env);
    const field = (name) => Number((result.stdout.match(new RegExp(`${name}:\\s+(\\d+)`)) || [])[1]);
    return { width: field('Width'), height: field('Height') };
  }

  // The text of the CLIPBOARD selection, or null when no owner offers text.
  async clipboardText() {
    const result = await run('xclip', ['-selection', 'clipboard', '-o'], this.env);
    return result.code === 0 ? result.stdout : null;
  }

  async windowTree() {
    const result = await run('xwininfo', ['-root', '-tree'], this.env);
    return result.code === 0 ? result.stdout : '';
  }

  // The lines of the tray host's window and of the windows inside it, from
  // `xwininfo -root -tree`; none while there is no tray host.
  async trayHostTree() {
    const lines = (await this.windowTree()).split('\n');
    const indent = (line) => line.length - line.trimStart().length;
    const panel = lines.findIndex((line) => line.includes('("panel" "trayer")'));
    if (panel < 0) return [];
    let end = panel + 1;
    while (end < lines.length && (lines[end].trim() === '' || indent(lines[end]) > indent(lines[panel]))) end++;
    return lines.slice(panel, end);
  }

  // Whether a window of class "velko" sits inside the tray host's window.
  async trayIconDocked() {
    return (await this.trayHostTree()).slice(1).some((line) => line.includes('("velko" "velko")'));
  }

  // The docked icon's centre on the screen, from its absolute position: waits
  // until a window of class "velko" sits inside the tray host at an icon's
  // size, or fails after `timeout` ms.
  async trayIconCentre({ timeout = 15000 } = {}) {
    let seen = [];
    return waitFor('the tray icon docked in the tray host', async () => {
      seen = await this.trayHostTree();
      for (const line of seen.slice(1)) {
        const match = line.match(/\("velko" "velko"\)\s+(\d+)x(\d+)\+-?\d+\+-?\d+\s+\+(-?\d+)\+(-?\d+)/);
        if (match && Number(match[1]) <= 64 && Number(match[2]) <= 64) {
          return { x: Number(match[3]) + Math.floor(Number(match[1]) / 2), y: Number(match[4]) + Math.floor(Number(match[2]) / 2) };
        }
      }
      return null;
    }, { timeout, details: () => `the tray host's windows:\n${seen.join('\n')}` });
  }

  // Ids of the mapped windows titled exactly `title`.
  async visibleWindows(title) {
    const result = await run('xdotool', ['search', '--onlyvisible', '--name', `^${title}$`], this.env);
    return result.stdout.split('\n').filter(Boolean);
  }

  async windowGeometry(id) {
    const result = await run('xwininfo', ['-id', id], this.env);
    const field = (name) => Number((result.stdout.match(new RegExp(`${name}:\\s+(-?\\d+)`)) || [])[1]);
    return { x: field('Absolute upper-left X'), y: field('Absolute upper-left Y'), width: field('Width'), height: field('Height') };
  }

  xdotool(...args) {
    return run('xdotool', args, this.env);
  }

  // The pointer at x,y, once the server reports it there. (Not "mousemove
  // --sync": it never returns when the pointer is there already.)
  async pointAt(x, y) {
    const result = await this.xdotool('mousemove', String(Math.round(x)), String(Math.round(y)));
    if (result.code !== 0) throw new Error(`xdotool mousemove: ${result.stderr}`);
    await waitFor(`the pointer at ${Math.round(x)},${Math.round(y)}`, async () =>
      (await this.xdotool('getmouselocation')).stdout.startsWith(`x:${Math.round(x)} y:${Math.round(y)} `),
    );
  }

  // A press and release of `button` at x,y on the screen.
  async click(x, y, button = 1) {
    await this.pointAt(x, y);
    const result = await this.xdotool('click', String(button));
    if (result.code !== 0) throw new Error(`xdotool click: ${result.stderr}`);
  }

  // The whole screen as drawn (with a compositor: as composited) in a PNG file.
  async screenshot(file) {
    const result = await run('import', ['-window', 'root', file], this.env);
    if (result.code !== 0) throw new Error(`import: ${result.stderr}`);
    return file;
  }

  // The grey levels (0-255, rows top to bottom) of a rectangle of an image file.
  async grayPixels(file, { x, y, width, height }) {
    const data = await new Promise((resolve, reject) => {
      execFile('convert', [file, '-crop', `${width}x${height}+${x}+${y}`, '+repage', '-colorspace', 'gray', '-depth', '8', 'gray:-'],
        { encoding: 'buffer', maxBuffer: 64 * 1024 * 1024, timeout: 10000 }, (error, stdout, stderr) => {
          if (error) reject(new Error(`convert: ${error.message} ${stderr}`));
          else resolve(stdout);
        });
    });
    if (data.length !== width * height) throw new Error(`convert gave ${data.length} bytes for ${width}x${height}`);
    return { width, height, data };
  }

  // The mapped windows of class `className` whose _NET_WM_WINDOW_TYPE names
  // `type` (e.g. "_NET_WM_WINDOW_TYPE_TOOLTIP").
  async visibleWindowsOfType(className, type) {
    const ids = (await this.xdotool('search', '--onlyvisible', '--class', className)).stdout.split('\n').filter(Boolean);
    const found = [];
    for (const id of ids) {
      const types = (await run('xprop', ['-id', id, '_NET_WM_WINDOW_TYPE'], this.env)).stdout;
      if (types.split(/[=,\s]+/).includes(type)) found.push(id);
    }
    return found;
  }

  // Puts `text` on the CLIPBOARD as another application would: an xclip
  // process owns it until another client takes it (then it ends by itself),
  // or until the tests end it.
  async copyToClipboard(text) {
    const child = spawn('xclip', ['-selection', 'clipboard', '-quiet'], { env: this.env, stdio: ['pipe', 'pipe', 'pipe'] });
    const owner = this.track('xclip', child);
    child.stdin.end(text);
    await waitFor('xclip to own the clipboard', async () => (await this.clipboardText()) === text, { details: () => owner.output });
    return owner;
  }

  // The program's configuration folder for `user`, and a file written there.
  configFolder(user) {
    return path.join(user.configHome, 'local.velko.desktop');
  }

  // The socket where a running program of `user` answers later starts.
  instanceSocket(user) {
    return path.join(user.runtimeDir, 'local.velko.desktop');
  }

  writeConfigFile(user, name, text) {
    fs.mkdirSync(this.configFolder(user), { recursive: true });
    const file = path.join(this.configFolder(user), name);
    fs.writeFileSync(file, text);
    return file;
  }

  // A DevTools session on the program's page, once the page's own document
  // and its bridge are there: the target is listed as soon as its navigation
  // starts, and until then evaluations run in the empty document before it.
  async openPage(port, program, { url = 'velko://app/index.html' } = {}) {
    const target = await waitFor(
      'the page target on the DevTools endpoint',
      async () => ((await listTargets(port)) || []).find((entry) => entry.url === url),
      { details: () => program.output },
    );
    const page = await DevToolsSession.connect(target.webSocketDebuggerUrl);
    page.details = () => program.output;
    // Whether the program's side of the endpoint still answers, and what its
    // processes are doing, when the page does not.
    page.inspect = async () => {
      const version = await getJsonOrNull(port, '/json/version');
      const targets = await listTargets(port);
      const listed = targets && targets.find((entry) => entry.id === target.id);
      return [
        `the endpoint ${version ? 'answers' : 'does not answer'}; the page target is ${targets ? (listed ? `listed at ${listed.url}` : 'not listed') : 'unknown'}`,
        processStates(program.pid),
      ].join('\n');
    };
    try {
      await waitFor('the page to load with its bridge', () =>
        page.evaluate(`document.readyState === 'complete' && location.href === ${JSON.stringify(url)} && typeof window.velko === 'object'`),
      { details: () => program.output });
    } catch (error) {
      page.close();
      throw error;
    }
    return page;
  }

  // A fresh configuration folder and a private runtime folder (where the
  // instance socket lives) for one "user".
  newUser(name) {
    if (!this.home) this.home = fs.mkdtempSync(path.join(os.tmpdir(), 'velko-e2e-'));
    const user = {
      configHome: path.join(this.home, name, 'config'),
      runtimeDir: path.join(this.home, name, 'run'),
      cacheHome: path.join(this.home, name, 'cache'),
    };
    fs.mkdirSync(user.configHome, { recursive: true });
    fs.mkdirSync(user.runtimeDir, { recursive: true, mode: 0o700 });
    fs.mkdirSync(user.cacheHome, { recursive: true });
    return user;
  }

  // `env` adds to or replaces the user's variables; `cwd` is the working folder.
  startProgram(user, args = [], { debugPort = null, env: extra = {}, cwd = undefined } = {}) {
    const env = {
      ...this.env,
      XDG_CONFIG_HOME: user.configHome,
      XDG_RUNTIME_DIR: user.runtimeDir,
      XDG_CACHE_HOME: user.cacheHome,
      XDG_DATA_HOME: user.cacheHome,
      QTWEBENGINE_DISABLE_SANDBOX: '1', // tests may run as root
      ...extra,
    };
    // A user may have no runtime folder, or a temporary folder of its own.
    if (user.runtimeDir === null) delete env.XDG_RUNTIME_DIR;
    if (user.tempDir) env.TMPDIR = user.tempDir;
    if (debugPort) env.QTWEBENGINE_REMOTE_DEBUGGING = `127.0.0.1:${debugPort}`;
    const child = spawn(process.env.VELKO_BIN, args, { env, cwd, stdio: ['ignore', 'pipe', 'pipe'] });
    return this.track('velko', child);
  }

  // The program with its DevTools endpoint on a free port. Another process
  // may take the port between freePort() and the program's bind (tests run
  // side by side); the program then says so, and it is started again on
  // another port. Waiting for its own "listening" line also makes sure the
  // endpoint on that port is this program's.
  async startProgramWithDevTools(user, args = [], { attempts = 3, env = {} } = {}) {
    for (let attempt = 1; ; attempt++) {
      const port = await freeServerPort();
      const program = this.startProgram(user, args, { debugPort: port, env });
      const outcome = await waitFor('the DevTools endpoint to listen', () => {
        if (program.output.includes(`DevTools listening on ws://127.0.0.1:${port}/`)) return 'listening';
        if (program.output.includes('Cannot start http server for devtools')) return 'refused';
        return !program.running && 'ended';
      }, { details: () => program.output });
      if (outcome === 'listening') return { program, port };
      if (outcome === 'ended') throw new Error(`the program ended: ${JSON.stringify(program.exit)}\n${program.output}`);
      await program.stop();
      if (attempt >= attempts) throw new Error(`the DevTools endpoint found no free port in ${attempts} tries\n${program.output}`);
    }
  }

  // The program of `user` with its DevTools endpoint, once its tray icon is
  // docked and its page loaded, with the page's events recorded in
  // window.e2eEvents as { event, payload, at }.
  async startSession(user, args = ['--background']) {
    const { program, port } = await this.startProgramWithDevTools(user, args);
    await waitFor('the tray icon in the tray host', () => this.trayIconDocked(), { details: () => program.output });
    const page = await this.openPage(port, program);
    await page.evaluate(`Promise.all(['moxal-open', 'moxal-working', 'moxal-finished', 'language-changed'].map((name) =>
      window.velko.listen(name, (message) => {
        window.e2eEvents = (window.e2eEvents || []).concat([{ event: name, payload: message.payload, at: Date.now() }]);
      }))).then(() => true)`);
    return { program, page };
  }

  // Ends what is still running, newest first, then removes the folders.
  async stopAll() {
    for (const child of [...this.children].reverse()) await child.stop();
    if (this.home) fs.rmSync(this.home, { recursive: true, force: true });
  }
}

// A port for a server that binds it itself, away from the ephemeral range:
// outgoing connections take their local ports from that range, and on a busy
// machine thousands of them wait in TIME_WAIT there, which the DevTools
// server's bind() runs into ("Address already in use"). Free when checked.
export async function freeServerPort() {
  let ephemeralLow = 32768;
  try {
    ephemeralLow = Number(fs.readFileSync('/proc/sys/net/ipv4/ip_local_port_range', 'utf8').trim().split(/\s+/)[0]) || ephemeralLow;
  } catch {
    // not Linux: the usual range
  }
  const low = 10000;
  if (ephemeralLow - low < 1000) return freePort();
  for (let attempt = 0; attempt < 50; attempt++) {
    const port = low + Math.floor(Math.random() * (ephemeralLow - low));
    const free = await new Promise((resolve) => {
      const server = net.createServer();
      server.on('error', () => resolve(false));
      server.listen(port, '127.0.0.1', () => server.close(() => resolve(true)));
    });
    if (free) return port;
  }
  return freePort();
}

export function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.on('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

// The test editor (tests/e2e/target_editor.cpp): its window id, and the
// events it writes on standard output, one JSON object a line.
export class TargetEditor {
  constructor(title, child) {
    this.title = title;
    this.process = child;
    this.window = null;
    this.events = [];
    let pending = '';
    child.process.stdout.on('data', (text) => {
      pending += text;
      const lines = pending.split('\n');
      pending = lines.pop();
      for (const line of lines) {
        if (!line.trim()) continue;
        try {
          this.events.push({ ...JSON.parse(line), received: performance.timeOrigin + performance.now() });
        } catch {
          this.events.push({ event: 'unreadable', line });
        }
      }
    });
  }

  // The first event from index `from` on that satisfies `predicate`.
  waitForEvent(what, predicate, { from = 0, timeout = 15000 } = {}) {
    return waitFor(`${this.title}: ${what}`, () => {
      if (!this.process.running) throw new Error(`the editor ended: ${JSON.stringify(this.process.exit)}`);
      return this.events.slice(from).find(predicate);
    }, { timeout, interval: 10, details: () => this.process.output });
  }

  stop() {
    return this.process.stop();
  }
}
