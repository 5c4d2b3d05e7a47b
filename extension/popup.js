// The popup: the host's status ("Check host" asks again), "Open in Internet
// Explorer" for the current tab, and the last hand-off's outcome. The work
// happens in the background (background.js, handoff.js).

const host = document.getElementById('host');
const last = document.getElementById('last');

function show(line, ok, text) {
  line.className = `line ${ok ? 'ok' : 'error'}`;
  line.textContent = ok ? text : msg('errorText', text);
}

async function check() {
  host.className = 'line';
  host.textContent = msg('popupCheckingHost');
  const result = await ext.runtime.sendMessage({ type: 'ping' });
  show(host, result.ok, result.text);
}

async function openCurrentTab() {
  const [tab] = await ext.tabs.query({ active: true, currentWindow: true });
  if (!tab?.url) {
    show(last, false, msg('popupNoAddress'));
    return;
  }
  last.className = 'line';
  last.textContent = msg('popupOpening', tab.url);
  const outcome = await ext.runtime.sendMessage({ type: 'open', url: tab.url, windowId: tab.windowId });
  show(last, outcome.ok, outcome.text);
}

// The last hand-off (menu items and forms included), as the background
// recorded it.
ext.storage.session.get('lastOutcome').then((items) => {
  if (items.lastOutcome) show(last, items.lastOutcome.ok, items.lastOutcome.text);
});

// Chromium: "Allow forms on this site" while the tab's site is not granted;
// from the next page load on, rightclick.js watches right-clicks there.
async function offerSiteGrant() {
  const [tab] = await ext.tabs.query({ active: true, currentWindow: true });
  if (!(await siteNeedsGrant(tab?.url))) return;
  const allow = document.getElementById('allow');
  allow.hidden = false;
  allow.addEventListener('click', async () => {
    const granted = await ext.permissions.request({ origins: [sitePattern(tab.url)] });
    allow.hidden = granted;
    if (granted) show(last, true, msg('popupFormsGranted'));
  });
}

ext.storage.session.get('switchingInForce').then(({ switchingInForce }) => {
  document.getElementById('policy').textContent = switchingInForce
    ? msg('policyInForce')
    : msg('popupNoPolicy');
});

document.getElementById('check').addEventListener('click', check);
document.getElementById('open').addEventListener('click', openCurrentTab);
check();
offerSiteGrant();
