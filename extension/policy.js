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
};
const TAB_LEFT_BEHIND = ['CloseIfOpenedForSwitch', 'Keep', 'Close'];
const MIN_REFRESH_MINUTES = 1;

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
    default: return msg('policyUnknownValue', key, value, TAB_LEFT_BEHIND.reduce((list, v) => msg('listJoin', list, v)));
  }
}

// Downloads and parses the site list. Resolves with
// {time, url, ok: true, schema, version, switchRules, greyRules} or
// {time, url, ok: false, error}; never rejects.
async function downloadSiteList(url, fetchFn = fetch, now = Date.now) {
  const time = now();
  try {
    const response = await fetchFn(url, { cache: 'no-store', credentials: 'include', redirect: 'follow' });
    if (!response.ok) return { time, url, ok: false, error: `HTTP ${response.status} ${response.statusText}`.trim() };
    const parsed = parseEnterpriseSiteList(await response.text());
    return { time, url, ok: true, ...parsed };
  } catch (e) {
    return { time, url, ok: false, error: e.message };
  }
}

// The stored state after a download: the last attempt, and the last good
// list, replaced only by a good download of the same URL.
function afterDownload(state, result) {
  const next = { ...(state ?? {}), lastAttempt: { time: result.time, url: result.url, ok: result.ok, error: result.error ?? null } };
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
// with its source. null when no policy is in force.
function siteListFromPolicy(policy, state) {
  if (!policy.inForce) return null;
  const { values } = policy;
  const switchRules = values.switchRules.map((text) => ({ text, source: 'policy' }));
  const greyRules = values.greyListRules.map((text) => ({ text, source: 'policy' }));
  const good = state?.lastGood;
  if (values.siteListUrl && good && good.url === values.siteListUrl) {
    for (const text of good.switchRules) switchRules.push({ text, source: 'site list' });
    for (const text of good.greyRules) greyRules.push({ text, source: 'site list' });
  }
  return buildSiteList({ switchRules, greyRules, mode: values.parsingMode });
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
    POLICY_DEFAULTS, normalizePolicy, describePolicyProblem, downloadSiteList, afterDownload, siteListFromPolicy, sessionRules,
  };
}
