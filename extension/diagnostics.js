// The diagnostics page: the policy in force and where each value came from,
// the site list's downloads, the rules in effect with warnings about them, a
// URL tester and the last hand-offs. Everything is written as text, in the
// browser's language (msg, platform.js); what the warnings and the tester
// say comes from sitelist.js.
function row(table, cells, className) {
  const tr = table.insertRow();
  if (className) tr.className = className;
  for (const cell of cells) tr.insertCell().textContent = cell;
}

function clearRows(table) {
  while (table.rows.length > 1) table.deleteRow(1);
}

function when(time) {
  return time ? new Date(time).toLocaleString() : msg('diagnosticsNever');
}

const ruleSource = (source) => ruleSourceName(source, msg);

const secondsFormat = new Intl.NumberFormat(ext.i18n.getUILanguage(), { maximumFractionDigits: 1 });
const seconds = (n) => secondsFormat.format(n);

function show(info) {
  const { policy } = info;
  document.getElementById('in-force').textContent = policy.inForce
    ? msg('policyInForce')
    : info.policyReadError ? msg('diagnosticsNoPolicyError', info.policyReadError) : msg('diagnosticsNoPolicy');
  const policyTable = document.getElementById('policy');
  clearRows(policyTable);
  for (const [key, value] of Object.entries(policy.values)) {
    row(policyTable, [key, Array.isArray(value) ? value.join('\n') : String(value),
      policy.sources[key] === 'policy' ? msg('diagnosticsManagedStorage') : msg('diagnosticsDefault')]);
  }
  document.getElementById('policy-store').textContent = msg('diagnosticsPolicyStore', MANAGED_STORAGE_ORIGIN);
  document.getElementById('policy-problems').textContent = policy.problems.map((p) => describePolicyProblem(p, msg)).join('\n');

  const session = document.getElementById('session');
  session.textContent = sessionText(info);
  session.className = info.session?.state === 'open' ? 'ok' : 'error';

  const state = info.siteListState ?? {};
  const lines = [];
  if (!policy.values.siteListUrl) {
    lines.push(msg('diagnosticsNoSiteListUrl'));
  } else {
    lines.push(msg('diagnosticsSiteListUrl', policy.values.siteListUrl));
    const attempt = state.lastAttempt;
    if (!attempt) lines.push(msg('diagnosticsNoDownloadYet'));
    else if (attempt.ok) lines.push(msg('diagnosticsDownloadOk', when(attempt.time)));
    else if (attempt.timeoutSeconds) lines.push(msg('diagnosticsDownloadTimedOut', when(attempt.time), seconds(attempt.timeoutSeconds)));
    else lines.push(msg('diagnosticsDownloadFailed', when(attempt.time), attempt.error));
    const good = state.lastGood;
    if (good && good.url === policy.values.siteListUrl) {
      lines.push(msg('diagnosticsListInUse', when(good.time), good.schema, good.version || '?',
        good.switchRules.length + good.greyRules.length));
      if (attempt && !attempt.ok) lines.push(msg('diagnosticsLastGoodKept'));
    } else {
      lines.push(msg('diagnosticsNoListInUse'));
    }
    lines.push(...siteListStartLines(info.listAtStart, msg, when, seconds));
  }
  const siteList = document.getElementById('site-list');
  siteList.textContent = lines.join('\n');
  siteList.style.whiteSpace = 'pre-line';
  siteList.className = state.lastAttempt && !state.lastAttempt.ok ? 'error' : '';

  document.getElementById('mode').textContent = info.rules ? msg('diagnosticsParsingMode', info.rules.mode) : '';
  const rules = document.getElementById('rules');
  clearRows(rules);
  for (const rule of info.rules?.switchRules ?? []) row(rules, [msg('diagnosticsSwitchList'), rule.text, ruleSource(rule.source)]);
  for (const rule of info.rules?.greyRules ?? []) row(rules, [msg('diagnosticsGreyList'), rule.text, ruleSource(rule.source)]);
  document.getElementById('rule-warnings').textContent = info.rules ? warningsText(info) : '';

  const handoffs = document.getElementById('handoffs');
  clearRows(handoffs);
  for (const h of info.handoffLog) {
    row(handoffs, [when(h.time), h.method, h.url, h.rule ?? '', h.ok ? h.reply : msg('errorText', h.error)], h.ok ? 'ok' : 'error');
  }
}

// Whether the session host's port is up, and so whether hand-offs go over
// it and Internet Explorer sends unlisted sites back; else what is used.
function sessionText(info) {
  const { session } = info;
  if (!session) return msg('sessionNotInBuild');
  const returning = info.policy.inForce && info.policy.values.returnToBrowser;
  switch (session.state) {
    case 'open': return returning ? msg('sessionOpen', session.rulesCount ?? 0) : msg('sessionOpenNoReturn');
    case 'unavailable': return msg('sessionMissing', session.error ?? '');
    case 'waiting': return msg('sessionWaiting', session.error ?? '');
    default: return msg('sessionConnecting');
  }
}

// What a window the session host watches does with the tested URL.
function ieSideText({ ieSide: side, action, reason }) {
  switch (side) {
    case 'stay':
      if (action === 'switch') return msg('ieSideStaysListed');
      return reason === 'greylist' ? msg('ieSideStaysGrey') : msg('ieSideStaysNeutral');
    case 'return': return msg('ieSideReturns');
    case 'stayNoReturn': return msg('ieSideNoReturn');
    default: return msg('ieSideIgnored');
  }
}

// Default parsing mode's host rules that reach beyond their hosts, and grey
// list "!" rules, which are ignored. The grey list's own "!" rules never
// reach the rules in effect, so they are taken from the policy.
const HOST_RULES_SHOWN = 20;
function warningsText(info) {
  const { hostRules, ignoredGreyRules } = ruleWarnings({
    switchRules: info.rules.switchRules,
    greyRules: (info.policy.values.greyListRules ?? []).map((text) => ({ text, source: 'policy' })),
    mode: info.rules.mode,
  });
  const lines = [];
  if (hostRules.length) {
    lines.push(msg('warningDefaultMode'));
    for (const { rule, source, alsoMatches } of hostRules.slice(0, HOST_RULES_SHOWN)) {
      lines.push(msg('warningHostRule', rule, ruleSource(source), alsoMatches.reduce((list, host) => msg('listJoin', list, host))));
    }
    if (hostRules.length > HOST_RULES_SHOWN) lines.push(msg('warningMoreHostRules', hostRules.length - HOST_RULES_SHOWN));
  }
  for (const { rule, source } of ignoredGreyRules) {
    lines.push(msg('warningGreyInverts', rule, ruleSource(source)));
  }
  return lines.join('\n');
}

async function load() {
  show(await ext.runtime.sendMessage({ type: 'switching-diagnostics' }));
}

async function test() {
  const url = document.getElementById('test-url').value.trim();
  const d = await ext.runtime.sendMessage({ type: 'switching-decide', url });
  document.getElementById('test-result').textContent = d.error ? msg('errorText', d.error) : describeDecision(d, msg);
  document.getElementById('test-ie-side').textContent = d.error ? '' : ieSideText(d);
}

document.getElementById('refresh').addEventListener('click', async () => {
  show(await ext.runtime.sendMessage({ type: 'switching-refresh' }));
});
document.getElementById('test').addEventListener('click', test);
document.getElementById('test-url').addEventListener('keydown', (e) => {
  if (e.key === 'Enter') test();
});
load();
