// The page's side of the bridge. Runs inside a function together with Qt's
// qwebchannel.js (QWebChannel), GRANTS and MAX_ARGS_BYTES; defines window.velko.
'use strict';

const transport = window.qt && window.qt.webChannelTransport;
// The page reaches the program through window.velko only. Qt delivers the
// program's messages to window.qt.webChannelTransport.onmessage, looked up
// by name: what stays there forwards them, and cannot send anything.
if (transport) {
  const receiver = Object.freeze({
    onmessage: function (message) {
      if (typeof transport.onmessage === 'function') transport.onmessage(message);
    },
  });
  Object.defineProperty(window, 'qt', {
    value: Object.freeze({ webChannelTransport: receiver }),
    writable: false,
    configurable: false,
  });
}

const pendingCalls = new Map(); // call id -> {resolve, reject}
const listeners = new Map(); // event name -> Map(listener id -> handler)
const queuedCalls = []; // [call id, name, args text] sent once the channel is up
let bridge = null;
let nextCallId = 1;
// Call ids are this load's own: the page may be loaded again (its process
// ended) while the program still answers calls of the one before, whose
// answers reach this page too and must not settle its calls.
const loadId = Array.from(crypto.getRandomValues(new Uint32Array(4)), (part) => part.toString(36)).join('');
let nextListenerId = 1;

function invoke(name, args) {
  return new Promise(function (resolve, reject) {
    if (!transport) {
      reject('the program bridge is unavailable');
      return;
    }
    let argsText;
    try {
      argsText = JSON.stringify(args === undefined ? {} : args);
    } catch (error) {
      reject(String((error && error.message) || error));
      return;
    }
    if (argsText === undefined) argsText = 'null'; // refused by the program: not an object
    // The program refuses an argument text past its bound unread. A longer
    // one is refused here, so that it never crosses the channel, whose
    // messages Qt reads on the program's UI thread. A text of more UTF-16
    // units than the bound has more UTF-8 bytes too; the program checks the
    // bytes of what passes.
    if (argsText.length > MAX_ARGS_BYTES) {
      reject('invalid args for command ' + String(name) + ': the argument text is larger than ' +
        MAX_ARGS_BYTES / (1024 * 1024) + ' MiB');
      return;
    }
    const callId = loadId + '-' + String(nextCallId++);
    pendingCalls.set(callId, { resolve: resolve, reject: reject });
    const call = [callId, String(name), argsText];
    if (bridge) bridge.invoke(call[0], call[1], call[2]);
    else queuedCalls.push(call);
  });
}

function listen(eventName, handler) {
  if (typeof handler !== 'function') return Promise.reject('listen needs a handler function');
  const name = String(eventName);
  const id = nextListenerId++;
  let forEvent = listeners.get(name);
  if (!forEvent) {
    forEvent = new Map();
    listeners.set(name, forEvent);
  }
  forEvent.set(id, handler);
  return Promise.resolve(function unlisten() {
    const current = listeners.get(name);
    if (current && current.delete(id) && current.size === 0) listeners.delete(name);
  });
}

function onReply(callId, ok, payloadText) {
  const call = pendingCalls.get(callId);
  if (!call) return;
  pendingCalls.delete(callId);
  if (!ok) {
    call.reject(payloadText);
    return;
  }
  let value;
  try {
    value = JSON.parse(payloadText);
  } catch (error) {
    call.reject('invalid reply to a command: ' + error.message);
    return;
  }
  call.resolve(value);
}

function onEvent(name, payloadText) {
  const forEvent = listeners.get(name);
  if (!forEvent) return;
  let payload;
  try {
    payload = JSON.parse(payloadText);
  } catch (error) {
    console.error('velko: event ' + name + ' has an invalid payload: ' + error.message);
    return;
  }
  for (const handler of Array.from(forEvent.values())) {
    try {
      handler({ event: name, payload: payload });
    } catch (error) {
      console.error(error);
    }
  }
}

if (transport) {
  new QWebChannel(transport, function (channel) {
    bridge = channel.objects.bridge;
    bridge.reply.connect(onReply);
    bridge.event.connect(onEvent);
    for (const call of queuedCalls.splice(0)) bridge.invoke(call[0], call[1], call[2]);
  });
} else {
  console.error('velko: the web channel transport is missing');
}

const api = {};
if (GRANTS.invoke) api.invoke = invoke;
if (GRANTS.listen) api.listen = listen;
Object.defineProperty(window, 'velko', { value: Object.freeze(api), enumerable: true });
