// The diagnostics page: the policy in force and where each value came from,
// the site list's downloads, the rules in effect with warnings about them, a
// URL tester and the last hand-offs. Everything is written as text; what the
// warnings and the tester say comes from sitelist.js.
function row(table, cells, className) {
  const tr = table.insertRow();
  if (className) tr.className = className;
  for (const cell of cells) tr.insertCell().textContent = cell;
}

function clearRows(table) {
  while (table.rows.length > 1) table.deleteRow(1);
}

function when(time) {
  return time ? new Date(time).toLocaleString() : 'never';
}

function show(info) {
  const { policy } = info;
  document.getElementById('in-force').textContent = policy.inForce
    ? 'A policy is in force: listed sites open in Internet Explorer.'
    : `No policy is in force: nothing switches automatically.${info.policyReadError ? ` (${info.policyReadError})` : ''}`;
  const policyTable = document.getElementById('policy');
  clearRows(policyTable);
  for (const [key, value] of Object.entries(policy.values)) {
    row(policyTable, [key, Array.isArray(value) ? value.join('\n') : String(value),
      policy.sources[key] === 'policy' ? 'managed storage' : 'default']);
  }
  document.getElementById('policy-store').textContent = `Managed storage: ${MANAGED_STORAGE_ORIGIN} `
    + 'The browser does not tell which of its stores a value came from.';
  document.getElementById('policy-problems').textContent = policy.problems.join('\n');

  const state = info.siteListState ?? {};
  const lines = [];
  if (!policy.values.siteListUrl) {
    lines.push('No site list URL in the policy.');
  } else {
    lines.push(`URL: ${policy.values.siteListUrl}`);
    const attempt = state.lastAttempt;
    lines.push(attempt
      ? `Last download: ${when(attempt.time)}: ${attempt.ok ? 'ok' : `failed: ${attempt.error}`}`
      : 'Last download: none yet');
    const good = state.lastGood;
    if (good && good.url === policy.values.siteListUrl) {
      lines.push(`In use: the list of ${when(good.time)} (schema v.${good.schema}, version ${good.version || '?'}, `
        + `${good.switchRules.length + good.greyRules.length} entries)`);
      if (attempt && !attempt.ok) lines.push('The last download failed: the last good list is kept.');
    } else {
      lines.push('In use: none (no download has succeeded yet).');
    }
  }
  const siteList = document.getElementById('site-list');
  siteList.textContent = lines.join('\n');
  siteList.style.whiteSpace = 'pre-line';
  siteList.className = state.lastAttempt && !state.lastAttempt.ok ? 'error' : '';

  document.getElementById('mode').textContent = info.rules ? `Parsing mode: ${info.rules.mode}` : '';
  const rules = document.getElementById('rules');
  clearRows(rules);
  for (const rule of info.rules?.switchRules ?? []) row(rules, ['switch', rule.text, rule.source]);
  for (const rule of info.rules?.greyRules ?? []) row(rules, ['grey list', rule.text, rule.source]);
  document.getElementById('rule-warnings').textContent = info.rules ? warningsText(info) : '';

  const handoffs = document.getElementById('handoffs');
  clearRows(handoffs);
  for (const h of info.handoffLog) {
    row(handoffs, [when(h.time), h.method, h.url, h.rule ?? '', h.ok ? h.reply : `Error: ${h.error}`], h.ok ? 'ok' : 'error');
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
    lines.push('Default parsing mode: a rule without "/" matches every host that contains it (with its port, if the rule '
      + 'names one), not only that host and its subdomains. A host with other characters before the name, more labels '
      + 'after it or its last label continued opens in Internet Explorer too, and whoever can name a host so can send '
      + 'its pages there. Set parsingMode to IESiteListMode: there such a rule matches the host and its subdomains only.');
    for (const { rule, source, alsoMatches } of hostRules.slice(0, HOST_RULES_SHOWN)) {
      lines.push(`"${rule}" (${source}) also matches ${alsoMatches.join(', ')}, ...`);
    }
    if (hostRules.length > HOST_RULES_SHOWN) lines.push(`... and ${hostRules.length - HOST_RULES_SHOWN} more rules without "/".`);
  }
  for (const { rule, source } of ignoredGreyRules) {
    lines.push(`The grey list rule "${rule}" (${source}) is ignored: a grey list cannot invert. `
      + 'To switch such URLs, list them in switchRules with a rule longer than the grey list\'s.');
  }
  return lines.join('\n');
}

async function load() {
  show(await ext.runtime.sendMessage({ type: 'switching-diagnostics' }));
}

async function test() {
  const url = document.getElementById('test-url').value.trim();
  const d = await ext.runtime.sendMessage({ type: 'switching-decide', url });
  document.getElementById('test-result').textContent = d.error ? `Error: ${d.error}` : describeDecision(d);
}

document.getElementById('refresh').addEventListener('click', async () => {
  show(await ext.runtime.sendMessage({ type: 'switching-refresh' }));
});
document.getElementById('test').addEventListener('click', test);
document.getElementById('test-url').addEventListener('keydown', (e) => {
  if (e.key === 'Enter') test();
});
load();
