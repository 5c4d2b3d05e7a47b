// The background: talks to the navbridge host and offers "Open in Internet
// Explorer" for pages and links and "Submit this form in Internet Explorer"
// for form fields. Browser differences live in platform.js.

// Chromium runs this file as the service worker; Firefox loads platform.js
// before it from the manifest's background.scripts.
if (typeof importScripts === 'function') importScripts('platform.js', 'sitelist.js', 'policy.js', 'switcher.js');

// Must match the name navbridge-setup registers.
const HOST_NAME = 'org.navbridge.host';
const FORM_HEADERS = 'Content-Type: application/x-www-form-urlencoded\r\n';

// Sends one message to the host over a new port and resolves with the host's
// reply (a string), or rejects with an Error carrying the browser's text:
// Chromium says "Specified native messaging host not found.", "Access to the
// specified native messaging host is forbidden." or "Native host has
// exited."; Firefox says "No such native application org.navbridge.host".
// The port is closed after the reply; the host then ends on its own.
function askHost(message, hostName = HOST_NAME) {
  return new Promise((resolve, reject) => {
    let port;
    try {
      port = ext.runtime.connectNative(hostName);
    } catch (e) {
      reject(e);
      return;
    }
    let answered = false;
    port.onMessage.addListener((reply) => {
      answered = true;
      port.disconnect();
      resolve(reply);
    });
    port.onDisconnect.addListener((closed) => {
      if (answered) return;
      reject(new Error(portErrorMessage(closed) ?? 'The host closed the connection without a reply.'));
    });
    port.postMessage(message);
  });
}

// One message through sendNativeMessage (a new host process per call);
// strings go over a port where the browser refuses them.
function askHostOnce(message, hostName = HOST_NAME) {
  if (typeof message === 'string' && !sendNativeMessageTakesStrings) return askHost(message, hostName);
  return ext.runtime.sendNativeMessage(hostName, message);
}

// The host's ping reply, e.g. "pong (navbridge: ...)".
function ping(hostName) {
  return askHost('ping', hostName);
}

// Asks the host to open `details.url` in Internet Explorer, optionally as a
// POST with `details.request_body` and extra `details.request_headers`
// ("Name: value\r\n" lines). Resolves with the host's reply, e.g.
// "Navigate IE succeeded: 0".
function openInInternetExplorer(details, hostName) {
  const message = { url: details.url };
  if (details.request_body !== undefined) message.request_body = details.request_body;
  if (details.request_headers !== undefined) message.request_headers = details.request_headers;
  return askHost(message, hostName);
}

// Asks the content script in the tab's frame for the form of the field the
// context menu was opened on, and sends that form to Internet Explorer as the
// browser would submit it. Rejects, sending nothing, when the form cannot be
// sent (a file input, multipart/form-data, not UTF-8, ...).
async function submitFormInInternetExplorer(tabId, frameId = 0) {
  let form;
  try {
    form = await ext.tabs.sendMessage(tabId, { type: 'collect-form' }, { frameId });
  } catch (e) {
    throw new Error(`Could not reach this page's form (reload the page and try again): ${e.message}`);
  }
  if (!form) throw new Error('Could not reach this page\'s form (reload the page and try again).');
  if (!form.ok) throw new Error(form.error);
  const details = form.method === 'post'
    ? { url: form.url, request_body: form.body, request_headers: FORM_HEADERS }
    : { url: form.url };
  const reply = await openInInternetExplorer(details);
  return `${form.method.toUpperCase()} ${form.url}: ${reply}`;
}

// Shows an outcome on the toolbar button (its tooltip carries the full text)
// and keeps it for the popup.
async function showOutcome(ok, text) {
  await Promise.all([
    ext.action.setBadgeBackgroundColor({ color: ok ? '#2e7d32' : '#c62828' }),
    ext.action.setBadgeText({ text: ok ? 'OK' : 'ERR' }),
    ext.action.setTitle({ title: `navbridge: ${text}` }),
    ext.storage.session.set({ lastOutcome: { ok, text } }),
  ]);
}

// Runs one request and records how it ended. Resolves with {ok: true, reply}
// or {ok: false, error}.
async function run(request) {
  let outcome;
  try {
    const reply = await request();
    outcome = { ok: !reply.includes('Navigate IE failed'), reply };
    await showOutcome(outcome.ok, reply);
  } catch (e) {
    outcome = { ok: false, error: explainHostError(e.message) };
    await showOutcome(false, outcome.error);
  }
  return outcome;
}

ext.runtime.onInstalled.addListener(() => {
  ext.contextMenus.create({ id: 'open-link', title: 'Open link in Internet Explorer', contexts: ['link'] });
  ext.contextMenus.create({ id: 'open-page', title: 'Open page in Internet Explorer', contexts: ['page'] });
  ext.contextMenus.create({ id: 'submit-form', title: 'Submit this form in Internet Explorer', contexts: ['editable'] });
});

ext.contextMenus.onClicked.addListener((info, tab) => {
  if (info.menuItemId === 'submit-form') {
    if (tab) run(() => submitFormInInternetExplorer(tab.id, info.frameId));
    return;
  }
  const url = info.menuItemId === 'open-link' ? info.linkUrl : (info.pageUrl || tab?.url);
  if (url) run(() => openInInternetExplorer({ url }));
});

// Requests from the extension's own pages: {type: "ping"}, {type: "open",
// url} or {type: "submit-form", tabId, frameId} (what the menu item does).
// Answers {ok: true, reply} or {ok: false, error}.
ext.runtime.onMessage.addListener((request, sender, sendResponse) => {
  // Only the extension's own pages ask; content scripts only answer.
  if (sender.id !== ext.runtime.id || !sender.url?.startsWith(ext.runtime.getURL(''))) return false;
  let work;
  if (request.type === 'ping') {
    work = ping().then((reply) => ({ ok: true, reply }), (e) => ({ ok: false, error: explainHostError(e.message) }));
  } else if (request.type === 'open') {
    work = run(() => openInInternetExplorer({ url: request.url }));
  } else if (request.type === 'submit-form') {
    work = run(() => submitFormInInternetExplorer(request.tabId, request.frameId ?? 0));
  } else {
    return false;
  }
  work.then(sendResponse);
  return true; // the answer comes later
});

// For automated tests (and the curious, from the background's console):
// each resolves with {ok: true, reply} or {ok: false, error} and records
// nothing.
globalThis.navbridgeTest = {
  ping: (hostName) => settle(ping(hostName)),
  pingOnce: (hostName) => settle(askHostOnce('ping', hostName)),
  navigate: (details, hostName) => settle(openInInternetExplorer(details, hostName)),
};

function settle(promise) {
  return promise.then(
    (reply) => ({ ok: true, reply }),
    (e) => ({ ok: false, error: e.message }),
  );
}

startAutomaticSwitching();
