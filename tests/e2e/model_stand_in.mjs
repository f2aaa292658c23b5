// A stand-in for the local model server, for the end-to-end tests and the
// desktop bench: a node:http server on 127.0.0.1 that answers the two
// endpoints the program uses,
//   GET  /api/tags  {"models":[{"name":"..."}, ...]}
//   POST /api/chat  {"message":{"role":"assistant","content":"..."},"done":true,"done_reason":"stop"}
// and reports every request, its reply and a client that hangs up first.
//
// It runs as its own process (started with fork, ended by its process id);
// the ModelStandIn class below drives it over the IPC channel. What /api/chat
// answers is set with `script`:
//   { replies: { correct: "...", english: "..." } }  content by the action the
//                                                      system message asks for
//   { content: "..." }                                the same content for all
//   { status: 500, error: "..." }                     a failure, {"error": ...}
//   { delayMs: 300 }                                  wait before answering
//   { hold: true }                                    wait until release(id)
// Run by hand: node model_stand_in.mjs [--port N] [--models a,b] prints its
// port and answers each action with a fixed text.
import { fork } from 'node:child_process';
import http from 'node:http';
import { fileURLToPath } from 'node:url';

const SELF = fileURLToPath(import.meta.url);

// Distinctive words of each action's instruction in the system message.
const INSTRUCTIONS = [
  ['correct', 'Correct only spelling, grammar and punctuation'],
  ['english_improve', 'Translate into English and improve clarity'],
  ['english', 'Translate the text into natural English'],
  ['french', 'Translate the text into natural French'],
  ['improve', 'Improve clarity and fluency'],
  ['prompt', 'Rewrite the text as a clear, actionable prompt'],
];

export function actionOf(systemMessage) {
  const found = INSTRUCTIONS.find(([, words]) => String(systemMessage).includes(words));
  return found ? found[0] : null;
}

function now() {
  return performance.timeOrigin + performance.now();
}

// ---------------------------------------------------------------- the server

function serve({ port, models, report }) {
  let script = { replies: {} };
  let nextId = 1;
  const held = new Map(); // id -> function(override) that answers

  const server = http.createServer((request, response) => {
    const id = nextId++;
    let body = '';
    request.setEncoding('utf8');
    request.on('data', (chunk) => (body += chunk));
    request.on('end', () => {
      let parsed = null;
      try {
        parsed = body ? JSON.parse(body) : null;
      } catch {
        parsed = null;
      }
      const messages = parsed && Array.isArray(parsed.messages) ? parsed.messages : [];
      const system = messages.find((message) => message && message.role === 'system');
      const user = messages.find((message) => message && message.role === 'user');
      const entry = {
        id,
        method: request.method,
        path: request.url,
        model: parsed && parsed.model,
        action: system ? actionOf(system.content) : null,
        text: user ? user.content : null,
        stream: parsed ? parsed.stream : undefined,
        at: now(),
      };
      report({ type: 'request', request: entry });

      // Whether the client hung up before the whole reply was sent.
      response.on('close', () => {
        if (!response.writableFinished) report({ type: 'client-closed', id, at: now() });
      });

      const send = (status, value) => {
        if (response.destroyed || response.writableEnded) return;
        const text = JSON.stringify(value);
        response.writeHead(status, { 'Content-Type': 'application/json; charset=utf-8', 'Content-Length': Buffer.byteLength(text) });
        response.end(text, () => report({ type: 'replied', id, status, at: now() }));
      };

      if (request.method === 'GET' && request.url === '/api/tags') {
        send(200, { models: models.map((name) => ({ name, model: name, size: 1 })) });
        return;
      }
      if (request.method !== 'POST' || request.url !== '/api/chat') {
        send(404, { error: `no route ${request.method} ${request.url}` });
        return;
      }

      const rule = script;
      const answer = (override = {}) => {
        held.delete(id);
        const chosen = { ...rule, ...override };
        if (chosen.status && chosen.status !== 200) {
          send(chosen.status, chosen.error === undefined ? {} : { error: chosen.error });
          return;
        }
        let content = chosen.content;
        if (content === undefined && chosen.replies) content = chosen.replies[entry.action];
        if (content === undefined) content = `[${entry.action}] ${entry.text}`;
        send(200, {
          model: entry.model,
          created_at: new Date().toISOString(),
          message: { role: 'assistant', content },
          done: true,
          done_reason: 'stop',
        });
      };
      if (rule.hold) {
        held.set(id, answer);
        report({ type: 'held', id });
      } else if (rule.delayMs) {
        setTimeout(answer, rule.delayMs);
      } else {
        answer();
      }
    });
  });

  return {
    listen: () =>
      new Promise((resolve, reject) => {
        server.on('error', reject);
        server.listen(port, '127.0.0.1', () => resolve(server.address().port));
      }),
    control(message) {
      if (message.type === 'script') script = message.script || {};
      else if (message.type === 'models') models = message.models;
      else if (message.type === 'release') {
        const answer = held.get(message.id);
        if (answer) answer(message.override || {});
        report({ type: 'released', id: message.id, found: Boolean(answer) });
      }
    },
  };
}

function argument(name, fallback) {
  const at = process.argv.indexOf(name);
  return at >= 0 && at + 1 < process.argv.length ? process.argv[at + 1] : fallback;
}

if (process.argv[1] === SELF) {
  const models = argument('--models', 'm1').split(',').filter(Boolean);
  const report = process.send ? (message) => process.send(message) : (message) => console.log(JSON.stringify(message));
  const stand = serve({ port: Number(argument('--port', '0')), models, report });
  process.on('message', (message) => stand.control(message));
  // Forked: ends with its parent's channel.
  process.on('disconnect', () => process.exit(0));
  stand.listen().then(
    (port) => report({ type: 'listening', port }),
    (error) => {
      console.error(`model stand-in: ${error.message}`);
      process.exit(1);
    },
  );
}

// ---------------------------------------------------------------- the driver

export class ModelStandIn {
  // `track(name, child)` takes the forked process in charge (Desktop.track),
  // so that it is ended by its process id with the rest.
  constructor({ models = ['m1'], track = null } = {}) {
    this.models = models;
    this.track = track;
    this.child = null;
    this.port = null;
    this.requests = []; // every request, with .replied, .status and .closedByClient when known
    this.events = [];
  }

  get endpoint() {
    return `http://127.0.0.1:${this.port}`;
  }

  async start({ timeout = 10000 } = {}) {
    const child = fork(SELF, ['--models', this.models.join(',')], { stdio: ['ignore', 'pipe', 'pipe', 'ipc'] });
    this.child = child;
    this.process = this.track ? this.track('model stand-in', child) : null;
    let errors = '';
    child.stderr.setEncoding('utf8');
    child.stderr.on('data', (text) => (errors += text));
    child.on('message', (message) => this.#receive(message));
    const listening = await new Promise((resolve, reject) => {
      const timer = setTimeout(() => reject(new Error(`the model stand-in did not listen in ${timeout} ms\n${errors}`)), timeout);
      const check = (message) => {
        if (message.type !== 'listening') return;
        clearTimeout(timer);
        child.off('message', check);
        resolve(message);
      };
      child.on('message', check);
      child.on('exit', (code) => {
        clearTimeout(timer);
        reject(new Error(`the model stand-in ended with ${code}\n${errors}`));
      });
    });
    this.port = listening.port;
    return this;
  }

  #receive(message) {
    this.events.push(message);
    if (message.type === 'request') {
      this.requests.push({ ...message.request, held: false, replied: null, status: null, closedByClient: null });
      return;
    }
    const entry = this.requests.find((request) => request.id === message.id);
    if (!entry) return;
    if (message.type === 'held') entry.held = true;
    else if (message.type === 'replied') {
      entry.replied = message.at;
      entry.status = message.status;
    } else if (message.type === 'client-closed') entry.closedByClient = message.at;
  }

  // What the next chat requests get (see the top of this file).
  script(script) {
    return this.#send({ type: 'script', script });
  }

  // Answers a held request, with `override` in place of the script's fields.
  release(id, override = {}) {
    return this.#send({ type: 'release', id, override });
  }

  #send(message) {
    return new Promise((resolve, reject) => {
      this.child.send(message, (error) => (error ? reject(error) : resolve()));
    });
  }

  chats() {
    return this.requests.filter((request) => request.path === '/api/chat');
  }

  // Polls for a request recorded from index `from` on that satisfies
  // `predicate`, up to `timeout` ms.
  async waitForRequest(what, predicate, { from = 0, timeout = 15000 } = {}) {
    const deadline = Date.now() + timeout;
    for (;;) {
      const found = this.requests.slice(from).find(predicate);
      if (found) return found;
      if (Date.now() > deadline) {
        throw new Error(`timed out after ${timeout} ms waiting for the model stand-in to see ${what}\n` +
          `requests: ${JSON.stringify(this.requests.slice(from))}`);
      }
      await new Promise((resolve) => setTimeout(resolve, 10));
    }
  }

  async stop() {
    if (this.process) return this.process.stop();
    const child = this.child;
    if (!child || child.exitCode !== null || child.signalCode !== null) return null;
    const exited = new Promise((resolve) => child.once('exit', (code, signal) => resolve({ code, signal })));
    process.kill(child.pid, 'SIGTERM');
    return exited;
  }
}
