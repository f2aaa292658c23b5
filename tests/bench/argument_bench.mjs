#!/usr/bin/env node
// Benchmark (not a test) of the bound on a command's argument text, in the
// real program on its own Xvfb with trayer: the page calls get_settings with
// an argument text past the bound, and get_settings again right after it.
//
//   refused   from the first call to its refusal (the page's own work,
//             writing the argument text, included)
//   next      from the second call (made as soon as the first one returned)
//             to its reply
//   alone     get_settings with an empty argument object, for comparison
//
// for argument texts of 4 MiB and a few bytes and of 50 MB, which the page
// refuses, and of 2.2 million "é", which reach the program (more UTF-8 bytes
// than the bound, fewer UTF-16 units). Times are taken in the page
// (performance.now).
//
//   node tests/bench/argument_bench.mjs [PROGRAM]
//
// PROGRAM defaults to $VELKO_BIN, then build/velko. RUNS (default 10)
// measured rounds of each size follow one first round, left out. Every
// process it starts is ended by its process id.
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import { Desktop, findExecutable, waitFor } from '../e2e/desktop.mjs';
import { median, percentile } from './bench_support.mjs';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
const program = path.resolve(process.argv[2] || process.env.VELKO_BIN || path.join(root, 'build/velko'));
for (const tool of ['Xvfb', 'trayer', 'xdotool', 'xwininfo', 'xprop']) {
  if (!findExecutable(tool)) {
    console.error(`argument_bench: ${tool} is needed`);
    process.exit(2);
  }
}
try {
  fs.accessSync(program, fs.constants.X_OK);
} catch {
  console.error(`argument_bench: no program at ${program} (build it first)`);
  process.exit(2);
}
process.env.VELKO_BIN = program;

const RUNS = Number(process.env.RUNS || 10);
const SIZES = [
  { label: '4 MiB', pad: "'x'.repeat(4 * 1024 * 1024)" },
  { label: '50 MB', pad: "'x'.repeat(50 * 1000 * 1000)" },
  // Fewer UTF-16 units than the bound but more UTF-8 bytes: the program's own check.
  { label: '2.2 M "é" (4.4 MB)', pad: "'é'.repeat(2200000)" },
];
const ms = (value) => value.toFixed(1).padStart(7);

function summary(label, values) {
  return `${label} median ${ms(median(values))}  min ${ms(Math.min(...values))}  p90 ${ms(percentile(values, 0.9))}  max ${ms(Math.max(...values))}`;
}

// One round in the page: the huge call, then get_settings at once. `sent` is
// when the first call has returned (the page wrote its argument text).
const round = (pad) => `(async () => {
  const pad = ${pad};
  const start = performance.now();
  let refused = null;
  let message = null;
  const huge = window.velko.invoke('get_settings', { pad }).then(
    () => { throw new Error('the huge argument was answered'); },
    (text) => { refused = performance.now() - start; message = text; });
  const sent = performance.now();
  let next = null;
  const after = window.velko.invoke('get_settings', {}).then(() => { next = performance.now() - sent; });
  await Promise.all([huge, after]);
  return { refused, next, message };
})()`;

const alone = `(async () => {
  const start = performance.now();
  await window.velko.invoke('get_settings', {});
  return performance.now() - start;
})()`;

async function main() {
  const desktop = new Desktop();
  process.on('SIGINT', () => desktop.stopAll().then(() => process.exit(130)));
  try {
    await desktop.startUserDesktop({ windowManager: false, compositor: false });
    const user = desktop.newUser('bench');
    const { program: velko, port } = await desktop.startProgramWithDevTools(user, ['--background']);
    await waitFor('the tray icon', () => desktop.trayIconDocked(), { details: () => velko.output });
    const page = await desktop.openPage(port, velko);

    const baseline = [];
    for (let i = 0; i <= RUNS; i++) {
      const took = await page.evaluate(alone);
      if (i > 0) baseline.push(took);
    }
    console.log(summary('get_settings alone', baseline));
    for (const size of SIZES) {
      const refused = [];
      const next = [];
      for (let i = 0; i <= RUNS; i++) {
        const outcome = await page.evaluate(round(size.pad));
        if (i === 0) console.log(`${size.label}: ${outcome.message}`);
        if (i === 0) continue;
        refused.push(outcome.refused);
        next.push(outcome.next);
      }
      console.log(summary(`${size.label} argument refused`, refused));
      console.log(summary(`${size.label} argument, get_settings sent after it`, next));
    }
    page.close();
  } finally {
    await desktop.stopAll();
  }
}

main().catch((error) => {
  console.error(error);
  process.exit(1);
});
