// The bookkeeping between a stopped navigation and the extension's page:
// page tokens, the "checking" page's bypass, which report speaks for a
// POST, the confirmations kept, and credentials kept out of a hand-off.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';

const require = createRequire(import.meta.url);
const {
  PAGE_TOKEN_MAX_AGE_MS, PAGE_TOKENS_PER_TAB, BYPASS_MS, CONFIRMATIONS_PER_TAB, CONFIRMATIONS_PER_SITE,
  CONFIRMATIONS_MAX, issuePageToken, pageTokenFor, forgetTabTokens, allowBypass, takeBypass, reportForPost,
  confirmationsToDrop, SUBMISSIONS_PER_TAB, SUBMISSIONS_PER_ORIGIN, SUBMISSIONS_MAX, keptSubmissions,
} = require('../../extension/switchstate.js');
const { withoutCredentials } = require('../../extension/handoff.js');

test('a page token answers only the top frame of its own tab, while it lives', () => {
  const tokens = new Map();
  const t = issuePageToken(tokens, { tabId: 7, state: 'checking', url: 'http://corp.test/a' }, 1000, 'T');
  assert.equal(t, 'T');
  // [what, token, sender, now, answered]
  const table = [
    ['its tab\'s top frame', 'T', { tab: { id: 7 }, frameId: 0 }, 2000, true],
    ['a frame in its tab (a page framed the extension\'s page)', 'T', { tab: { id: 7 }, frameId: 3 }, 2000, false],
    ['another tab\'s top frame', 'T', { tab: { id: 8 }, frameId: 0 }, 2000, false],
    ['no tab (a popup or the background)', 'T', { frameId: 0 }, 2000, false],
    ['an unknown token', 'U', { tab: { id: 7 }, frameId: 0 }, 2000, false],
    ['no token at all', undefined, { tab: { id: 7 }, frameId: 0 }, 2000, false],
    ['expired', 'T', { tab: { id: 7 }, frameId: 0 }, 1000 + PAGE_TOKEN_MAX_AGE_MS + 1, false],
  ];
  for (const [what, token, sender, now, answered] of table) {
    const record = pageTokenFor(tokens, token, sender, now);
    assert.equal(record !== null, answered, what);
    if (answered) assert.deepEqual(record, { tabId: 7, state: 'checking', url: 'http://corp.test/a', time: 1000 }, what);
  }
  forgetTabTokens(tokens, 7);
  assert.equal(pageTokenFor(tokens, 'T', { tab: { id: 7 }, frameId: 0 }, 2000), null, 'forgotten with its tab');
});

test('tokens are random, and a tab keeps only its newest few', () => {
  const tokens = new Map();
  const issued = [];
  for (let i = 0; i < PAGE_TOKENS_PER_TAB + 3; i++) issued.push(issuePageToken(tokens, { tabId: 1, state: 'opened' }, i));
  issuePageToken(tokens, { tabId: 2, state: 'opened' }, 100);
  assert.equal(new Set(issued).size, issued.length);
  assert.match(issued[0], /^[0-9a-f-]{36}$/);
  const live = issued.filter((t) => tokens.has(t));
  assert.deepEqual(live, issued.slice(-PAGE_TOKENS_PER_TAB), 'the oldest of the tab went');
  assert.equal(tokens.size, PAGE_TOKENS_PER_TAB + 1, 'another tab\'s token stays');
  issuePageToken(tokens, { tabId: 3, state: 'opened' }, 200 + PAGE_TOKEN_MAX_AGE_MS);
  assert.equal(tokens.size, 1, 'expired tokens go when a new one comes');
});

test('a bypass serves one request of its tab and URL, for a few seconds', () => {
  const url = 'http://corp.test/page';
  // [what, tab, url, now, passes]
  const table = [
    ['its tab and URL, at once', 1, url, 100, true],
    ['another tab', 2, url, 100, false],
    ['another URL', 1, 'http://corp.test/other', 100, false],
    ['too late', 1, url, 100 + BYPASS_MS, false],
  ];
  for (const [what, tab, target, now, passes] of table) {
    const bypass = new Map();
    allowBypass(bypass, 1, url, 100);
    assert.equal(takeBypass(bypass, tab, target, now), passes, what);
  }
  const bypass = new Map();
  allowBypass(bypass, 1, url, 100);
  assert.equal(takeBypass(bypass, 1, url, 200), true);
  assert.equal(takeBypass(bypass, 1, url, 200), false, 'one use');
});

test('a POST\'s report comes from a frame of its initiating origin, its tab first', () => {
  const url = 'http://corp.test/listed/post';
  const held = { url, tabId: 5, time: 10_000, initiator: 'http://app.test' };
  const report = (extra) => ({ time: 9_000, tabId: 5, frameOrigin: 'http://app.test', submission: { url }, ...extra });
  // [what, reports, opener, index of the one picked or null]
  const table = [
    ['the tab\'s own', [report({ tabId: 9 }), report()], null, 1],
    ['the newest of the tab', [report({ time: 8_000 }), report()], null, 1],
    ['a third-party frame\'s forgery is no report', [report({ frameOrigin: 'http://evil.test' })], null, null],
    ['a frame without an http(s) origin', [report({ frameOrigin: null })], null, null],
    ['the opener\'s, for a form with a target', [report({ tabId: 9 }), report({ tabId: 4 }), report({ tabId: 8 })], 4, 1],
    ['any tab\'s, as a last resort', [report({ tabId: 9 })], null, 0],
    ['used already', [report({ used: true })], null, null],
    ['another URL', [report({ submission: { url: `${url}x` } })], null, null],
    ['the URL without its fragment', [report({ submission: { url: `${url}#top` } })], null, 0],
    ['too old', [report({ time: 10_000 - 15_001 })], null, null],
  ];
  for (const [what, reports, opener, picked] of table) {
    assert.equal(reportForPost(reports, held, opener, 15_000), picked === null ? null : reports[picked], what);
  }
  // The initiator as Firefox names it (a page's address) counts by its origin.
  assert.ok(reportForPost([report()], { ...held, initiator: 'http://app.test/forms/a.html' }, null, 15_000));
  assert.equal(reportForPost([report()], { ...held, initiator: null }, null, 15_000), null, 'no initiator, no report');
});

test('confirmations give way: expired ones, then the oldest of a tab, a site, and overall', () => {
  const MAX_AGE = 1000;
  const w = (key, tabId, site, time) => ({ key, tabId, site, time });
  const fill = (n, make) => Array.from({ length: n }, (_, i) => make(i));
  // [what, waiting, new entry, now, dropped keys]
  const table = [
    ['room left', [w('a', 1, 'x', 10)], w('n', 1, 'x', 20), 20, []],
    ['an expired one', [w('a', 2, 'y', 10)], w('n', 1, 'x', 2000), 2000, ['a']],
    ['the tab is full', fill(CONFIRMATIONS_PER_TAB, (i) => w(`t${i}`, 1, `s${i}`, 100 + i)), w('n', 1, 'x', 200), 200, ['t0']],
    ['the site is full', fill(CONFIRMATIONS_PER_SITE, (i) => w(`s${i}`, 10 + i, 'evil', 100 + i)), w('n', 1, 'evil', 200), 200, ['s0']],
    ['all are full', fill(CONFIRMATIONS_MAX, (i) => w(`m${i}`, 10 + i, `s${i}`, 100 + i)), w('n', 1, 'x', 200), 200, ['m0']],
  ];
  for (const [what, waiting, entry, now, dropped] of table) {
    assert.deepEqual(confirmationsToDrop(waiting, entry, now, MAX_AGE), dropped, what);
  }
});

test('reports give way: used and expired ones, then the oldest of a tab, an origin, and overall', () => {
  const MAX_AGE = 1000;
  const r = (id, tabId, frameOrigin, time, used = false) => ({ id, tabId, frameOrigin, time, ...(used ? { used } : {}) });
  const fill = (n, make) => Array.from({ length: n }, (_, i) => make(i));
  const evil = 'http://evil.test';
  // [what, reports, new entry, now, ids kept]
  const table = [
    ['room left', [r('a', 1, evil, 10)], r('n', 1, evil, 20), 20, ['a', 'n']],
    ['a used one and an expired one', [r('u', 1, evil, 900, true), r('e', 2, evil, 10), r('a', 3, evil, 900)], r('n', 1, evil, 1010), 1010, ['a', 'n']],
    ['the tab is full', fill(SUBMISSIONS_PER_TAB, (i) => r(`t${i}`, 1, `http://s${i}.test`, 100 + i)), r('n', 1, evil, 200), 200,
      [...fill(SUBMISSIONS_PER_TAB - 1, (i) => `t${i + 1}`), 'n']],
    ['the origin is full', fill(SUBMISSIONS_PER_ORIGIN, (i) => r(`o${i}`, 10 + i, evil, 100 + i)), r('n', 1, evil, 200), 200,
      [...fill(SUBMISSIONS_PER_ORIGIN - 1, (i) => `o${i + 1}`), 'n']],
    ['all are full', fill(SUBMISSIONS_MAX, (i) => r(`m${i}`, 10 + i, `http://s${i}.test`, 100 + i)), r('n', 1, evil, 200), 200,
      [...fill(SUBMISSIONS_MAX - 1, (i) => `m${i + 1}`), 'n']],
  ];
  for (const [what, reports, entry, now, kept] of table) {
    assert.deepEqual(keptSubmissions(reports, entry, now, MAX_AGE).map((k) => k.id), kept, what);
  }

  // A page that floods its tab and origin with reports no POST takes leaves
  // the user's report in another tab alone, and it is found for its POST.
  const url = 'http://corp.test/form';
  let reports = [];
  const user = { time: 100, tabId: 2, frameOrigin: 'http://corp.test', submission: { url } };
  reports = keptSubmissions(reports, user, 100, 15_000);
  for (let i = 0; i < 200; i++) {
    reports = keptSubmissions(reports, { time: 100 + i, tabId: 1, frameOrigin: evil, submission: { url } }, 100 + i, 15_000);
  }
  assert.ok(reports.length <= SUBMISSIONS_PER_ORIGIN + 1, `${reports.length} reports kept`);
  assert.equal(reportForPost(reports, { url, initiator: 'http://corp.test/page', tabId: 2, time: 400 }, null, 15_000), user);
});

test('credentials never go with a URL', () => {
  const table = [
    ['http://user:secret@corp.test/app?x=1', 'http://corp.test/app?x=1'],
    ['https://user@corp.test/', 'https://corp.test/'],
    ['https://:secret@corp.test/', 'https://corp.test/'],
    ['http://corp.test/a@b', 'http://corp.test/a@b'],
    ['not a url', 'not a url'],
  ];
  for (const [url, sent] of table) assert.equal(withoutCredentials(url), sent, url);
});
