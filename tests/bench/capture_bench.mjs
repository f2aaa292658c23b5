#!/usr/bin/env node
// Capture benchmark of the desktop program (not a test): how long a user
// waits, after letting go of the menu shortcut, for the Moxal window to
// appear over the editor whose selection it copied, less the time the editor
// itself takes to copy.
//
//   node tests/bench/capture_bench.mjs [PROGRAM] [TARGET_EDITOR]
//
// PROGRAM defaults to $VELKO_BIN, then build/velko; TARGET_EDITOR (the test
// editor, velko_target_editor) to $VELKO_TARGET_EDITOR, then
// build/tests/velko_target_editor. RUNS (default 10) measured captures follow
// one first capture after start-up, reported apart. It starts its own Xvfb,
// openbox, xcompmgr, trayer and xev, and ends them and the program by process
// id.
//
// Each capture: the editor holds "Bonjour le monde" selected and has the
// focus; Ctrl+Shift+Space goes down (xdotool keydown), is held, goes up
// (xdotool keyup: Space, then Shift and Ctrl). Times, all on the wall clock:
//   release   the editor receives the release of the last modifier (the keys
//             are the editor's again once Space is up); the end of xdotool
//             when it does not see it
//   injected  the editor receives the program's Ctrl+C
//   copied    the editor has taken the clipboard (Qt reads the owner back)
//   mapped    the Moxal window (its window manager frame) is mapped: a
//             MapNotify seen by xev on the root window
//   heard     the page receives "moxal-open" (its own clock, through DevTools)
// Figures: latency = (mapped - release) - (copied - injected), the program's
// share of the wait; its parts release->injected and copied->mapped; the
// editor's copy time, also measured alone (xdotool key ctrl+c, RUNS times).
// Aim: latency under 80 ms (median).
import { spawn } from 'node:child_process';

import { DevToolsSession, listTargets } from '../e2e/devtools.mjs';
import { Desktop, findExecutable, waitFor } from '../e2e/desktop.mjs';
import { benchSetup, median, percentile } from './bench_support.mjs';

const { program, editorFile } = benchSetup('capture_bench', ['Xvfb', 'openbox', 'xcompmgr', 'trayer', 'xdotool', 'xwininfo', 'xprop', 'xev']);
const RUNS = Number(process.env.RUNS || 10);
const AIM_MS = 80;
const TITLE = 'Velko Moxal';
const PAGE_URL = 'velko://app/index.html';
const SELECTION = 'Bonjour le monde';
const QT_KEY_SHIFT = 0x01000020;
const QT_KEY_CONTROL = 0x01000021;
// How long the keys stay down: 60 to 160 ms, as a quick user holds them.
// Spread over two periods of the program's key-release poll (50 ms), so that
// the release falls anywhere in a period, as it does for a user.
const holdMs = () => 60 + Math.random() * 100;

const now = () => performance.timeOrigin + performance.now(); // ms since 1970, sub-millisecond
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// Map and reparent notifications of the root's children, as xev reports them,
// each with the time its first line arrived.
class RootWatcher {
  constructor(desktop) {
    const args = ['-root', '-event', 'substructure'];
    const stdbuf = findExecutable('stdbuf');
    const child = stdbuf ? spawn(stdbuf, ['-oL', 'xev', ...args], { env: desktop.env }) : spawn('xev', args, { env: desktop.env });
    this.process = desktop.track('xev', child);
    this.events = [];
    let pending = '';
    let current = null;
    child.stdout.on('data', (text) => {
      const received = now();
      pending += text;
      const lines = pending.split('\n');
      pending = lines.pop();
      for (const line of lines) {
        const header = line.match(/^(\w+) event, serial/);
        if (header) {
          current = { type: header[1], received };
          continue;
        }
        const detail = current && line.match(/window (0x[0-9a-f]+)(?:, parent (0x[0-9a-f]+))?/);
        if (!detail) continue;
        if (current.type === 'MapNotify' || current.type === 'ReparentNotify') {
          this.events.push({ ...current, window: Number(detail[1]), parent: detail[2] ? Number(detail[2]) : null });
        }
        current = null;
      }
    });
  }

  // When `window` (or the frame it was put in after `from`) was mapped.
  mappedAt(window, from) {
    const events = this.events.slice(from);
    const frames = new Set([window]);
    for (const event of events) if (event.type === 'ReparentNotify' && event.window === window) frames.add(event.parent);
    const map = events.find((event) => event.type === 'MapNotify' && frames.has(event.window));
    return map ? map.received : null;
  }
}

const ms = (value) => (value === null || value === undefined ? '   -  ' : value.toFixed(1).padStart(6));

async function main() {
  const desktop = new Desktop();
  const stopAll = () => desktop.stopAll();
  process.on('SIGINT', () => stopAll().then(() => process.exit(130)));
  try {
    await desktop.startUserDesktop();
    const watcher = new RootWatcher(desktop);

    const { program: velko } = await desktop.startProgramWithDevTools(desktop.newUser('bench'), ['--background']);
    await waitFor('the tray icon', () => desktop.trayIconDocked(), { details: () => velko.output });
    const port = Number(velko.output.match(/DevTools listening on ws:\/\/127\.0\.0\.1:(\d+)\//)[1]);
    const target = await waitFor('the page target', async () => ((await listTargets(port)) || []).find((t) => t.url === PAGE_URL));
    const page = await DevToolsSession.connect(target.webSocketDebuggerUrl);
    await waitFor('the page with its bridge', () =>
      page.evaluate(`document.readyState === 'complete' && location.href === '${PAGE_URL}' && typeof window.velko === 'object'`),
    );
    await page.evaluate(`window.velko.listen('moxal-open', (message) => {
      window.benchHeard = (window.benchHeard || []).concat([{ at: performance.timeOrigin + performance.now(), payload: message.payload }]);
    }).then(() => true)`);

    const editor = await desktop.startTargetEditor({ title: 'Bench editor', text: SELECTION, select: 'all' });
    // xev, started long before, has seen the editor's window mapped: it sees maps.
    await waitFor('xev to see the editor mapped', () => watcher.mappedAt(Number(editor.window), 0), {
      timeout: 5000,
      details: () => watcher.process.output,
    });
    await desktop.xdotool('mousemove', '400', '300');

    const activate = async () => {
      await desktop.xdotool('windowactivate', '--sync', editor.window);
      await waitFor('the editor to be active', async () => (await desktop.activeWindow()) === editor.window);
    };

    const capture = async () => {
      await activate();
      const from = editor.events.length;
      const mapsFrom = watcher.events.length;
      const heardBefore = (await page.evaluate('(window.benchHeard || []).length'));

      await desktop.xdotool('keydown', '--delay', '0', 'ctrl+shift+space');
      // The editor sees Ctrl and Shift go down (Space is the program's).
      await editor.waitForEvent('the shortcut going down', (e) => e.event === 'key' && e.type === 'press' && e.key === QT_KEY_SHIFT, { from });
      const hold = holdMs();
      await sleep(hold);
      const released = await desktop.xdotool('keyup', '--delay', '0', 'space', 'shift', 'ctrl');
      const keyupEnded = now();
      if (released.code !== 0) throw new Error(`xdotool keyup: ${released.stderr}`);

      const copy = await editor.waitForEvent('the Ctrl+C of the program', (e) => e.event === 'copy', { from });
      if (copy.selection !== SELECTION) throw new Error(`the editor copied ${JSON.stringify(copy.selection)}`);
      const [id] = await waitFor('the Moxal window', () => desktop.visibleWindows(TITLE).then((ids) => ids.length && ids), {
        interval: 10,
        details: () => velko.output,
      });
      const mapped = await waitFor('its MapNotify', () => watcher.mappedAt(Number(id), mapsFrom), { interval: 5 });
      const heard = await waitFor('the page to hear "moxal-open"', () =>
        page.evaluate(`(window.benchHeard || []).length > ${heardBefore} && window.benchHeard[${heardBefore}]`),
      );
      if (heard.payload.characters !== SELECTION.length || heard.payload.error !== null) {
        throw new Error(`unexpected payload ${JSON.stringify(heard.payload)}`);
      }

      // The last modifier let go before the program's own Ctrl went down.
      const releases = editor.events
        .slice(from)
        .filter((e) => e.event === 'key' && e.type === 'release' && [QT_KEY_SHIFT, QT_KEY_CONTROL].includes(e.key))
        .filter((e) => e.epoch_us < copy.pressed_us);
      const seenRelease = releases.length ? Math.max(...releases.map((e) => e.epoch_us)) / 1000 : null;
      const release = seenRelease ?? keyupEnded;

      // Hidden again by the same shortcut, before the next round.
      await desktop.xdotool('key', '--clearmodifiers', 'ctrl+shift+space');
      await waitFor('the Moxal window to hide', async () => (await desktop.visibleWindows(TITLE)).length === 0);

      const injected = copy.pressed_us / 1000;
      const copied = copy.copied_us / 1000;
      return {
        hold,
        releaseSeen: seenRelease !== null,
        keyupEndLag: seenRelease !== null ? keyupEnded - seenRelease : null,
        toInjected: injected - release,
        copy: copied - injected,
        copiedToMapped: mapped - copied,
        mapped: mapped - release,
        latency: mapped - release - (copied - injected),
        heard: heard.at - release,
      };
    };

    const header = ' run  hold  release->injected  copy  copied->mapped  release->mapped  latency  release->heard';
    const row = (label, r) =>
      `${label.padStart(4)} ${r.hold.toFixed(0).padStart(4)}  ${ms(r.toInjected)}            ${ms(r.copy)}  ${ms(r.copiedToMapped)}          ${ms(r.mapped)}       ${ms(r.latency)}   ${ms(r.heard)}` +
      (r.releaseSeen ? '' : '   (release: end of xdotool)');

    console.log(`capture_bench: ${program}\n  editor ${editorFile}, ${RUNS} runs, times in ms\n`);
    console.log(header);
    const first = await capture();
    console.log(row('1st', first));
    const results = [];
    for (let i = 1; i <= RUNS; i++) {
      const result = await capture();
      results.push(result);
      console.log(row(String(i), result));
    }

    // The editor's copy alone: Ctrl+C from xdotool.
    const alone = [];
    await activate();
    for (let i = 0; i < RUNS; i++) {
      const from = editor.events.length;
      await desktop.xdotool('key', '--delay', '0', 'ctrl+c');
      const copy = await editor.waitForEvent('a copy', (e) => e.event === 'copy', { from });
      alone.push((copy.copied_us - copy.pressed_us) / 1000);
    }
    page.close();

    const pick = (key) => results.map((r) => r[key]);
    const latency = pick('latency');
    const lags = pick('keyupEndLag').filter((v) => v !== null);
    console.log('');
    console.log(`  latency (program's share)  median ${ms(median(latency))}  min ${ms(Math.min(...latency))}  p90 ${ms(percentile(latency, 0.9))}  max ${ms(Math.max(...latency))}`);
    console.log(`    release -> Ctrl+C injected  median ${ms(median(pick('toInjected')))}   (key-release poll every 50 ms)`);
    console.log(`    copied  -> window mapped    median ${ms(median(pick('copiedToMapped')))}   (clipboard poll every 25 ms, read, show)`);
    console.log(`    release -> page heard       median ${ms(median(pick('heard')))}`);
    console.log(`  editor copy time: in the captures median ${ms(median(pick('copy')))}; alone (xdotool ctrl+c) median ${ms(median(alone))}`);
    console.log(`  first capture after start: latency ${ms(first.latency)}`);
    if (lags.length) console.log(`  end of xdotool keyup after the editor saw the release: median ${ms(median(lags))}`);
    console.log(`  aim: median latency under ${AIM_MS} ms: ${median(latency) < AIM_MS ? 'met' : 'NOT met'}`);
  } finally {
    await stopAll();
  }
}

main().catch((error) => {
  console.error(`capture_bench: ${error.stack || error.message}`);
  process.exitCode = 1;
});
