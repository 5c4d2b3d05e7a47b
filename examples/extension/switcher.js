// Automatic switching: top-level navigations to URLs the administrator's
// site list names open in Internet Explorer instead of in this browser.
//
// Runs in the background after platform.js, handoff.js, sitelist.js and
// policy.js; it hands over through handoff.js's handOff, the gate every
// hand-off passes. startAutomaticSwitching() is the one entry point.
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

const switching = {
  policy: normalizePolicy({}),
  policyReadError: null,
  state: {},
  siteList: null,
  ready: null, // resolves when the policy and the stored state are loaded
  loaded: false,
  recent: new Map(), // `${tabId} ${url}` -> time of its hand-off
  bypass: new Set(), // URLs the "checking" page sends back to the web, once
  newTabs: new Map(), // tabId -> time created, for tabs not yet used
};

// The single hand-off of automatic switching: handOff checks the URL (http
// and https only) and asks the host. Resolves with {ok, reply} or {ok: false,
// error}; records it for the diagnostics page.
async function switchToInternetExplorer(details) {
  const { rule, ...request } = details;
  const outcome = await handOff(request, 'switch');
  await recordHandoff(details, outcome);
  return outcome;
}

async function recordHandoff(details, outcome) {
  const { handoffLog = [] } = await ext.storage.local.get('handoffLog');
  handoffLog.unshift({
    time: Date.now(),
    method: details.request_body !== undefined ? 'POST' : 'GET',
    url: details.url,
    rule: details.rule ?? null,
    ok: outcome.ok,
    reply: outcome.reply ?? null,
    error: outcome.error ?? null,
  });
  await ext.storage.local.set({ handoffLog: handoffLog.slice(0, HANDOFF_LOG_SIZE) });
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
  switching.state = (await ext.storage.local.get('siteListState')).siteListState ?? {};
  switching.siteList = siteListFromPolicy(switching.policy, switching.state);
  switching.loaded = true;
}

async function refreshSiteListNow() {
  const url = switching.policy.values.siteListUrl;
  if (!url) return;
  const result = await downloadSiteList(url);
  switching.state = afterDownload(switching.state, result);
  await ext.storage.local.set({ siteListState: switching.state });
  switching.siteList = siteListFromPolicy(switching.policy, switching.state);
}

// Runs at every start of the background (a service worker starts often):
// the refresh alarm is kept when its period is unchanged, and the list is
// downloaded now only when it is due or comes from another URL.
async function applySwitchingPolicy() {
  await loadSwitchingPolicy();
  const { siteListUrl, siteListRefreshMinutes: minutes } = switching.policy.values;
  if (switching.policy.inForce && siteListUrl) {
    const alarm = await ext.alarms.get(REFRESH_ALARM);
    if (!alarm || alarm.periodInMinutes !== minutes) {
      ext.alarms.create(REFRESH_ALARM, { delayInMinutes: minutes, periodInMinutes: minutes });
    }
    const last = switching.state.lastAttempt;
    if (!last || last.url !== siteListUrl || Date.now() - last.time >= minutes * 60_000) await refreshSiteListNow();
  } else {
    await ext.alarms.clear(REFRESH_ALARM);
  }
  await showPolicyBadge();
}

async function showPolicyBadge() {
  await ext.storage.session.set({ switchingInForce: switching.policy.inForce });
}

// --- Navigations ---------------------------------------------------------

// What to do with a top-level request: null (let it go) or a blocking
// response. Needs the policy loaded.
function handleTopLevelRequest(details) {
  if (switching.bypass.delete(details.url)) return null;
  const decision = decide(switching.siteList, details.url);
  if (decision.action !== 'switch') return null;

  const now = Date.now();
  for (const [seen, time] of switching.recent) if (now - time >= SAME_NAVIGATION_MS) switching.recent.delete(seen);
  const key = `${details.tabId} ${details.url}`;
  const last = switching.recent.get(key);
  const repeated = last !== undefined;
  switching.recent.set(key, now);

  // Not in a tab (a prefetch or prerender): the site gets nothing, and
  // Internet Explorer opens only for a navigation the user makes.
  if (details.tabId < 0) return { cancel: true };
  if (details.method !== 'GET') return holdPost(details, decision);
  if (!repeated) switchToInternetExplorer({ url: details.url, rule: decision.rule });
  return leaveTab(details);
}

// POSTs do not travel with the URL alone; until the form's exact bytes can
// be taken from the page, such a form is not sent anywhere and the tab says
// why.
function holdPost(details, decision) {
  const page = ext.runtime.getURL(`opened.html?held=post&url=${encodeURIComponent(details.url)}&rule=${encodeURIComponent(decision.rule)}`);
  return { redirectUrl: page };
}

// The tab the navigation was in: closed when it was opened for it, the
// "opened in Internet Explorer" page when it is its window's last tab,
// else back where it was.
function leaveTab(details) {
  const page = (back) => ext.runtime.getURL(`opened.html?url=${encodeURIComponent(details.url)}${back ? '&back=1' : ''}`);
  const mode = switching.policy.values.tabLeftBehind;
  const created = switching.newTabs.get(details.tabId);
  const openedForThis = created !== undefined && Date.now() - created < 10_000;
  if (details.tabId >= 0 && (mode === 'Close' || (mode === 'CloseIfOpenedForSwitch' && openedForThis))) {
    closeUnlessLast(details.tabId, mode === 'Close');
    return { redirectUrl: page(false) };
  }
  return { redirectUrl: page(mode !== 'Keep' || !openedForThis) };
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

function onBeforeTopLevelRequest(details) {
  if (details.type !== 'main_frame' || details.tabId === undefined) return undefined;
  if (handoffUrlProblem(details.url)) return undefined;
  if (switching.loaded) return handleTopLevelRequest(details) ?? undefined;
  if (isFirefox) return switching.ready.then(() => handleTopLevelRequest(details) ?? {});
  // Chromium, policy not loaded yet: GETs wait on the "checking" page,
  // other methods are held (nothing is sent).
  if (details.method === 'GET') {
    return { redirectUrl: ext.runtime.getURL(`opened.html?checking=1&url=${encodeURIComponent(details.url)}`) };
  }
  return { redirectUrl: ext.runtime.getURL(`opened.html?held=starting&url=${encodeURIComponent(details.url)}`) };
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
    rules: list ? {
      mode: list.mode,
      switchRules: listedRules(list.switchSet),
      greyRules: listedRules(list.greySet),
    } : null,
    handoffLog,
  };
}

function listedRules(set) {
  const rules = [...set.unindexed];
  for (const group of [set.byHost, set.byPathHost]) for (const list of group.values()) rules.push(...list);
  return rules.map((rule) => ({ text: rule.text, source: rule.source }));
}

function onSwitchingMessage(request, sender, sendResponse) {
  if (sender.id !== ext.runtime.id || !sender.url?.startsWith(ext.runtime.getURL(''))) return false;
  let work;
  if (request.type === 'switching-diagnostics') {
    work = diagnostics();
  } else if (request.type === 'switching-decide') {
    work = switching.ready.then(() => decide(switching.siteList, request.url));
  } else if (request.type === 'switching-refresh') {
    work = switching.ready.then(refreshSiteListNow).then(diagnostics);
  } else if (request.type === 'switching-resume') {
    // The "checking" page: the policy is loaded now; switch or go on.
    work = switching.ready.then(async () => {
      const decision = decide(switching.siteList, request.url);
      if (decision.action !== 'switch') {
        switching.bypass.add(request.url);
        return { go: request.url };
      }
      return { outcome: await switchToInternetExplorer({ url: request.url, rule: decision.rule }) };
    });
  } else if (request.type === 'switching-retry') {
    work = switching.ready.then(() => switchToInternetExplorer({ url: request.url }));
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
    switching.policyReadError = 'Automatic switching is not part of this build of the extension: ' +
      'it needs the webRequest, webRequestBlocking, alarms and host permissions of the build deployed by policy.';
    switching.loaded = true;
    switching.ready = Promise.resolve();
    ext.runtime.onMessage.addListener(onSwitchingMessage);
    return;
  }
  switching.ready = applySwitchingPolicy().catch((e) => {
    switching.policyReadError = e.message;
    switching.loaded = true;
  });
  try {
    ext.webRequest.onBeforeRequest.addListener(onBeforeTopLevelRequest,
      { urls: ['http://*/*', 'https://*/*'], types: ['main_frame'] }, ['blocking']);
  } catch (e) {
    switching.policyReadError = `Automatic switching is unavailable: ${e.message}`;
  }
  ext.tabs.onCreated.addListener((tab) => switching.newTabs.set(tab.id, Date.now()));
  ext.tabs.onRemoved.addListener((tabId) => switching.newTabs.delete(tabId));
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
