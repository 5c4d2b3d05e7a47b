// The administrator's policy for automatic switching, and the Enterprise
// Mode site list it points to.
//
// The policy is read from managed storage only (Chromium: the platform's
// policy for this extension, described by managed_schema.json; Firefox: the
// enterprise policies' "3rdparty" section or, on Windows, a managed storage
// manifest). Without a policy nothing switches.
//
// The site list XML is downloaded at start and every refresh interval; a
// failed download keeps the last good list (kept in storage.local, so it
// survives restarts) and records the error for the diagnostics page.
//
// Plain script, after sitelist.js; node's tests load it with require.

const POLICY_DEFAULTS = {
  siteListUrl: '',
  switchRules: [],
  greyListRules: [],
  parsingMode: 'Default',
  siteListRefreshMinutes: 30,
  tabLeftBehind: 'CloseIfOpenedForSwitch',
  returnToBrowser: true,
  returnBrowserPath: '',
  returnBrowserParameters: [],
  firstSiteListWaitSeconds: 4,
};
const TAB_LEFT_BEHIND = ['CloseIfOpenedForSwitch', 'Keep', 'Close'];
const MIN_REFRESH_MINUTES = 1;
// As Edge's DelayNavigationsForInitialSiteListDownload timeout.
const MAX_FIRST_LIST_WAIT_SECONDS = 20;
// No site list download takes longer.
const SITE_LIST_DOWNLOAD_TIMEOUT_MS = 30_000;

// The managed values into a complete policy record:
// {inForce, values: {key: value}, sources: {key: 'policy'|'default'},
//  problems: [{key, reason, value?}]} where problems name values that were
// ignored (describePolicyProblem words them).
function normalizePolicy(managed) {
  const raw = managed && typeof managed === 'object' ? managed : {};
  const values = { ...POLICY_DEFAULTS };
  const sources = Object.fromEntries(Object.keys(POLICY_DEFAULTS).map((key) => [key, 'default']));
  const problems = [];
  const take = (key, value) => {
    values[key] = value;
    sources[key] = 'policy';
  };
  const ignore = (key, reason, value) => problems.push({ key, reason, ...(value === undefined ? {} : { value }) });

  if ('siteListUrl' in raw) {
    const url = String(raw.siteListUrl ?? '').trim();
    let scheme = '';
    try {
      scheme = new URL(url).protocol;
    } catch {
      // reported below
    }
    if (url === '') take('siteListUrl', '');
    else if (scheme === 'http:' || scheme === 'https:') take('siteListUrl', url);
    else ignore('siteListUrl', 'notHttp', url);
  }
  for (const key of ['switchRules', 'greyListRules']) {
    if (!(key in raw)) continue;
    if (Array.isArray(raw[key])) take(key, raw[key].map((rule) => String(rule).trim()).filter(Boolean));
    else ignore(key, 'notRules');
  }
  if ('parsingMode' in raw) {
    const mode = raw.parsingMode;
    if (mode === 'Default' || mode === 0) take('parsingMode', 'Default');
    else if (mode === 'IESiteListMode' || mode === 1) take('parsingMode', 'IESiteListMode');
    else ignore('parsingMode', 'unknownMode', JSON.stringify(mode));
  }
  if ('siteListRefreshMinutes' in raw) {
    const minutes = Number(raw.siteListRefreshMinutes);
    if (Number.isFinite(minutes) && minutes >= MIN_REFRESH_MINUTES) take('siteListRefreshMinutes', minutes);
    else ignore('siteListRefreshMinutes', 'tooFewMinutes');
  }
  if ('tabLeftBehind' in raw) {
    if (TAB_LEFT_BEHIND.includes(raw.tabLeftBehind)) take('tabLeftBehind', raw.tabLeftBehind);
    else ignore('tabLeftBehind', 'unknownValue', JSON.stringify(raw.tabLeftBehind));
  }
  if ('returnToBrowser' in raw) {
    if (typeof raw.returnToBrowser === 'boolean') take('returnToBrowser', raw.returnToBrowser);
    else if (raw.returnToBrowser === 0 || raw.returnToBrowser === 1) take('returnToBrowser', raw.returnToBrowser === 1);
    else ignore('returnToBrowser', 'notBoolean', JSON.stringify(raw.returnToBrowser));
  }
  if ('returnBrowserPath' in raw) {
    if (typeof raw.returnBrowserPath === 'string') take('returnBrowserPath', raw.returnBrowserPath.trim());
    else ignore('returnBrowserPath', 'notText');
  }
  if ('returnBrowserParameters' in raw) {
    const parameters = raw.returnBrowserParameters;
    if (Array.isArray(parameters) && parameters.every((p) => typeof p === 'string')) take('returnBrowserParameters', parameters);
    else ignore('returnBrowserParameters', 'notTexts');
  }
  if ('firstSiteListWaitSeconds' in raw) {
    const seconds = raw.firstSiteListWaitSeconds;
    if (Number.isInteger(seconds) && seconds >= 0 && seconds <= MAX_FIRST_LIST_WAIT_SECONDS) take('firstSiteListWaitSeconds', seconds);
    else ignore('firstSiteListWaitSeconds', 'notWaitSeconds', JSON.stringify(seconds));
  }
  const inForce = values.siteListUrl !== '' || values.switchRules.length > 0;
  return { inForce, values, sources, problems };
}

// One of normalizePolicy's problems for people, through the `msg` given
// (platform.js's in the extension's pages).
function describePolicyProblem({ key, reason, value }, msg) {
  switch (reason) {
    case 'notHttp': return msg('policyNotHttp', key, value);
    case 'notRules': return msg('policyNotRules', key);
    case 'unknownMode': return msg('policyUnknownMode', key, value);
    case 'tooFewMinutes': return msg('policyTooFewMinutes', key, MIN_REFRESH_MINUTES);
    case 'notBoolean': return msg('policyNotBoolean', key, value);
    case 'notText': return msg('policyNotText', key);
    case 'notTexts': return msg('policyNotTexts', key);
    case 'notWaitSeconds': return msg('policyNotWaitSeconds', key, value, MAX_FIRST_LIST_WAIT_SECONDS);
    default: return msg('policyUnknownValue', key, value, TAB_LEFT_BEHIND.reduce((list, v) => msg('listJoin', list, v)));
  }
}

// Downloads and parses the site list. Resolves with
// {time, url, ok: true, schema, version, switchRules, greyRules} or
// {time, url, ok: false, error, timeoutSeconds?} (timeoutSeconds when no
// whole answer came within `timeoutMs`); never rejects. The XML is read in
// slices (`slices`: readXmlInSlices's options), so that a large list holds
// no navigation for long.
async function downloadSiteList(url, fetchFn = fetch, now = Date.now, slices = {}, timeoutMs = SITE_LIST_DOWNLOAD_TIMEOUT_MS) {
  const time = now();
  const controller = new AbortController();
  const timer = setTimeout(() => controller.abort(), timeoutMs);
  try {
    const response = await fetchFn(url, { cache: 'no-store', credentials: 'include', redirect: 'follow', signal: controller.signal });
    if (!response.ok) return { time, url, ok: false, error: `HTTP ${response.status} ${response.statusText}`.trim() };
    const xml = await response.text();
    clearTimeout(timer);
    const parsed = await parseEnterpriseSiteListInSlices(await readXmlInSlices(xml, slices), slices);
    return { time, url, ok: true, ...parsed };
  } catch (e) {
    if (controller.signal.aborted) return { time, url, ok: false, error: 'timeout', timeoutSeconds: timeoutMs / 1000 };
    return { time, url, ok: false, error: e.message };
  } finally {
    clearTimeout(timer);
  }
}

// Whether a good list of the policy's site list URL is stored: it decides
// at once, and no navigation waits for the network.
function hasStoredSiteList(policy, state) {
  const good = state?.lastGood;
  return Boolean(policy.values.siteListUrl && good && good.url === policy.values.siteListUrl);
}

// Waits for `download` (a promise of downloadSiteList's result, the list
// put in use when it resolves) at most `waitSeconds`: how long a navigation
// waits for the first site list. Resolves with what happened, for the
// diagnostics page: {outcome: 'arrived'|'failed'|'timedOut'|'noWait',
// waitedMs, waitSeconds}.
async function waitForFirstSiteList(download, waitSeconds, { now = performance.now.bind(performance), sleep = sleepForFirstList } = {}) {
  if (waitSeconds <= 0) return { outcome: 'noWait', waitedMs: 0, waitSeconds };
  const start = now();
  const result = await Promise.race([download.catch((e) => ({ ok: false, error: e.message })), sleep(waitSeconds * 1000).then(() => null)]);
  const outcome = result === null ? 'timedOut' : result?.ok ? 'arrived' : 'failed';
  return { outcome, waitedMs: result === null ? waitSeconds * 1000 : now() - start, waitSeconds };
}

const sleepForFirstList = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// What the diagnostics page says of the site list at the background's
// start: `start` is {firstWait: waitForFirstSiteList's record or null,
// storedTime: the time of the list stored at start, or null}; `when` and
// `seconds` write a time and a number of seconds for people.
function siteListStartLines(start, msg, when, seconds) {
  const lines = [];
  const wait = start?.firstWait;
  if (wait?.outcome === 'arrived') lines.push(msg('diagnosticsFirstListWaited', seconds(wait.waitedMs / 1000)));
  else if (wait?.outcome === 'timedOut') lines.push(msg('diagnosticsFirstListTimedOut', seconds(wait.waitSeconds)));
  else if (wait?.outcome === 'failed') lines.push(msg('diagnosticsFirstListFailed', seconds(wait.waitedMs / 1000)));
  else if (wait?.outcome === 'noWait') lines.push(msg('diagnosticsFirstListNoWait'));
  if (start?.storedTime) lines.push(msg('diagnosticsStoredListAtStart', when(start.storedTime)));
  return lines;
}

// parseEnterpriseSiteList of a root element already read, a few thousand
// entries at a time (the root's <site> elements in v.2, its sections'
// children in v.1), awaiting `pause()` whenever a slice of `sliceMs` is
// over; the lists of rules of the parts, joined, are the whole list's.
async function parseEnterpriseSiteListInSlices(root, { sliceMs = 5, pause = nextTask, chunk = 1000 } = {}) {
  const parts = [];
  const sections = root.name === 'rules' ? root.children : [null];
  for (const section of sections) {
    const entries = section ? section.children : root.children;
    for (let from = 0; from < entries.length; from += chunk) {
      const children = entries.slice(from, from + chunk);
      parts.push(section ? { ...root, children: [{ ...section, children }] } : { ...root, children });
    }
  }
  if (!parts.length) parts.push(root);
  let whole = null;
  let deadline = performance.now() + sliceMs;
  for (const part of parts) {
    if (performance.now() >= deadline) {
      await pause();
      deadline = performance.now() + sliceMs;
    }
    const parsed = parseEnterpriseSiteList(part);
    if (!whole) {
      whole = parsed;
      continue;
    }
    for (const [key, value] of Object.entries(parsed)) if (Array.isArray(value)) whole[key].push(...value);
  }
  return whole;
}

// The stored state after a download: the last attempt, and the last good
// list, replaced only by a good download of the same URL.
function afterDownload(state, result) {
  const next = { ...(state ?? {}), lastAttempt: { time: result.time, url: result.url, ok: result.ok, error: result.error ?? null } };
  if (result.timeoutSeconds) next.lastAttempt.timeoutSeconds = result.timeoutSeconds;
  if (result.ok) {
    next.lastGood = {
      time: result.time, url: result.url, schema: result.schema, version: result.version,
      switchRules: result.switchRules, greyRules: result.greyRules, neutralRules: result.neutralRules ?? [],
    };
  } else if (next.lastGood && next.lastGood.url !== result.url) {
    // A list from a URL the policy no longer names does not apply.
    delete next.lastGood;
  }
  return next;
}

// The rules in force: the policy's own and the last good site list's, each
// with its source (deferred sets: indexed after the first decision). null
// when no policy is in force.
function siteListFromPolicy(policy, state) {
  if (!policy.inForce) return null;
  const { values } = policy;
  const mode = normalizeParsingMode(values.parsingMode);
  const good = state?.lastGood;
  const fromList = values.siteListUrl && good && good.url === values.siteListUrl;
  const lists = (own, listed) => (fromList ? [[own, 'policy'], [listed, 'site list']] : [[own, 'policy']]);
  return {
    mode,
    switchSet: deferredRuleLists(lists(values.switchRules, good?.switchRules), mode),
    greySet: deferredRuleLists(lists(values.greyListRules, good?.greyRules), mode, { greyList: true }),
  };
}

// siteListFromPolicy in slices of about `sliceMs` of work, awaiting
// `pause()` between them: the rules are compiled a few thousand at a time
// and merged, so that a list of 100,000 sites holds no navigation for long
// while the list in use goes on deciding. Resolves with what
// siteListFromPolicy returns.
async function siteListFromPolicyInSlices(policy, state, { sliceMs = 5, pause = nextTask, chunk = 1000 } = {}) {
  if (!policy.inForce) return null;
  const { values } = policy;
  const mode = normalizeParsingMode(values.parsingMode);
  const good = state?.lastGood;
  const fromList = values.siteListUrl && good && good.url === values.siteListUrl;
  const compile = async (policyRules, listRules, greyList) => {
    const sources = [[policyRules, 'policy'], [fromList ? listRules : [], 'site list']];
    const set = compileRules([], mode, { greyList });
    const lengths = new Set();
    let offset = 0;
    let deadline = performance.now() + sliceMs;
    for (const [rules, source] of sources) {
      for (let from = 0; from < rules.length; from += chunk) {
        if (performance.now() >= deadline) {
          await pause();
          deadline = performance.now() + sliceMs;
        }
        const part = compileRuleLists([[rules.slice(from, from + chunk), source]], mode, { greyList });
        mergeRuleSet(set, part, offset, lengths);
        offset += Math.min(chunk, rules.length - from);
      }
    }
    set.hostLengths = [...lengths].sort((a, b) => a - b);
    return set;
  };
  const switchSet = await compile(values.switchRules, good?.switchRules ?? [], false);
  const greySet = await compile(values.greyListRules, good?.greyRules ?? [], true);
  return { mode, switchSet, greySet };
}

// Adds the rule set `part`, compiled from the entries that follow the first
// `offset` ones, to `set`: its rules take their places in the whole list.
function mergeRuleSet(set, part, offset, lengths) {
  const placed = (rules) => {
    for (const rule of rules) rule.index += offset;
    return rules;
  };
  set.count += part.count;
  set.unindexed.push(...placed(part.unindexed));
  set.ignored.push(...placed(part.ignored));
  for (const map of ['byHost', 'byPathHost']) {
    for (const key of part[map].keys()) for (const rule of placed(indexedRules(part[map], key))) pushTo(set[map], key, rule);
  }
  for (const length of part.hostLengths) lengths.add(length);
}

// The stored form of the site list state (storage.local): each list of rule
// strings of the last good list as one string, one rule a line, which a
// starting background loads far faster than as many strings as there are
// rules. A list with a rule that is empty or holds a line break stays a list.
function packSiteListState(state) {
  if (!state?.lastGood) return state;
  const lastGood = { ...state.lastGood };
  for (const [key, value] of Object.entries(lastGood)) {
    if (Array.isArray(value) && value.every((rule) => typeof rule === 'string' && rule !== '' && !rule.includes('\n'))) {
      lastGood[key] = { lines: value.join('\n') };
    }
  }
  return { ...state, lastGood };
}

// The state as packSiteListState stored it (or as stored before it), with
// its lists of rules as lists again.
function unpackSiteListState(stored) {
  if (!stored?.lastGood) return stored;
  const lastGood = { ...stored.lastGood };
  for (const [key, value] of Object.entries(lastGood)) {
    if (typeof value?.lines === 'string') lastGood[key] = value.lines === '' ? [] : value.lines.split('\n');
  }
  return { ...stored, lastGood };
}

// The rules in force as the session host takes them (docs/session-host.md):
// the rule strings of siteListFromPolicy's lists in the same order, the
// texts among them that come from the site list's neutral (None) entries,
// and what to do with the URLs that return. Nothing returns without a
// policy in force: with no list, no window would keep anything but its
// first site.
function sessionRules(policy, state) {
  const { values } = policy;
  const good = state?.lastGood;
  const listApplies = Boolean(values.siteListUrl && good && good.url === values.siteListUrl);
  return {
    type: 'rules',
    mode: values.parsingMode,
    switchRules: policy.inForce ? [...values.switchRules, ...(listApplies ? good.switchRules : [])] : [],
    greyRules: policy.inForce ? [...values.greyListRules, ...(listApplies ? good.greyRules : [])] : [],
    neutralRules: policy.inForce && listApplies ? [...(good.neutralRules ?? [])] : [],
    returnToBrowser: policy.inForce && values.returnToBrowser,
    browserPath: values.returnBrowserPath,
    browserParameters: [...values.returnBrowserParameters],
  };
}

if (typeof module === 'object' && module.exports) {
  module.exports = {
    POLICY_DEFAULTS, normalizePolicy, describePolicyProblem, downloadSiteList, afterDownload, siteListFromPolicy,
    hasStoredSiteList, waitForFirstSiteList, siteListStartLines,
    siteListFromPolicyInSlices, parseEnterpriseSiteListInSlices, packSiteListState, unpackSiteListState, sessionRules,
  };
}
