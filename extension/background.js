// The background: the menu items "Open link in Internet Explorer", "Open page
// in Internet Explorer" and "Submit this form in Internet Explorer", and the
// popup's requests. Every hand-off goes through handOff (handoff.js); browser
// differences live in platform.js.

// Chromium runs this file as the service worker; Firefox loads platform.js
// and the other scripts before it from the manifest's background.scripts.
if (typeof importScripts === 'function') {
  importScripts('platform.js', 'handoff.js', 'session.js', 'formencode.js', 'sitelist.js', 'vendor/tldts.js', 'samesite.js', 'switchstate.js', 'policy.js', 'switcher.js');
}

const WEB_PAGES = ['http://*/*', 'https://*/*'];

// Submits, in the frame the user right-clicked, the form of the field the
// menu was opened on, and hands what the browser would have sent to Internet
// Explorer. The menu click's activeTab grant lets the script in.
async function submitFormInInternetExplorer(tab, info) {
  let result;
  try {
    const target = { tabId: tab.id, frameIds: [info.frameId ?? 0] };
    await ext.scripting.executeScript({ target, files: ['formencode.js', 'form.js'] });
    const [injection] = await ext.scripting.executeScript({
      target,
      func: (targetElementId) => navbridgeSubmitForm(targetElementId),
      args: [info.targetElementId ?? null],
    });
    result = injection?.result;
  } catch (e) {
    result = { ok: false, error: msg('formUnreachable', e.message) };
  }
  if (!result) result = { ok: false, error: msg('formUnread') };
  if (!result.ok) {
    let error = result.error ?? formProblemText(result);
    if (result.problem === 'unknownTarget' && (await siteNeedsGrant(tab.url))) error = msg('twoSentences', error, msg('formNeedsGrant'));
    const outcome = { ok: false, error, text: error, source: 'form' };
    await recordOutcome(outcome);
    return outcome;
  }
  const details = result.method === 'post'
    ? { url: result.url, request_body: result.body, request_headers: `Content-Type: ${result.contentType}\r\n` }
    : { url: result.url };
  return handOff(details, 'form', tab.windowId);
}

// What stopped a form in form.js ({problem, detail}), in the browser's language.
function formProblemText({ problem, detail }) {
  switch (problem) {
    case 'unknownTarget': return msg('formUnknownTarget');
    case 'notAField': return msg('formNotAField');
    case 'noForm': return msg('formNoForm');
    case 'buttonDisabled': return msg('formButtonDisabled');
    case 'cancelled': return msg('formCancelled');
    case 'invalid': return msg('formInvalid', msg('invalidField', ...detail));
    case 'method': return msg('formMethod', detail);
    case 'protocol': return msg('formProtocol', detail);
    case 'encoding': return msg('formEncoding', detail);
    case 'file': return msg('formFile');
    default: return msg('formStopped');
  }
}

// Chromium tells the extension no more than the frame a menu was opened in,
// so rightclick.js watches right-clicks from document_start on the sites the
// user has granted (optional_host_permissions); Firefox needs no watcher.
async function updateRightClickWatcher() {
  if (isFirefox) return;
  const { origins = [] } = await ext.permissions.getAll();
  const matches = origins.filter((o) => /^(https?|\*):\/\//.test(o) || o === '<all_urls>');
  await ext.scripting.unregisterContentScripts({ ids: ['rightclick'] }).catch(() => {});
  if (!matches.length) return;
  await ext.scripting.registerContentScripts([{
    id: 'rightclick', js: ['rightclick.js'], matches, runAt: 'document_start', allFrames: true,
    matchOriginAsFallback: true, persistAcrossSessions: true,
  }]);
}
ext.permissions.onAdded.addListener(updateRightClickWatcher);
ext.permissions.onRemoved.addListener(updateRightClickWatcher);

ext.runtime.onInstalled.addListener(() => {
  ext.contextMenus.create({
    id: 'open-link', title: msg('menuOpenLink'), contexts: ['link'], targetUrlPatterns: WEB_PAGES,
  });
  ext.contextMenus.create({
    id: 'open-page', title: msg('menuOpenPage'), contexts: ['page'], documentUrlPatterns: WEB_PAGES,
  });
  // Text fields and lists; about:blank and srcdoc frames have no http(s)
  // address, so no document pattern here.
  ext.contextMenus.create({ id: 'submit-form', title: msg('menuSubmitForm'), contexts: ['editable'] });
  updateRightClickWatcher();
});

ext.contextMenus.onClicked.addListener((info, tab) => {
  if (info.menuItemId === 'submit-form') {
    if (tab) submitFormInInternetExplorer(tab, info);
  } else if (info.menuItemId === 'open-link') {
    handOff({ url: info.linkUrl }, 'menu', tab?.windowId);
  } else if (info.menuItemId === 'open-page') {
    handOff({ url: info.pageUrl ?? tab?.url }, 'menu', tab?.windowId);
  }
});

// Requests from the extension's own pages: {type: "ping"} and {type:
// "open", url}. Answers {ok, text, ...}.
ext.runtime.onMessage.addListener((request, sender, sendResponse) => {
  // Only the extension's own pages ask.
  if (sender.id !== ext.runtime.id || !sender.url?.startsWith(ext.runtime.getURL(''))) return false;
  let work;
  if (request.type === 'ping') {
    work = askForHandoff('ping', 'popup').then(
      (reply) => ({ ok: true, text: msg('hostAnswered', reply) }),
      (e) => ({ ok: false, text: explainHostError(e.message) }),
    );
  } else if (request.type === 'open') {
    work = handOff({ url: request.url }, 'popup', Number.isInteger(request.windowId) ? request.windowId : null);
  } else {
    return false;
  }
  work.then(sendResponse);
  return true; // the answer comes later
});

startAutomaticSwitching();
