// A background's start with the site list URL's server fast, slow, down or
// already answered: the background's own scripts in a context of their
// own, with a fake browser whose timers run twenty times faster, and a
// fetch that answers after a given time.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import vm from 'node:vm';

const extension = new URL('../../extension/', import.meta.url);
const SCRIPTS = ['platform.js', 'handoff.js', 'formencode.js', 'sitelist.js', 'vendor/tldts.js', 'samesite.js', 'switchstate.js',
  'policy.js', 'switcher.js'];
const LIST_URL = 'http://intranet.test/sites.xml';
const XML = '<site-list version="1"><site url="legacy.test"><open-in>IE11</open-in></site></site-list>';
const FAST = 20;

function storage(data) {
  return {
    get: async (key) => (key === null ? { ...data } : key in data ? { [key]: data[key] } : {}),
    set: async (values) => { Object.assign(data, values); },
    remove: async () => {},
  };
}

// Starts the background; resolves when it is ready, with how long that
// took (in the fake browser's time), the site list's decision then and a
// while later, and what the diagnostics page is told.
async function start({ managed, local = {}, session = {}, answerAfterMs, answerOk = true }) {
  const fast = (fn, ms = 0, ...args) => setTimeout(fn, ms / FAST, ...args);
  const context = {
    crypto, console, performance: { now: () => performance.now() * FAST }, URL, AbortController, DOMException, Intl, TextDecoder,
    setTimeout: fast, clearTimeout,
    fetch: (url, { signal }) => new Promise((resolve, reject) => {
      const timer = fast(() => (answerOk ? resolve({ ok: true, status: 200, text: async () => XML }) : reject(new Error('refused'))), answerAfterMs);
      signal.addEventListener('abort', () => { clearTimeout(timer); reject(new Error('aborted')); });
    }),
  };
  const listener = { add() {}, addListener() {} };
  context.chrome = {
    runtime: { getURL: (path) => `chrome-extension://id/${path}`, id: 'id', onMessage: listener },
    i18n: { getMessage: (key) => key, getUILanguage: () => 'en' },
    storage: { managed: { get: async () => managed }, local: storage(local), session: storage(session), onChanged: listener },
    alarms: { get: async () => null, create() {}, clear: async () => {}, onAlarm: listener },
    webRequest: { onBeforeRequest: listener },
    tabs: { onCreated: listener, onRemoved: listener, onUpdated: listener },
  };
  context.globalThis = context;
  vm.createContext(context);
  for (const name of SCRIPTS) vm.runInContext(fs.readFileSync(new URL(name, extension), 'utf8'), context, { filename: name });
  const run = (code) => vm.runInContext(code, context);
  const begun = performance.now();
  run('startAutomaticSwitching()');
  await run('switching.ready');
  const readyMs = (performance.now() - begun) * FAST;
  const decision = () => run('decide(switching.siteList, "http://legacy.test/").action');
  const then = decision();
  await new Promise((resolve) => setTimeout(resolve, (answerAfterMs ?? 0) / FAST + 50));
  return { readyMs, then, later: decision(), listAtStart: JSON.parse(run('JSON.stringify(switching.listAtStart)')), local, session };
}

test('the first list is waited for at most firstSiteListWaitSeconds; a stored list decides at once', async () => {
  const managed = { siteListUrl: LIST_URL, firstSiteListWaitSeconds: 2 };
  const cases = [
    // [what, start options, ready within ms [from, to], decision when ready, later, outcome]
    ['the list comes in 1 s', { managed, answerAfterMs: 1000 }, [900, 1900], 'switch', 'switch', 'arrived'],
    ['the list comes in 6 s', { managed, answerAfterMs: 6000 }, [1900, 3000], 'stay', 'switch', 'timedOut'],
    ['the server refuses', { managed, answerAfterMs: 200, answerOk: false }, [0, 1500], 'stay', 'stay', 'failed'],
    ['no wait', { managed: { ...managed, firstSiteListWaitSeconds: 0 }, answerAfterMs: 1000 }, [0, 500], 'stay', 'switch', 'noWait'],
    ['this browser session waited before', { managed, session: { firstSiteListWait: { url: LIST_URL, outcome: 'timedOut', waitedMs: 2000, waitSeconds: 2 } },
      answerAfterMs: 6000 }, [0, 500], 'stay', 'switch', 'timedOut'],
  ];
  for (const [what, options, [from, to], then, later, outcome] of cases) {
    const started = await start(options);
    assert.ok(started.readyMs >= from && started.readyMs <= to, `${what}: ready after ${started.readyMs} ms`);
    assert.deepEqual([started.then, started.later, started.listAtStart.firstWait.outcome], [then, later, outcome], what);
    assert.equal(started.listAtStart.storedTime, null, what);
  }

  // A stored list, its refresh due and the server slow: ready at once.
  const { local } = await start({ managed, answerAfterMs: 10 });
  local.siteListState.lastAttempt.time = 0;
  const storedTime = local.siteListState.lastGood.time;
  const stored = await start({ managed, local, answerAfterMs: 6000 });
  assert.ok(stored.readyMs < 500, `ready after ${stored.readyMs} ms`);
  assert.equal(stored.then, 'switch');
  assert.equal(stored.listAtStart.storedTime, storedTime);
  assert.equal(stored.later, 'switch');
});
