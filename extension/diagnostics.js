// The diagnostics page: the policy in force and where each value came from,
// the site list's downloads, the rules in effect, a URL tester and the last
// hand-offs. Everything is written as text.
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

  const handoffs = document.getElementById('handoffs');
  clearRows(handoffs);
  for (const h of info.handoffLog) {
    row(handoffs, [when(h.time), h.method, h.url, h.rule ?? '', h.ok ? h.reply : `Error: ${h.error}`], h.ok ? 'ok' : 'error');
  }
}

async function load() {
  show(await ext.runtime.sendMessage({ type: 'switching-diagnostics' }));
}

async function test() {
  const url = document.getElementById('test-url').value.trim();
  const d = await ext.runtime.sendMessage({ type: 'switching-decide', url });
  const out = document.getElementById('test-result');
  const why = {
    protocol: 'only http and https URLs switch',
    greylist: `grey list rule "${d.rule}" (${d.source})`,
    sitelist: `rule "${d.rule}" (${d.source})`,
    default: 'no rule matches',
  }[d.reason];
  out.textContent = `${d.action === 'switch' ? 'Opens in Internet Explorer' : 'Stays in this browser'}: ${why}`;
}

document.getElementById('refresh').addEventListener('click', async () => {
  show(await ext.runtime.sendMessage({ type: 'switching-refresh' }));
});
document.getElementById('test').addEventListener('click', test);
document.getElementById('test-url').addEventListener('keydown', (e) => {
  if (e.key === 'Enter') test();
});
load();
