// The popup: the host's status, the last request's reply or error, "Check
// host" and "Open in Internet Explorer" for the current tab. The work happens
// in the background (background.js).

const host = document.getElementById('host');
const last = document.getElementById('last');

function show(line, ok, text) {
  line.className = `line ${ok ? 'ok' : 'error'}`;
  line.textContent = ok ? text : `Error: ${text}`;
}

async function check() {
  host.className = 'line';
  host.textContent = 'Checking the host…';
  const result = await ext.runtime.sendMessage({ type: 'ping' });
  show(host, result.ok, result.ok ? `Host answered: ${result.reply}` : result.error);
}

async function openCurrentTab() {
  const [tab] = await ext.tabs.query({ active: true, currentWindow: true });
  if (!tab || !tab.url) {
    show(last, false, 'This tab has no address to open.');
    return;
  }
  last.className = 'line';
  last.textContent = `Opening ${tab.url} …`;
  await ext.runtime.sendMessage({ type: 'open', url: tab.url });
}

// The background records every outcome (menu items included) here.
function showLast(outcome) {
  if (outcome) show(last, outcome.ok, outcome.text);
}
ext.storage.session.get('lastOutcome').then((items) => showLast(items.lastOutcome));
ext.storage.onChanged.addListener((changes, area) => {
  if (area === 'session') showLast(changes.lastOutcome?.newValue);
});

ext.storage.session.get('switchingInForce').then(({ switchingInForce }) => {
  document.getElementById('policy').textContent = switchingInForce
    ? 'A policy is in force: listed sites open in Internet Explorer.'
    : 'No policy: nothing switches automatically.';
});

document.getElementById('check').addEventListener('click', check);
document.getElementById('open').addEventListener('click', openCurrentTab);
check();
