// End-to-end tests of the capture in windows where Ctrl+C is no copy, on a
// private Xvfb with a window manager and a tray host, the program in the
// background against the model stand-in. A terminal's Ctrl+C interrupts the
// program it runs, and its own copy key (Ctrl+Shift+C), with nothing
// selected, reaches that program (terminator) or empties the clipboard
// (lxterminal); in gvim Ctrl+C leaves insert mode. Such a window gets no key
// at all: its own selection (PRIMARY) is copied. A terminal is known by its
// process holding a pseudo-terminal master, whatever its name: termit runs
// under a window class no table holds. Each terminal runs a shell
// loop that must outlive the shortcut, with nothing selected and with a word
// selected; the word must reach the model stand-in. In gvim, a key typed
// after the shortcut must still be text, and its visual selection must reach
// the model stand-in. With nothing selected, the clipboard keeps what the
// user copied.
//
// Needs Xvfb, openbox, trayer, xdotool, xclip, xwininfo, xprop, xterm,
// lxterminal, terminator, alacritty, termit and gvim; skips, saying so, when one is missing,
// except under CI, where it fails.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import { Desktop, findExecutable, missingTools, run, waitFor } from './desktop.mjs';
import { ModelStandIn } from './model_stand_in.mjs';

const missing = [
  ...missingTools(),
  ...['xclip', 'xterm', 'lxterminal', 'terminator', 'alacritty', 'termit', 'gvim'].filter((tool) => !findExecutable(tool)),
].map((tool) => `${tool} (not installed)`);
const skip = missing.length && !process.env.CI ? `needs ${missing.join(', ')}` : false;
// Past this the suite fails, naming the test under way: nothing here may
// wait for ever, whatever the program or the machine does.
const SUITE_TIMEOUT = 4 * 60 * 1000;

const NOTHING_COPIED = 'Aucune sélection copiée. Sélectionnez du texte dans un champ qui accepte Ctrl+C.';
// What the user copied earlier, in another program.
const USER_COPY = 'copié avant';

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
  {
    // Its PRIMARY is owned by a hidden window of its own (GTK's), outside
    // the terminal's window.
    name: 'terminator',
    word: 'coucou',
    start: (title, command, home) => {
      // No title bar of its own and no scroll bar: the text starts at the
      // window's corner.
      fs.mkdirSync(path.join(home, 'terminator'), { recursive: true });
      fs.writeFileSync(path.join(home, 'terminator', 'config'),
        '[profiles]\n  [[default]]\n    show_titlebar = False\n    scrollbar_position = hidden\n');
      return {
        file: 'terminator',
        args: ['--no-dbus', '-T', title, '-x', 'sh', '-c', command],
        env: { XDG_CONFIG_HOME: home, NO_AT_BRIDGE: '1' },
      };
    },
  },
  {
    // Its PRIMARY is owned from a second X connection of its process.
    name: 'alacritty',
    word: 'alors',
    start: (title, command, home) => ({
      file: 'alacritty',
      args: ['-o', 'window.padding.x=0', '-o', 'window.padding.y=0', '-t', title, '-e', 'sh', '-c', command],
      env: { XDG_CONFIG_HOME: home },
    }),
  },
  {
    // Under a window class that no table holds: known only by what it is,
    // a process holding the master side of its shell's pseudo-terminal.
    name: 'termit',
    word: 'allo',
    start: (title, command, home) => {
      // No menu bar, tab bar or scroll bar: the text starts at the window's corner.
      fs.mkdirSync(home, { recursive: true });
      const rc = path.join(home, 'rc.lua');
      fs.writeFileSync(rc, 'setOptions({hideMenubar = true, hideSingleTab = true, showScrollbar = false})\n');
      return {
        file: 'termit',
        args: [`--init=${rc}`, '--name=inconnu', '--class=Inconnu', '-T', title, '-e', `sh -c '${command}'`],
        env: { XDG_CONFIG_HOME: home, NO_AT_BRIDGE: '1' },
      };
    },
  },
];

describe('the capture in terminals and in gvim', { skip, timeout: SUITE_TIMEOUT }, () => {
  const desktop = new Desktop();
  const standIn = new ModelStandIn({ models: ['m1'], track: (name, child) => desktop.track(name, child) });
  let program;
  let page;

  const events = async (name) =>
    (await page.evaluate('window.e2eEvents || []')).filter((entry) => entry.event === name).map((entry) => entry.payload);
  const hideMenu = async () => assert.equal(await page.evaluate(`window.velko.invoke('hide_moxal', {})`), null);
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

  // `file` started with `args` in a folder of its own (its HOME), once its
  // window titled `title` is mapped and active.
  async function startWindow(name, title, { file, args, env }, dir) {
    const child = desktop.track(name, spawn(file, args, {
      env: { ...desktop.env, HOME: dir, ...env },
      stdio: ['ignore', 'pipe', 'pipe'],
    }));
    const [window] = await waitFor(`the ${name} window`, async () => {
      const ids = await desktop.visibleWindows(title);
      return ids.length && ids;
    }, { details: () => child.output });
    await desktop.activate(window, title);
    return { child, window };
  }

  // The shortcut with nothing selected in the window in front: the user's
  // text on the clipboard, another program's on PRIMARY. Nothing is
  // captured and the clipboard keeps the user's text. `state` tells what
  // became of the program, for the failure messages.
  async function shortcutWithNothingSelected(window, title, state) {
    await desktop.copyToClipboard(USER_COPY);
    const elsewhere = desktop.track('xclip', spawn('xclip', ['-selection', 'primary', '-quiet'], {
      env: desktop.env,
      stdio: ['pipe', 'pipe', 'pipe'],
    }));
    elsewhere.process.stdin.end("d'ailleurs");
    await waitFor('another program to hold PRIMARY', async () => (await primary()) === "d'ailleurs");
    await desktop.activate(window, title);
    const none = await directEnglish();
    assert.deepEqual(none, { error: NOTHING_COPIED }, `nothing selected in the window: nothing captured (${state()})`);
    assert.equal(await desktop.clipboardText(), USER_COPY, `the clipboard keeps what the user copied (${state()})`);
    await hideMenu();
    await desktop.activate(window, title);
  }

  // The shortcut with `text` selected in the window in front: the text that
  // reached the model stand-in (null for none), and the outcome, once its
  // result is on the clipboard.
  async function shortcutWithSelected(text) {
    await standIn.script({ replies: { english: `${text} (en)` } });
    const outcome = await directEnglish();
    const captured = outcome.request ? outcome.request.text : null;
    if (captured === text) {
      try {
        await waitFor('the result on the clipboard', async () => (await desktop.clipboardText()) === `${text} (en)`, {
          details: () => program.output,
        });
      } catch (error) {
        throw new Error(`${error.message}\nlast views: ${JSON.stringify((await events('moxal-open')).slice(-2))}`);
      }
    }
    return { captured, outcome };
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
    test(`${terminal.name}: its program outlives the shortcut, the clipboard is kept, its selected word is captured`, async (t) => {
      // No session left open by an earlier test.
      await hideMenu();
      const dir = fs.mkdtempSync(path.join(desktop.home, `${terminal.name}-`));
      const pidFile = path.join(dir, 'pid');
      const log = path.join(dir, 'log');
      // The program: a shell that writes its pid, shows the word on its
      // first lines, then writes down each line typed. Ctrl+C would end it,
      // and the terminal with it.
      const command = `echo $$ > ${pidFile}; for i in 1 2 3 4 5 6; do echo ${terminal.word}; done; ` +
        `while read line; do echo "$line" >> ${log}; done`;
      const title = `${terminal.name} cible`;
      const { child, window } = await startWindow(terminal.name, title, terminal.start(title, command, path.join(dir, 'config')), dir);
      const pid = Number(await waitFor('the pid of its program', () =>
        fs.existsSync(pidFile) && fs.readFileSync(pidFile, 'utf8').trim(), { details: () => child.output }));

      await shortcutWithNothingSelected(window, title, () =>
        `its program ${alive(pid) ? 'running' : 'ended'}, the terminal ${child.running ? 'open' : `ended ${JSON.stringify(child.exit)}`}`);

      // A word selected with a double click on the second line.
      const corner = await desktop.windowGeometry(window);
      await desktop.pointAt(corner.x + 12, corner.y + 20);
      const clicked = await desktop.xdotool('click', '--repeat', '2', '--delay', '80', '1');
      assert.equal(clicked.code, 0, `xdotool click: ${clicked.stderr}`);
      await waitFor(`"${terminal.word}" selected in PRIMARY`, async () => (await primary()) === terminal.word);
      const { captured, outcome } = await shortcutWithSelected(terminal.word);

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

  test('gvim: a key typed after the shortcut is text, the clipboard is kept, its visual selection is captured', async () => {
    await hideMenu();
    const dir = fs.mkdtempSync(path.join(desktop.home, 'gvim-'));
    const file = path.join(dir, 'notes.txt');
    const title = 'gvim cible';
    const written = () => (fs.existsSync(file) ? fs.readFileSync(file, 'utf8') : null);
    // Vim's own defaults, no user files; -f: the process is the editor.
    const { child, window } = await startWindow('gvim', title, {
      file: 'gvim',
      args: ['-f', '-u', 'NONE', '-U', 'NONE', '-i', 'NONE', '-N', '--cmd', `set title titlestring=${title.replace(' ', '\\ ')}`, file],
      env: { NO_AT_BRIDGE: '1' },
    }, dir);

    // In insert mode, "ab", the shortcut, then "cd": Ctrl+C would have left
    // insert mode, and "cd" would be a command.
    await key('i', 'a', 'b');
    await shortcutWithNothingSelected(window, title, () => `gvim ${child.running ? 'running' : `ended ${JSON.stringify(child.exit)}`}`);
    await key('c', 'd', 'Escape', 'colon', 'w', 'Return');
    await waitFor('gvim to write the file', () => written()?.endsWith('\n'), { details: () => child.output });
    assert.equal(written(), 'abcd\n', 'the keys typed around the shortcut went into the text');

    // The word selected in visual mode: gvim's PRIMARY, owned by its text
    // area, a window inside the one in front.
    await key('v', 'i', 'w');
    await waitFor('"abcd" selected in PRIMARY', async () => (await primary()) === 'abcd', { details: () => child.output });
    const { captured, outcome } = await shortcutWithSelected('abcd');
    assert.equal(captured, 'abcd', `the visual selection reached the model stand-in (${JSON.stringify(outcome)})`);

    // Nothing left unsaved: the editor quits at once.
    await desktop.activate(window, title);
    await key('Escape', 'colon', 'q', 'Return');
    assert.deepEqual(await waitFor('gvim to quit', () => child.exit, { details: () => child.output }), { code: 0, signal: null });
    assert.equal(written(), 'abcd\n');
  });
});
