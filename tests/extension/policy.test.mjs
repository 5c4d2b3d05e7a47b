// The managed policy's values, the site list downloads and the rules they
// put in force.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';
import fs from 'node:fs';

const require = createRequire(import.meta.url);
// policy.js runs after sitelist.js in the browser, sharing its globals.
Object.assign(globalThis, require('../../extension/sitelist.js'));
const {
  normalizePolicy, describePolicyProblem, downloadSiteList, afterDownload, siteListFromPolicy, hasStoredSiteList, waitForFirstSiteList,
  siteListStartLines, sessionRules,
} = require('../../extension/policy.js');
import { messagesIn } from './messages.mjs';

const V2 = '<site-list version="7"><site url="legacy.test"><open-in>IE11</open-in></site></site-list>';
const V2_NEXT = '<site-list version="8"><site url="other.test"><open-in>IE11</open-in></site></site-list>';

test('policy values: taken, defaulted or ignored with a reason', () => {
  const none = normalizePolicy(undefined);
  assert.equal(none.inForce, false);
  assert.equal(none.values.parsingMode, 'Default');
  assert.equal(none.values.siteListRefreshMinutes, 30);
  assert.equal(none.values.tabLeftBehind, 'CloseIfOpenedForSwitch');
  assert.equal(none.values.firstSiteListWaitSeconds, 4);
  assert.ok(Object.values(none.sources).every((source) => source === 'default'));

  // Grey-list rules alone switch nothing, so they are no policy in force.
  assert.equal(normalizePolicy({ greyListRules: ['a.test'] }).inForce, false);
  assert.equal(normalizePolicy({ switchRules: ['a.test'] }).inForce, true);
  assert.equal(normalizePolicy({ siteListUrl: 'https://intranet.test/sites.xml' }).inForce, true);

  const taken = normalizePolicy({
    siteListUrl: ' http://intranet.test/sites.xml ', switchRules: [' a.test ', ''], greyListRules: ['b.test'],
    parsingMode: 1, siteListRefreshMinutes: 5, tabLeftBehind: 'Keep', firstSiteListWaitSeconds: 0,
    returnToBrowser: 0, returnBrowserPath: ' C:\\Program Files\\Browser\\browser.exe ', returnBrowserParameters: ['--new-tab', '${url}'],
  });
  assert.deepEqual(taken.values, {
    siteListUrl: 'http://intranet.test/sites.xml', switchRules: ['a.test'], greyListRules: ['b.test'],
    parsingMode: 'IESiteListMode', siteListRefreshMinutes: 5, tabLeftBehind: 'Keep', firstSiteListWaitSeconds: 0,
    returnToBrowser: false, returnBrowserPath: 'C:\\Program Files\\Browser\\browser.exe', returnBrowserParameters: ['--new-tab', '${url}'],
  });
  assert.equal(none.values.returnToBrowser, true, 'returning is on by default');
  assert.ok(Object.values(taken.sources).every((source) => source === 'policy'));
  assert.deepEqual(taken.problems, []);

  const bad = normalizePolicy({
    siteListUrl: 'file:///c:/sites.xml', switchRules: 'a.test', parsingMode: 'Strict',
    siteListRefreshMinutes: 0, tabLeftBehind: 'Minimize', firstSiteListWaitSeconds: 21,
    returnToBrowser: 'yes', returnBrowserPath: ['a.exe'], returnBrowserParameters: ['--url', 7],
  });
  assert.equal(bad.inForce, false);
  assert.deepEqual(bad.values, normalizePolicy({}).values);
  assert.deepEqual(bad.problems.map((p) => describePolicyProblem(p, messagesIn('en'))), [
    'siteListUrl ignored: not an http or https URL: file:///c:/sites.xml',
    'switchRules ignored: not a list of rules',
    'parsingMode ignored: unknown mode "Strict" (Default or IESiteListMode)',
    'siteListRefreshMinutes ignored: must be a number of minutes, at least 1',
    'tabLeftBehind ignored: unknown value "Minimize" (CloseIfOpenedForSwitch, Keep, Close)',
    'returnToBrowser ignored: "yes" is not true or false',
    'returnBrowserPath ignored: not a text',
    'returnBrowserParameters ignored: not a list of texts',
    'firstSiteListWaitSeconds ignored: must be a whole number of seconds from 0 to 20: 21',
  ]);
  for (const [seconds, taken] of [[20, true], [0, true], [-1, false], [2.5, false], ['4', false], [null, false]]) {
    assert.equal(normalizePolicy({ firstSiteListWaitSeconds: seconds }).sources.firstSiteListWaitSeconds, taken ? 'policy' : 'default', String(seconds));
  }
});

test('the session host gets the rules in force as strings, with the site list\'s None entries as neutral', async () => {
  const url = 'http://intranet.test/sites.xml';
  const xml = '<site-list version="3"><site url="legacy.test"><open-in>IE11</open-in></site>'
    + '<site url="sso.legacy.test"><open-in>None</open-in></site><site url="new.legacy.test"><open-in>MSEdge</open-in></site></site-list>';
  const state = afterDownload({}, await downloadSiteList(url, fakeFetch({ [url]: { status: 200, body: xml } }), () => 1000));
  const policy = normalizePolicy({
    siteListUrl: url, switchRules: ['app.test'], greyListRules: ['login.test'], parsingMode: 'IESiteListMode',
    returnBrowserPath: 'C:\\b.exe', returnBrowserParameters: ['${url}'],
  });
  assert.deepEqual(sessionRules(policy, state), {
    type: 'rules', mode: 'IESiteListMode', switchRules: ['app.test', 'legacy.test', '!sso.legacy.test', '!new.legacy.test'],
    greyRules: ['login.test'], neutralRules: ['!sso.legacy.test'], returnToBrowser: true,
    browserPath: 'C:\\b.exe', browserParameters: ['${url}'],
  });
  // The list of a URL the policy no longer names, and no policy at all: nothing of it goes, and nothing returns.
  const moved = sessionRules(normalizePolicy({ siteListUrl: 'http://intranet.test/new.xml' }), state);
  assert.deepEqual([moved.switchRules, moved.neutralRules, moved.returnToBrowser], [[], [], true]);
  const none = sessionRules(normalizePolicy({ returnToBrowser: true }), state);
  assert.deepEqual([none.switchRules, none.greyRules, none.returnToBrowser], [[], [], false]);
});

test('the schema file declares every policy key', () => {
  const schema = JSON.parse(fs.readFileSync(new URL('../../extension/managed_schema.json', import.meta.url)));
  assert.deepEqual(Object.keys(schema.properties).sort(), Object.keys(normalizePolicy({}).values).sort());
});

// A fetch that answers from a table: url -> {status, body} or an Error.
function fakeFetch(table) {
  return async (url) => {
    const answer = table[url];
    if (answer instanceof Error) throw answer;
    return {
      ok: answer.status >= 200 && answer.status < 300, status: answer.status, statusText: answer.statusText ?? '',
      text: async () => answer.body,
    };
  };
}

test('downloads: a failure keeps the last good list and records the error', async () => {
  const url = 'http://intranet.test/sites.xml';
  const policy = normalizePolicy({ siteListUrl: url, switchRules: ['!legacy.test/public'], parsingMode: 'IESiteListMode' });
  const decideWith = (state, target) => {
    const d = decide(siteListFromPolicy(policy, state), target);
    return [d.action, d.rule, d.source];
  };

  let state = afterDownload({}, await downloadSiteList(url, fakeFetch({ [url]: { status: 200, body: V2 } }), () => 1000));
  assert.deepEqual(state.lastAttempt, { time: 1000, url, ok: true, error: null });
  assert.equal(state.lastGood.version, '7');
  assert.deepEqual(decideWith(state, 'http://www.legacy.test/'), ['switch', 'legacy.test', 'site list']);
  assert.deepEqual(decideWith(state, 'http://legacy.test/Public/x'), ['stay', '!legacy.test/public', 'policy']);

  for (const [answer, error] of [
    [{ status: 404, statusText: 'Not Found' }, 'HTTP 404 Not Found'],
    [new Error('Failed to fetch'), 'Failed to fetch'],
    [{ status: 200, body: '<html></html>' }, 'Not an Enterprise Mode site list: the root element is <html>, not <rules> or <site-list>'],
  ]) {
    const failed = afterDownload(state, await downloadSiteList(url, fakeFetch({ [url]: answer }), () => 2000));
    assert.deepEqual(failed.lastAttempt, { time: 2000, url, ok: false, error });
    assert.equal(failed.lastGood.time, 1000, 'the last good list stays');
    assert.deepEqual(decideWith(failed, 'http://legacy.test/'), ['switch', 'legacy.test', 'site list']);
  }

  // A changed list replaces the old one.
  state = afterDownload(state, await downloadSiteList(url, fakeFetch({ [url]: { status: 200, body: V2_NEXT } }), () => 3000));
  assert.deepEqual(decideWith(state, 'http://legacy.test/'), ['stay', null, null]);
  assert.deepEqual(decideWith(state, 'http://other.test/'), ['switch', 'other.test', 'site list']);

  // A list from a URL the policy no longer names is not used.
  const moved = normalizePolicy({ siteListUrl: 'http://intranet.test/new.xml' });
  assert.equal(decide(siteListFromPolicy(moved, state), 'http://other.test/').action, 'stay');
  const failedElsewhere = afterDownload(state, { time: 4000, url: 'http://intranet.test/new.xml', ok: false, error: 'x' });
  assert.equal(failedElsewhere.lastGood, undefined);
});

test('no policy: nothing switches, whatever is stored', () => {
  const state = { lastGood: { url: '', switchRules: ['*'], greyRules: [] } };
  assert.equal(siteListFromPolicy(normalizePolicy({}), state), null);
  assert.equal(decide(siteListFromPolicy(normalizePolicy({}), state), 'http://a.test/').action, 'stay');
});

// A clock that moves only when told, and a sleep on it: the wait for the
// first list without waiting.
function fakeClock() {
  let time = 0;
  const sleepers = [];
  return {
    now: () => time,
    sleep: (ms) => new Promise((resolve) => sleepers.push({ at: time + ms, resolve })),
    async advance(ms) {
      time += ms;
      for (const s of sleepers.filter((s) => s.at <= time)) s.resolve();
      await new Promise((resolve) => setImmediate(resolve));
    },
  };
}

test('the first list: waited for at most the policy\'s seconds, and the lines that say what happened', async () => {
  const en = messagesIn('en');
  const fr = messagesIn('fr');
  const when = (time) => `<${time}>`;
  const seconds = (n) => new Intl.NumberFormat('en', { maximumFractionDigits: 1 }).format(n);
  const secondes = (n) => new Intl.NumberFormat('fr', { maximumFractionDigits: 1 }).format(n);
  const cases = [
    // [seconds, download settles after ms (null: never), ok, outcome, waitedMs, English line]
    [4, 3200, true, 'arrived', 3200, 'First start: navigations waited 3.2 s for the first site list, which then decided them.'],
    [4, 5000, true, 'timedOut', 4000, 'First start: no site list after 4 s (the wait timed out): navigations went on without it, and the list applies from its arrival.'],
    [4, null, true, 'timedOut', 4000, null],
    [20, 300, false, 'failed', 300, 'First start: the first site list could not be downloaded (after 0.3 s): navigations went on without it.'],
    [0, 10, true, 'noWait', 0, 'First start: firstSiteListWaitSeconds is 0, so navigations did not wait for the first site list.'],
  ];
  for (const [waitSeconds, settlesAfter, ok, outcome, waitedMs, line] of cases) {
    const clock = fakeClock();
    let settle;
    const download = new Promise((resolve) => { settle = () => resolve({ ok }); });
    let record = null;
    const waiting = waitForFirstSiteList(download, waitSeconds, clock).then((r) => { record = r; });
    for (let t = 100; t <= 6000; t += 100) {
      if (t === settlesAfter) settle();
      await clock.advance(100);
      if (record) break;
    }
    await waiting;
    const what = `${waitSeconds} s, settles after ${settlesAfter}`;
    assert.deepEqual(record, { outcome, waitedMs, waitSeconds }, what);
    if (line) assert.deepEqual(siteListStartLines({ firstWait: record, storedTime: null }, en, when, seconds), [line], what);
  }

  const stored = siteListStartLines({ firstWait: null, storedTime: 1000 }, en, when, seconds);
  assert.deepEqual(stored, ['At this start: the stored list of <1000> decided at once; no navigation waited for the network.']);
  const both = siteListStartLines({ firstWait: { outcome: 'arrived', waitedMs: 3200, waitSeconds: 4 }, storedTime: 1000 }, fr, when, secondes);
  assert.deepEqual(both, [
    'Premier démarrage\u00a0: les navigations ont attendu la première liste de sites pendant 3,2\u00a0s, puis celle-ci en a décidé.',
    'À ce démarrage\u00a0: la liste enregistrée du <1000> a décidé d’emblée\u202f; aucune navigation n’a attendu le réseau.',
  ]);
  assert.deepEqual(siteListStartLines(null, en, when, seconds), []);
});

test('a stored list is the policy URL\'s good list only', () => {
  const url = 'http://intranet.test/sites.xml';
  const policy = normalizePolicy({ siteListUrl: url });
  assert.equal(hasStoredSiteList(policy, {}), false);
  assert.equal(hasStoredSiteList(policy, { lastAttempt: { url, ok: false } }), false);
  assert.equal(hasStoredSiteList(policy, { lastGood: { url: 'http://old.test/sites.xml' } }), false);
  assert.equal(hasStoredSiteList(policy, { lastGood: { url } }), true);
  assert.equal(hasStoredSiteList(normalizePolicy({ switchRules: ['a.test'] }), { lastGood: { url: '' } }), false);
});

test('a download that gives no whole answer in time is abandoned, and says so', async () => {
  const url = 'http://intranet.test/sites.xml';
  // Answers the headers at once, the body never: only the signal ends it.
  const stalled = async (_, { signal }) => ({
    ok: true, status: 200,
    text: () => new Promise((_, reject) => signal.addEventListener('abort', () => reject(new DOMException('aborted', 'AbortError')))),
  });
  const result = await downloadSiteList(url, stalled, () => 5000, {}, 20);
  assert.deepEqual(result, { time: 5000, url, ok: false, error: 'timeout', timeoutSeconds: 0.02 });
  const state = afterDownload({ lastGood: { url, time: 1, schema: 2, version: '7', switchRules: ['a.test'], greyRules: [] } }, result);
  assert.deepEqual(state.lastAttempt, { time: 5000, url, ok: false, error: 'timeout', timeoutSeconds: 0.02 });
  assert.equal(state.lastGood.time, 1, 'the stored list stays');
  assert.equal(messagesIn('de')('diagnosticsDownloadTimedOut', '<5000>', '30'), 'Letzter Download: <5000>: fehlgeschlagen: keine Antwort innerhalb von 30 s');

  // An answer in time is not cut short by the timer.
  const quick = await downloadSiteList(url, fakeFetch({ [url]: { status: 200, body: V2 } }), () => 6000, {}, 1000);
  assert.equal(quick.ok, true);
});
