// What automatic switching keeps between a stopped navigation and the
// extension's page that finishes it, as plain records: the pages' tokens,
// the one-time bypass of the "checking" page, the choice of a form's report
// and the confirmations that wait for the user. No browser calls here: the
// background (switcher.js) holds the maps and does the calling; node's tests
// require this file.
//
// Only `var` and function declarations at the top: a plain script of the
// background, after samesite.js.

// A page token lives as long as a confirmation may wait.
var PAGE_TOKEN_MAX_AGE_MS = 30 * 60_000;
// Tokens a tab keeps; a tab that navigates on gets new ones, the oldest go.
var PAGE_TOKENS_PER_TAB = 8;
// The "checking" page sends its navigation on at once: its bypass lasts this
// long and serves one request.
var BYPASS_MS = 5000;
// Confirmations waiting for the user: at most this many per tab, per
// initiating site and in all; the oldest give way.
var CONFIRMATIONS_PER_TAB = 3;
var CONFIRMATIONS_PER_SITE = 3;
var CONFIRMATIONS_MAX = 20;

// --- Page tokens -------------------------------------------------------------
// Every state of the extension's page (checking, held, post and its
// confirmation, opened) is named by a token the background makes when it
// sends a tab there. The page sends back the token only: the URL and what
// was decided stay here, and only the top frame of the token's own tab may
// use it.

// Adds `record` ({tabId, state, url, ...}) under a new token and returns
// the token. Expired tokens and the tab's oldest beyond its share go.
function issuePageToken(tokens, record, now, token = crypto.randomUUID()) {
  for (const [old, kept] of tokens) if (now - kept.time > PAGE_TOKEN_MAX_AGE_MS) tokens.delete(old);
  const ofTab = [...tokens].filter(([, kept]) => kept.tabId === record.tabId);
  for (const [old] of ofTab.slice(0, Math.max(0, ofTab.length - PAGE_TOKENS_PER_TAB + 1))) tokens.delete(old);
  tokens.set(token, { ...record, time: now });
  return token;
}

// Whether a message comes from the top frame of tab `tabId` (a framed
// extension page is some other page's frame, never the page itself).
function fromTopFrameOf(sender, tabId) {
  return sender?.tab?.id === tabId && sender.frameId === 0;
}

// The record of `token` when `sender` may use it, else null.
function pageTokenFor(tokens, token, sender, now) {
  const record = typeof token === 'string' ? tokens.get(token) : undefined;
  if (!record || now - record.time > PAGE_TOKEN_MAX_AGE_MS) return null;
  return fromTopFrameOf(sender, record.tabId) ? record : null;
}

function forgetTabTokens(tokens, tabId) {
  for (const [token, record] of tokens) if (record.tabId === tabId) tokens.delete(token);
}

// --- Bypass --------------------------------------------------------------------
// The "checking" page sends an unlisted navigation on to the web: that one
// request of that tab passes without being decided again, once, shortly.
// Cleared whenever the list changes.

function bypassKey(tabId, url) {
  return `${tabId} ${url}`;
}

function allowBypass(bypass, tabId, url, now) {
  for (const [key, until] of bypass) if (until <= now) bypass.delete(key);
  bypass.set(bypassKey(tabId, url), now + BYPASS_MS);
}

// True once for an allowed request, and only in time.
function takeBypass(bypass, tabId, url, now) {
  const key = bypassKey(tabId, url);
  const until = bypass.get(key);
  if (until === undefined) return false;
  bypass.delete(key);
  return until > now;
}

// --- Form reports ----------------------------------------------------------------

// The origin of an http(s) URL or origin string, else null ("null" origins
// of sandboxed and opaque documents name nobody).
function webOrigin(url) {
  try {
    const { protocol, origin } = new URL(url);
    return protocol === 'http:' || protocol === 'https:' ? origin : null;
  } catch {
    return null;
  }
}

function withoutFragment(url) {
  try {
    const parsed = new URL(url);
    parsed.hash = '';
    return parsed.href;
  } catch {
    return null;
  }
}

// The report of a held POST's submission among `reports` ({time, tabId,
// frameOrigin, submission: {url, ...}, used?}): an unused one for its URL
// made within `maxAgeMs` before the POST, by a frame of the request's
// initiating origin (a frame of another origin cannot speak for the form);
// from the POST's own tab first, else from the tab that opened it (a form
// with a target), else from any tab. The newest wins: a page's report
// follows its own earlier ones.
function reportForPost(reports, held, openerTabId, maxAgeMs) {
  const url = withoutFragment(held.url);
  const origin = webOrigin(held.initiator);
  if (!url || !origin) return null;
  const candidates = reports.filter((r) => !r.used && r.frameOrigin === origin && r.time >= held.time - maxAgeMs
    && withoutFragment(r.submission.url) === url);
  return candidates.findLast((r) => r.tabId === held.tabId)
    ?? (openerTabId === null ? undefined : candidates.findLast((r) => r.tabId === openerTabId))
    ?? candidates.at(-1) ?? null;
}

// The reports kept for the POSTs they may belong to: at most this many from
// one tab, from one frame origin and in all; the oldest give way.
var SUBMISSIONS_PER_TAB = 8;
var SUBMISSIONS_PER_ORIGIN = 8;
var SUBMISSIONS_MAX = 32;

// `reports` (oldest first) with `entry` added: a used report or one older
// than `maxAgeMs` goes, then the oldest of the entry's tab, of its frame
// origin and overall beyond their limits. So a page that submits forms no
// POST ever takes (their tabs closed, their pages replaced) crowds out only
// its own reports, and never keeps a form of the user's from being read.
function keptSubmissions(reports, entry, now, maxAgeMs) {
  const kept = reports.filter((r) => !r.used && now - r.time < maxAgeMs);
  kept.push(entry);
  const trim = (same, limit) => {
    const group = kept.filter(same);
    for (const r of group.slice(0, Math.max(0, group.length - limit))) kept.splice(kept.indexOf(r), 1);
  };
  trim((r) => r.tabId === entry.tabId, SUBMISSIONS_PER_TAB);
  trim((r) => r.frameOrigin === entry.frameOrigin, SUBMISSIONS_PER_ORIGIN);
  trim(() => true, SUBMISSIONS_MAX);
  return kept;
}

// --- Confirmations ---------------------------------------------------------------
// `waiting` lists the confirmations kept: {key, tabId, site, time}. Admitting
// a new one returns the keys that give way: expired ones, then the oldest of
// its tab, of its initiating site and overall beyond their limits.
function confirmationsToDrop(waiting, entry, now, maxAgeMs) {
  const drop = new Set(waiting.filter((w) => now - w.time > maxAgeMs).map((w) => w.key));
  const live = () => waiting.filter((w) => !drop.has(w.key)).sort((a, b) => a.time - b.time);
  const trim = (same, limit) => {
    const group = live().filter(same);
    for (const w of group.slice(0, Math.max(0, group.length - limit + 1))) drop.add(w.key);
  };
  trim((w) => w.tabId === entry.tabId, CONFIRMATIONS_PER_TAB);
  trim((w) => w.site === entry.site, CONFIRMATIONS_PER_SITE);
  trim(() => true, CONFIRMATIONS_MAX);
  return [...drop];
}

if (typeof module === 'object' && module.exports) {
  module.exports = {
    PAGE_TOKEN_MAX_AGE_MS, PAGE_TOKENS_PER_TAB, BYPASS_MS, CONFIRMATIONS_PER_TAB, CONFIRMATIONS_PER_SITE,
    CONFIRMATIONS_MAX, issuePageToken, pageTokenFor, fromTopFrameOf, forgetTabTokens, allowBypass, takeBypass,
    webOrigin, withoutFragment, reportForPost, confirmationsToDrop, SUBMISSIONS_PER_TAB, SUBMISSIONS_PER_ORIGIN,
    SUBMISSIONS_MAX, keptSubmissions,
  };
}
