// A small client of the Chrome DevTools protocol, enough to evaluate
// expressions in the program's page. Qt WebEngine opens the DevTools endpoint
// when QTWEBENGINE_REMOTE_DEBUGGING names a loopback address and port; the
// program itself has no test hook. The WebSocket is the `ws` package of
// tests/node (npm ci there).
import http from 'node:http';
import { createRequire } from 'node:module';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const WebSocket = createRequire(path.join(here, '..', 'node', 'package.json'))('ws');

function getJson(port, path) {
  return new Promise((resolve, reject) => {
    const request = http.get({ host: '127.0.0.1', port, path, timeout: 2000 }, (response) => {
      let body = '';
      response.setEncoding('utf8');
      response.on('data', (chunk) => (body += chunk));
      response.on('end', () => {
        try {
          resolve(JSON.parse(body));
        } catch (error) {
          reject(error);
        }
      });
    });
    request.on('timeout', () => request.destroy(new Error('DevTools endpoint timed out')));
    request.on('error', reject);
  });
}

// The endpoint's answer at `path`, or null when it gives none.
export async function getJsonOrNull(port, path) {
  try {
    return await getJson(port, path);
  } catch {
    return null;
  }
}

// The page targets, or null while the endpoint is not up.
export const listTargets = (port) => getJsonOrNull(port, '/json/list');

// How long a call waits for the page's answer.
const SEND_TIMEOUT = 20000;

export class DevToolsSession {
  static connect(webSocketUrl) {
    return new Promise((resolve, reject) => {
      const socket = new WebSocket(webSocketUrl, { handshakeTimeout: 5000, perMessageDeflate: false, maxPayload: 0 });
      socket.once('open', () => resolve(new DevToolsSession(socket)));
      socket.once('unexpected-response', (request, response) =>
        reject(new Error(`DevTools refused the connection: ${response.statusCode}`)),
      );
      socket.once('error', reject);
    });
  }

  constructor(socket) {
    this.socket = socket;
    this.nextId = 1;
    this.pending = new Map();
    this.closed = false;
    this.details = () => ''; // more to say when the page does not answer
    this.inspect = async () => ''; // the same, looked up then
    this.listeners = new Set();
    socket.on('message', (data) => this.#receive(data));
    socket.on('close', () => this.#fail(new Error('DevTools connection closed')));
    socket.on('error', (error) => this.#fail(error));
  }

  #fail(error) {
    this.closed = true;
    for (const { reject } of this.pending.values()) reject(error);
    this.pending.clear();
  }

  #receive(data) {
    const message = JSON.parse(data.toString('utf8'));
    if (message.method) {
      for (const listener of this.listeners) listener(message.method, message.params);
      return;
    }
    const call = this.pending.get(message.id);
    if (!call) return;
    this.pending.delete(message.id);
    if (message.error) call.reject(new Error(`${message.error.message} (${message.error.code})`));
    else call.resolve(message.result);
  }

  // Calls `handler` with the parameters of each event `method` from now on;
  // returns what stops it.
  on(method, handler) {
    const listener = (name, params) => {
      if (name === method) handler(params);
    };
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  }

  // A call the page does not answer within `timeout` ms fails, saying what
  // it was: a page that stopped answering must not stop the test with it.
  send(method, params = {}, { timeout = SEND_TIMEOUT } = {}) {
    if (this.closed) return Promise.reject(new Error('DevTools connection closed'));
    const id = this.nextId++;
    return new Promise((resolve, reject) => {
      const timer = setTimeout(async () => {
        this.pending.delete(id);
        const what = params.expression ? `${method} of ${params.expression.slice(0, 200)}` : method;
        const looked = await this.inspect().catch((error) => `(could not look: ${error.message})`);
        const extra = [looked, this.details()].filter(Boolean).join('\n');
        reject(new Error(`the page did not answer ${what} in ${timeout} ms${extra ? `\n${extra}` : ''}`));
      }, timeout);
      const settle = (action) => (value) => {
        clearTimeout(timer);
        action(value);
      };
      this.pending.set(id, { resolve: settle(resolve), reject: settle(reject) });
      this.socket.send(JSON.stringify({ id, method, params }), (error) => {
        if (!error) return;
        this.pending.delete(id);
        settle(reject)(error);
      });
    });
  }

  // Evaluates `expression` in the page (awaiting a promise) and returns its
  // value, or throws with the page's exception text.
  async evaluate(expression) {
    const result = await this.send('Runtime.evaluate', { expression, awaitPromise: true, returnByValue: true });
    if (result.exceptionDetails) {
      const details = result.exceptionDetails;
      throw new Error(`page exception: ${(details.exception && details.exception.description) || details.text}`);
    }
    return result.result.value;
  }

  close() {
    this.closed = true;
    this.socket.terminate();
  }
}
