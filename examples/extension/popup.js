// The popup: a status line, "Check host" and "Open in Internet Explorer" for
// the current tab. The work happens in the service worker (background.js).

const status = document.getElementById('status');

function show(result, label) {
  status.className = result.ok ? 'ok' : 'error';
  status.textContent = result.ok ? label + result.reply : 'Error: ' + explain(result.error);
}

// Adds a hint to the browser's terse messages.
function explain(error) {
  if (error.includes('not found')) {
    return error + '\nIs navbridge installed? Run "navbridge-setup install --chromium-extension ' +
      chrome.runtime.id + '".';
  }
  if (error.includes('forbidden')) {
    return error + '\nThe host manifest does not list this extension (' + chrome.runtime.id + ').';
  }
  return error;
}

async function check() {
  status.className = '';
  status.textContent = 'Checking the host…';
  show(await chrome.runtime.sendMessage({ type: 'ping' }), 'Host answered: ');
}

async function openCurrentTab() {
  const [tab] = await chrome.tabs.query({ active: true, currentWindow: true });
  if (!tab || !tab.url) {
    show({ ok: false, error: 'This tab has no address to open.' });
    return;
  }
  status.className = '';
  status.textContent = 'Opening ' + tab.url + ' …';
  show(await chrome.runtime.sendMessage({ type: 'open', url: tab.url }), '');
}

document.getElementById('check').addEventListener('click', check);
document.getElementById('open').addEventListener('click', openCurrentTab);
check();
