// The one way to Internet Explorer: every hand-off to the navbridge host
// (menu items, the popup, forms, automatic switching) goes through handOff,
// which lets only http and https URLs through and records how each ended.
// A plain script: Chromium's service worker loads it with importScripts,
// Firefox from the manifest's background.scripts, both after platform.js.

// Must match the name navbridge-setup registers.
const HOST_NAME = 'org.navbridge.host';
// How long a request may wait for the host's reply.
const HOST_TIMEOUT_MS = 15000;
// The policy build's open port to the session host (session.js), set by its
// background; while the session host answers, hand-offs and "Check host"
// go over it, else (null, not installed, its port down) to navbridge.exe.
let sessionLink = null;

// Why `url` must not go to the host, or null when it may. The host opens
// whatever it is given, so file:, javascript:, the browser's and the
// extensions' own pages and the like stop here.
function handoffUrlProblem(url) {
  let parsed;
  try {
    parsed = new URL(url);
  } catch {
    return msg('notAnAddress', JSON.stringify(String(url)));
  }
  if (parsed.protocol === 'http:' || parsed.protocol === 'https:') return null;
  return msg('onlyHttp', parsed.protocol);
}

// `url` without a user name and password: Internet Explorer would send
// them to the site, and the hand-off log would keep them. Anything that is
// not a URL comes back as it is (handoffUrlProblem refuses it).
function withoutCredentials(url) {
  let parsed;
  try {
    parsed = new URL(url);
  } catch {
    return url;
  }
  if (!parsed.username && !parsed.password) return url;
  parsed.username = '';
  parsed.password = '';
  return parsed.href;
}

// "POST https://example.org/path" for a request with a body, else "GET" and
// the whole URL: where a hand-off goes, as the popup names it.
function handoffDestination({ url, request_body: body }) {
  if (body === undefined) return `GET ${url}`;
  const parsed = new URL(url);
  return `POST ${parsed.origin}${parsed.pathname}`;
}

// Sends one message to the host over a new port and resolves with its reply,
// or rejects with the browser's error text (see explainHostError) or after
// HOST_TIMEOUT_MS without one. The port is closed after the reply; the host
// then ends on its own.
function askHost(message, hostName = HOST_NAME, timeoutMs = HOST_TIMEOUT_MS) {
  return new Promise((resolve, reject) => {
    let port;
    try {
      port = ext.runtime.connectNative(hostName);
    } catch (e) {
      reject(e);
      return;
    }
    let settled = false;
    const finish = (fn, value) => {
      if (settled) return;
      settled = true;
      clearTimeout(timer);
      fn(value);
    };
    const timer = setTimeout(() => {
      port.disconnect();
      finish(reject, new Error(msg('hostTimeout', timeoutMs / 1000)));
    }, timeoutMs);
    port.onMessage.addListener((reply) => {
      port.disconnect();
      finish(resolve, reply);
    });
    port.onDisconnect.addListener((closed) => {
      finish(reject, new Error(portErrorMessage(closed) ?? msg('hostClosed')));
    });
    port.postMessage(message);
  });
}

// What the HRESULTs Internet Explorer commonly fails with mean: the
// HRESULT's name and the message that explains it.
const HRESULT_MEANINGS = new Map([
  [-2147221164, ['REGDB_E_CLASSNOTREG', () => msg('hresultClassNotReg')]],
  [-2147221005, ['CO_E_CLASSSTRING', () => msg('hresultClassNotReg')]],
  [-2146959355, ['CO_E_SERVER_EXEC_FAILURE', () => msg('hresultExecFailure')]],
  [-2147024891, ['E_ACCESSDENIED', () => msg('hresultAccessDenied')]],
  [-2147023174, ['RPC_S_SERVER_UNAVAILABLE', () => msg('hresultIeGone')]],
  [-2147417848, ['RPC_E_DISCONNECTED', () => msg('hresultIeGone')]],
  [-2147024809, ['E_INVALIDARG', () => msg('hresultInvalidArg')]],
  [-2147024882, ['E_OUTOFMEMORY', () => msg('hresultOutOfMemory')]],
  [-2147467259, ['E_FAIL', () => msg('hresultFail')]],
]);

// The host's reply with a failing HRESULT explained, e.g. "Navigate IE
// failed: -2147221164 (REGDB_E_CLASSNOTREG: ...)".
function explainReply(reply) {
  const failed = /^Navigate IE failed: (-?\d+)$/.exec(reply);
  if (!failed) return reply;
  const hr = Number(failed[1]);
  const known = HRESULT_MEANINGS.get(hr);
  if (known) return msg('replyExplained', reply, known[0], known[1]());
  return msg('replyUnknownHresult', reply, (hr >>> 0).toString(16).toUpperCase().padStart(8, '0'));
}

// Shows an outcome on the toolbar button (its tooltip has the full text) and
// keeps it for the popup.
async function recordOutcome(outcome) {
  await Promise.all([
    ext.action.setBadgeBackgroundColor({ color: outcome.ok ? '#2e7d32' : '#c62828' }),
    ext.action.setBadgeText({ text: outcome.ok ? msg('badgeOk') : msg('badgeError') }),
    ext.action.setTitle({ title: msg('badgeTitle', outcome.text) }),
    ext.storage.session.set({ lastOutcome: outcome }),
  ]).catch(() => {});
}

// The host's answer to `message` ({url, ...} or "ping"): the session host's
// over its port when it answers there, else navbridge.exe's. A hand-off
// `source` other than "switch" is one the user asked for (byHand), and
// `windowId` is the browser window it came from, where whatever the window
// sends back opens.
async function askForHandoff(message, source, windowId) {
  if (sessionLink && (await sessionLink.ready())) {
    const request = message === 'ping' ? { type: 'ping' } : { type: 'navigate', ...message, byHand: source !== 'switch' };
    const answer = await sessionLink.request(request, { windowId: windowId ?? null });
    return String(answer.reply ?? '');
  }
  return askHost(message);
}

// Hands `details` ({url, request_body?, request_headers?}: request_headers as
// "Name: value\r\n" lines) to the host, which opens it in Internet Explorer.
// `source` says who asks ("menu", "popup", "form", "switch", ...), and
// `windowId` (when known) which browser window. Refuses, sending nothing,
// what handoffUrlProblem refuses. Resolves, never rejects, with {ok, text,
// destination, reply?, error?, source}; `text` names the destination and
// the outcome and is what the badge and the popup show.
async function handOff(details, source, windowId = null) {
  const problem = handoffUrlProblem(details?.url);
  let outcome;
  if (problem) {
    outcome = { ok: false, error: problem, text: problem };
  } else {
    const url = withoutCredentials(details.url);
    const destination = handoffDestination({ ...details, url });
    const message = { url };
    if (details.request_body !== undefined) message.request_body = details.request_body;
    if (details.request_headers !== undefined) message.request_headers = details.request_headers;
    try {
      const reply = explainReply(await askForHandoff(message, source, windowId));
      const ok = reply.startsWith('Navigate IE succeeded');
      outcome = ok ? { ok, reply, destination } : { ok, error: reply, destination };
      outcome.text = msg('handoffOutcome', destination, reply);
    } catch (e) {
      const error = explainHostError(e.message);
      outcome = { ok: false, error, destination, text: msg('handoffOutcome', destination, error) };
    }
  }
  outcome.source = source;
  await recordOutcome(outcome);
  return outcome;
}

if (typeof module === 'object' && module.exports) {
  module.exports = { handoffUrlProblem, withoutCredentials, handoffDestination };
}
