// What the Chromium and the Firefox switching tests share: the test site
// (its pages, the site list XML and a redirect), the extension's policy
// values, the navigations to a URL and what each must do, and the checks
// that tell Internet Explorer's requests from the browser's.
import { check, sleep, waitOrNull } from './common.mjs';

// The site's pages and site lists, for the test server on `port`.
// `route(req, res)` answers what it knows and returns true; the test sets
// `siteList.xml` and `siteList.status` to change what the next download
// gets.
export function switchSite(port) {
  const base = `http://127.0.0.1:${port}`;
  const site = `127.0.0.1:${port}`;
  const siteList = {
    status: 200,
    xml: `<site-list version="1">
  <site url="${site}/xml-listed"><open-in>IE11</open-in></site>
  <site url="${site}/listed/edge"><open-in>MSEdge</open-in></site>
</site-list>`,
  };
  // The next list is schema v.1: its domain is excluded, one path of it not.
  const changedXml = `<rules version="2"><emie><domain exclude="true">${site}<path exclude="false">/xml-changed</path></domain></emie></rules>`;
  const pages = new Map([['/start.html', `<!doctype html><title>start</title>
<a id="link" href="/listed/link?a=1">listed</a>
<a id="newtab" href="/listed/new-tab" target="_blank">new tab</a>
<a id="unlisted" href="/unlisted/page">unlisted</a>
<form id="post" method="post" action="/listed/post"><input name="q" value="x y"><button>go</button></form>`]]);
  const route = (req, res) => {
    const url = new URL(req.url, 'http://x');
    if (url.pathname === '/sites.xml') {
      res.writeHead(siteList.status, { 'Content-Type': 'text/xml' });
      res.end(siteList.status === 200 ? siteList.xml : 'unavailable');
      return true;
    }
    if (url.pathname === '/redirect') {
      res.writeHead(302, { Location: url.searchParams.get('to') });
      res.end();
      return true;
    }
    if (pages.has(url.pathname)) {
      res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
      res.end(pages.get(url.pathname));
      return true;
    }
    return false;
  };
  // The extension's policy: what each browser puts in its "3rdparty" section.
  const policy = {
    siteListUrl: `${base}/sites.xml`,
    switchRules: [`${site}/listed`, `!${site}/listed/not`, `${site}/listed/not/but-yes`],
    greyListRules: [`${site}/listed/grey`],
    siteListRefreshMinutes: 1,
  };
  // Addresses opened as typed, and what becomes of them.
  const typedSwitch = [
    ['/listed/typed', 'a typed address'],
    [`/redirect?to=${encodeURIComponent('/listed/redirected')}`, 'a server redirect into a listed URL', '/listed/redirected'],
    ['/listed/not/but-yes/x', `the longest rule "${site}/listed/not/but-yes" over "!${site}/listed/not"`],
    ['/xml-listed/page', 'a site from the site list XML (open-in IE11)'],
  ];
  const typedStay = [
    ['/listed/not/here', `the "!" rule "!${site}/listed/not"`],
    ['/listed/grey/page', 'a grey-listed URL'],
    ['/listed/edge/page', 'a site list entry with open-in MSEdge'],
    ['/unlisted/page', 'an unlisted URL'],
  ];
  return { base, site, siteList, changedXml, route, policy, typedSwitch, typedStay };
}

// The checks on what the test server `received`. `browserName` and
// `fromBrowser(request)` tell the browser's own requests from Internet
// Explorer's (navbridge.exe under Wine), by the User-Agent.
export function switchChecks(received, browserName, fromBrowser) {
  const isIE = (r) => !fromBrowser(r);
  // Internet Explorer got GET `pathname`, the browser never asked for it.
  const handedOver = async (pathname, what) => {
    const ie = await waitOrNull(`Internet Explorer to ask for ${pathname}`,
      () => received.find((r) => r.url === pathname && isIE(r)), 60000);
    const own = received.filter((r) => r.url === pathname && fromBrowser(r));
    return check(ie !== null && ie.method === 'GET' && own.length === 0,
      `${what}: Internet Explorer got GET ${pathname}, the site got nothing from ${browserName}`,
      `IE: ${ie?.method ?? 'nothing'}; ${browserName} requests: ${own.length}`);
  };
  // The browser asked for `pathname` itself and Internet Explorer did not.
  const stayed = async (pathname, what) => {
    const own = await waitOrNull(`${browserName} to ask for ${pathname}`,
      () => received.find((r) => r.url === pathname && fromBrowser(r)), 20000);
    await sleep(2000);
    return check(own !== null && !received.some((r) => r.url === pathname && isIE(r)),
      `${what}: stays in ${browserName} (the site got it from ${browserName}, not from Internet Explorer)`);
  };
  return { handedOver, stayed };
}

// Waits for the next site list refresh to bring `changedXml` in (`decide(url)`
// asks the extension), then makes the XML unreachable and checks that the
// last good list is kept. `refresh()` asks the extension to download now.
export async function checkSiteListChanges({ base, siteList, changedXml }, { decide, refresh, pollFor }) {
  siteList.xml = changedXml;
  const changed = await pollFor('the next refresh', async () => ((await decide(`${base}/xml-changed/x`)).action === 'switch' ? true : null), 200000);
  check(changed !== null && (await decide(`${base}/xml-listed/x`)).action === 'stay',
    'a changed XML (now schema v.1) is picked up at the next refresh');
  siteList.status = 500;
  const refreshed = await refresh();
  const kept = await decide(`${base}/xml-changed/y`);
  check(refreshed.siteListState.lastAttempt.ok === false && refreshed.siteListState.lastAttempt.error === 'HTTP 500 Internal Server Error'
    && kept.action === 'switch', `an unreachable XML keeps the last good list (${JSON.stringify(refreshed.siteListState.lastAttempt.error)})`);
}

// The diagnostics page's site list paragraph after the failed download.
export const checkDiagnosticsShowError = (shown) =>
  check(shown.includes('failed: HTTP 500') && shown.includes('the last good list is kept'),
    `the diagnostics page shows the download error: ${JSON.stringify(shown)}`);

// The diagnostics page's policy table (`rows`: its cells' texts, header
// first) and the line under it (`storeLine`): the policy's own values come
// from managed storage, the others are defaults, and the line names where
// this browser's managed storage comes from (`store`, a word of it).
export function checkDiagnosticsPolicy(rows, storeLine, store) {
  const from = Object.fromEntries(rows.slice(1).map(([key, , source]) => [key, source]));
  check(from.switchRules === 'managed storage' && from.siteListUrl === 'managed storage' && from.parsingMode === 'default'
    && storeLine.startsWith('Managed storage: ') && storeLine.includes(store),
    `the diagnostics page shows where each policy value came from: ${JSON.stringify(from)}, ${JSON.stringify(storeLine)}`);
}

// waitOrNull for a condition that needs to await: polls until it yields a
// value, or prints the timeout and yields null.
export async function pollFor(what, condition, ms) {
  const end = Date.now() + ms;
  while (Date.now() < end) {
    const value = await condition();
    if (value) return value;
    await sleep(500);
  }
  console.log(`     timed out after ${ms} ms waiting for ${what}`);
  return null;
}
