// End-to-end tests of the capture in terminals, on a private Xvfb with a
// window manager and a tray host, the program in the background against the
// model stand-in. In a terminal Ctrl+C interrupts the program it runs: the
// capture sends lxterminal its copy key (Ctrl+Shift+C) and xterm, which has
// none, no key at all (its selection is copied from PRIMARY). Each terminal
// runs a shell loop that must outlive the shortcut, with nothing selected
// and with a word selected; the word must reach the model stand-in.
//
// Needs Xvfb, openbox, trayer, xdotool, xclip, xwininfo, xprop, xterm and
// lxterminal; skips, saying so, when one is missing, except under CI, where
// it fails.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import { Desktop, findExecutable, missingTools, run, waitFor } from './desktop.mjs';
import { ModelStandIn } from './model_stand_in.mjs';

const missing = [...missingTools(), ...['xclip', 'xterm', 'lxterminal'].filter((tool) => !findExecutable(tool))].map(
  (tool) => `${tool} (not installed)`,
);
const skip = missing.length && !process.env.CI ? `needs ${missing.join(', ')}` : false;

const NOTHING_COPIED = 'Aucune sélection copiée. Sélectionnez du texte dans un champ qui accepte Ctrl+C.';

// How each terminal is started with `command` (a shell command line) as its
// program, in a window titled `title`. `home` holds its configuration.
const TERMINALS = [
  {
    name: 'lxterminal',
    word: 'salut',
    start: (title, command, home) => {
      // No menu bar and no scroll bar: the text starts at the window's corner.
      fs.mkdirSync(path.join(home, 'lxterminal'), { recursive: true });
      fs.writeFileSync(path.join(home, 'lxterminal', 'lxterminal.conf'), '[general]\nhidemenubar=true\nhidescrollbar=true\n');
      return {
        file: 'lxterminal',
        args: ['--no-remote', '-t', title, '-e', command],
        env: { XDG_CONFIG_HOME: home, NO_AT_BRIDGE: '1' },
      };
    },
  },
  {
    name: 'xterm',
    word: 'bonjour',
    start: (title, command) => ({ file: 'xterm', args: ['-T', title, '-e', 'sh', '-c', command], env: {} }),
  },
];

describe('the capture in terminals', { skip }, () => {
  const desktop = new Desktop();
  const standIn = new ModelStandIn({ models: ['m1'], track: (name, child) => desktop.track(name, child) });
  let program;
  let page;

  const events = async (name) =>
    (await page.evaluate('window.e2eEvents || []')).filter((entry) => entry.event === name).map((entry) => entry.payload);
  const alive = (pid) => {
    try {
      process.kill(pid, 0);
      return true;
    } catch {
      return false;
    }
  };

  async function key(...keys) {
    const result = await desktop.xdotool('key', '--clearmodifiers', ...keys);
    assert.equal(result.code, 0, `xdotool: ${result.stderr}`);
  }
  const primary = async () => {
    const result = await run('xclip', ['-selection', 'primary', '-o'], desktop.env);
    return result.code === 0 ? result.stdout : null;
  };

  // The English shortcut, once: the request the model stand-in then sees,
  // or the reason the program gave for sending none.
  async function directEnglish() {
    const from = standIn.requests.length;
    const opened = (await events('moxal-open')).length;
    await key('ctrl+alt+c');
    return waitFor('a request, or the menu with the reason for none', async () => {
      const request = standIn.requests.slice(from).find((entry) => entry.path === '/api/chat');
      if (request) return { request };
      const shown = (await events('moxal-open')).slice(opened);
      return shown.length > 0 && { error: shown[0].error };
    }, { details: () => program.output });
  }

  before(async () => {
    assert.deepEqual(missing, [], `the terminal tests need ${missing.join(', ')}`);
    assert.ok(process.env.VELKO_BIN, 'VELKO_BIN must name the program');
    await desktop.startUserDesktop({ compositor: false });
    await standIn.start();
    const user = desktop.newUser('terminal');
    desktop.writeConfigFile(user, 'settings.json', JSON.stringify({ endpoint: standIn.endpoint, model: 'm1' }));
    ({ program, page } = await desktop.startSession(user));
  });

  after(async () => {
    if (page) page.close();
    await desktop.stopAll();
  });

  for (const terminal of TERMINALS) {
    test(`${terminal.name}: its program outlives the shortcut and its selected word is captured`, async (t) => {
      // No session left open by an earlier test.
      assert.equal(await page.evaluate(`window.velko.invoke('hide_moxal', {})`), null);
      const dir = fs.mkdtempSync(path.join(desktop.home, `${terminal.name}-`));
      const pidFile = path.join(dir, 'pid');
      const log = path.join(dir, 'log');
      // The program: a shell that writes its pid, shows the word on its
      // first lines, then writes down each line typed. Ctrl+C would end it,
      // and the terminal with it.
      const command = `echo $$ > ${pidFile}; for i in 1 2 3 4 5 6; do echo ${terminal.word}; done; ` +
        `while read line; do echo "$line" >> ${log}; done`;
      const title = `${terminal.name} cible`;
      const { file, args, env } = terminal.start(title, command, path.join(dir, 'config'));
      const child = desktop.track(terminal.name, spawn(file, args, {
        env: { ...desktop.env, HOME: dir, ...env },
        stdio: ['ignore', 'pipe', 'pipe'],
      }));
      const [window] = await waitFor(`the ${terminal.name} window`, async () => {
        const ids = await desktop.visibleWindows(title);
        return ids.length && ids;
      }, { details: () => child.output });
      const pid = Number(await waitFor('the pid of its program', () =>
        fs.existsSync(pidFile) && fs.readFileSync(pidFile, 'utf8').trim(), { details: () => child.output }));
      await desktop.activate(window, title);

      // Nothing selected in the terminal (another program holds PRIMARY).
      const elsewhere = desktop.track('xclip', spawn('xclip', ['-selection', 'primary', '-quiet'], {
        env: desktop.env,
        stdio: ['pipe', 'pipe', 'pipe'],
      }));
      elsewhere.process.stdin.end("d'ailleurs");
      await waitFor('another program to hold PRIMARY', async () => (await primary()) === "d'ailleurs");
      const none = await directEnglish();
      assert.deepEqual(none, { error: NOTHING_COPIED }, 'nothing selected in the terminal: nothing captured');
      assert.equal(await page.evaluate(`window.velko.invoke('hide_moxal', {})`), null);
      await desktop.activate(window, title);

      // A word selected with a double click on the second line.
      const corner = await desktop.windowGeometry(window);
      await desktop.pointAt(corner.x + 12, corner.y + 20);
      const clicked = await desktop.xdotool('click', '--repeat', '2', '--delay', '80', '1');
      assert.equal(clicked.code, 0, `xdotool click: ${clicked.stderr}`);
      await waitFor(`"${terminal.word}" selected in PRIMARY`, async () => (await primary()) === terminal.word);

      await standIn.script({ replies: { english: `${terminal.word} (en)` } });
      const outcome = await directEnglish();
      const captured = outcome.request ? outcome.request.text : null;
      if (captured === terminal.word) {
        try {
          await waitFor('the result on the clipboard', async () => (await desktop.clipboardText()) === `${terminal.word} (en)`, {
            details: () => program.output,
          });
        } catch (error) {
          throw new Error(`${error.message}\nlast views: ${JSON.stringify((await events('moxal-open')).slice(-2))}`);
        }
      }

      // A line typed after the shortcuts comes after any key they sent: once
      // the program wrote it down, an interrupt would have ended it already.
      await desktop.activate(window, title).catch(() => {});
      await key('f', 'i', 'n', 'Return');
      const survived = await waitFor('the typed line, or the program gone', () =>
        (fs.existsSync(log) && fs.readFileSync(log, 'utf8').includes('fin') && 'wrote') || (!alive(pid) && 'ended'),
      ).catch(() => 'silent');
      const windowThere = (await desktop.visibleWindows(title)).includes(window);
      t.diagnostic(`${terminal.name}: program ${survived === 'wrote' && alive(pid) ? 'survived' : 'ended'}, ` +
        `window ${windowThere ? 'there' : 'gone'}, word ${captured === terminal.word ? 'captured' : `not captured (${JSON.stringify(outcome)})`}`);

      assert.equal(survived, 'wrote', 'the program in the terminal went on reading its input');
      assert.ok(alive(pid), 'the program in the terminal is still running');
      assert.ok(windowThere, 'the terminal window is still there');
      assert.ok(child.running, `the terminal ended: ${JSON.stringify(child.exit)}`);
      assert.equal(captured, terminal.word, `the word reached the model stand-in (${JSON.stringify(outcome)})`);
      await child.stop();
    });
  }
});
