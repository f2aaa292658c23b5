// The real desktop for end-to-end tests: a private Xvfb display, a tray host
// (trayer), the program itself, and the X tools that look at them. Every
// process started here is ended by its process id.
import { execFile, spawn } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';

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

  // Xvfb picks a free display number itself and writes it to fd 3 when ready.
  async startDisplay() {
    const child = spawn('Xvfb', ['-displayfd', '3', '-nolisten', 'tcp', '-screen', '0', '1280x800x24'], {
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

  async startTrayHost() {
    const child = spawn(
      'trayer',
      ['--SetDockType', 'true', '--transparent', 'false', '--edge', 'top', '--align', 'right', '--widthtype', 'pixel',
        '--width', '200', '--height', '32'],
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

  async windowTree() {
    const result = await run('xwininfo', ['-root', '-tree'], this.env);
    return result.code === 0 ? result.stdout : '';
  }

  // Whether a window of class "velko" sits inside the tray host's window.
  async trayIconDocked() {
    const lines = (await this.windowTree()).split('\n');
    const indent = (line) => line.length - line.trimStart().length;
    const panel = lines.findIndex((line) => line.includes('("panel" "trayer")'));
    if (panel < 0) return false;
    for (let i = panel + 1; i < lines.length && (lines[i].trim() === '' || indent(lines[i]) > indent(lines[panel])); i++) {
      if (lines[i].includes('("velko" "velko")')) return true;
    }
    return false;
  }

  // The docked icon's centre on the screen, from its absolute position.
  async trayIconCentre() {
    for (const line of (await this.windowTree()).split('\n')) {
      const match = line.match(/\("velko" "velko"\)\s+(\d+)x(\d+)\+-?\d+\+-?\d+\s+\+(-?\d+)\+(-?\d+)/);
      if (match && Number(match[1]) <= 64 && Number(match[2]) <= 64) {
        return { x: Number(match[3]) + Math.floor(Number(match[1]) / 2), y: Number(match[4]) + Math.floor(Number(match[2]) / 2) };
      }
    }
    return null;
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

  startProgram(user, args = [], { debugPort = null } = {}) {
    const env = {
      ...this.env,
      XDG_CONFIG_HOME: user.configHome,
      XDG_RUNTIME_DIR: user.runtimeDir,
      XDG_CACHE_HOME: user.cacheHome,
      XDG_DATA_HOME: user.cacheHome,
      QTWEBENGINE_DISABLE_SANDBOX: '1', // tests may run as root
    };
    if (debugPort) env.QTWEBENGINE_REMOTE_DEBUGGING = `127.0.0.1:${debugPort}`;
    const child = spawn(process.env.VELKO_BIN, args, { env, stdio: ['ignore', 'pipe', 'pipe'] });
    return this.track('velko', child);
  }

  // Ends what is still running, newest first, then removes the folders.
  async stopAll() {
    for (const child of [...this.children].reverse()) await child.stop();
    if (this.home) fs.rmSync(this.home, { recursive: true, force: true });
  }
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
