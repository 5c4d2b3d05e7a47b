// Whether a POST to a site that opens in Internet Explorer may be handed
// over without asking. Internet Explorer sends its cookies with every
// cross-site POST, which Chromium and Firefox hold back by default, so a
// POST that another site's page starts needs the user's confirmation.
// A plain script, loaded by the background after sitelist.js; node's tests
// require it.

// Second-level labels under which country codes register names
// ("example.co.uk", "example.com.au").
var SHARED_SECOND_LEVEL = new Set(['ac', 'co', 'com', 'edu', 'gov', 'ltd', 'me', 'mil', 'net', 'nhs', 'or', 'org',
  'plc', 'sch']);

// An approximation of the registrable domain (there is no public suffix
// list in the extension): an IP address or a one-label name is its own
// site; under a two-letter country code whose next label is one of the
// shared second levels above, the last three labels; else the last two.
// Suffixes outside this rule ("ab.ca", "github.io") make their names one
// site.
function registrableDomain(host) {
  if (host.startsWith('[') || /^\d+(\.\d+){3}$/.test(host)) return host;
  const labels = host.replace(/\.$/, '').split('.');
  if (labels.length <= 2) return labels.join('.');
  const [second, top] = labels.slice(-2);
  const shared = top.length === 2 && SHARED_SECOND_LEVEL.has(second);
  return labels.slice(shared ? -3 : -2).join('.');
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
// unknown) must wait for the user: unless the initiating page is itself one
// that opens in Internet Explorer (`initiatorListed`) or is same-site with
// the target.
function postNeedsConfirmation(target, initiator, initiatorListed) {
  if (!initiator) return true;
  if (initiatorListed) return false;
  return !isSameSite(target, initiator);
}

if (typeof module === 'object' && module.exports) {
  module.exports = { registrableDomain, isSameSite, postNeedsConfirmation };
}
