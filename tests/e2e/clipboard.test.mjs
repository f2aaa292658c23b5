// End-to-end tests of the clipboard as programs really use it, on a private
// Xvfb with a window manager and a tray host, the program in the background
// against the model stand-in: a Qt editor and a Tk text (wish) as targets, an
// editor that closes during a run or stops answering, the page calling
// commands in a loop while direct actions run. The flows run twice: alone,
// then with a desktop clipboard manager (parcellite) running as well.
//
// Needs Xvfb, openbox, trayer, xdotool, xclip, xwininfo, xprop, wish,
// parcellite and the test editor (VELKO_TARGET_EDITOR); skips, saying so,
// when one is missing, except under CI, where it fails.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import { Desktop, findExecutable, missingTools, run, waitFor } from './desktop.mjs';
import { ModelStandIn } from './model_stand_in.mjs';

const missing = [...missingTools(), ...['xclip', 'wish', 'parcellite'].filter((tool) => !findExecutable(tool))].map(
  (tool) => `${tool} (not installed)`,
);
if (!process.env.VELKO_TARGET_EDITOR) missing.push('the test editor (VELKO_TARGET_EDITOR is not set)');
const skip = missing.length && !process.env.CI ? `needs ${missing.join(', ')}` : false;
// Past this the suite fails, naming the test under way: nothing here may
// wait for ever, whatever the program or the machine does.
const SUITE_TIMEOUT = 5 * 60 * 1000;

const TITLE = 'Velko Moxal';
const NOTHING_COPIED = 'Aucune sélection copiée. Sélectionnez du texte dans un champ qui accepte Ctrl+C.';
// The program waits this long for the copied text before giving up.
const COPY_WAIT_LIMIT_MS = 1100;

for (const manager of [null, 'parcellite']) {
  describe(`the clipboard with real programs${manager ? `, ${manager} running` : ''}`, { skip, timeout: SUITE_TIMEOUT }, () => {
    const desktop = new Desktop();
    const standIn = new ModelStandIn({ models: ['m1'], track: (name, child) => desktop.track(name, child) });
    let program;
    let page;
    // Where the clipboard manager writes down each copy it has taken note of,
    // and whether it has written `text` down there.
    let managerHistory = null;
    const noted = (text) => fs.existsSync(managerHistory) && fs.readFileSync(managerHistory).includes(text);

    const invoke = (command, args = {}) => page.evaluate(`window.velko.invoke(${JSON.stringify(command)}, ${JSON.stringify(args)})`);
    const shown = () => desktop.visibleWindows(TITLE);
    const events = async (name) =>
      (await page.evaluate('window.e2eEvents || []')).filter((entry) => entry.event === name).map((entry) => entry.payload);

    async function key(...keys) {
      const result = await desktop.xdotool('key', '--clearmodifiers', ...keys);
      assert.equal(result.code, 0, `xdotool: ${result.stderr}`);
    }

    // The English shortcut, pressed again when the program dropped that use
    // (a command held the run lock at that moment), until a request comes.
    async function directEnglish(from) {
      for (let attempt = 0; attempt < 3; attempt++) {
        await key('ctrl+alt+c');
        try {
          return await standIn.waitForRequest('the english request', (entry) => entry.path === '/api/chat', {
            from,
            timeout: 3000,
          });
        } catch {
          // that use was dropped
        }
      }
      const opened = await events('moxal-open');
      throw new Error(`no english request after three uses of the shortcut; the menu opened with ${JSON.stringify(opened.slice(-3))}\n${program.output}`);
    }

    // The page calls `command` in a loop, each call as soon as the last one
    // was answered; loopState gives the longest wait for an answer so far, a
    // call still waiting included.
    async function startLoop(name, command, args) {
      await page.evaluate(`(() => {
        const loop = { running: true, calls: 0, longest: 0, since: null, ended: false };
        (window.e2eLoops = window.e2eLoops || {})[${JSON.stringify(name)}] = loop;
        (async () => {
          while (loop.running) {
            loop.since = performance.now();
            try { await window.velko.invoke(${JSON.stringify(command)}, ${JSON.stringify(args)}); } catch (refused) {}
            loop.longest = Math.max(loop.longest, performance.now() - loop.since);
            loop.since = null;
            loop.calls++;
            // No timer in between: the page is hidden, and its timers run
            // at most once a second there.
          }
          loop.ended = true;
        })();
        return true;
      })()`);
    }
    const loopState = (name) => page.evaluate(`(() => {
      const loop = window.e2eLoops[${JSON.stringify(name)}];
      const waiting = loop.since === null ? 0 : performance.now() - loop.since;
      return { calls: loop.calls, longest: Math.max(loop.longest, waiting), ended: loop.ended };
    })()`);
    async function stopLoop(name) {
      await page.evaluate(`window.e2eLoops[${JSON.stringify(name)}].running = false`);
      return waitFor(`the ${name} loop to end`, async () => {
        const state = await loopState(name);
        return state.ended && state;
      }, { timeout: 5000, details: () => program.output });
    }

    before(async () => {
      assert.deepEqual(missing, [], `the clipboard tests need ${missing.join(', ')}`);
      assert.ok(process.env.VELKO_BIN, 'VELKO_BIN must name the program');
      await desktop.startUserDesktop({ compositor: false });
      await standIn.start();
      const user = desktop.newUser('clipboard');
      if (manager) {
        // Its files go to this user's folders, not the tester's.
        const home = path.dirname(user.configHome);
        const child = spawn('parcellite', ['-n'], {
          env: { ...desktop.env, HOME: home, XDG_CONFIG_HOME: user.configHome, XDG_DATA_HOME: user.cacheHome },
          stdio: ['ignore', 'pipe', 'pipe'],
        });
        const tracked = desktop.track('parcellite', child);
        managerHistory = path.join(user.cacheHome, 'parcellite', 'history');
        // At work once it keeps the text of a program that left.
        await waitFor('parcellite to keep the clipboard', async () => {
          const owner = await desktop.copyToClipboard('parcellite est là');
          // It looks at the clipboard on a timer of its own, and writes down
          // what it took.
          const seen = await waitFor('parcellite to take note of the copy', () => noted('parcellite est là'), {
            timeout: 3000,
          }).then(() => true, () => false);
          await owner.stop();
          if (!seen) return false;
          return waitFor('the text kept', async () => (await desktop.clipboardText()) === 'parcellite est là', {
            timeout: 1500,
          }).then(() => true, () => false);
        }, { timeout: 30000, interval: 100, details: () => tracked.output });
      }
      // Parcellite holds Ctrl+Alt+X for itself, the default of `correct`.
      const shortcuts = { menu: 'Control+Shift+Space', correct: 'Control+Alt+KeyK', english: 'Control+Alt+KeyC', improve: 'Control+Alt+KeyV' };
      desktop.writeConfigFile(user, 'settings.json', JSON.stringify({ endpoint: standIn.endpoint, model: 'm1', shortcuts }));
      ({ program, page } = await desktop.startSession(user));
      assert.deepEqual(await shown(), [], 'started in the background without notices');
    });

    after(async () => {
      if (page) page.close();
      await desktop.stopAll();
    });

    test('a direct action from a Qt editor puts its result on the clipboard', async () => {
      await standIn.script({ replies: { english: 'Good morning.' } });
      const editor = await desktop.editorWith('Qt editor', 'Bonjour.');
      const request = await directEnglish(standIn.requests.length);
      assert.equal(request.text, 'Bonjour.');
      await waitFor('the result on the clipboard', async () => (await desktop.clipboardText()) === 'Good morning.', {
        details: () => program.output,
      });
      await editor.stop();
    });

    test('the editor closes during a run: the result is delivered all the same', async () => {
      await standIn.script({ replies: { correct: 'Il a mangé.' }, hold: true });
      const editor = await desktop.editorWith('Closing editor', 'Il a manger.');
      const from = standIn.requests.length;
      const opened = (await events('moxal-open')).length;
      await key('ctrl+shift+space');
      await waitFor('the menu', async () => (await events('moxal-open')).length > opened, { details: () => program.output });
      await waitFor('the Moxal window', async () => (await shown()).length > 0);
      await key('1');
      const request = await standIn.waitForRequest('the correct request, held', (entry) => entry.path === '/api/chat' && entry.held, { from });
      assert.equal(request.text, 'Il a manger.');
      // A clipboard manager keeps the text of a program that leaves once it
      // has taken note of it; before that, it puts back an older text of its
      // history, and the user's copy is really gone.
      if (managerHistory) {
        await waitFor('parcellite to take note of the copy', () => noted('Il a manger.'));
      }
      await editor.stop();
      await standIn.release(request.id);
      try {
        await waitFor('the correction on the clipboard', async () => (await desktop.clipboardText()) === 'Il a mangé.', {
          details: () => program.output,
        });
      } catch (error) {
        throw new Error(`${error.message}\nlast views: ${JSON.stringify((await events('moxal-open')).slice(-2))}`);
      }
      await waitFor('the Moxal window to hide', async () => (await shown()).length === 0);
      const finished = await events('moxal-finished');
      assert.ok(finished.length > 0, 'the page was told the run finished');
    });

    test('a Tk text that keeps the clipboard: its copy is captured, emoji included', async () => {
      const dir = fs.mkdtempSync(path.join(desktop.home, 'tk-'));
      const script = path.join(dir, 'target.tcl');
      fs.writeFileSync(script, `
wm title . "Tk target"
text .t -width 40 -height 4
pack .t
.t insert end "Grüße 😀 de Tk"
.t tag add sel 1.0 end-1c
# F5 selects the first word only.
bind .t <F5> {.t tag remove sel 1.0 end; .t tag add sel 1.0 1.5; break}
clipboard clear
clipboard append "ancien"
focus .t
`);
      const wish = desktop.track('wish', spawn('wish', [script], { env: desktop.env, stdio: ['ignore', 'pipe', 'pipe'] }));
      const [window] = await waitFor('the Tk window', async () => {
        const ids = await desktop.visibleWindows('Tk target');
        return ids.length && ids;
      }, { details: () => wish.output });
      await desktop.activate(window, 'Tk target');
      await waitFor('Tk to own the clipboard', async () => (await desktop.clipboardText()) === 'ancien');

      // The user copies once by hand: Tk keeps the clipboard, only its text changes.
      await key('ctrl+c');
      // (xclip passes Tk's bytes on as they are: surrogate halves encoded one by one.)
      await waitFor('the copy by hand', async () => (await desktop.clipboardText()).startsWith('Grüße ') );
      // Then selects one word and uses the English shortcut.
      await key('F5');
      await waitFor('one word selected', async () =>
        (await run('xclip', ['-selection', 'primary', '-o'], desktop.env)).stdout === 'Grüße');
      await standIn.script({ replies: { english: 'Greetings' } });
      let request = await directEnglish(standIn.requests.length);
      assert.equal(request.text, 'Grüße');
      await waitFor('the result on the clipboard', async () => (await desktop.clipboardText()) === 'Greetings', {
        details: () => program.output,
      });

      // Once more with the whole text: the emoji reaches the model whole.
      await key('ctrl+slash');
      await standIn.script({ replies: { english: 'Greetings 😀 from Tk' } });
      request = await directEnglish(standIn.requests.length);
      assert.equal(request.text, 'Grüße 😀 de Tk\n', 'Tk selects its final line end too');
      await waitFor('the result on the clipboard', async () => (await desktop.clipboardText()) === 'Greetings 😀 from Tk');
      await wish.stop();
    });

    test('the page calls copy_result in a loop while ten direct actions run: every run ends, commands answer', async (t) => {
      const SOURCE = 'Le rapport est prêt.';
      const TRANSLATION = 'The report is ready.';
      await standIn.script({ replies: { english: TRANSLATION } });
      const editor = await desktop.editorWith('Busy editor', SOURCE);
      await startLoop('copy', 'copy_result', { sessionId: 1 });
      await startLoop('settings', 'get_settings', {});
      let failed = true;
      try {
        for (let run = 1; run <= 10; run++) {
          const request = await directEnglish(standIn.requests.length);
          assert.equal(request.text, SOURCE, `run ${run}`);
          const asked = Date.now();
          await waitFor(`run ${run} to end with the translation on the clipboard`, async () =>
            (await desktop.clipboardText()) === TRANSLATION, { timeout: 2000, interval: 20, details: () => program.output });
          assert.ok(Date.now() - asked < 2000, `run ${run} ended ${Date.now() - asked} ms after its answer`);
          const settings = await loopState('settings');
          assert.ok(settings.longest < 2000, `get_settings waited ${settings.longest} ms`);
          // The next capture sees its own copy, not this result.
          await desktop.copyToClipboard(`entre deux ${run}`);
        }
        failed = false;
      } finally {
        const copy = await stopLoop('copy');
        const settings = await stopLoop('settings');
        t.diagnostic(`copy_result: ${copy.calls} calls, longest ${Math.round(copy.longest)} ms; ` +
          `get_settings: ${settings.calls} calls, longest ${Math.round(settings.longest)} ms`);
        // A failure above is the one to report.
        if (!failed) assert.ok(copy.calls > 10 && settings.calls > 10, `loops made ${copy.calls} and ${settings.calls} calls`);
        if (!failed) assert.ok(copy.longest < 2000, `copy_result waited ${copy.longest} ms`);
        if (!failed) assert.ok(settings.longest < 2000, `get_settings waited ${settings.longest} ms`);
      }
      assert.ok(program.running, `the program ended: ${JSON.stringify(program.exit)}`);
      await editor.stop();
    });

    test('an editor that stops answering: commands still answer, the capture ends within its limit', async () => {
      const editor = await desktop.editorWith('Stopped editor', 'figé');
      // It owns the clipboard, then stops.
      await key('ctrl+c');
      await waitFor('the editor to own the clipboard', async () => (await desktop.clipboardText()) === 'figé');
      process.kill(editor.process.pid, 'SIGSTOP');
      try {
        await startLoop('stopped', 'get_settings', {});
        const opened = (await events('moxal-open')).length;
        const started = Date.now();
        await key('ctrl+shift+space');
        const payload = await waitFor('the menu with the reason', async () => (await events('moxal-open'))[opened], {
          interval: 20,
          details: () => program.output,
        });
        const elapsed = Date.now() - started;
        assert.equal(payload.error, NOTHING_COPIED);
        // Bounded, not hung: the margin covers a loaded machine (3.3 s seen
        // at load 34 on 8 cores with parcellite running).
        assert.ok(elapsed < COPY_WAIT_LIMIT_MS + 5000, `the capture ended ${elapsed} ms after the shortcut`);
        const state = await stopLoop('stopped');
        assert.ok(state.longest < 1500, `get_settings waited ${state.longest} ms`);
        // Closing the menu answers too.
        const hidden = Date.now();
        assert.equal(await invoke('hide_moxal'), null);
        assert.ok(Date.now() - hidden < 1500);
      } finally {
        process.kill(editor.process.pid, 'SIGCONT');
      }
      await editor.stop();
    });
  });
}
