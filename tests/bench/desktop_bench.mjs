#!/usr/bin/env node
// Desktop benchmark of the program (not a test), on its own Xvfb with
// openbox, xcompmgr and trayer, against the model stand-in
// (tests/e2e/model_stand_in.mjs):
//
//   menu    from the release of the menu shortcut to the radial menu painted
//   reply   from the model server's reply to the result on the clipboard
//
//   node tests/bench/desktop_bench.mjs [PROGRAM] [TARGET_EDITOR]
//
// PROGRAM defaults to $VELKO_BIN, then build/velko; TARGET_EDITOR to
// $VELKO_TARGET_EDITOR, then build/tests/velko_target_editor. RUNS (default
// 10) measured rounds of each follow one first round, reported apart. Every
// process it starts is ended by its process id. Times are on the wall clock,
// which the program's page, the stand-in, the editor and this script share.
//
// menu: the editor holds a selection and has the focus; Ctrl+Shift+Space
// goes down (xdotool keydown), is held 60 to 160 ms, goes up (keyup).
//   release  the editor receives the release of the last modifier (the end
//            of xdotool keyup when it does not see it)
//   heard    the page receives "moxal-open"
//   painted  the page's second animation frame after it: the first frame
//            with the menu arranged has been produced (a requestAnimationFrame
//            callback runs before its frame is drawn, the next one after)
//   copy     the editor's own copy, from its Ctrl+C to the clipboard taken
//            (its "copy" event): not the program's time, so it is taken off
//            the two figures above
// and, in between, the program's marks (VELKO_BENCH=1): the pointer asked
// (the window being shown begins), the window shown, the event sent. The
// steps of one use are then: release -> Ctrl+C reaches the editor (the
// release found, the capture started, the keys injected); the copy;
// copied -> pointer asked (the clipboard change found and read); pointer ->
// shown (pointer, screen, move, size, scale, show); shown -> sent (focus,
// event); sent -> heard (the event reaches the page); heard -> painted (the
// page arranges the menu and draws it). The first use after start-up is
// also given as a ratio to the median of the later ones.
// reply: the direct English shortcut (Ctrl+Alt+C) on a selection; the stand-in
// holds the request, then answers while the clipboard is polled with xclip.
//   replied  the stand-in has handed the whole reply to the system
//   written  the first poll that reads the result; the previous poll, which
//            still read the old text, bounds it from below (step printed)
import { Desktop, run, waitFor } from '../e2e/desktop.mjs';
import { ModelStandIn } from '../e2e/model_stand_in.mjs';
import { benchSetup, median, percentile } from './bench_support.mjs';

const { program, editorFile } = benchSetup('desktop_bench', [
  'Xvfb', 'openbox', 'xcompmgr', 'trayer', 'xdotool', 'xwininfo', 'xprop', 'xclip',
]);
const RUNS = Number(process.env.RUNS || 10);
const TITLE = 'Velko Moxal';
const SELECTION = 'Bonjour le monde, voici un texte à traduire.';
const QT_KEY_SHIFT = 0x01000020;
const QT_KEY_CONTROL = 0x01000021;
const holdMs = () => 60 + Math.random() * 100;
const STEPS = ['keys', 'clipboard', 'show', 'event', 'page', 'paint'];

const now = () => performance.timeOrigin + performance.now();
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

const ms = (value) => (value === null || value === undefined ? '   -  ' : value.toFixed(1).padStart(6));

function summary(label, values) {
  return `${label} median ${ms(median(values))}  min ${ms(Math.min(...values))}  p90 ${ms(percentile(values, 0.9))}  max ${ms(Math.max(...values))}`;
}

async function main() {
  const desktop = new Desktop();
  const standIn = new ModelStandIn({ models: ['m1'], track: (name, child) => desktop.track(name, child) });
  process.on('SIGINT', () => desktop.stopAll().then(() => process.exit(130)));
  try {
    await desktop.startUserDesktop();
    await standIn.start();

    const user = desktop.newUser('bench');
    desktop.writeConfigFile(user, 'settings.json', JSON.stringify({ endpoint: standIn.endpoint, model: 'm1' }));
    const { program: velko, port } = await desktop.startProgramWithDevTools(user, ['--background'], {
      env: { VELKO_BENCH: '1' },
    });
    // The program's marks (epoch ms) named `name`, seen so far.
    const marks = (name) =>
      [...velko.output.matchAll(/^velko-bench (\S+)[^\n]* epoch_us=(\d+)/gm)]
        .filter((m) => m[1] === name)
        .map((m) => Number(m[2]) / 1000);
    const firstMarkAfter = (name, after) => {
      const found = marks(name).filter((t) => t >= after);
      return found.length ? Math.min(...found) : null;
    };
    await waitFor('the tray icon', () => desktop.trayIconDocked(), { details: () => velko.output });
    const page = await desktop.openPage(port, velko);
    // The page's own listener was added first, so it has arranged the menu
    // when this one runs.
    await page.evaluate(`window.velko.listen('moxal-open', (message) => {
      const entry = { heard: performance.timeOrigin + performance.now(), painted: null, payload: message.payload };
      window.benchOpened = (window.benchOpened || []).concat([entry]);
      requestAnimationFrame(() => requestAnimationFrame(() => {
        entry.painted = performance.timeOrigin + performance.now();
      }));
    }).then(() => true)`);

    const editor = await desktop.startTargetEditor({ title: 'Bench editor', text: SELECTION, select: 'all' });
    await desktop.pointAt(420, 360);
    const activate = async () => {
      await desktop.xdotool('windowactivate', '--sync', editor.window);
      await waitFor('the editor to be active', async () => (await desktop.activeWindow()) === editor.window);
    };
    const selectAll = async () => {
      await activate();
      await desktop.xdotool('key', '--clearmodifiers', 'ctrl+a');
    };

    // --- menu --------------------------------------------------------------
    const menuRound = async () => {
      await activate();
      const from = editor.events.length;
      const openedBefore = await page.evaluate('(window.benchOpened || []).length');

      await desktop.xdotool('keydown', '--delay', '0', 'ctrl+shift+space');
      await editor.waitForEvent('the shortcut going down', (e) => e.event === 'key' && e.type === 'press' && e.key === QT_KEY_SHIFT, { from });
      const hold = holdMs();
      await sleep(hold);
      const released = await desktop.xdotool('keyup', '--delay', '0', 'space', 'shift', 'ctrl');
      const keyupEnded = now();
      if (released.code !== 0) throw new Error(`xdotool keyup: ${released.stderr}`);

      const copy = await editor.waitForEvent('the Ctrl+C of the program', (e) => e.event === 'copy', { from });
      const opened = await waitFor('the menu painted', () =>
        page.evaluate(`(() => {
          const entry = (window.benchOpened || [])[${openedBefore}];
          return entry && entry.painted !== null && entry;
        })()`), { interval: 10, details: () => velko.output });
      if (opened.payload.view !== 'menu' || opened.payload.characters !== [...SELECTION].length) {
        throw new Error(`unexpected payload ${JSON.stringify(opened.payload)}`);
      }
      const releases = editor.events
        .slice(from)
        .filter((e) => e.event === 'key' && e.type === 'release' && [QT_KEY_SHIFT, QT_KEY_CONTROL].includes(e.key))
        .filter((e) => e.epoch_us < copy.pressed_us);
      const seenRelease = releases.length ? Math.max(...releases.map((e) => e.epoch_us)) / 1000 : null;
      const release = seenRelease ?? keyupEnded;

      await waitFor('the Moxal window', async () => (await desktop.visibleWindows(TITLE)).length === 1);
      await desktop.xdotool('key', '--clearmodifiers', 'ctrl+shift+space');
      await waitFor('the Moxal window to hide', async () => (await desktop.visibleWindows(TITLE)).length === 0);
      const copied = copy.copied_us / 1000;
      const copyMs = (copy.copied_us - copy.pressed_us) / 1000;
      const asked = firstMarkAfter('pointer-asked', copied);
      const shown = asked === null ? null : firstMarkAfter('window-shown', asked);
      const sent = shown === null ? null : firstMarkAfter('event-sent', shown);
      const step = (from, to) => (from === null || to === null ? null : to - from);
      return {
        hold,
        releaseSeen: seenRelease !== null,
        copy: copyMs,
        heard: opened.heard - release - copyMs,
        painted: opened.painted - release - copyMs,
        steps: {
          keys: copy.pressed_us / 1000 - release,
          clipboard: step(copied, asked),
          show: step(asked, shown),
          event: step(shown, sent),
          page: step(sent, opened.heard),
          paint: opened.painted - opened.heard,
        },
      };
    };

    // --- reply -------------------------------------------------------------
    const replyRound = async (index) => {
      const result = `Hello world, here is a text to translate (${index}).`;
      await standIn.script({ replies: { english: result }, hold: true });
      await selectAll();
      const from = standIn.requests.length;
      await desktop.xdotool('key', '--clearmodifiers', 'ctrl+alt+c');
      const request = await standIn.waitForRequest('the English request', (entry) => entry.path === '/api/chat' && entry.held, { from });
      if (request.text !== SELECTION) throw new Error(`the stand-in got ${JSON.stringify(request.text)}`);

      const polls = [];
      let seen = null;
      const poller = (async () => {
        const deadline = now() + 15000;
        while (!seen && now() < deadline) {
          const started = now();
          const read = await run('xclip', ['-selection', 'clipboard', '-o'], desktop.env);
          const poll = { started, ended: now(), text: read.code === 0 ? read.stdout : null };
          polls.push(poll);
          if (poll.text === result) seen = poll;
        }
      })();
      await sleep(30); // a few polls of the old text first
      await standIn.release(request.id);
      await poller;
      if (!seen) throw new Error('the result never reached the clipboard');
      await waitFor('the stand-in to report its reply', () => request.replied !== null);
      const before = polls[polls.indexOf(seen) - 1];
      return {
        written: seen.ended - request.replied,
        earliest: before ? before.started - request.replied : null,
        step: seen.ended - (before ? before.started : seen.started),
      };
    };

    console.log(`desktop_bench: ${program}\n  editor ${editorFile}, ${RUNS} runs, times in ms\n`);
    console.log('menu:  run  hold  release->heard  release->painted   copy |   keys clipbd   show  event   page  paint');
    const menuRow = (label, r) =>
      `      ${label.padStart(4)} ${r.hold.toFixed(0).padStart(4)}  ${ms(r.heard)}          ${ms(r.painted)}       ${ms(r.copy)} |` +
      ` ${STEPS.map((name) => ms(r.steps[name])).join(' ')}` +
      (r.releaseSeen ? '' : '   (release: end of xdotool)');
    const firstMenu = await menuRound();
    console.log(menuRow('1st', firstMenu));
    const menus = [];
    for (let i = 1; i <= RUNS; i++) {
      menus.push(await menuRound());
      console.log(menuRow(String(i), menus[menus.length - 1]));
    }

    console.log('\nreply: run  replied->written  (after the last old read  poll step)');
    const replyRow = (label, r) => `      ${label.padStart(4)}  ${ms(r.written)}           ${ms(r.earliest)}             ${ms(r.step)}`;
    const firstReply = await replyRound(0);
    console.log(replyRow('1st', firstReply));
    const replies = [];
    for (let i = 1; i <= RUNS; i++) {
      replies.push(await replyRound(i));
      console.log(replyRow(String(i), replies[replies.length - 1]));
    }
    page.close();

    console.log('');
    console.log(summary('  shortcut released -> radial menu painted', menus.map((r) => r.painted)));
    console.log(summary('    shortcut released -> page heard       ', menus.map((r) => r.heard)));
    const STEP_LABELS = {
      keys: 'release -> Ctrl+C in the editor',
      clipboard: 'copied -> pointer asked',
      show: 'pointer asked -> window shown',
      event: 'window shown -> event sent',
      page: 'event sent -> page heard',
      paint: 'page heard -> menu painted',
    };
    for (const name of STEPS) {
      const values = menus.map((r) => r.steps[name]).filter((v) => v !== null);
      if (values.length) console.log(summary(`      step ${STEP_LABELS[name].padEnd(32)}`, values));
    }
    console.log(summary('    (editor\'s own copy, taken off)      ', menus.map((r) => r.copy)));
    const firstRatio = firstMenu.painted / median(menus.map((r) => r.painted));
    console.log(`  first use after start-up / median: ratio ${firstRatio.toFixed(2)}`);
    console.log(summary('  model reply -> result on the clipboard  ', replies.map((r) => r.written)));
    console.log(`    (an upper bound: written before the first poll that read it ended; poll step median ${ms(median(replies.map((r) => r.step)))})`);
    console.log(`  first rounds after start: menu painted ${ms(firstMenu.painted)}, clipboard ${ms(firstReply.written)}`);
  } finally {
    await desktop.stopAll();
  }
}

main().catch((error) => {
  console.error(`desktop_bench: ${error.stack || error.message}`);
  process.exitCode = 1;
});
