// The open port to the session host (org.navbridge.session), which opens
// Internet Explorer windows, watches them and sends unlisted navigations
// back. No browser API here: `connect` makes the port (runtime.connectNative
// in the background; the tests pass a fake), `timers` the clock.
//
// States: 'connecting' (a port is open, the host has not answered yet),
// 'open' (the host answered), 'waiting' (the port closed; a new one comes
// after a bounded backoff) and 'unavailable' (the host is not installed or
// not allowed for this extension: hand-offs go to navbridge.exe, and no new
// port is tried until the background starts again).
//
// Plain script: the background loads it after platform.js; node's tests
// with require.

const SESSION_HOST_NAME = 'org.navbridge.session';
const SESSION_REPLY_TIMEOUT_MS = 15000;
// After a port closes: 1 s, 2 s, 4 s ... at most a minute between tries.
const SESSION_BACKOFF_MS = [1000, 2000, 4000, 8000, 16000, 32000, 60000];
// A port that stayed open this long was a working host: the next drop
// starts the backoff from its beginning again.
const SESSION_STABLE_MS = 60000;
// How many hand-offs' windows are remembered for what their Internet
// Explorer windows send back.
const SESSION_CONTEXTS_KEPT = 200;

// Whether the browser's error on a closed port means that there is no host
// to talk to: Chromium's "Specified native messaging host not found." and
// "Access to the specified native messaging host is forbidden.", Firefox's
// "No such native application org.navbridge.session".
function sessionHostMissing(error) {
  return typeof error === 'string'
    && (/native messaging host not found|native messaging host is forbidden/i.test(error) || error.startsWith('No such native application'));
}

// Makes the link; nothing connects before start(). Options:
//   connect(): a port {postMessage, disconnect, onMessage, onDisconnect}, or throws;
//   errorOf(port): the browser's error text for a closed port, or null;
//   onUnasked(message): the host's "return", "kept" and unasked "error" messages;
//   onChange(status): after every change of status();
//   timers: {setTimeout, clearTimeout, now}; timeoutMs; timeoutText(seconds).
function createSessionLink(options) {
  const {
    connect, errorOf = () => null, onUnasked = () => {}, onChange = () => {},
    timers = { setTimeout: (f, ms) => setTimeout(f, ms), clearTimeout: (t) => clearTimeout(t), now: () => Date.now() }, timeoutMs = SESSION_REPLY_TIMEOUT_MS,
    timeoutText = (seconds) => `The session host did not answer within ${seconds} s.`,
    closedText = 'The session host closed the port.',
  } = options;
  let port = null;
  let state = 'idle';
  let error = null;
  let openedAt = 0;
  let failures = 0;
  let retryTimer = null;
  let rules = null; // the last rules message given; sent on every new port
  let rulesCount = null; // what the host said it accepted
  let nextId = 1;
  const pending = new Map(); // id -> {resolve, reject, timer}
  const contexts = new Map(); // id -> what request() was given with it, newest last
  let settledWaiters = [];

  const status = () => ({ state, error, rulesCount, retries: failures });
  const changed = () => {
    if (state !== 'connecting') {
      for (const wake of settledWaiters) wake();
      settledWaiters = [];
    }
    onChange(status());
  };

  function send(message) {
    try {
      port.postMessage(message);
      return true;
    } catch {
      return false;
    }
  }

  function failPending(text) {
    for (const [id, p] of pending) {
      timers.clearTimeout(p.timer);
      pending.delete(id);
      p.reject(new Error(text));
    }
  }

  function open() {
    retryTimer = null;
    let opened;
    try {
      opened = connect();
    } catch (e) {
      closed(null, e.message);
      return;
    }
    port = opened;
    state = 'connecting';
    openedAt = timers.now();
    opened.onMessage.addListener((message) => {
      if (port === opened) received(message);
    });
    opened.onDisconnect.addListener(() => {
      if (port === opened) closed(opened, errorOf(opened));
    });
    if (rules) send(rules);
    else send({ type: 'ping', id: nextId++ });
    changed();
  }

  function closed(which, text) {
    port = null;
    rulesCount = null;
    const neverAnswered = state !== 'open';
    error = text ?? closedText;
    failPending(error);
    if (neverAnswered && sessionHostMissing(text)) {
      state = 'unavailable';
    } else {
      if (timers.now() - openedAt >= SESSION_STABLE_MS && !neverAnswered) failures = 0;
      const delay = SESSION_BACKOFF_MS[Math.min(failures, SESSION_BACKOFF_MS.length - 1)];
      failures++;
      state = 'waiting';
      retryTimer = timers.setTimeout(open, delay);
    }
    changed();
  }

  function received(message) {
    if (!message || typeof message !== 'object') return;
    const wasOpen = state === 'open';
    state = 'open';
    error = null;
    if (message.type === 'rules') rulesCount = message.count ?? null;
    const waiting = message.id !== undefined && message.id !== null ? pending.get(message.id) : undefined;
    if (waiting && (message.type === 'reply' || message.type === 'error')) {
      pending.delete(message.id);
      timers.clearTimeout(waiting.timer);
      if (message.type === 'reply') waiting.resolve(message);
      else waiting.reject(new Error(String(message.error)));
    } else if (['return', 'kept', 'error'].includes(message.type)) {
      onUnasked(message, contexts.get(message.from) ?? null);
    }
    if (!wasOpen || message.type === 'rules') changed();
  }

  return {
    status,
    start() {
      if (state === 'idle') open();
    },
    // The rules message ({type: 'rules', ...}); sent now when a port is
    // open and on every port opened later. The same rules again send nothing.
    setRules(message) {
      const same = rules && JSON.stringify(rules) === JSON.stringify(message);
      rules = message;
      if (!same && port) send(message);
    },
    // Resolves true once the host has answered on this port, false when
    // hand-offs must go elsewhere; waits at most `ms` while connecting.
    ready(ms = timeoutMs) {
      if (state !== 'connecting') return Promise.resolve(state === 'open');
      return new Promise((resolve) => {
        const timer = timers.setTimeout(() => resolve(state === 'open'), ms);
        settledWaiters.push(() => {
          timers.clearTimeout(timer);
          resolve(state === 'open');
        });
      });
    },
    // Sends `message` with a new id; resolves with the host's reply message
    // ({type: 'reply', id, reply}), rejects with its error, when the port
    // closes first, or after timeoutMs without an answer. `context` is kept
    // for the id (the last SESSION_CONTEXTS_KEPT of them) and given to
    // onUnasked with the host's messages "from" it.
    request(message, context = null) {
      return new Promise((resolve, reject) => {
        if (!port) {
          reject(new Error(error ?? closedText));
          return;
        }
        const id = nextId++;
        contexts.set(id, context);
        if (contexts.size > SESSION_CONTEXTS_KEPT) contexts.delete(contexts.keys().next().value);
        const timer = timers.setTimeout(() => {
          pending.delete(id);
          reject(new Error(timeoutText(timeoutMs / 1000)));
        }, timeoutMs);
        pending.set(id, { resolve, reject, timer });
        if (!send({ ...message, id })) {
          pending.delete(id);
          timers.clearTimeout(timer);
          reject(new Error(closedText));
        }
      });
    },
    // Ends the link for good (tests; a background never stops it).
    stop() {
      if (retryTimer) timers.clearTimeout(retryTimer);
      const p = port;
      port = null;
      state = 'idle';
      failPending(closedText);
      p?.disconnect();
    },
  };
}

if (typeof module === 'object' && module.exports) {
  module.exports = {
    SESSION_HOST_NAME, SESSION_REPLY_TIMEOUT_MS, SESSION_BACKOFF_MS, SESSION_STABLE_MS, sessionHostMissing, createSessionLink,
  };
}
