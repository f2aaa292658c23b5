// Shared parts of the page tests: loading the pure scripts into node, a
// local server that serves ui/ under the program's content security policy,
// Debian's Chromium driven by playwright-core, and a stand-in for the
// program's global script object (window.velko) that records every command
// and lets the test answer it and send events.
import { createHash } from 'node:crypto';
import { existsSync, mkdirSync, mkdtempSync, readFileSync } from 'node:fs';
import { createServer } from 'node:http';
import { createRequire } from 'node:module';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import vm from 'node:vm';
import assert from 'node:assert/strict';
import { after, before } from 'node:test';

const here = path.dirname(fileURLToPath(import.meta.url));
export const repoRoot = path.resolve(here, '..', '..');
export const uiDir = path.join(repoRoot, 'ui');

// --- Pure scripts -------------------------------------------------------------

// Runs the page's script files in a fresh global of their own, as the
// browser does, and returns that global.
export function loadScripts(...files) {
  const sandbox = vm.createContext({});
  for (const file of files) {
    const full = path.join(uiDir, file);
    vm.runInContext(readFileSync(full, 'utf8'), sandbox, { filename: full });
  }
  return sandbox;
}

// --- Server -------------------------------------------------------------------

// The three scripts whose hashes the program adds to script-src.
export const SCRIPTS = ['moxal-geometry.js', 'i18n.js', 'moxal.js'];

export function scriptHash(file) {
  const digest = createHash('sha256').update(readFileSync(path.join(uiDir, file))).digest('base64');
  return `'sha256-${digest}'`;
}

// The program's policy: the directives of config/velko.json in their order,
// each "sha256:<file>" replaced by the hash source of that page file.
export function contentPolicy() {
  const config = JSON.parse(readFileSync(path.join(repoRoot, 'config', 'velko.json'), 'utf8'));
  return Object.entries(config.security.csp)
    .map(([directive, sources]) => {
      const resolved = sources
        .split(' ')
        .filter((token) => token !== '')
        .map((token) => (token.startsWith('sha256:') ? scriptHash(token.slice('sha256:'.length)) : token));
      return [directive, ...resolved].join(' ');
    })
    .join('; ');
}

const TYPES = {
  '.html': 'text/html;charset=utf-8',
  '.css': 'text/css;charset=utf-8',
  '.js': 'text/javascript;charset=utf-8',
};
const PAGE_FILES = ['/index.html', '/moxal.css', '/i18n.js', '/moxal-geometry.js', '/moxal.js'];

function escapeAttribute(text) {
  return text.replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;').replace(/"/g, '&quot;').replace(/'/g, '&#39;');
}

// The page with the policy's meta element right after <head>, as the program serves it.
export function pageWithPolicy(html, policy) {
  const match = /<head(\s[^>]*)?>/i.exec(html);
  if (!match) throw new Error('the page has no <head> element');
  const at = match.index + match[0].length;
  const meta = `<meta http-equiv="Content-Security-Policy" content="${escapeAttribute(policy)}">`;
  return html.slice(0, at) + meta + html.slice(at);
}

// Serves the five page files from ui/ (read at each request, so the hashes
// always match the files served) on 127.0.0.1 at an ephemeral port.
export async function startServer() {
  const requests = [];
  const server = createServer((request, response) => {
    const url = new URL(request.url, 'http://127.0.0.1');
    const file = url.pathname === '/' ? '/index.html' : url.pathname;
    requests.push(file);
    if (!PAGE_FILES.includes(file)) {
      response.writeHead(404, { 'content-type': 'text/plain' });
      response.end('not found');
      return;
    }
    let body = readFileSync(path.join(uiDir, file));
    if (file === '/index.html') body = Buffer.from(pageWithPolicy(body.toString('utf8'), contentPolicy()), 'utf8');
    response.writeHead(200, { 'content-type': TYPES[path.extname(file)], 'cache-control': 'no-store' });
    response.end(body);
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const { port } = server.address();
  return {
    url: `http://127.0.0.1:${port}/index.html`,
    requests,
    close: () => new Promise((resolve) => server.close(resolve)),
  };
}

// --- Browser ------------------------------------------------------------------

const requireFromNode = createRequire(path.join(repoRoot, 'tests', 'node', 'package.json'));

export async function launchBrowser() {
  const executablePath = process.env.VELKO_CHROMIUM || '/usr/bin/chromium';
  if (!existsSync(executablePath)) {
    throw new Error(`no Chromium at ${executablePath}: install Debian's chromium package or set VELKO_CHROMIUM`);
  }
  const { chromium } = requireFromNode('playwright-core');
  // playwright-core gives each launch a new empty profile folder of its own
  // (and refuses --user-data-dir here), removed when the browser closes.
  return chromium.launch({
    executablePath,
    args: [
      '--headless',
      '--no-sandbox',
      '--disable-gpu',
      '--disable-quic',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
    ],
  });
}

// Where screenshots are kept: VELKO_TEST_OUTPUT, or a new temporary folder.
let outputDir = null;
export function outputPath(name) {
  if (!outputDir) {
    outputDir = process.env.VELKO_TEST_OUTPUT || mkdtempSync(path.join(os.tmpdir(), 'velko-page-output-'));
    mkdirSync(outputDir, { recursive: true });
    console.log(`page screenshots: ${outputDir}`);
  }
  return path.join(outputDir, name);
}

// --- Stand-in for window.velko ---------------------------------------------------

// Runs in the page before its scripts. `options.failListen` names an event
// whose registration is refused with `options.failText`.
function installBridge(options) {
  const calls = [];
  const pending = new Map();
  const handlers = {};
  const registered = [];
  const violations = [];
  let nextId = 1;

  document.addEventListener('securitypolicyviolation', (event) => {
    violations.push(`${event.violatedDirective} ${event.blockedURI}`);
  });

  function invoke(name, args) {
    return new Promise((resolve, reject) => {
      const id = nextId++;
      calls.push({ id, name, args: args === undefined ? null : JSON.parse(JSON.stringify(args)), settled: false });
      pending.set(id, { resolve, reject });
    });
  }

  function listen(event, handler) {
    if (event === options.failListen) return Promise.reject(options.failText);
    (handlers[event] = handlers[event] || []).push(handler);
    registered.push(event);
    return new Promise((resolve) => {
      setTimeout(() => resolve(() => {}), 0); // the registration completes later
    });
  }

  function settle(id, ok, value) {
    const call = calls.find((entry) => entry.id === id);
    const waiting = pending.get(id);
    if (!call || !waiting) throw new Error(`no pending call ${id}`);
    pending.delete(id);
    call.settled = true;
    if (ok) waiting.resolve(value);
    else waiting.reject(value);
  }

  Object.defineProperty(window, 'velko', {
    value: Object.freeze({ invoke, listen }),
    enumerable: true,
  });
  Object.defineProperty(window, '__bridge', {
    value: Object.freeze({
      calls,
      registered,
      violations,
      resolve: (id, value) => settle(id, true, value),
      reject: (id, text) => settle(id, false, text),
      emit(event, payload) {
        for (const handler of handlers[event] || []) handler({ event, payload });
      },
    }),
  });
}

export function payload(fields = {}) {
  return {
    session_id: 1,
    characters: 12,
    x: 640,
    y: 400,
    view: 'menu',
    error: null,
    result: '',
    action: null,
    language: 'en',
    ...fields,
  };
}

// One page under test in its own browser context.
export class PageUnderTest {
  static async open(browser, server, { viewport = { width: 1280, height: 800 }, reducedMotion, bridge = {} } = {}) {
    const context = await browser.newContext({ viewport, deviceScaleFactor: 1, reducedMotion });
    const page = await context.newPage();
    const self = new PageUnderTest(context, page);
    page.on('pageerror', (error) => self.errors.push(`page error: ${error.message}`));
    page.on('console', (message) => {
      if (message.type() === 'error' && !message.location().url.endsWith('/favicon.ico')) {
        self.errors.push(`console: ${message.text()}`);
      }
    });
    await page.addInitScript(installBridge, { failListen: null, failText: '', ...bridge });
    await page.goto(server.url);
    return self;
  }

  constructor(context, page) {
    this.context = context;
    this.page = page;
    this.errors = [];
  }

  async close() {
    await this.context.close();
  }

  // Waits for the page to have registered its four events and asked for the snapshot.
  async started() {
    await this.page.waitForFunction(() => window.__bridge.registered.length === 4);
    return this.call('moxal_snapshot');
  }

  // The page started and its snapshot answered (null: no session open).
  async ready(snapshot = null) {
    const call = await this.started();
    await this.resolve(call, snapshot);
  }

  // The first not yet answered call of that command (waiting for it), or, with
  // `index`, the index-th call of that command whether answered or not.
  async call(name, index) {
    const handle = await this.page.waitForFunction(
      ([command, nth]) => {
        const matching = window.__bridge.calls.filter((call) => call.name === command);
        const call = nth === null ? matching.find((entry) => !entry.settled) : matching[nth];
        return call ? { id: call.id, name: call.name, args: call.args } : null;
      },
      [name, index === undefined ? null : index],
    );
    return handle.jsonValue();
  }

  calls(name) {
    return this.page.evaluate(
      (command) => window.__bridge.calls.filter((call) => command === null || call.name === command).map((call) => ({ ...call })),
      name === undefined ? null : name,
    );
  }

  resolve(call, value) {
    return this.page.evaluate(([id, reply]) => window.__bridge.resolve(id, reply), [call.id, value]);
  }

  reject(call, text) {
    return this.page.evaluate(([id, reply]) => window.__bridge.reject(id, reply), [call.id, text]);
  }

  // Answers the first pending call of a command and returns it.
  async answer(name, value) {
    const call = await this.call(name);
    await this.resolve(call, value);
    return call;
  }

  async refuse(name, text) {
    const call = await this.call(name);
    await this.reject(call, text);
    return call;
  }

  emit(event, value) {
    return this.page.evaluate(([name, data]) => window.__bridge.emit(name, data), [event, value]);
  }

  // Sends "moxal-open" and waits for the page to show the session.
  async openSession(fields = {}) {
    const next = payload(fields);
    await this.emit('moxal-open', next);
    await this.page.waitForFunction(() => document.body.classList.contains('ready'));
    return next;
  }

  bodyClasses() {
    return this.page.evaluate(() => Array.from(document.body.classList).sort());
  }

  text(selector) {
    return this.page.locator(selector).textContent();
  }

  // Waits until a function of the page returns a truthy value.
  until(fn, arg) {
    return this.page.waitForFunction(fn, arg);
  }

  violations() {
    return this.page.evaluate(() => window.__bridge.violations.slice());
  }

  // Returns once every task the page had queued has run (answers included):
  // a promise's continuations run before the next task.
  settle() {
    return this.page.evaluate(() => new Promise((resolve) => setTimeout(resolve, 0)));
  }

  // The centre of an element's box, in page pixels to the hundredth (a node
  // scaling under the pointer keeps its centre, give or take rounding).
  centre(selector) {
    return this.page.evaluate((sel) => {
      const box = document.querySelector(sel).getBoundingClientRect();
      const round = (value) => Math.round(value * 100) / 100;
      return { x: round(box.left + box.width / 2), y: round(box.top + box.height / 2) };
    }, selector);
  }

  visible(selector) {
    return this.page.locator(selector).isVisible();
  }
}

// The page's server and a browser for the tests of one file, started before
// them and ended after: `page(options, body)` runs `body` on a page of its own.
export function pageSuite() {
  const suite = {
    server: null,
    browser: null,
    page: (options, body) => withPage(suite.browser, suite.server, options, body),
  };
  before(async () => {
    suite.server = await startServer();
    suite.browser = await launchBrowser();
  });
  after(async () => {
    await suite.browser?.close();
    await suite.server?.close();
  });
  return suite;
}

// Runs `body` with a new page; afterwards the page must have had no script
// error and no refusal of its content security policy.
export async function withPage(browser, server, options, body) {
  const pageUnderTest = await PageUnderTest.open(browser, server, options);
  try {
    await body(pageUnderTest);
    assert.deepEqual(pageUnderTest.errors, [], 'script errors');
    assert.deepEqual(await pageUnderTest.violations(), [], 'content security policy refusals');
  } finally {
    await pageUnderTest.close();
  }
}

// Reads pixels of a PNG through a blank page of the same browser: the
// screenshot's size, the RGBA values at the given points and the share of
// pixels that are not fully transparent.
export async function samplePng(browser, png, points) {
  const context = await browser.newContext();
  try {
    const page = await context.newPage();
    return await page.evaluate(
      async ([data, spots]) => {
        const image = new Image();
        image.src = `data:image/png;base64,${data}`;
        await image.decode();
        const canvas = document.createElement('canvas');
        canvas.width = image.naturalWidth;
        canvas.height = image.naturalHeight;
        const context2d = canvas.getContext('2d');
        context2d.drawImage(image, 0, 0);
        const all = context2d.getImageData(0, 0, canvas.width, canvas.height).data;
        let opaque = 0;
        for (let i = 3; i < all.length; i += 4) if (all[i] !== 0) opaque += 1;
        const samples = spots.map(([x, y]) => Array.from(context2d.getImageData(x, y, 1, 1).data));
        return { width: canvas.width, height: canvas.height, covered: opaque / (canvas.width * canvas.height), samples };
      },
      [png.toString('base64'), points],
    );
  } finally {
    await context.close();
  }
}
