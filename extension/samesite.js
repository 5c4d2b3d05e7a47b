// Whether a POST to a site that opens in Internet Explorer may be handed
// over without asking. Internet Explorer sends its cookies with every
// cross-site POST, which Chromium and Firefox hold back by default, so a
// POST that another site's page starts needs the user's confirmation.
// A plain script, loaded by the background after sitelist.js and
// vendor/tldts.js; node's tests require it.

// The Public Suffix List's lookup (vendor/tldts.js, loaded before this
// script in the browsers; a module in node).
var publicSuffixes = typeof module === 'object' && module.exports ? require('./vendor/tldts.js') : globalThis.tldts;

// The registrable domain by the Public Suffix List, its private section
// included (names under "github.io" belong to different owners). A host
// without one (an IP address, a one-label name such as "intranet", a
// public suffix itself) is its own site.
function registrableDomain(host) {
  const domain = publicSuffixes.getDomain(host, { allowPrivateDomains: true });
  return domain ?? host.replace(/\.$/, '');
}

// Same scheme and the same registrable domain.
function isSameSite(a, b) {
  try {
    const [x, y] = [new URL(a), new URL(b)];
    return x.protocol === y.protocol && registrableDomain(x.hostname) === registrableDomain(y.hostname);
  } catch {
    return false;
  }
}

// Whether a POST to `target` started by the page at `initiator` (null when
// unknown) must wait for the user: unless the initiating page is same-site
// with the target.
function postNeedsConfirmation(target, initiator) {
  if (!initiator) return true;
  return !isSameSite(target, initiator);
}

if (typeof module === 'object' && module.exports) {
  module.exports = { registrableDomain, isSameSite, postNeedsConfirmation };
}
