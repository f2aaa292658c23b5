// End-to-end: the shortcuts stay alive however quickly the menu is opened and
// closed. A Tk text holds a selection; the menu shortcut is pressed and the
// menu closed with Escape twenty times, 20 to 250 ms apart, so that the
// window is often hidden before the window manager has given it the focus.
// Then the editor closes, a fresh one opens, and a direct action must still
// reach the model stand-in with the fresh selection and put its result on
// the clipboard. Fifteen rounds, on a private Xvfb with a window manager and
// a tray host.
//
// Needs Xvfb, openbox, trayer, xdotool, xclip, xwininfo, xprop and wish;
// skips, saying so, when one is missing, except under CI, where it fails.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';
import { after, before, describe, test } from 'node:test';

import { Desktop, findExecutable, missingTools, waitFor } from './desktop.mjs';
import { ModelStandIn } from './model_stand_in.mjs';

const missing = [...missingTools(), ...['xclip', 'wish'].filter((tool) => !findExecutable(tool))].map(
  (tool) => `${tool} (not installed)`,
);
const skip = missing.length && !process.env.CI ? `needs ${missing.join(', ')}` : false;
// Past this the suite fails, naming the test under way: nothing here may
// wait for ever, whatever the program or the machine does.
const SUITE_TIMEOUT = 8 * 60 * 1000;

const TITLE = 'Velko Moxal';
const ROUNDS = 15;
const FLICKS = 20;
// A use of the shortcut may be dropped while the capture of the last flick
// still runs (it holds the run lock for the copy's limit and the watch of an
// owner that keeps the clipboard): a few more uses, 3 s apart, cover it. A
// program whose shortcuts went dead fails all of them.
const ATTEMPTS = 5;

describe('shortcuts after the menu is flicked open and shut', { skip, timeout: SUITE_TIMEOUT }, () => {
  const desktop = new Desktop();
  const standIn = new ModelStandIn({ models: ['m1'], track: (name, child) => desktop.track(name, child) });
  let program;
  let page;

  const invoke = (command, args = {}) => page.evaluate(`window.velko.invoke(${JSON.stringify(command)}, ${JSON.stringify(args)})`);
  const shown = () => desktop.visibleWindows(TITLE);
  const opened = async () => (await page.evaluate('window.e2eEvents || []')).filter((entry) => entry.event === 'moxal-open').length;

  async function key(...keys) {
    const result = await desktop.xdotool('key', '--clearmodifiers', ...keys);
    assert.equal(result.code, 0, `xdotool: ${result.stderr}`);
  }

  // A Tk text showing `text`, all of it selected, as the active window.
  async function tkEditor(title, text) {
    const dir = fs.mkdtempSync(path.join(desktop.home, 'tk-'));
    const script = path.join(dir, 'target.tcl');
    fs.writeFileSync(script, `
wm title . ${JSON.stringify(title)}
text .t -width 40 -height 4
pack .t
.t insert end ${JSON.stringify(text)}
.t tag add sel 1.0 end-1c
focus .t
`);
    const wish = desktop.track(title, spawn('wish', [script], { env: desktop.env, stdio: ['ignore', 'pipe', 'pipe'] }));
    const [window] = await waitFor(`the Tk window "${title}"`, async () => {
      const ids = await desktop.visibleWindows(title);
      return ids.length && ids;
    }, { details: () => wish.output });
    // A capture of the last flicks may open the menu meanwhile, which takes
    // the focus: the user closes it and clicks the editor again.
    await waitFor(`"${title}" to be the active window`, async () => {
      if ((await shown()).length) assert.equal(await invoke('hide_moxal'), null);
      if ((await desktop.activeWindow()) === window) return true;
      await desktop.xdotool('windowactivate', window);
      return false;
    }, { timeout: 20000, interval: 250, details: () => program.output });
    return wish;
  }

  before(async () => {
    assert.deepEqual(missing, [], `the focus tests need ${missing.join(', ')}`);
    assert.ok(process.env.VELKO_BIN, 'VELKO_BIN must name the program');
    await desktop.startUserDesktop({ compositor: false });
    await standIn.start();
    const user = desktop.newUser('focus');
    desktop.writeConfigFile(user, 'settings.json', JSON.stringify({ endpoint: standIn.endpoint, model: 'm1' }));
    ({ program, page } = await desktop.startSession(user));
    assert.deepEqual(await shown(), [], 'started in the background without notices');
  });

  after(async () => {
    if (page) page.close();
    await desktop.stopAll();
  });

  test(`a direct action delivers after each of ${ROUNDS} rounds of ${FLICKS} quick opens and closes`, async (t) => {
    await standIn.script({ replies: { english: 'delivered' } });
    let editor = await tkEditor('Tk flicks 0', 'le texte choisi');
    for (let round = 1; round <= ROUNDS; round++) {
      for (let flick = 0; flick < FLICKS; flick++) {
        await key('ctrl+shift+space');
        // Spread over 20 to 250 ms, a different order each round.
        await sleep(20 + ((flick * 37 + round * 53) % 231));
        await key('Escape');
      }
      await editor.stop();

      const text = `tour ${round}`;
      editor = await tkEditor(`Tk flicks ${round}`, text);
      const from = standIn.requests.length;
      let request = null;
      for (let attempt = 1; attempt <= ATTEMPTS && !request; attempt++) {
        await key('ctrl+alt+c');
        request = await standIn.waitForRequest(`the english request of round ${round}`,
          (entry) => entry.path === '/api/chat' && entry.text === text, { from, timeout: 3000 }).catch(() => null);
        // A capture of the last flicks opened the menu meanwhile, and the
        // shortcut ran on its session: the user closes it.
        if (!request && (await shown()).length) await key('ctrl+shift+space');
      }
      assert.ok(request, `round ${round}: ${ATTEMPTS} uses of the shortcut did nothing; ` +
        `requests: ${JSON.stringify(standIn.requests.slice(from))}\n${program.output}`);
      await waitFor(`the result of round ${round} on the clipboard`, async () => (await desktop.clipboardText()) === 'delivered', {
        details: () => program.output,
      });
      // The next round starts from another clipboard text.
      await desktop.copyToClipboard(`après le tour ${round}`);
      t.diagnostic(`round ${round}: delivered`);
    }
    await editor.stop();
    assert.ok(program.running, `the program ended: ${JSON.stringify(program.exit)}`);
  });
});
