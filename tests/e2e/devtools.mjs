// A small client of the Chrome DevTools protocol, enough to evaluate
// expressions in the program's page. Qt WebEngine opens the DevTools endpoint
// when QTWEBENGINE_REMOTE_DEBUGGING names a loopback address and port; the
// program itself has no test hook. WebSocket framing (RFC 6455) is done here
// so that no package is needed.
import crypto from 'node:crypto';
import http from 'node:http';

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

// The page targets, or null while the endpoint is not up.
export async function listTargets(port) {
  try {
    return await getJson(port, '/json/list');
  } catch {
    return null;
  }
}

function encodeFrame(text) {
  const payload = Buffer.from(text, 'utf8');
  const mask = crypto.randomBytes(4);
  let header;
  if (payload.length < 126) {
    header = Buffer.from([0x81, 0x80 | payload.length]);
  } else if (payload.length < 65536) {
    header = Buffer.alloc(4);
    header[0] = 0x81;
    header[1] = 0x80 | 126;
    header.writeUInt16BE(payload.length, 2);
  } else {
    header = Buffer.alloc(10);
    header[0] = 0x81;
    header[1] = 0x80 | 127;
    header.writeBigUInt64BE(BigInt(payload.length), 2);
  }
  const masked = Buffer.alloc(payload.length);
  for (let i = 0; i < payload.length; i++) masked[i] = payload[i] ^ mask[i % 4];
  return Buffer.concat([header, mask, masked]);
}

export class DevToolsSession {
  static connect(webSocketUrl) {
    const url = new URL(webSocketUrl);
    const key = crypto.randomBytes(16).toString('base64');
    return new Promise((resolve, reject) => {
      const request = http.request({
        host: url.hostname,
        port: url.port,
        path: url.pathname,
        headers: { Connection: 'Upgrade', Upgrade: 'websocket', 'Sec-WebSocket-Version': '13', 'Sec-WebSocket-Key': key },
        timeout: 5000,
      });
      request.on('upgrade', (response, socket, head) => resolve(new DevToolsSession(socket, head)));
      request.on('response', (response) => reject(new Error(`DevTools refused the connection: ${response.statusCode}`)));
      request.on('timeout', () => request.destroy(new Error('DevTools connection timed out')));
      request.on('error', reject);
      request.end();
    });
  }

  constructor(socket, head) {
    this.socket = socket;
    this.buffer = Buffer.alloc(0);
    this.fragments = [];
    this.nextId = 1;
    this.pending = new Map();
    this.closed = false;
    socket.on('data', (chunk) => this.#receive(chunk));
    socket.on('close', () => this.#fail(new Error('DevTools connection closed')));
    socket.on('error', (error) => this.#fail(error));
    if (head && head.length) this.#receive(head);
  }

  #fail(error) {
    this.closed = true;
    for (const { reject } of this.pending.values()) reject(error);
    this.pending.clear();
  }

  #receive(chunk) {
    this.buffer = Buffer.concat([this.buffer, chunk]);
    for (;;) {
      if (this.buffer.length < 2) return;
      const fin = (this.buffer[0] & 0x80) !== 0;
      const opcode = this.buffer[0] & 0x0f;
      let length = this.buffer[1] & 0x7f;
      let offset = 2;
      if (length === 126) {
        if (this.buffer.length < 4) return;
        length = this.buffer.readUInt16BE(2);
        offset = 4;
      } else if (length === 127) {
        if (this.buffer.length < 10) return;
        length = Number(this.buffer.readBigUInt64BE(2));
        offset = 10;
      }
      if (this.buffer.length < offset + length) return;
      const payload = this.buffer.subarray(offset, offset + length);
      this.buffer = this.buffer.subarray(offset + length);
      if (opcode === 0x8) {
        this.socket.end();
        return;
      }
      if (opcode !== 0x1 && opcode !== 0x0) continue; // pings and binary frames are not used here
      this.fragments.push(Buffer.from(payload));
      if (!fin) continue;
      const message = JSON.parse(Buffer.concat(this.fragments).toString('utf8'));
      this.fragments = [];
      const call = this.pending.get(message.id);
      if (call) {
        this.pending.delete(message.id);
        if (message.error) call.reject(new Error(`${message.error.message} (${message.error.code})`));
        else call.resolve(message.result);
      }
    }
  }

  send(method, params = {}) {
    if (this.closed) return Promise.reject(new Error('DevTools connection closed'));
    const id = this.nextId++;
    return new Promise((resolve, reject) => {
      this.pending.set(id, { resolve, reject });
      this.socket.write(encodeFrame(JSON.stringify({ id, method, params })));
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
    this.socket.destroy();
  }
}
