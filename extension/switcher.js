// Automatic switching: top-level navigations to URLs the administrator's
// site list names open in Internet Explorer instead of in this browser.
//
// Runs in the background after platform.js, handoff.js, formencode.js,
// sitelist.js, samesite.js, switchstate.js and policy.js; it hands over through
// handoff.js's handOff, the gate every hand-off passes.
// startAutomaticSwitching() is the one entry point.
//
// Interception is webRequest's blocking onBeforeRequest for main_frame
// requests: the request is stopped before it leaves the browser, so the
// listed site never receives it; every redirect hop passes through it
// again, so a server redirect into a listed URL switches too. Firefox lets
// the listener wait for the policy; Chromium needs an answer at once, so a
// navigation that arrives before the policy is loaded (the service worker
// was asleep) goes to the extension's "checking" page, which resumes it.

const REFRESH_ALARM = 'navbridge-site-list-refresh';
const HANDOFF_LOG_SIZE = 20;
// One navigation gives one Internet Explorer window, whatever it passes
// through: the same URL from the same tab within this time is one hand-off.
const SAME_NAVIGATION_MS = 3000;
// A page's report of a form submission and the POST it made reach the
// background separately, in either order: a POST waits this long for its
// report, and a report older than SUBMISSION_MAX_AGE_MS belongs to no POST.
const SUBMISSION_WAIT_MS = 5000;
const SUBMISSION_MAX_AGE_MS = 15000;
// How long a POST whose report differs waits for a newer one.
const NEWER_REPORT_WAIT_MS = 1000;
// A POST waiting for the user's confirmation is kept this long.
const CONFIRMATION_MAX_AGE_MS = 30 * 60_000;
// Where a confirmation waits (storage.session, which a restarted service
// worker still reads): `${CONFIRMATION_PREFIX}${token}`.
const CONFIRMATION_PREFIX = 'confirm-';

const switching = {
  policy: normalizePolicy({}),
  policyReadError: null,
  state: {},
  siteList: null,
  ready: null, // resolves when the policy and the stored state are loaded (and the first list came or was waited for)
  loaded: false,
  listAtStart: null, // what decided at this start: {firstWait, storedTime} (siteListStartLines)
  recent: new Map(), // `${tabId} ${url}` -> time of its hand-off
  bypass: new Map(), // `${tabId} ${url}` -> until when the "checking" page's navigation passes
  pageTokens: new Map(), // token -> what the extension's page in that tab shows (switchstate.js)
  newTabs: new Map(), // tabId -> time created, for tabs not yet used
  submissions: [], // what pages reported of their POST forms, newest last
  heldPosts: new Map(), // token -> a stopped POST waiting for its page's report
};

// The extension's page for a tab, in `state`, named by a new token; what
// it needs is kept here: the address names only the token and the state.
function extensionPage(tabId, state, details = {}) {
  return pageUrl(issuePageToken(switching.pageTokens, { tabId, state, ...details }, Date.now()), state, details.back);
}

// The address names the state too, so that the page's first paint and
// title are its state's; what the page does, the token's record decides.
const pageUrl = (token, state, back = false) => ext.runtime.getURL(`opened.html?token=${token}&state=${state}${back ? '&back=1' : ''}`);

// A new site list: nothing the old one let through passes any more, and
// the session host gets the rules in force.
function useSiteList(siteList) {
  switching.siteList = siteList;
  switching.bypass.clear();
  sessionLink?.setRules(sessionRules(switching.policy, switching.state));
}

// The single hand-off of automatic switching: handOff checks the URL (http
// and https only) and asks the host. Resolves with {ok, reply} or {ok: false,
// error}; records it for the diagnostics page. `tabId` names the tab whose
// navigation it was: its window gets what Internet Explorer sends back.
async function switchToInternetExplorer(details, tabId = -1) {
  const { rule, ...request } = details;
  const outcome = await handOff(request, 'switch', await windowOfTab(tabId));
  await recordHandoff(details, outcome);
  return outcome;
}

async function windowOfTab(tabId) {
  if (tabId === undefined || tabId < 0) return null;
  try {
    return (await ext.tabs.get(tabId)).windowId;
  } catch {
    return null; // the tab is gone
  }
}

async function recordHandoff(details, outcome) {
  await logHandoff({
    method: details.request_body !== undefined ? 'POST' : 'GET',
    url: withoutCredentials(details.url),
    rule: details.rule ?? null,
    ok: outcome.ok,
    reply: outcome.reply ?? null,
    error: outcome.error ?? null,
  });
}

async function logHandoff(entry) {
  const { handoffLog = [] } = await ext.storage.local.get('handoffLog');
  handoffLog.unshift({ time: Date.now(), ...entry });
  await ext.storage.local.set({ handoffLog: handoffLog.slice(0, HANDOFF_LOG_SIZE) });
}

// --- Back from Internet Explorer ------------------------------------------
// The session host (session.js) watches the Internet Explorer windows it
// opens and sends back the navigations the rules keep out of Internet
// Explorer: each opens in a new tab of the browser window its hand-off came
// from (the last focused one when that is unknown or closed), in front.

function startSessionHost() {
  sessionLink = createSessionLink({
    connect: () => ext.runtime.connectNative(SESSION_HOST_NAME),
    errorOf: portErrorMessage,
    onUnasked: (message, context) => {
      onSessionMessage(message, context?.windowId ?? null).catch(() => {});
    },
    timeoutText: (seconds) => msg('hostTimeout', seconds),
    closedText: msg('hostClosed'),
  });
  sessionLink.start();
}

async function onSessionMessage(message, windowId) {
  if (typeof message.url !== 'string' || handoffUrlProblem(message.url)) return;
  const url = withoutCredentials(message.url);
  if (message.type === 'return') {
    const rule = typeof message.rule === 'string' ? message.rule : null;
    const text = rule ? msg('returnedByRule', url, rule) : msg('returnedUnlisted', url);
    await openReturned(url, windowId);
    await logHandoff({ method: 'GET', url, rule, ok: true, reply: text, error: null, returned: true });
    await recordOutcome({ ok: true, text, source: 'return' });
  } else if (message.type === 'kept') {
    await logHandoff({ method: 'POST', url, rule: null, ok: true, reply: msg('keptPostInIe', url), error: null, returned: true });
  }
}

async function openReturned(url, windowId) {
  let target = null;
  if (windowId !== null) target = await ext.windows.get(windowId).catch(() => null);
  if (target?.type !== 'normal') target = await ext.windows.getLastFocused({ windowTypes: ['normal'] }).catch(() => null);
  if (target?.type !== 'normal') {
    await ext.windows.create({ url, focused: true });
    return;
  }
  await ext.tabs.create({ windowId: target.id, url, active: true });
  await ext.windows.update(target.id, { focused: true });
}

// --- Policy and site list ------------------------------------------------

async function loadSwitchingPolicy() {
  let managed = {};
  switching.policyReadError = null;
  try {
    managed = await ext.storage.managed.get(null);
  } catch (e) {
    // Firefox without a policy for this add-on: "Managed storage manifest not found".
    switching.policyReadError = e.message;
  }
  switching.policy = normalizePolicy(managed);
  switching.state = unpackSiteListState((await ext.storage.local.get('siteListState')).siteListState) ?? {};
  useSiteList(siteListFromPolicy(switching.policy, switching.state));
}

async function refreshSiteListNow() {
  const url = switching.policy.values.siteListUrl;
  if (!url) return;
  const result = await downloadSiteList(url);
  switching.state = afterDownload(switching.state, result);
  await ext.storage.local.set({ siteListState: packSiteListState(switching.state) });
  // Built in slices: until it is done, the list in use decides. A policy
  // that changed meanwhile has put its own list in use.
  const { policy } = switching;
  const built = await siteListFromPolicyInSlices(policy, switching.state);
  if (switching.policy === policy) useSiteList(built);
  return result;
}

// Where the wait for the first list is recorded (storage.session: once per
// browser session and site list URL, however often the worker starts).
const FIRST_LIST_WAIT_KEY = 'firstSiteListWait';

// Waits for the first list's `download` as the policy allows, unless this
// browser session waited for this URL's already; the record of that wait.
async function waitOnceForFirstList(download, url, seconds) {
  const { [FIRST_LIST_WAIT_KEY]: known } = await ext.storage.session.get(FIRST_LIST_WAIT_KEY);
  if (known?.url === url) return known;
  const wait = { url, ...(await waitForFirstSiteList(download, seconds)) };
  await ext.storage.session.set({ [FIRST_LIST_WAIT_KEY]: wait });
  return wait;
}

// Runs at every start of the background (a service worker starts often):
// the refresh alarm is kept when its period is unchanged, and the list is
// downloaded now only when none is stored, or it is due or comes from
// another URL. A stored list decides at once and its refresh goes on behind
// the navigations; without one, navigations wait for the first download at
// most firstSiteListWaitSeconds, once a browser session.
async function applySwitchingPolicy() {
  await loadSwitchingPolicy();
  const { policy, state } = switching;
  const { siteListUrl, siteListRefreshMinutes: minutes, firstSiteListWaitSeconds } = policy.values;
  switching.listAtStart = null;
  if (policy.inForce && siteListUrl) {
    const alarm = await ext.alarms.get(REFRESH_ALARM);
    if (!alarm || alarm.periodInMinutes !== minutes) {
      ext.alarms.create(REFRESH_ALARM, { delayInMinutes: minutes, periodInMinutes: minutes });
    }
    const stored = hasStoredSiteList(policy, state);
    const last = state.lastAttempt;
    let firstWait = null;
    if (!stored || !last || last.url !== siteListUrl || Date.now() - last.time >= minutes * 60_000) {
      const download = refreshSiteListNow();
      download.catch(() => {});
      if (!stored) firstWait = await waitOnceForFirstList(download, siteListUrl, firstSiteListWaitSeconds);
    }
    if (stored) firstWait = (await ext.storage.session.get(FIRST_LIST_WAIT_KEY))[FIRST_LIST_WAIT_KEY] ?? null;
    switching.listAtStart = {
      firstWait: firstWait?.url === siteListUrl ? firstWait : null,
      storedTime: stored ? state.lastGood.time : null,
    };
  } else {
    await ext.alarms.clear(REFRESH_ALARM);
  }
  switching.loaded = true;
  await dropConfirmations();
  await showPolicyBadge();
}

async function showPolicyBadge() {
  await ext.storage.session.set({ switchingInForce: switching.policy.inForce });
}

// --- Navigations ---------------------------------------------------------

// What to do with a top-level request: null (let it go) or a blocking
// response. Needs the policy loaded.
function handleTopLevelRequest(details) {
  if (takeBypass(switching.bypass, details.tabId, details.url, Date.now())) return null;
  const decision = decide(switching.siteList, details.url);
  if (decision.action !== 'switch') return null;
  // Not a navigation of the tab the user sees (a prerender, a page kept for
  // back and forward): the site gets nothing, and Internet Explorer opens
  // only for a navigation the user makes.
  if (!isNavigatingLoad(details)) return { cancel: true };
  if (details.method === 'POST') return holdPostForSubmission(details, decision);

  const now = Date.now();
  for (const [seen, time] of switching.recent) if (now - time >= SAME_NAVIGATION_MS) switching.recent.delete(seen);
  const key = `${details.tabId} ${details.url}`;
  const last = switching.recent.get(key);
  const repeated = last !== undefined;
  switching.recent.set(key, now);

  if (details.method !== 'GET') return holdPost(details, decision);
  if (!repeated) switchToInternetExplorer({ url: details.url, rule: decision.rule }, details.tabId);
  return leaveTab(details, decision);
}

// A main-frame load in a tab that is the tab's own navigation: Chromium
// names a prerender's (speculation rules) and other documents' that are not
// the active one by documentLifecycle; Firefox does not prerender, and
// names none. Prefetches are in no tab.
function isNavigatingLoad(details) {
  return details.tabId >= 0 && (details.documentLifecycle ?? 'active') === 'active'
    && (details.frameType ?? 'outermost_frame') === 'outermost_frame'
    // Chromium names a document only for a main-frame load outside the
    // tab's own frame tree: a prerender's says "active" all the same.
    && details.documentId === undefined;
}

// Any other method than GET and POST is not sent anywhere; the tab says why.
function holdPost(details, decision) {
  return { redirectUrl: extensionPage(details.tabId, 'held', { url: details.url, rule: decision.rule }) };
}

// What happens to the tab a switched navigation was in: 'close' when it
// was opened for it (closeUnlessLast keeps a window's last tab, which
// shows the "opened in Internet Explorer" page), 'close-even-last', else
// 'back' where it was or 'stay'.
function tabLeftBehind(tabId, openedForThis = openedForSwitch(tabId)) {
  const mode = switching.policy.values.tabLeftBehind;
  if (tabId >= 0 && mode === 'Close') return 'close-even-last';
  if (tabId >= 0 && mode === 'CloseIfOpenedForSwitch' && openedForThis) return 'close';
  return mode !== 'Keep' || !openedForThis ? 'back' : 'stay';
}

// Whether the tab was opened for this navigation: new, and no page shown yet.
function openedForSwitch(tabId) {
  const created = switching.newTabs.get(tabId);
  return created !== undefined && Date.now() - created < 10_000;
}

function leaveTab(details, decision) {
  const page = (back) => extensionPage(details.tabId, 'opened', { url: details.url, rule: decision.rule, back });
  const leave = tabLeftBehind(details.tabId);
  if (leave.startsWith('close')) {
    closeUnlessLast(details.tabId, leave === 'close-even-last');
    return { redirectUrl: page(false) };
  }
  return { redirectUrl: page(leave === 'back') };
}

async function closeUnlessLast(tabId, evenLast) {
  try {
    const tab = await ext.tabs.get(tabId);
    const inWindow = await ext.tabs.query({ windowId: tab.windowId });
    if (evenLast || inWindow.length > 1) await ext.tabs.remove(tabId);
  } catch {
    // the tab is gone already
  }
}

// --- POST forms ------------------------------------------------------------
// A POST to a listed URL is stopped and its tab sent to the extension's page,
// which asks carryHeldPost to finish it: the page that submitted the form
// reports the entry list (submitwatch.js), the background encodes it as the
// browser does, checks it against the body the browser itself put into the
// request, and hands over exactly that. Whatever cannot be carried stays,
// and the page says why; nothing is sent anywhere then.

function holdPostForSubmission(details, decision) {
  const now = Date.now();
  for (const [token, held] of switching.heldPosts) {
    if (now - held.time > SUBMISSION_MAX_AGE_MS) switching.heldPosts.delete(token);
  }
  const token = issuePageToken(switching.pageTokens, { tabId: details.tabId, state: 'post', url: details.url }, now);
  switching.heldPosts.set(token, {
    time: now,
    tabId: details.tabId,
    url: details.url,
    rule: decision.rule,
    requestBody: details.requestBody ?? null,
    // Chromium names the initiating origin, Firefox the page's address.
    initiator: details.initiator ?? details.originUrl ?? null,
    leave: tabLeftBehind(details.tabId),
  });
  return { redirectUrl: pageUrl(token, 'post') };
}

// A report from submitwatch.js in a page; the sender's frame address and
// origin are the browser's, not the page's word. Chromium names the frame's
// origin (about:blank and srcdoc frames have their parent's); Firefox its
// address.
function recordSubmission(submission, sender) {
  const now = Date.now();
  switching.submissions = keptSubmissions(switching.submissions, { time: now, tabId: sender.tab.id, pageUrl: sender.url ?? null,
    frameOrigin: webOrigin(sender.origin ?? sender.url), submission }, now, SUBMISSION_MAX_AGE_MS);
}

// The report of the held POST's submission (reportForPost, switchstate.js).
// Waits for it a while.
async function submissionFor(held) {
  let opener = null;
  try {
    opener = (await ext.tabs.get(held.tabId)).openerTabId ?? null;
  } catch {
    // the tab is gone
  }
  const end = Date.now() + SUBMISSION_WAIT_MS;
  for (;;) {
    const found = reportForPost(switching.submissions, held, opener, SUBMISSION_MAX_AGE_MS);
    if (found) {
      found.used = true;
      return found;
    }
    if (Date.now() >= end) return null;
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
}

// Whether webRequest showed the request's body at all: a browser passes on
// no body, or only part of it, beyond its own limit (Firefox: about 1 MB).
function requestBodyShown(requestBody) {
  return Boolean(requestBody) && !requestBody.error && !(requestBody.raw ?? []).some((part) => !part.bytes);
}

// Whether the body the browser put into the request (webRequest's
// requestBody: its bytes, or its parsed fields where the browser gives only
// those, as it may for url-encoded and multipart forms) is what the
// reported entries encode to.
// The text of a raw request body, or null when it is not whole UTF-8
// (`fatal` false: as far as it decodes, for a body cut off mid-character).
function rawBodyText(raw, fatal = true) {
  if (raw.some((part) => !part.bytes)) return null;
  const bytes = new Uint8Array(raw.reduce((n, part) => n + part.bytes.byteLength, 0));
  let offset = 0;
  for (const part of raw) {
    bytes.set(new Uint8Array(part.bytes), offset);
    offset += part.bytes.byteLength;
  }
  try {
    const text = new TextDecoder('utf-8', { fatal, ignoreBOM: true }).decode(bytes);
    return fatal ? text : text.replace(/\uFFFD+$/, '');
  } catch {
    return null;
  }
}

// Whether the browser showed only the start of the body the report
// encodes to: it passes on no more than a limit (Firefox: about 1 MB).
function requestBodyCut(requestBody, enctype, entries) {
  if (requestBody?.raw) {
    const text = rawBodyText(requestBody.raw, false);
    return text !== null && formBodyCut(enctype, entries, { text });
  }
  return Boolean(requestBody?.formData) && formBodyCut(enctype, entries, { fields: requestBody.formData });
}

function requestBodyMatches(requestBody, enctype, entries) {
  if (!requestBody) return entries.length === 0 && enctype !== FORM_MULTIPART;
  if (requestBody.error) return false;
  if (requestBody.raw) {
    const text = rawBodyText(requestBody.raw);
    return text !== null && sameFormBody(enctype, entries, text);
  }
  // The browser parses only these two; text/plain comes raw.
  if (requestBody.formData) {
    return enctype !== FORM_TEXT_PLAIN && sameFormFields(enctype, entries, requestBody.formData, isFirefox);
  }
  return false;
}

// Why the held POST cannot be carried ({notice, detail?}), or null.
function heldPostProblem(held, found) {
  if (!found) return { notice: 'unread' };
  const { submission } = found;
  if (submission.hasFile) return { notice: 'file' };
  if (submission.encoding !== 'utf-8') return { notice: 'encoding', detail: submission.encoding };
  if (!FORM_ENCTYPES.includes(submission.enctype)) return { notice: 'unread', detail: submission.enctype };
  if (submission.changed) return { notice: 'differs' };
  if (formBodyBytes(submission.enctype, submission.entries) > FORM_BODY_MAX_BYTES) return { notice: 'toolarge', detail: 'limit' };
  if (!requestBodyShown(held.requestBody) && submission.entries.length) return { notice: 'toolarge' };
  if (!requestBodyMatches(held.requestBody, submission.enctype, submission.entries)) {
    return { notice: requestBodyCut(held.requestBody, submission.enctype, submission.entries) ? 'toolarge' : 'differs' };
  }
  return null;
}

// The pages that started the POST, as far as they are known: the frame that
// reported the form, and the request's initiator (Chromium: an origin).
function initiatingPages(held, found) {
  const pages = [found.pageUrl ?? found.frameOrigin, held.initiator].filter((page) => page && /^https?:/.test(page));
  return [...new Set(pages)];
}

// The user is asked when no initiating page is known, or when any of them
// is not same-site with the target. Whether a page is listed waives
// nothing: a rule may match hosts its writer did not mean, and a listed
// page in a frame stays in this browser, inside whatever page framed it.
function heldPostNeedsConfirmation(held, pages) {
  if (pages.length === 0) return true;
  return pages.some((page) => postNeedsConfirmation(held.url, page));
}

async function sendHeldPost(held, details) {
  const outcome = await switchToInternetExplorer(details, held.tabId);
  if (outcome.ok && held.leave.startsWith('close')) closeUnlessLast(held.tabId, held.leave === 'close-even-last');
  return { outcome, back: outcome.ok && held.leave === 'back' };
}

// The extension's page of a held POST asks for it: {notice, detail?},
// {confirm: {method, url, from}} or {outcome, back}.
async function carryHeldPost(token) {
  const held = switching.heldPosts.get(token);
  if (!held) return { notice: 'gone' };
  switching.heldPosts.delete(token);
  let found = await submissionFor(held);
  let problem = heldPostProblem(held, found);
  if (problem?.notice === 'differs') {
    // A page's new FormData(form) in its submit handler reports before the
    // browser's own formdata, which Chromium fires a task later: the
    // submission's own report may still come.
    await new Promise((resolve) => setTimeout(resolve, NEWER_REPORT_WAIT_MS));
    const newer = reportForPost(switching.submissions, held, null, SUBMISSION_MAX_AGE_MS);
    if (newer && newer.time > found.time) {
      newer.used = true;
      found = newer;
      problem = heldPostProblem(held, found);
    }
  }
  if (problem) return problem;
  const { body, contentType } = encodeFormBody(found.submission.enctype, found.submission.entries);
  const details = { url: held.url, request_body: body, request_headers: `Content-Type: ${contentType}\r\n`, rule: held.rule };
  const pages = initiatingPages(held, found);
  if (heldPostNeedsConfirmation(held, pages)) {
    await keepConfirmation(token, held, details, pages[0] ?? null);
    return { confirm: { method: 'POST', url: withoutCredentials(held.url), from: pages[0] ?? null } };
  }
  return sendHeldPost(held, details);
}

// Keeps a POST for the user's answer where a restarted service worker still
// finds it: only what will be sent and where the tab goes after, for a
// limited time, and only a few per tab and per initiating site.
async function keepConfirmation(token, held, details, from) {
  const now = Date.now();
  const kept = await ext.storage.session.get(null);
  const waiting = Object.entries(kept).filter(([key]) => key.startsWith(CONFIRMATION_PREFIX))
    .map(([key, w]) => ({ key, tabId: w.tabId, site: w.site, time: w.time }));
  const entry = { key: `${CONFIRMATION_PREFIX}${token}`, tabId: held.tabId, site: from ? webOrigin(from) : null, time: now };
  const drop = confirmationsToDrop(waiting, entry, now, CONFIRMATION_MAX_AGE_MS);
  if (drop.length) await ext.storage.session.remove(drop);
  await ext.storage.session.set({ [entry.key]: { tabId: held.tabId, site: entry.site, time: now, leave: held.leave, details } });
}

// Removes the confirmations that have expired, or all of a closed tab's.
async function dropConfirmations(tabId = null) {
  const kept = await ext.storage.session.get(null);
  const now = Date.now();
  const drop = Object.entries(kept).filter(([key, w]) => key.startsWith(CONFIRMATION_PREFIX)
    && (w.tabId === tabId || now - w.time > CONFIRMATION_MAX_AGE_MS)).map(([key]) => key);
  if (drop.length) await ext.storage.session.remove(drop);
}

// The user's answer on the confirmation page, from the top frame of the
// POST's own tab: sends or drops the POST.
async function answerHeldPost(token, send, sender) {
  const key = `${CONFIRMATION_PREFIX}${token}`;
  const { [key]: waiting } = await ext.storage.session.get(key);
  if (!waiting || !fromTopFrameOf(sender, waiting.tabId)) return { notice: 'gone' };
  await ext.storage.session.remove(key);
  if (!send || Date.now() - waiting.time > CONFIRMATION_MAX_AGE_MS) return { dropped: true };
  return sendHeldPost({ tabId: waiting.tabId, leave: waiting.leave }, waiting.details);
}

function onBeforeTopLevelRequest(details) {
  if (details.type !== 'main_frame' || details.tabId === undefined) return undefined;
  if (handoffUrlProblem(details.url)) return undefined;
  if (switching.loaded) return handleTopLevelRequest(details) ?? undefined;
  if (isFirefox) return switching.ready.then(() => handleTopLevelRequest(details) ?? {});
  // Chromium, policy not loaded yet: GETs wait on the "checking" page,
  // other methods are held (nothing is sent); a load that is not the tab's
  // navigation cannot wait, and is stopped.
  if (!isNavigatingLoad(details)) return { cancel: true };
  const state = details.method === 'GET' ? 'checking' : 'starting';
  // Whether the tab was opened for this navigation is known now only: the
  // "checking" page is a page shown.
  return { redirectUrl: extensionPage(details.tabId, state, { url: details.url, openedForSwitch: openedForSwitch(details.tabId) }) };
}

// --- The extension's pages -------------------------------------------------

async function diagnostics() {
  await switching.ready;
  const { handoffLog = [] } = await ext.storage.local.get('handoffLog');
  const list = switching.siteList;
  return {
    policy: switching.policy,
    policyReadError: switching.policyReadError,
    siteListState: switching.state,
    listAtStart: switching.listAtStart,
    rules: list ? {
      mode: list.mode,
      switchRules: listedRules(list.switchSet),
      greyRules: listedRules(list.greySet),
    } : null,
    handoffLog,
    session: sessionLink?.status() ?? null,
  };
}

// The URL tester: the browser's decision and what a window the session
// host watches does with the URL.
function decideBothSides(url) {
  const { side } = ieSideAction(switching.siteList, url, sessionRules(switching.policy, switching.state).neutralRules);
  const returning = switching.policy.inForce && switching.policy.values.returnToBrowser;
  return { ...decide(switching.siteList, url), ieSide: side === 'return' && !returning ? 'stayNoReturn' : side };
}

function listedRules(deferred) {
  const set = compiledRuleSet(deferred);
  const rules = [...set.unindexed];
  for (const group of [set.byHost, set.byPathHost]) for (const key of group.keys()) rules.push(...indexedRules(group, key));
  return rules.map((rule) => ({ text: rule.text, source: rule.source }));
}

// The "checking" page: the policy is loaded now; switch, or send the tab on
// (once, through the bypass) to the address the navigation had.
async function resumeNavigation(page) {
  const decision = decide(switching.siteList, page.url);
  if (decision.action !== 'switch') {
    allowBypass(switching.bypass, page.tabId, page.url, Date.now());
    return { go: page.url };
  }
  const outcome = await switchToInternetExplorer({ url: page.url, rule: decision.rule }, page.tabId);
  // The tab is left as after any switched navigation (tabLeftBehind).
  const leave = tabLeftBehind(page.tabId, page.openedForSwitch);
  if (outcome.ok && leave.startsWith('close')) closeUnlessLast(page.tabId, leave === 'close-even-last');
  return { url: withoutCredentials(page.url), outcome, back: outcome.ok && leave === 'back' };
}

// "Try again" on the "opened" page: the stored address, decided again.
async function retryNavigation(page) {
  const decision = decide(switching.siteList, page.url);
  if (decision.action !== 'switch') {
    return { outcome: { ok: false, error: msg('retryNotListed') } };
  }
  return { outcome: await switchToInternetExplorer({ url: page.url, rule: decision.rule }, page.tabId) };
}

// What the extension's page of a token shows: its state and address
// (without credentials), and the rule for a held request.
function describePage(page) {
  return { state: page.state, url: withoutCredentials(page.url), rule: page.state === 'held' ? page.rule : undefined };
}

// The messages of the extension's page in a tab, each with its token; only
// the top frame of that tab may send them. Actions that run by themselves
// when the page loads (resume, post) take the token once.
function pageMessage(request, sender) {
  const page = pageTokenFor(switching.pageTokens, request.token, sender, Date.now());
  if (request.type === 'switching-post-answer') return answerHeldPost(request.token, request.send === true, sender);
  if (!page) return Promise.resolve({ notice: 'gone' });
  if (request.type === 'switching-page') return Promise.resolve(describePage(page));
  if (request.type === 'switching-retry' && page.state === 'opened') return switching.ready.then(() => retryNavigation(page));
  if (request.type === 'switching-resume' && page.state === 'checking') {
    switching.pageTokens.delete(request.token);
    return switching.ready.then(() => resumeNavigation(page));
  }
  if (request.type === 'switching-post' && page.state === 'post') {
    switching.pageTokens.delete(request.token);
    return switching.ready.then(() => carryHeldPost(request.token));
  }
  return Promise.resolve({ notice: 'gone' });
}

const PAGE_MESSAGES = ['switching-page', 'switching-resume', 'switching-retry', 'switching-post', 'switching-post-answer'];

function onSwitchingMessage(request, sender, sendResponse) {
  if (request?.type === 'form-submission' && sender.id === ext.runtime.id && sender.tab && request.submission) {
    recordSubmission(request.submission, sender);
    return false;
  }
  if (sender.id !== ext.runtime.id || !sender.url?.startsWith(ext.runtime.getURL(''))) return false;
  let work;
  if (PAGE_MESSAGES.includes(request.type)) {
    work = pageMessage(request, sender);
  } else if (request.type === 'switching-diagnostics') {
    work = diagnostics();
  } else if (request.type === 'switching-decide') {
    work = switching.ready.then(() => decideBothSides(request.url));
  } else if (request.type === 'switching-refresh') {
    work = switching.ready.then(refreshSiteListNow).then(diagnostics);
  } else {
    return false;
  }
  work.then(sendResponse, (e) => sendResponse({ error: e.message }));
  return true;
}

// Registers every listener synchronously (a woken service worker must have
// them at once), then loads the policy.
function startAutomaticSwitching() {
  // The manually loaded extension asks for no web access; only the build an
  // administrator deploys with a policy carries what switching needs.
  if (!ext.webRequest || !ext.alarms) {
    switching.policyReadError = isFirefox ? msg('switchingNotInBuildFirefox') : msg('switchingNotInBuild');
    switching.loaded = true;
    switching.ready = Promise.resolve();
    ext.runtime.onMessage.addListener(onSwitchingMessage);
    return;
  }
  // The port opens first: a navigation right after a start hands over
  // through it once the host answers. Switching works without it.
  try {
    startSessionHost();
  } catch {
    sessionLink = null;
  }
  switching.ready = applySwitchingPolicy().catch((e) => {
    switching.policyReadError = e.message;
    switching.loaded = true;
  });
  try {
    ext.webRequest.onBeforeRequest.addListener(onBeforeTopLevelRequest,
      { urls: ['http://*/*', 'https://*/*'], types: ['main_frame'] }, ['blocking', 'requestBody']);
  } catch (e) {
    switching.policyReadError = msg('switchingUnavailable', e.message);
  }
  ext.tabs.onCreated.addListener((tab) => switching.newTabs.set(tab.id, Date.now()));
  ext.tabs.onRemoved.addListener((tabId) => {
    switching.newTabs.delete(tabId);
    forgetTabTokens(switching.pageTokens, tabId);
    dropConfirmations(tabId).catch(() => {});
  });
  // A tab that has shown a page is no longer one opened for a switch.
  ext.tabs.onUpdated.addListener((tabId, change) => {
    if (change.status === 'complete') switching.newTabs.delete(tabId);
  });
  ext.alarms.onAlarm.addListener((alarm) => {
    if (alarm.name === REFRESH_ALARM) switching.ready.then(refreshSiteListNow);
  });
  ext.storage.onChanged.addListener((changes, area) => {
    if (area === 'managed') switching.ready = applySwitchingPolicy();
  });
  ext.runtime.onMessage.addListener(onSwitchingMessage);
}
