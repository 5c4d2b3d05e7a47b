// Everything that differs between Chromium and Firefox. Loaded first by the
// background (Firefox: background.scripts; Chromium: importScripts from the
// service worker) and the popup.

// Firefox has `browser` (promises); Chromium has `chrome`, whose MV3 calls
// return promises too (newer Chromium may also define `browser`).
const ext = globalThis.browser ?? globalThis.chrome;

const isFirefox = ext.runtime.getURL('').startsWith('moz-extension:');

// The text of message `key` (_locales/<language>/messages.json) in the
// browser's language, its placeholders filled from `substitutions` in order.
function msg(key, ...substitutions) {
  return ext.i18n.getMessage(key, substitutions.map(String));
}

// The extension's pages name their texts' messages in data-i18n; this script
// runs after their markup, so each element gets its text before it shows.
for (const element of globalThis.document?.querySelectorAll('[data-i18n]') ?? []) {
  element.textContent = msg(element.dataset.i18n);
}

// Firefox's sendNativeMessage takes any JSON value; Chromium's only objects,
// so a bare string such as "ping" must go over a port there.
const sendNativeMessageTakesStrings = isFirefox;

// Where this browser's managed storage comes from. Neither browser tells an
// extension which of these a value was read from, so the diagnostics page
// names the store and this explanation.
const MANAGED_STORAGE_ORIGIN = isFirefox ? msg('managedStorageOriginFirefox') : msg('managedStorageOrigin');

// Why a port closed: Firefox puts it on the port, Chromium on lastError.
// null when the other side simply went away.
function portErrorMessage(port) {
  const error = isFirefox ? port.error : globalThis.chrome.runtime.lastError;
  return error ? error.message : null;
}

// What the browser calls an uninstalled or refused host, with the command
// that fixes it. Chromium tells "not found" from "forbidden"; Firefox says
// "No such native application <name>" for both.
function explainHostError(message) {
  const id = ext.runtime.id;
  const install = isFirefox
    ? `navbridge-setup install --firefox-extension ${id}`
    : `navbridge-setup install --chromium-extension ${id}`;
  // Chromium and Firefox have their own words for "extension" in some
  // languages, hence a message for each.
  if (message.includes('not found') || message.startsWith('No such native application')) {
    return isFirefox ? msg('hostNotInstalledFirefox', message, install) : msg('hostNotInstalled', message, install);
  }
  if (message.includes('forbidden')) {
    return isFirefox ? msg('hostForbiddenFirefox', message, id, install) : msg('hostForbidden', message, id, install);
  }
  return message;
}

// The match pattern that grants an http(s) page's site, e.g.
// "https://example.org/*" (patterns have no port).
function sitePattern(url) {
  const { protocol, hostname } = new URL(url);
  return `${protocol}//${hostname}/*`;
}

// Chromium reports no menu target: forms are read only on sites the user has
// granted, where rightclick.js watches right-clicks. null in Firefox.
async function siteNeedsGrant(url) {
  if (isFirefox || !/^https?:/.test(url ?? '')) return false;
  return !(await ext.permissions.contains({ origins: [sitePattern(url)] }));
}
