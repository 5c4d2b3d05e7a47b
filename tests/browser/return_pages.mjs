// What the Chromium and the Firefox tests of the way back from Internet
// Explorer share: the test site and its policy, Internet Explorer's real
// windows on the run's X display (xdotool types into their address bar as a
// person would), the session host's processes, and the cases, which each
// test runs with its own browser's hands.
//
// Internet Explorer is Wine's, opened by navbridge-session.exe under Wine;
// the test server tells its requests from the browser's by the User-Agent.
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { check, sleep, waitOrNull, pollAsync } from './common.mjs';

export const SESSION_HOST_NAME = 'org.navbridge.session';
const ENGLISH = JSON.parse(fs.readFileSync(new URL('../../extension/_locales/en/messages.json', import.meta.url), 'utf8'));
// An English message with its placeholders filled in order.
export function english(key, ...values) {
  const entry = ENGLISH[key];
  return entry.message.replace(/\$(\w+)\$/g, (_, name) => {
    const n = Number(entry.placeholders[name.toLowerCase()].content.slice(1));
    return String(values[n - 1]);
  });
}

// The site on the test server's `port`: a start page with a listed and an
// unlisted link, the site list XML with an IE11, a None (neutral) and an
// MSEdge entry, and the extension's policy.
export function returnSite(port, standIn = '') {
  const base = `http://127.0.0.1:${port}`;
  const site = `127.0.0.1:${port}`;
  const xml = `<site-list version="1">
  <site url="${site}/xml-listed"><open-in>IE11</open-in></site>
  <site url="${site}/neutral"><open-in>None</open-in></site>
  <site url="${site}/edge"><open-in>MSEdge</open-in></site>
</site-list>`;
  const start = `<!doctype html><title>start</title>
<a id="listed" href="/listed/start">listed</a> <a id="unlisted" href="/unlisted/linked">unlisted</a>
<a id="listed-idle" href="/listed/after-idle">listed, after a while</a>
<a id="listed-quit" href="/listed/before-quit">listed, before the browser quits</a>`;
  const route = (req, res) => {
    const { pathname } = new URL(req.url, 'http://x');
    if (pathname !== '/sites.xml' && pathname !== '/start.html') return false;
    res.writeHead(200, { 'Content-Type': pathname === '/sites.xml' ? 'text/xml' : 'text/html; charset=utf-8' });
    res.end(pathname === '/sites.xml' ? xml : start);
    return true;
  };
  const policy = {
    siteListUrl: `${base}/sites.xml`,
    switchRules: [`${site}/listed`],
    greyListRules: [`${site}/grey`],
    parsingMode: 'IESiteListMode',
    returnBrowserPath: standIn,
    returnBrowserParameters: STAND_IN_PARAMETERS,
  };
  return { base, site, route, policy };
}

// Internet Explorer's top-level windows on the display.
export function ieWindows() {
  try {
    return execFileSync('xdotool', ['search', '--name', 'Internet Explorer'], { encoding: 'utf8', timeout: 10000 })
      .split('\n').filter(Boolean);
  } catch {
    return []; // xdotool says nothing and fails when there is none
  }
}

// Types `url` into the window's address bar and presses Enter, as a person
// does: a click into the bar (Wine's bar sits at this place in the window),
// everything selected, the address typed.
export async function typeIntoIe(window, url) {
  const xdotool = (...args) => execFileSync('xdotool', args, { timeout: 20000, stdio: ['ignore', 'ignore', 'ignore'] });
  xdotool('mousemove', '--window', window, '400', '68', 'click', '1');
  await sleep(300);
  xdotool('key', '--window', window, 'ctrl+a');
  xdotool('type', '--delay', '10', url);
  xdotool('key', 'Return');
}

// The Linux processes of the session host in this Wine prefix: its
// wrapper's wine64 and the watcher it starts, found by the exe's path and
// the prefix in their environment.
export function sessionProcesses(exe, prefix) {
  const found = [];
  for (const pid of fs.readdirSync('/proc').filter((name) => /^\d+$/.test(name))) {
    try {
      const cmdline = fs.readFileSync(`/proc/${pid}/cmdline`, 'utf8');
      if (!cmdline.includes('navbridge-session.exe')) continue;
      const environ = fs.readFileSync(`/proc/${pid}/environ`, 'utf8').split('\0');
      if (environ.includes(`WINEPREFIX=${prefix}`) && cmdline.includes(path.win32.basename(exe))) found.push(Number(pid));
    } catch {
      // gone meanwhile, or not ours to read
    }
  }
  return found;
}

// The cases. `b` is the browser's hands:
//   open(url), click(selector): in the test's tab;
//   tabUrls(): the addresses of the browser's tabs;
//   message(request): a message to the background, as its pages send them;
//   removeSessionHost(): takes the session host's manifest away.
// `env`: {received, fromBrowser, browserName, exe, prefix, wrapperOff,
// missingError}. Returns the Internet Explorer window it used.
export async function runReturnCases(b, site, env) {
  const { received, fromBrowser, browserName } = env;
  const { base } = site;
  const fromIE = (r) => !fromBrowser(r);
  const got = (pathname, from) => received.filter((r) => r.url === pathname && from(r));

  const connected = await pollAsync(async () => {
    const d = await b.message({ type: 'switching-diagnostics' });
    return d.session?.state === 'open' && d.session.rulesCount > 0 && d.siteListState?.lastAttempt?.ok ? d : null;
  }, 60000);
  check(connected !== null, `${browserName} keeps a port open to the session host, which took the rules (${connected?.session.rulesCount} rules)`,
    JSON.stringify((await b.message({ type: 'switching-diagnostics' })).session));

  // A listed page switches: the session host opens Internet Explorer.
  const before = new Set(ieWindows());
  await b.open(`${base}/start.html`);
  await b.click('#listed');
  const first = await waitOrNull('Internet Explorer to ask for /listed/start', () => got('/listed/start', fromIE)[0], 60000);
  const window = await waitOrNull('the new Internet Explorer window', () => ieWindows().find((w) => !before.has(w)), 30000);
  check(first && window && got('/listed/start', fromBrowser).length === 0,
    `a listed link opens in Internet Explorer through the session host (window ${window}), ${browserName} sent nothing`);
  if (!window) return null;
  await sleep(1500);

  // Typed into Internet Explorer's address bar: unlisted and MSEdge
  // addresses come back to the browser, the rest stay.
  const returns = [
    ['/unlisted/typed?q=1', 'an unlisted URL', english('returnedUnlisted', `${base}/unlisted/typed?q=1`), null],
    ['/edge/typed', 'a site list entry with open-in MSEdge', english('returnedByRule', `${base}/edge/typed`, `!${site.site}/edge`), `!${site.site}/edge`],
  ];
  for (const [pathname, what, logged, rule] of returns) {
    await typeIntoIe(window, `${base}${pathname}`);
    const own = await waitOrNull(`${browserName} to ask for ${pathname}`, () => got(pathname, fromBrowser)[0], 30000);
    await sleep(1500);
    const tabs = await b.tabUrls();
    const log = (await b.message({ type: 'switching-diagnostics' })).handoffLog[0];
    check(own && got(pathname, fromIE).length === 0 && tabs.includes(`${base}${pathname}`),
      `${what} typed into Internet Explorer never reaches the site from Internet Explorer; ${browserName} opens it in a tab`,
      `from ${browserName}: ${Boolean(own)}, from IE: ${got(pathname, fromIE).length}, tabs: ${tabs.join(' ')}`);
    check(log?.returned && log.reply === logged && log.rule === rule, `the hand-off log says "${logged}"`, JSON.stringify(log));
  }
  const stays = [
    ['/grey/typed', 'a grey-listed URL'],
    ['/neutral/typed', 'a site list entry with open-in None (neutral)'],
    ['/listed/typed', 'a listed URL'],
  ];
  for (const [pathname, what] of stays) {
    await typeIntoIe(window, `${base}${pathname}`);
    const ie = await waitOrNull(`Internet Explorer to ask for ${pathname}`, () => got(pathname, fromIE)[0], 30000);
    await sleep(1500);
    check(ie && got(pathname, fromBrowser).length === 0, `${what} typed into Internet Explorer stays there (${browserName} sent nothing)`);
  }

  // The URL tester says what Internet Explorer's side does.
  const sides = [];
  for (const pathname of ['/unlisted/x', '/neutral/x', '/grey/x', '/listed/x', '/edge/x']) {
    sides.push((await b.message({ type: 'switching-decide', url: `${base}${pathname}` })).ieSide);
  }
  check(JSON.stringify(sides) === JSON.stringify(['return', 'stay', 'stay', 'stay', 'return']),
    `the URL tester tells what Internet Explorer does: ${sides.join(', ')}`);
  return window;
}

// Negative control: with the session host gone (killed, and its manifest
// removed, as on a machine without it) the same typed URL reaches the site
// from Internet Explorer, and hand-offs go to navbridge.exe again.
export async function runWithoutSessionHost(b, site, env, window) {
  const { received, fromBrowser, browserName, exe, prefix, missingError } = env;
  const { base } = site;
  const fromIE = (r) => !fromBrowser(r);
  const got = (pathname, from) => received.filter((r) => r.url === pathname && from(r));
  b.removeSessionHost();
  const pids = sessionProcesses(exe, prefix);
  for (const pid of pids) {
    try { process.kill(pid, 'SIGKILL'); } catch { /* ended already */ }
  }
  const missing = await pollAsync(async () => {
    const { session } = await b.message({ type: 'switching-diagnostics' });
    return session?.state === 'unavailable' ? session : null;
  }, 90000);
  check(missing?.error === missingError,
    `with the session host killed (${pids.length} processes) and not installed, the diagnostics say so: "${missing?.error}"`);
  if (window) {
    await typeIntoIe(window, `${base}/unlisted/unwatched`);
    const ie = await waitOrNull('Internet Explorer to ask for /unlisted/unwatched', () => got('/unlisted/unwatched', fromIE)[0], 30000);
    check(ie && got('/unlisted/unwatched', fromBrowser).length === 0,
      'negative control: without the session host, an unlisted URL typed into Internet Explorer reaches the site from there');
  }
  await b.open(`${base}/start.html`);
  await b.click('#listed');
  await sleep(500);
  const again = await waitOrNull('Internet Explorer to ask for /listed/start again', () => got('/listed/start', fromIE)[1], 60000);
  check(again !== null, 'without the session host, a listed link opens in Internet Explorer through navbridge.exe');
}

// A Linux path as Wine's programs name it (Z: is the root).
export const windowsPath = (file) => `Z:${file.replace(/\//g, '\\')}`;
// The policy values that name the stand-in browser the session host starts
// once the browser has quit (tests/wine/argv_recorder.cc, which records its
// arguments in %NAVBRIDGE_ARGV_LOG%).
export const STAND_IN_PARAMETERS = ['--new-window', '${url}'];

// After the browser has quit, the window it opened still sends unlisted
// URLs away: the session host starts the stand-in browser with exactly that
// URL; closing the window ends the session host. `b`: open, click, quit
// (as a user quits: the browser closes its ports), of a browser whose
// session host is installed and connected; `argvLog`: the stand-in's record.
export async function runAfterBrowserQuit(b, site, env, argvLog) {
  const { received, fromBrowser, browserName, exe, prefix } = env;
  const { base } = site;
  const before = new Set(ieWindows());
  await b.open(`${base}/start.html`);
  await b.click('#listed-quit');
  const window = await waitOrNull('the new Internet Explorer window', () => ieWindows().find((w) => !before.has(w)), 60000);
  await waitOrNull('Internet Explorer to ask for /listed/before-quit', () => received.find((r) => r.url === '/listed/before-quit'), 30000);
  await sleep(1500);
  await b.quit();
  await sleep(2000);
  const url = `${base}/unlisted/after-quit?a=%22b%22`;
  if (window) await typeIntoIe(window, url);
  const started = await waitOrNull('the stand-in browser to start', () => (fs.existsSync(argvLog)
    ? fs.readFileSync(argvLog, 'utf8').split('\n').filter(Boolean) : null), 30000);
  const fromIE = received.filter((r) => r.url.startsWith('/unlisted/after-quit') && !fromBrowser(r));
  check(started && JSON.stringify(started.map((line) => JSON.parse(line))) === JSON.stringify([['--new-window', url]]) && fromIE.length === 0,
    `after ${browserName} has quit, an unlisted URL typed into Internet Explorer starts the stand-in browser with exactly it`,
    `started: ${JSON.stringify(started)}, from IE: ${fromIE.length}`);
  const running = sessionProcesses(exe, prefix).length;
  if (window) {
    execFileSync('xdotool', ['mousemove', '--window', window, '400', '300', 'click', '1'], { timeout: 10000, stdio: 'ignore' });
    execFileSync('xdotool', ['key', '--window', window, 'alt+F4'], { timeout: 10000, stdio: 'ignore' });
  }
  const ended = await waitOrNull('the session host to end', () => sessionProcesses(exe, prefix).length === 0 || null, 30000);
  check(running > 0 && ended, `closing the last Internet Explorer window then ends the session host (${running} processes before)`);
}
