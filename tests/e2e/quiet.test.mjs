// End-to-end tests of what the program writes on standard error: a user who
// starts it from a terminal sees nothing there when all goes well, and still
// sees what is wrong. On a private Xvfb with a window manager (openbox), a
// compositor (xcompmgr) and a tray host (trayer), the program starts as a
// user starts it: no switch, no DevTools endpoint, no benchmark marks.
//
// Needs Xvfb, trayer, openbox, xcompmgr, xdotool, xwininfo, xprop and
// ImageMagick (import, convert); skips, saying so, when one is missing,
// except under CI, where it fails. VELKO_BIN names the program.
import assert from 'node:assert/strict';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import { Desktop, findExecutable, missingTools, run, waitFor } from './desktop.mjs';

const missing = [...missingTools(), ...['xcompmgr', 'import', 'convert'].filter((tool) => !findExecutable(tool))];
// On a developer's machine these tests skip when a tool is missing; CI has
// them all, so there a missing tool is a failure, not a skip.
const skip = missing.length && !process.env.CI ? `needs ${missing.join(', ')} (not installed)` : false;
// Past this the suite fails, naming the test under way: nothing here may
// wait for ever, whatever the program or the machine does.
const SUITE_TIMEOUT = 3 * 60 * 1000;

const TITLE = 'Velko Moxal';
// The tests run the web engine without its sandbox (QTWEBENGINE_DISABLE_SANDBOX,
// which root needs), and the engine says so: that line is the tests' doing.
const SANDBOX_LINE = 'Sandboxing disabled by user.';

// Everything `program` writes on standard error from now on (call it right
// after the start).
function standardError(program) {
  let text = '';
  program.process.stderr.on('data', (chunk) => {
    text += chunk;
  });
  return () => text;
}

function withoutSandboxLine(text) {
  return text
    .split(/(?<=\n)/)
    .filter((line) => line.replace(/\n$/, '') !== SANDBOX_LINE)
    .join('');
}

describe('standard error', { skip, timeout: SUITE_TIMEOUT }, () => {
  const desktop = new Desktop();

  before(async () => {
    assert.deepEqual(missing, [], `these tests need ${missing.join(', ')}`);
    assert.ok(process.env.VELKO_BIN, 'VELKO_BIN must name the program');
    await desktop.startUserDesktop();
  });

  after(async () => {
    await desktop.stopAll();
  });

  test('a normal start, its window shown and drawn, then its end, write nothing there', async () => {
    const user = desktop.newUser('quiet');
    const program = desktop.startProgram(user, []);
    const errors = standardError(program);
    // A first start shows the window on the settings view.
    const [id] = await waitFor('the Moxal window to be mapped', async () => {
      const ids = await desktop.visibleWindows(TITLE);
      return ids.length > 0 && ids;
    }, { details: () => program.output });
    await waitFor('the tray icon in the tray host', () => desktop.trayIconDocked(), { details: () => program.output });
    // The page has loaded once it has drawn its panel: the window's own image,
    // all clear when it is mapped, is no longer one plain colour.
    const shot = path.join(desktop.home, 'window.png');
    const { width, height } = await desktop.windowGeometry(id);
    await waitFor('the page to be drawn in the window', async () => {
      const grabbed = await run('import', ['-window', id, shot], desktop.env);
      if (grabbed.code !== 0) return false;
      const { data } = await desktop.grayPixels(shot, { x: 0, y: 0, width, height });
      return data.some((level) => level !== data[0]);
    }, { interval: 200, details: () => program.output });

    const exit = await program.stop();
    assert.deepEqual(exit, { code: 0, signal: null }, program.output);
    assert.equal(withoutSandboxLine(errors()), '');
  });

  test('a warning about the user\'s own Qt settings still reaches it', async () => {
    const user = desktop.newUser('misconfigured');
    const program = desktop.startProgram(user, ['--background'], { env: { QT_SCALE_FACTOR_ROUNDING_POLICY: 'Sideways' } });
    const errors = standardError(program);
    await waitFor('the tray icon in the tray host', () => desktop.trayIconDocked(), { details: () => program.output });
    await program.stop();
    const lines = withoutSandboxLine(errors()).split('\n').filter(Boolean);
    assert.equal(lines.length, 1, errors());
    assert.match(lines[0], /^Unknown scale factor rounding policy: Sideways\b/);
  });
});
