// The port to the session host: the rules on every port, requests matched
// to replies by id, what the host sends unasked with the window its
// hand-off came from, and a port that closes: not installed (fall back to
// navbridge.exe for good) or dropped (a new port after a bounded backoff).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';

const require = createRequire(import.meta.url);
const { SESSION_BACKOFF_MS, SESSION_STABLE_MS, sessionHostMissing, createSessionLink } = require('../../extension/session.js');

// A port as runtime.connectNative gives it; the test plays the host.
function fakePort() {
  const port = {
    sent: [], error: null, gone: false, messageListeners: [], disconnectListeners: [],
    postMessage(message) {
      if (port.gone) throw new Error('Attempting to use a disconnected port object');
      port.sent.push(structuredClone(message));
    },
    disconnect() { port.gone = true; },
    onMessage: { addListener: (f) => port.messageListeners.push(f) },
    onDisconnect: { addListener: (f) => port.disconnectListeners.push(f) },
    answer(message) { for (const f of port.messageListeners) f(message); },
    close(error = null) {
      port.error = error;
      port.gone = true;
      for (const f of port.disconnectListeners) f(port);
    },
  };
  return port;
}

// Timers that run only when the test moves the clock.
function fakeTimers() {
  let time = 0;
  let next = 1;
  const due = new Map();
  return {
    now: () => time,
    setTimeout: (fn, ms) => { due.set(next, { at: time + ms, fn }); return next++; },
    clearTimeout: (id) => due.delete(id),
    pending: () => [...due.values()].map((t) => t.at - time).sort((a, b) => a - b),
    advance(ms) {
      const end = time + ms;
      for (;;) {
        const [id, timer] = [...due.entries()].sort((a, b) => a[1].at - b[1].at)[0] ?? [];
        if (!timer || timer.at > end) break;
        due.delete(id);
        time = timer.at;
        timer.fn();
      }
      time = end;
    },
  };
}

function link(extra = {}) {
  const ports = [];
  const unasked = [];
  const timers = fakeTimers();
  const session = createSessionLink({
    connect: () => { const p = fakePort(); ports.push(p); return p; },
    errorOf: (p) => p.error,
    onUnasked: (message, context) => unasked.push([message, context]),
    timers, timeoutMs: 15000, timeoutText: (s) => `no answer within ${s} s`, closedText: 'closed',
    ...extra,
  });
  return { session, ports, unasked, timers, port: () => ports.at(-1) };
}

const RULES = { type: 'rules', mode: 'Default', switchRules: ['a.test'], greyRules: [], neutralRules: [], returnToBrowser: true, browserPath: '', browserParameters: [] };
const settle = () => new Promise((resolve) => setImmediate(resolve));

test('the rules go on every new port and whenever they change, not again when they are the same', () => {
  const { session, ports, port, timers } = link();
  session.start();
  // No rules known yet: a ping lets the host show it is there.
  assert.deepEqual(port().sent, [{ type: 'ping', id: 1 }]);
  session.setRules(RULES);
  session.setRules(structuredClone(RULES));
  const changed = { ...RULES, greyRules: ['sso.test'] };
  session.setRules(changed);
  assert.deepEqual(port().sent.slice(1), [RULES, changed]);
  port().answer({ type: 'rules', count: 2 });
  assert.deepEqual(session.status(), { state: 'open', error: null, rulesCount: 2, retries: 0 });

  port().close(null);
  assert.equal(session.status().state, 'waiting');
  timers.advance(SESSION_BACKOFF_MS[0]);
  assert.equal(ports.length, 2);
  assert.deepEqual(port().sent, [changed], 'a new port starts with the rules in force');
});

test('replies find their request by id; errors, a closed port and silence reject it', async () => {
  const { session, port, timers, unasked } = link();
  session.start();
  port().answer({ type: 'reply', id: 1, reply: 'pong (navbridge session)' });
  assert.equal(await session.ready(), true);

  const first = session.request({ type: 'navigate', url: 'http://a.test/', byHand: false }, { windowId: 3 });
  const second = session.request({ type: 'navigate', url: 'http://b.test/', byHand: true }, { windowId: 4 });
  assert.deepEqual(port().sent.slice(1), [
    { type: 'navigate', url: 'http://a.test/', byHand: false, id: 2 },
    { type: 'navigate', url: 'http://b.test/', byHand: true, id: 3 },
  ]);
  port().answer({ type: 'reply', id: 3, reply: 'Navigate IE succeeded: 0' });
  port().answer({ type: 'error', id: 2, error: 'navigate: no url' });
  assert.deepEqual(await second, { type: 'reply', id: 3, reply: 'Navigate IE succeeded: 0' });
  await assert.rejects(first, { message: 'navigate: no url' });

  // What the windows send back names the hand-off; the window it came from goes with it.
  port().answer({ type: 'return', from: 3, url: 'http://c.test/', reason: 'default', rule: null });
  port().answer({ type: 'kept', from: 2, url: 'http://c.test/form', why: 'post' });
  port().answer({ type: 'return', from: null, url: 'http://d.test/', reason: 'default', rule: null });
  port().answer({ type: 'error', id: null, error: 'bad message' });
  port().answer({ type: 'reply', id: 99, reply: 'late' });
  assert.deepEqual(unasked.map(([m, c]) => [m.type, m.url ?? m.error, c]), [
    ['return', 'http://c.test/', { windowId: 4 }],
    ['kept', 'http://c.test/form', { windowId: 3 }],
    ['return', 'http://d.test/', null],
    ['error', 'bad message', null],
  ]);

  const silent = session.request({ type: 'ping' });
  timers.advance(14999);
  let done = false;
  silent.catch(() => { done = true; });
  await settle();
  assert.equal(done, false, 'still waiting before the timeout');
  timers.advance(1);
  await assert.rejects(silent, { message: 'no answer within 15 s' });

  const cut = session.request({ type: 'navigate', url: 'http://e.test/' });
  port().close('Native host has exited.');
  await assert.rejects(cut, { message: 'Native host has exited.' });
  await assert.rejects(session.request({ type: 'ping' }), { message: 'Native host has exited.' }, 'no port: refused at once');
  assert.equal(await session.ready(), false);
});

test('a host that is not installed or not allowed: navbridge.exe from then on; a host that went away: back after a bounded backoff', async () => {
  for (const error of [
    'Specified native messaging host not found.',
    'Access to the specified native messaging host is forbidden.',
    'No such native application org.navbridge.session',
  ]) {
    assert.equal(sessionHostMissing(error), true, error);
    const { session, ports, port, timers } = link();
    session.start();
    const ready = session.ready();
    port().close(error);
    assert.equal(await ready, false, error);
    assert.deepEqual(session.status(), { state: 'unavailable', error, rulesCount: null, retries: 0 });
    timers.advance(10 * 60_000);
    assert.equal(ports.length, 1, `${error}: no new port`);
  }
  assert.equal(sessionHostMissing('Native host has exited.'), false);
  assert.equal(sessionHostMissing(null), false);

  // A host that exits: 1 s, 2 s, 4 s ... and never more than a minute apart.
  const { session, ports, port, timers } = link();
  session.start();
  const waits = [];
  for (let i = 0; i < 9; i++) {
    port().close('Native host has exited.');
    waits.push(timers.pending()[0]);
    timers.advance(waits.at(-1));
  }
  assert.deepEqual(waits, [1000, 2000, 4000, 8000, 16000, 32000, 60000, 60000, 60000]);
  assert.equal(ports.length, 10);
  // Once a port has worked for a while, the next drop starts from 1 s again.
  port().answer({ type: 'rules', count: 1 });
  timers.advance(SESSION_STABLE_MS);
  port().close(null);
  assert.deepEqual([session.status().state, session.status().error, timers.pending()[0]], ['waiting', 'closed', 1000]);
  // ...but a port that drops before the host answered keeps backing off.
  timers.advance(1000);
  port().close(null);
  assert.equal(timers.pending()[0], 2000);
  session.stop();
});

test('a hand-off waits for a connecting port to answer, but not longer than it is given', async () => {
  const { session, port } = link();
  session.start();
  const answered = session.ready();
  port().answer({ type: 'rules', count: 0 });
  assert.equal(await answered, true);

  const other = link();
  other.session.start();
  const silent = other.session.ready(5000);
  other.timers.advance(5000);
  assert.equal(await silent, false, 'a host that says nothing: navbridge.exe this time');
  assert.equal(other.session.status().state, 'connecting');

  // A connect that throws (no nativeMessaging) is a port that closed at once.
  const thrown = link({ connect: () => { throw new Error('connectNative is not a function'); } });
  thrown.session.start();
  assert.deepEqual([thrown.session.status().state, thrown.session.status().error], ['waiting', 'connectNative is not a function']);
  thrown.session.stop();
});

test('without timers given, the browser\'s own are used', async () => {
  let port = null;
  const session = createSessionLink({ connect: () => { port = fakePort(); return port; } });
  session.start();
  port.answer({ type: 'reply', id: 1, reply: 'pong' });
  assert.equal(await session.ready(), true);
  port.close('Native host has exited.');
  assert.equal(session.status().state, 'waiting');
  session.stop();
});
