// What the Chromium and the Firefox switching tests share: the test site
// (its pages, the site list XML and a redirect), the extension's policy
// values, the navigations to a URL and what each must do, the POST forms,
// and the checks that tell Internet Explorer's requests from the browser's.
//
// POST forms: each test serves postFormsPage twice (its forms posting to an
// unlisted and to a listed prefix), submits each form on both, and compares
// what the browser posted to the unlisted copy with what Internet Explorer
// got for the listed one.
import http from 'node:http';
import { check, sleep, waitOrNull, withoutBoundary } from './common.mjs';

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
<form id="get-form" action="/listed/get-form"><input name="q" value="a b&amp;c"><button id="get-submit">Go</button></form>`],
  ['/forms/unlisted.html', postFormsPage('/unlisted/post')],
  ['/forms/listed.html', postFormsPage('/listed/post')],
  // On another site (localhost is not 127.0.0.1), posting to the listed one.
  ['/forms/cross-site.html', postFormsPage(`${base}/listed/cross`)]]);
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

// The forms navbridge carries: #post-<key>, each with the same text fields.
export const CARRIED_POSTS = [
  { key: 'urlencoded', enctype: 'application/x-www-form-urlencoded' },
  { key: 'text', enctype: 'text/plain' },
  { key: 'multipart', enctype: 'multipart/form-data' },
];

// A url-encoded form that opens its response in a new tab: the POST starts
// in a tab other than the form's.
export const NEW_TAB_POST = { key: 'newtab', enctype: 'application/x-www-form-urlencoded' };

// The forms that stay in the browser: #post-<key>, and the notice (the
// data-state of the extension's page) that says why.
export const HELD_POSTS = [
  { key: 'file', state: 'file', what: 'a file upload' },
  { key: 'latin1', state: 'encoding', what: 'a form encoded as windows-1252' },
  { key: 'late', state: 'differs', what: 'a form whose fields a page script changes after navbridge read them' },
];

// Fields whose encodings differ between the enctypes: reserved characters,
// non-ASCII, a line break (textarea: LF in the page, CR LF when sent),
// quotation marks in a name, and the submitter's own name and value.
const FIELDS = `<input name="q" value="x y&amp;z=1+1 Grüße ✓ 😀">
  <input type="hidden" name="say &quot;hi&quot;" value="&quot;quoted&quot; 'single'">
  <textarea name="note">first line
second line</textarea>
  <input type="checkbox" name="agree" value="yes" checked><input type="checkbox" name="no" value="never">`;

// A page with every form, posting to `${actionPrefix}/<key>`.
export function postFormsPage(actionPrefix) {
  const form = (key, attributes, extra = '') => `<form id="post-${key}" method="post" action="${actionPrefix}/${key}" ${attributes}>
  ${FIELDS}${extra}
  <button name="go" value="sent">Send</button>
</form>`;
  return `<!doctype html>
<meta charset="utf-8">
<title>navbridge POST forms</title>
${CARRIED_POSTS.map(({ key, enctype }) => form(key, `enctype="${enctype}"`)).join('\n')}
${form('file', 'enctype="multipart/form-data"', '<input type="file" name="upload">')}
${form('latin1', 'accept-charset="windows-1252"')}
${form('late', '')}
${form(NEW_TAB_POST.key, `enctype="${NEW_TAB_POST.enctype}" target="_blank"`)}
<script>
  // Runs after the extension's listener, which the browser added first.
  addEventListener('formdata', (event) => {
    if (event.target.id === 'post-late') event.formData.append('late', 'added');
  });
</script>
`;
}

// Prints the checks of one carried form: Internet Explorer got POST with
// exactly the body and Content-Type the browser posts (multipart: up to the
// boundary, which each chooses), and the listed site got nothing from the
// browser. `fromBrowser`: the browser's request to the unlisted copy;
// `fromIE`: Internet Explorer's to the listed URL; `browserToListed`: the
// browser's requests to the listed URL.
export function checkCarriedPost(browserName, { enctype, key }, fromBrowser, fromIE, browserToListed) {
  const what = `the POST form #post-${key} (${enctype}) to a listed URL`;
  if (!check(fromBrowser && fromIE, `${what}: the server got it from ${browserName} (unlisted copy) and from Internet Explorer`,
    `${browserName}: ${fromBrowser ? 'yes' : 'nothing'}; IE: ${fromIE ? 'yes' : 'nothing'}`)) return;
  const [b, ie] = [withoutBoundary(fromBrowser), withoutBoundary(fromIE)];
  console.log(`     ${browserName}: ${fromBrowser.method} ${fromBrowser.url} ${b.type} ${JSON.stringify(b.body.toString('utf8'))}`);
  console.log(`     IE:       ${fromIE.method} ${fromIE.url} ${ie.type} ${JSON.stringify(ie.body.toString('utf8'))}`);
  check(fromIE.method === 'POST' && fromBrowser.method === 'POST' && fromIE.url.endsWith(`/${key}`),
    `${what}: Internet Explorer got POST ${fromIE.url}`);
  check(ie.body.equals(b.body), `${what}: Internet Explorer got exactly the body ${browserName} posts (${fromIE.body.length} bytes${
    enctype.startsWith('multipart') ? ', boundaries aside' : ''})`, `IE ${ie.body.toString('hex')} vs ${b.body.toString('hex')}`);
  check(ie.type === b.type && b.type.startsWith(enctype), `${what}: with its Content-Type (${fromIE.headers['content-type']})`,
    `IE ${ie.type} vs ${b.type}`);
  check(browserToListed.length === 0, `${what}: the listed site got nothing from ${browserName}`);
}

// Prints the check of a form that stays: the extension's page shows its
// notice (`shown`: {title, docTitle, state}), titled so, and nobody got the form.
export function checkHeldPost({ what, state }, shown, requests) {
  check(shown.title === 'This form was not sent' && shown.docTitle === shown.title && shown.state === state && requests.length === 0,
    `${what} stays in the browser with its notice ("${shown.title}", tab titled "${shown.docTitle}", ${shown.state}); the site got nothing`,
    `${requests.length} request(s) for it`);
}

// --- Site-list decisions as Legacy Browser Support makes them -------------
// A host rule with the test server's port, for a second loopback address
// that serves the same site (127.0.0.1 itself is listed by path only, so a
// host rule for it would switch every page), and a site rule that wins over
// a shorter grey-list rule. Call before the policy is written: adds the
// rules to `testSite.policy` and serves `server`'s site on 127.0.0.2 too.
// Returns `typed`, [URL, what, pathname] for each address to open as typed,
// each to be handed over, and `checkDiagnostics(tested, warnings)` for the
// diagnostics page's texts once its URL tester has checked `typed[1]`.
export async function addSiteListCases(testSite, server) {
  const hostPort = `127.0.0.2:${server.address().port}`;
  const overGrey = `${testSite.site}/listed/grey/switch`;
  const grey = testSite.policy.greyListRules[0];
  testSite.policy.switchRules.push(hostPort, overGrey);
  const alias = http.createServer((req, res) => server.emit('request', req, res)).unref();
  await new Promise((resolve) => alias.listen(server.address().port, '127.0.0.2', resolve));
  const typed = [
    [`http://${hostPort}/host-port/page`, `the host:port rule "${hostPort}"`, '/host-port/page'],
    [`${testSite.base}/listed/grey/switch/page`, `the site rule "${overGrey}" over the shorter grey-list rule "${grey}"`,
      '/listed/grey/switch/page'],
  ];
  const checkDiagnostics = (tested, warnings) => {
    check(tested.startsWith(`Opens in Internet Explorer: site list rule "${overGrey}"`) && tested.includes(`wins over grey list rule "${grey}"`),
      `the diagnostics page's URL tester names both rules and the winner: ${JSON.stringify(tested)}`);
    check(warnings.includes(`"${hostPort}" (policy) also matches x${hostPort}`) && warnings.includes('IESiteListMode'),
      `the diagnostics page warns about the Default-mode host rule "${hostPort}" and recommends IESiteListMode`, JSON.stringify(warnings));
  };
  return { typed, checkDiagnostics };
}
