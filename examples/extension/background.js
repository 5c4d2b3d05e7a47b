// The service worker: talks to the navbridge host and offers "Open in
// Internet Explorer" for pages and links.

// Must match the name navbridge-setup registers.
const HOST_NAME = 'org.navbridge.host';

// Sends one message to the host over a new port and resolves with the host's
// reply (a string), or rejects with an Error whose message says what went
// wrong: "Specified native messaging host not found." when the host is not
// installed, "Access to the specified native messaging host is forbidden."
// when this extension's ID is not in the host's manifest, "Native host has
// exited." when the host ended without answering.
//
// A port (connectNative) is used rather than sendNativeMessage because the
// host's "ping" command is a bare JSON string, which Chromium only sends on
// a port. The port is closed after the reply; the host then ends on its own.
function askHost(message, hostName = HOST_NAME) {
  return new Promise((resolve, reject) => {
    let port;
    try {
      port = chrome.runtime.connectNative(hostName);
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
    port.onDisconnect.addListener(() => {
      if (answered) return;
      const error = chrome.runtime.lastError;
      reject(new Error(error ? error.message : 'The host closed the connection without a reply.'));
    });
    port.postMessage(message);
  });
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

// Shows an outcome on the toolbar button: its tooltip carries the full text.
function showOutcome(ok, text) {
  chrome.action.setBadgeBackgroundColor({ color: ok ? '#2e7d32' : '#c62828' });
  chrome.action.setBadgeText({ text: ok ? 'OK' : 'ERR' });
  chrome.action.setTitle({ title: 'navbridge: ' + text });
}

async function openAndShow(url) {
  try {
    const reply = await openInInternetExplorer({ url });
    showOutcome(reply.startsWith('Navigate IE succeeded'), reply);
    return reply;
  } catch (e) {
    showOutcome(false, e.message);
    throw e;
  }
}

chrome.runtime.onInstalled.addListener(() => {
  chrome.contextMenus.create({
    id: 'open-link',
    title: 'Open link in Internet Explorer',
    contexts: ['link'],
  });
  chrome.contextMenus.create({
    id: 'open-page',
    title: 'Open page in Internet Explorer',
    contexts: ['page'],
  });
});

chrome.contextMenus.onClicked.addListener((info, tab) => {
  const url = info.menuItemId === 'open-link' ? info.linkUrl : (info.pageUrl || tab?.url);
  if (url) openAndShow(url).catch(() => {});
});

// Requests from the popup: {type: "ping"} or {type: "open", url}. Answers
// {ok: true, reply} or {ok: false, error}.
chrome.runtime.onMessage.addListener((request, sender, sendResponse) => {
  const work = request.type === 'ping' ? ping() : openAndShow(request.url);
  work.then(
    (reply) => sendResponse({ ok: true, reply }),
    (e) => sendResponse({ ok: false, error: e.message }),
  );
  return true; // the answer comes later
});

// For automated tests (and the curious, from the service worker's console):
// each resolves with {ok: true, reply} or {ok: false, error}.
globalThis.navbridgeTest = {
  ping: (hostName) => settle(ping(hostName)),
  navigate: (details, hostName) => settle(openInInternetExplorer(details, hostName)),
};

function settle(promise) {
  return promise.then(
    (reply) => ({ ok: true, reply }),
    (e) => ({ ok: false, error: e.message }),
  );
}
