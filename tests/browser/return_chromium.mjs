// The way back from Internet Explorer in Chromium, installed as an
// administrator installs it (the release's CRX force-installed by policy
// from a local update server, as switch_chromium.mjs does), with
// navbridge-session.exe under Wine as the session host and Wine's Internet
// Explorer on the run's X display. Chromium runs over its DevTools pipe with
// nothing attached to the extension's service worker, so that the test sees
// whether the worker sleeps: with the session host's port open it must not.
//
// Environment: WORK_DIR, WINEPREFIX, DISPLAY, NAVBRIDGE_EXE,
// NAVBRIDGE_SESSION_EXE, NAVBRIDGE_ARGV_RECORDER (the stand-in browser, started
// once Chromium has quit), CHROMIUM_HOST_MANIFEST (navbridge-setup's manifest,
// also the model of the session host's when CHROMIUM_SESSION_MANIFEST is not
// set), SYSTEM_POLICY_DIR (Chromium's managed policy folder, writable).
import fs from 'node:fs';
import path from 'node:path';
import {
  HOST_NAME, env, check, failureCount, sleep, waitOrNull, pollAsync, withTimeout, startServer, writeWrapper, installSetupManifest,
  printStderr, runChecks,
} from './common.mjs';
import { packageExtension, serveRelease } from './release_files.mjs';
import { launchOverPipe, openPage } from './cdp.mjs';
import {
  SESSION_HOST_NAME, english, returnSite, runReturnCases, runWithoutSessionHost, runAfterBrowserQuit, windowsPath,
} from './return_pages.mjs';

const work = env('WORK_DIR');
const CHROMIUM = fs.existsSync('/usr/lib/chromium/chromium') ? '/usr/lib/chromium/chromium' : '/usr/bin/chromium';
// More than twice the 30 s after which Chromium stops an idle worker;
// NAVBRIDGE_IDLE_SECONDS measures a longer idle time by hand.
const IDLE_MS = Number(process.env.NAVBRIDGE_IDLE_SECONDS ?? 65) * 1000;
const fromChromium = (request) => /Chrome\//.test(request.headers['user-agent'] ?? '');

async function main() {
  let site = null;
  let release = null;
  const fetched = [];
  const { server, received, port } = await startServer((req, res) => serveRelease(() => release, fetched)(req, res) || site.route(req, res));
  const argvLog = path.join(work, 'stand-in-argv.jsonl');
  process.env.NAVBRIDGE_ARGV_LOG = windowsPath(argvLog); // reaches the stand-in through Chromium, the host and Wine
  site = returnSite(port, windowsPath(env('NAVBRIDGE_ARGV_RECORDER')));
  const { base } = site;
  release = packageExtension(work, { hostedAt: `${base}/release/` });
  const origin = `chrome-extension://${release.id}/`;
  fs.mkdirSync(env('SYSTEM_POLICY_DIR'), { recursive: true });
  fs.writeFileSync(path.join(env('SYSTEM_POLICY_DIR'), 'navbridge-test.json'), JSON.stringify({
    ExtensionInstallForcelist: [`${release.id};${base}/release/updates.xml`],
    DeveloperToolsAvailability: 1, // DevTools may attach to the extension's pages
    '3rdparty': { extensions: { [release.id]: site.policy } },
  }, null, 2));

  const userDataDir = path.join(work, 'profile');
  const hosts = path.join(userDataDir, 'NativeMessagingHosts');
  const host = writeWrapper(work);
  const session = writeWrapper(work, { exe: env('NAVBRIDGE_SESSION_EXE'), name: 'session' });
  const allowed = { allowedKey: 'allowed_origins', allowed: [origin] };
  installSetupManifest(env('CHROMIUM_HOST_MANIFEST'), path.join(hosts, `${HOST_NAME}.json`), host.wrapper, allowed);
  const sessionManifest = path.join(hosts, `${SESSION_HOST_NAME}.json`);
  const installSessionHost = () => (process.env.CHROMIUM_SESSION_MANIFEST
    ? installSetupManifest(process.env.CHROMIUM_SESSION_MANIFEST, sessionManifest, session.wrapper, allowed)
    : installSetupManifest(env('CHROMIUM_HOST_MANIFEST'), sessionManifest, session.wrapper, { ...allowed, name: SESSION_HOST_NAME }));
  installSessionHost();

  const launch = () => launchOverPipe(CHROMIUM, ['--headless=new', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
    '--disable-sync', '--disable-component-update', `--user-data-dir=${userDataDir}`, 'about:blank'], path.join(work, 'chromium.log'));
  const cdp = launch();
  let again = null;
  try {
    const targets = new Map();
    const destroyed = [];
    cdp.on('Target.targetCreated', ({ targetInfo }) => targets.set(targetInfo.targetId, targetInfo));
    cdp.on('Target.targetInfoChanged', ({ targetInfo }) => targets.set(targetInfo.targetId, { ...targetInfo, seen: [...(targets.get(targetInfo.targetId)?.seen ?? []), targetInfo.url] }));
    cdp.on('Target.targetDestroyed', ({ targetId }) => destroyed.push({ targetId, time: Date.now(), info: targets.get(targetId) }));
    await cdp.send('Target.setDiscoverTargets', { discover: true });
    const worker = () => [...targets.values()].find((t) => t.type === 'service_worker' && t.url.startsWith(origin)
      && !destroyed.some((d) => d.targetId === t.targetId));

    // Installed once the diagnostics page's background answers.
    const started = Date.now();
    let control = await openPage(cdp);
    const message = (request) => control.evaluate(`chrome.runtime.sendMessage(${JSON.stringify(request)})`);
    const ready = await pollAsync(async () => {
      await withTimeout(control.navigate(`${origin}diagnostics.html`), 10000, 'navigate').catch(() => {});
      await sleep(1000);
      return withTimeout(message({ type: 'switching-diagnostics' }), 10000, 'diagnostics').catch((e) => { console.log(`     ${e.message}`); return null; });
    }, 120000);
    if (!check(ready !== null, `the extension is force-installed by policy (${Date.now() - started} ms)`, `served: ${fetched.join(', ')}`)) return;
    await pollAsync(async () => (await message({ type: 'switching-diagnostics' })).session?.state === 'open', 60000);

    const tab = await openPage(cdp);
    const b = {
      open: async (url) => {
        await tab.navigate(url);
        await pollAsync(async () => (await tab.evaluate('document.readyState === "complete" && location.href').catch(() => null)) === url, 20000);
      },
      click: (selector) => tab.evaluate(`document.querySelector(${JSON.stringify(selector)}).click()`),
      tabUrls: async () => (await cdp.send('Target.getTargets')).targetInfos.filter((t) => t.type === 'page').map((t) => t.url),
      message: (request) => message(request),
      removeSessionHost: () => fs.rmSync(sessionManifest),
    };

    // Idle with no extension page open and nothing attached to the worker.
    await control.close();
    const idleWorker = worker();
    const idleStart = Date.now();
    await sleep(IDLE_MS);
    const stopped = destroyed.find((d) => d.targetId === idleWorker?.targetId);
    check(idleWorker && !stopped, `with the session host's port open, the service worker is still running after ${Math.round((Date.now() - idleStart) / 1000)} s idle`,
      stopped ? `stopped after ${Math.round((stopped.time - idleStart) / 1000)} s` : 'no worker');
    // ...so an unlisted link goes straight to its site, with its Referer and no extension page between.
    await b.open(`${base}/start.html`);
    const seenBefore = targets.get(tab.targetId)?.seen?.length ?? 0;
    await b.click('#unlisted');
    const linked = await waitOrNull('Chromium to ask for /unlisted/linked', () => received.find((r) => r.url === '/unlisted/linked'), 20000);
    const between = (targets.get(tab.targetId)?.seen ?? []).slice(seenBefore).filter((u) => u.startsWith(origin));
    check(linked && fromChromium(linked) && linked.headers.referer === `${base}/start.html` && between.length === 0,
      `after the idle time an unlisted link goes straight to its site with its Referer (${linked?.headers.referer}), no extension page between`,
      `extension pages: ${between.join(' ')}`);
    await b.open(`${base}/start.html`);
    const clicked = Date.now();
    await b.click('#listed-idle');
    const switched = await waitOrNull('Internet Explorer to ask for /listed/after-idle',
      () => received.find((r) => r.url === '/listed/after-idle' && !fromChromium(r)), 30000);
    check(switched && !received.some((r) => r.url === '/listed/after-idle' && fromChromium(r)),
      `and a listed one switches at once (Internet Explorer asked ${switched ? Date.now() - clicked : '-'} ms after the click)`);

    control = await openPage(cdp, `${origin}diagnostics.html`);
    await sleep(1000);
    const envOf = {
      received, fromBrowser: fromChromium, browserName: 'Chromium', exe: env('NAVBRIDGE_SESSION_EXE'), prefix: env('WINEPREFIX'),
      missingError: 'Specified native messaging host not found.',
    };
    const window = await runReturnCases(b, site, envOf);
    // The diagnostics page says where hand-offs go.
    const sessionLine = () => control.evaluate('load().then(() => document.getElementById("session").textContent)');
    const { session: status } = await message({ type: 'switching-diagnostics' });
    const open = await sessionLine();
    check(open === english('sessionOpen', status.rulesCount), `the diagnostics page says "${open}"`);
    await runWithoutSessionHost(b, site, envOf, window);
    const missing = await sessionLine();
    check(missing === english('sessionMissing', envOf.missingError), `then it says "${missing}"`);

    // Negative control of the measurement: without the port the worker sleeps.
    const before = worker();
    await control.close();
    const quiet = Date.now();
    const slept = await waitOrNull('the service worker to stop', () => destroyed.find((d) => d.targetId === before?.targetId), 90000);
    check(slept !== null, `negative control: without the session host's port, the idle service worker stopped after ${slept ? Math.round((slept.time - quiet) / 1000) : '-'} s`);

    // Chromium once more, with the session host, and then quit as a user quits it.
    installSessionHost();
    await cdp.send('Browser.close').catch(() => {});
    await withTimeout(cdp.exited, 30000, 'Chromium to quit').catch(() => {});
    again = launch();
    const control2 = await openPage(again, `${origin}diagnostics.html`);
    const connected = await pollAsync(async () => (await withTimeout(control2.evaluate(
      'chrome.runtime.sendMessage({ type: "switching-diagnostics" })'), 10000, 'diagnostics').catch(() => null))?.session?.state === 'open', 60000);
    check(connected, 'Chromium started again connects to the session host');
    const tab2 = await openPage(again);
    await runAfterBrowserQuit({
      open: async (url) => {
        await tab2.navigate(url);
        await pollAsync(async () => (await tab2.evaluate('document.readyState === "complete" && location.href').catch(() => null)) === url, 20000);
      },
      click: (selector) => tab2.evaluate(`document.querySelector(${JSON.stringify(selector)}).click()`),
      quit: async () => {
        await again.send('Browser.close').catch(() => {});
        await withTimeout(again.exited, 30000, 'Chromium to quit').catch(() => {});
      },
    }, site, envOf, argvLog);
  } finally {
    await again?.stop();
    await cdp.stop();
    server.close();
    server.closeAllConnections?.();
  }
  printStderr(session.logs);
  console.log(failureCount() ? `${failureCount()} Chromium return check(s) failed` : 'all Chromium return checks passed');
}

runChecks(main);
