#!/usr/bin/env node
// Memory benchmark of the program (not a test), on its own Xvfb with
// openbox, xcompmgr and trayer: the proportional set size (PSS) of the
// program and of every web-engine process below it, summed, in three states:
//
//   idle     started with --background, page loaded, never shown
//   shown    the radial menu open over a selection (the menu shortcut used
//            in the test editor), painted
//   hidden   the menu closed again (the shortcut once more)
//
//   node tests/bench/memory_bench.mjs [PROGRAM] [TARGET_EDITOR]
//
// PROGRAM defaults to $VELKO_BIN, then build/velko; TARGET_EDITOR to
// $VELKO_TARGET_EDITOR, then build/tests/velko_target_editor. RUNS (default
// 3) fresh starts; IDLE_SECONDS (default 3) of quiet before each reading.
// Each state's line also gives the CPU the tree used during those quiet
// seconds (% of one core) and splits the sum by process (main, renderer,
// gpu, zygote, utility). PSS depends on what else runs on the machine (see
// memory() below): "PSS alone" gives the figure as if nothing else shared
// the pages. Every process it starts is ended by its process id.
import fs from 'node:fs';

import { Desktop, processTree, waitFor } from '../e2e/desktop.mjs';
import { benchSetup, median } from './bench_support.mjs';

const { program } = benchSetup('memory_bench', ['Xvfb', 'openbox', 'xcompmgr', 'trayer', 'xdotool', 'xwininfo', 'xprop']);
const RUNS = Number(process.env.RUNS || 3);
const IDLE_MS = Number(process.env.IDLE_SECONDS || 3) * 1000;
const TITLE = 'Velko Moxal';
const SELECTION = 'Bonjour le monde, voici un texte à mesurer.';

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

function kindOf(pid, mainPid) {
  if (pid === mainPid) return 'main';
  let command = '';
  try {
    command = fs.readFileSync(`/proc/${pid}/cmdline`, 'utf8');
  } catch {
    return 'other';
  }
  const type = /--type=([a-z-]+)/.exec(command);
  if (!type) return 'other';
  return { renderer: 'renderer', 'gpu-process': 'gpu', zygote: 'zygote', utility: 'utility' }[type[1]] || type[1];
}

function rollupKb(pid, field) {
  try {
    const text = fs.readFileSync(`/proc/${pid}/smaps_rollup`, 'utf8');
    const match = new RegExp(`^${field}:\\s+(\\d+) kB`, 'm').exec(text);
    return match ? Number(match[1]) : 0;
  } catch {
    return 0;
  }
}

// The resident pages of `pid` (their frame numbers, added to `frames`), read
// from /proc/PID/pagemap over the mappings that have any; false when the
// frame numbers cannot be read (they read as 0 without CAP_SYS_ADMIN).
function addFrames(pid, frames) {
  let smaps;
  let fd;
  try {
    smaps = fs.readFileSync(`/proc/${pid}/smaps`, 'utf8');
    fd = fs.openSync(`/proc/${pid}/pagemap`, 'r');
  } catch {
    return false;
  }
  let readable = false;
  try {
    let range = null;
    for (const line of smaps.split('\n')) {
      const head = /^([0-9a-f]+)-([0-9a-f]+) /.exec(line);
      if (head) {
        range = [parseInt(head[1], 16), parseInt(head[2], 16)];
        continue;
      }
      const rss = /^Rss:\s+(\d+) kB/.exec(line);
      if (!rss || !range || Number(rss[1]) === 0) continue;
      const pages = (range[1] - range[0]) / 4096;
      const buffer = Buffer.alloc(pages * 8);
      const got = fs.readSync(fd, buffer, 0, buffer.length, (range[0] / 4096) * 8);
      for (let at = 0; at + 8 <= got; at += 8) {
        const entry = buffer.readBigUInt64LE(at);
        if (!(entry >> 63n)) continue; // not present
        const frame = entry & ((1n << 55n) - 1n);
        if (frame === 0n) continue;
        readable = true;
        frames.add(frame);
      }
    }
  } catch {
    return readable;
  } finally {
    fs.closeSync(fd);
  }
  return readable;
}

// PSS and RSS in MB of the program's process tree, with PSS by kind, and
// `alone`: the distinct resident pages of the whole tree, which is what its
// PSS would be with no other process sharing its pages. PSS splits a page
// among every process that maps it, so other programs using the same
// libraries (other instances, other Qt WebEngine programs) lower it; `alone`
// does not depend on them (null when the frame numbers cannot be read).
function memory(mainPid) {
  const pids = processTree(mainPid);
  const byKind = {};
  let pss = 0;
  let rss = 0;
  for (const pid of pids) {
    const kb = rollupKb(pid, 'Pss');
    pss += kb;
    rss += rollupKb(pid, 'Rss');
    const kind = kindOf(pid, mainPid);
    byKind[kind] = (byKind[kind] || 0) + kb / 1024;
  }
  const frames = new Set();
  let readable = true;
  for (const pid of pids) readable = addFrames(pid, frames) && readable;
  const alone = readable ? (frames.size * 4) / 1024 : null;
  return { pss: pss / 1024, rss: rss / 1024, alone, byKind, processes: pids.length };
}

// CPU time (ms) used so far by the program's process tree.
function cpuMs(mainPid) {
  const pids = processTree(mainPid);
  let ticks = 0;
  for (const pid of pids) {
    try {
      // The fields after the command name: utime and stime are 14th and 15th.
      const fields = fs.readFileSync(`/proc/${pid}/stat`, 'utf8').split(') ')[1].split(' ');
      ticks += Number(fields[11]) + Number(fields[12]);
    } catch {
      // gone
    }
  }
  return ticks * 10; // USER_HZ is 100 on Linux
}

// Waits `ms` and gives the tree's CPU use meanwhile, in % of one core.
async function quiet(mainPid, ms) {
  const before = cpuMs(mainPid);
  await sleep(ms);
  return ((cpuMs(mainPid) - before) / ms) * 100;
}

const mb = (value) => value.toFixed(1).padStart(6);
const KINDS = ['main', 'renderer', 'gpu', 'zygote', 'utility', 'other'];
const row = (label, m) =>
  `  ${label.padEnd(7)} alone ${m.alone === null ? '   -  ' : mb(m.alone)}  PSS ${mb(m.pss)}  RSS ${mb(m.rss)}  ` +
  `CPU ${m.cpu.toFixed(1).padStart(5)} %  processes ${m.processes}  ` +
  KINDS.filter((k) => m.byKind[k]).map((k) => `${k} ${m.byKind[k].toFixed(1)}`).join(', ');

async function oneRun(index) {
  const desktop = new Desktop();
  try {
    await desktop.startUserDesktop();
    const user = desktop.newUser(`memory${index}`);
    // No model server: the menu is only opened and closed.
    desktop.writeConfigFile(user, 'settings.json', JSON.stringify({ endpoint: 'http://127.0.0.1:9', model: 'm1' }));
    // With its start-up marks: "page-loaded" says when the page is in.
    const velko = desktop.startProgram(user, ['--background'], { env: { VELKO_BENCH: '1' } });
    await waitFor('the tray icon', () => desktop.trayIconDocked(), { details: () => velko.output });
    await waitFor('the page', () => /^velko-bench page-loaded/m.test(velko.output), { details: () => velko.output });
    const idle = { cpu: await quiet(velko.pid, IDLE_MS), ...memory(velko.pid) };

    const editor = await desktop.startTargetEditor({ title: 'Memory editor', text: SELECTION, select: 'all' });
    await desktop.pointAt(420, 360);
    await desktop.activate(editor.window, editor.title);
    await desktop.xdotool('key', '--clearmodifiers', 'ctrl+shift+space');
    await waitFor('the Moxal window', async () => (await desktop.visibleWindows(TITLE)).length === 1, {
      details: () => velko.output,
    });
    const shown = { cpu: await quiet(velko.pid, IDLE_MS), ...memory(velko.pid) };

    await desktop.xdotool('key', '--clearmodifiers', 'ctrl+shift+space');
    await waitFor('the Moxal window to hide', async () => (await desktop.visibleWindows(TITLE)).length === 0);
    const hidden = { cpu: await quiet(velko.pid, IDLE_MS), ...memory(velko.pid) };
    return { idle, shown, hidden };
  } finally {
    await desktop.stopAll();
  }
}

async function main() {
  console.log(`memory_bench: ${program}\n  ${RUNS} runs, ${IDLE_MS / 1000} s of quiet before each reading, MB\n`);
  const runs = [];
  for (let i = 1; i <= RUNS; i++) {
    const result = await oneRun(i);
    runs.push(result);
    console.log(`run ${i}`);
    for (const state of ['idle', 'shown', 'hidden']) console.log(row(state, result[state]));
  }
  console.log('');
  for (const state of ['idle', 'shown', 'hidden']) {
    const values = runs.map((r) => r[state].pss);
    console.log(`  PSS ${state.padEnd(6)} median ${mb(median(values))}  min ${mb(Math.min(...values))}  max ${mb(Math.max(...values))} MB`);
  }
  if (runs.every((r) => r.idle.alone !== null && r.shown.alone !== null && r.hidden.alone !== null)) {
    for (const state of ['idle', 'shown', 'hidden']) {
      const values = runs.map((r) => r[state].alone);
      console.log(`  PSS alone ${state.padEnd(6)} median ${mb(median(values))}  min ${mb(Math.min(...values))}  max ${mb(Math.max(...values))} MB`);
    }
  } else {
    console.log('  (PSS alone: the page frame numbers cannot be read; run as root)');
  }
}

main().catch((error) => {
  console.error(`memory_bench: ${error.stack || error.message}`);
  process.exitCode = 1;
});
