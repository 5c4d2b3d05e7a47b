// navbridge with Chromium as its peer: headless Chromium loads the sample
// extension, which talks to navbridge.exe running under 64-bit Wine.
//
// Environment (set by scripts/test-browser.sh): NAVBRIDGE_EXE (the x86_64
// exe), WINEPREFIX (a prepared prefix with a wineserver running), DISPLAY
// (an X server for Internet Explorer's window), WORK_DIR (an empty folder),
// CHROMIUM_HOST_MANIFEST (the manifest navbridge-setup wrote under Wine);
// optional POPUP_SCREENSHOT (where to save a PNG of the popup after a form
// was handed over).
import { chromium } from 'playwright-core';
import fs from 'node:fs';
import path from 'node:path';
import {
  EXTENSION_DIR, HOST_NAME, FORBIDDEN_HOST_NAME, PONG, REFUSED_FORMS,
  env, check, failureCount, waitOrNull, withTimeout, readLines, startServer,
  writeWrapper, installSetupManifest, checkManifestFromSetup, printStderr, arrivals, checkSameRequest,
} from './common.mjs';

const EXTENSION_ID = 'mflpbaifglklkbclnemdhcklcibpbpfl';
const ORIGIN = `chrome-extension://${EXTENSION_ID}/`;
const work = env('WORK_DIR');
// What Chromium says about the manifest's Firefox-only key, and about
// webRequestBlocking, which only a policy-installed extension gets; it loads anyway.
const EXPECTED_MANIFEST_WARNINGS = ["'background.scripts' requires manifest version of 2 or lower.",
  "'webRequestBlocking' requires manifest version of 2 or lower."];

async function main() {
  const { server, received, port } = await startServer();
  const { wrapper, logs } = writeWrapper(work);
  const userDataDir = path.join(work, 'profile');
  const hosts = path.join(userDataDir, 'NativeMessagingHosts');
  const setupManifest = env('CHROMIUM_HOST_MANIFEST');
  const installed = installSetupManifest(setupManifest, path.join(hosts, `${HOST_NAME}.json`), wrapper);
  checkManifestFromSetup(setupManifest, installed, wrapper);
  // The same host, but only another extension may use it.
  installSetupManifest(setupManifest, path.join(hosts, `${FORBIDDEN_HOST_NAME}.json`), wrapper,
    { name: FORBIDDEN_HOST_NAME, allowedKey: 'allowed_origins', allowed: [`chrome-extension://${'a'.repeat(32)}/`] });
  let context;
  try {
    const started = Date.now();
    context = await chromium.launchPersistentContext(userDataDir, {
      executablePath: fs.existsSync('/usr/lib/chromium/chromium') ? '/usr/lib/chromium/chromium' : '/usr/bin/chromium',
      headless: true,
      args: [
        '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
        '--disable-background-networking', '--disable-component-update', '--disable-sync',
        `--disable-extensions-except=${EXTENSION_DIR}`, `--load-extension=${EXTENSION_DIR}`,
      ],
      ignoreDefaultArgs: ['--disable-extensions'],
      timeout: 60000,
    });
    let worker = context.serviceWorkers()[0] ?? (await context.waitForEvent('serviceworker', { timeout: 30000 }));
    check(worker.url() === `${ORIGIN}background.js`, `the sample extension runs with its fixed ID (${Date.now() - started} ms)`, worker.url());

    // 0. What Chromium says about the manifest (with the Firefox keys in
    // it): its error console collects manifest warnings in developer mode,
    // from a reload on.
    const extensionsPage = await context.newPage();
    await extensionsPage.goto('chrome://extensions');
    await extensionsPage.evaluate(() => chrome.developerPrivate.updateProfileConfiguration({ inDeveloperMode: true }));
    const reloaded = context.waitForEvent('serviceworker', { timeout: 30000 });
    await extensionsPage.evaluate((id) => chrome.developerPrivate.reload(id, { failQuietly: true }), EXTENSION_ID);
    worker = await reloaded;
    const info = await extensionsPage.evaluate((id) => chrome.developerPrivate.getExtensionInfo(id), EXTENSION_ID);
    const warnings = [...info.installWarnings, ...info.manifestErrors.map((e) => e.message)];
    check(info.state === 'ENABLED' && JSON.stringify(warnings) === JSON.stringify(EXPECTED_MANIFEST_WARNINGS) &&
      info.runtimeErrors.length === 0, `Chromium loads the manifest; its only warning: ${JSON.stringify(warnings)}`,
      JSON.stringify({ state: info.state, runtimeErrors: info.runtimeErrors }));
    await extensionsPage.close();
    const call = (fn, arg) => withTimeout(worker.evaluate(fn, arg), 90000, 'service worker');

    // 1. ping over a port; the port is closed after the reply.
    let t = Date.now();
    const pong = await call(() => globalThis.navbridgeTest.ping());
    check(pong.ok && pong.reply === PONG, `ping answered ${JSON.stringify(pong)} (${Date.now() - t} ms)`);
    const firstExit = await waitOrNull('the host to exit after the port closed', () => readLines(logs.exits)[0], 15000);
    check(/^exit \d+ 0$/.test(firstExit), `after port.disconnect() the host exited on its own with status 0 (${firstExit})`);

    // 2. A navigation with a non-ASCII POST body and extra headers.
    const body = 'name=Gr\u00fc\u00dfe \u2713 \u6587\u5b57&quote="x"&amp=%26';
    const headers = 'Content-Type: application/x-www-form-urlencoded\r\nX-Navbridge-Test: e2e 42\r\n';
    t = Date.now();
    const nav = await call((d) => globalThis.navbridgeTest.navigate(d),
      { url: `http://127.0.0.1:${port}/form?from=navbridge`, request_body: body, request_headers: headers });
    check(nav.ok && nav.reply === 'Navigate IE succeeded: 0', `navigation answered ${JSON.stringify(nav)} (${Date.now() - t} ms)`);
    const request = await waitOrNull('Internet Explorer to send the request', () => arrivals(received, '/form')[0], 60000);
    if (check(request !== null, 'the local server received the navigation')) {
      check(request.method === 'POST' && request.url === '/form?from=navbridge', `it is POST /form?from=navbridge (${request.method} ${request.url})`);
      check(request.body.equals(Buffer.from(body, 'utf8')), 'the server received exactly the body bytes (UTF-8)', `got ${request.body.toString('hex')}`);
      check(request.headers['content-type'] === 'application/x-www-form-urlencoded' && request.headers['x-navbridge-test'] === 'e2e 42',
        'the extra headers arrived (Content-Type, X-Navbridge-Test)', JSON.stringify(request.headers));
    }

    // 3. Forms: Internet Explorer must get what Chromium itself submits. The
    // field is right-clicked for real; the menu item's action goes through
    // the extension's own message path, from the popup page.
    const popup = await context.newPage();
    await popup.setViewportSize({ width: 364, height: 250 });
    await popup.goto(`${ORIGIN}popup.html`);
    // The popup's "Last request" line, once it reads `expected` (or after 5 s).
    const popupLast = async (expected) => {
      await popup.waitForFunction((text) => document.getElementById('last').textContent === text, expected, { timeout: 5000 })
        .catch(() => {});
      return popup.textContent('#last');
    };
    const message = (request) => withTimeout(popup.evaluate((r) => chrome.runtime.sendMessage(r), request), 90000, request.type);
    const formsPage = `http://127.0.0.1:${port}/forms.html`;
    // A tab the extension opens, so that it knows the tab's ID (without the
    // "tabs" permission it cannot see other tabs' addresses).
    const openTab = async (url) => {
      const [page, tabId] = await Promise.all([
        context.waitForEvent('page', { timeout: 30000 }),
        popup.evaluate((u) => chrome.tabs.create({ url: u, active: true }).then((tab) => tab.id), url),
      ]);
      await page.waitForLoadState('load');
      return { page, tabId };
    };
    for (const [form, field, prefix] of [['post', 'text', '/submitted'], ['get', 'query', '/search']]) {
      let skip = received.length;
      const own = await context.newPage();
      await own.goto(`${formsPage}#submit=${form}`);
      const fromChromium = await waitOrNull(`Chromium to submit the ${form} form`, () => arrivals(received, prefix, skip)[0], 30000);
      await own.close();
      skip = received.length;
      const { page, tabId } = await openTab(formsPage);
      await page.click(`#${field}`, { button: 'right' });
      t = Date.now();
      const sent = await message({ type: 'submit-form', tabId, frameId: 0 });
      await page.close();
      check(sent.ok && sent.reply.endsWith(': Navigate IE succeeded: 0'),
        `${form} form: "Submit this form in Internet Explorer" answered ${JSON.stringify(sent)} (${Date.now() - t} ms)`);
      const fromIE = await waitOrNull(`Internet Explorer to submit the ${form} form`, () => arrivals(received, prefix, skip)[0], 60000);
      checkSameRequest('Chromium', fromChromium, fromIE, `${form} form`);
      if (form === 'post') {
        const shown = await popupLast(sent.reply);
        check(shown === sent.reply, `the popup shows the last reply: ${JSON.stringify(shown)}`);
        if (process.env.POPUP_SCREENSHOT) await popup.screenshot({ path: process.env.POPUP_SCREENSHOT });
      }
    }

    // 4. Forms the extension refuses: the popup's error, nothing sent.
    const startsBefore = readLines(logs.argv).length;
    const requestsBefore = received.length;
    for (const { field, error } of REFUSED_FORMS) {
      const { page, tabId } = await openTab(formsPage);
      await page.click(`#${field}`, { button: 'right' });
      const refused = await message({ type: 'submit-form', tabId, frameId: 0 });
      await page.close();
      check(!refused.ok && refused.error === error, `field ${field}: refused with ${JSON.stringify(refused.error)}`);
    }
    const shown = await popupLast(`Error: ${REFUSED_FORMS.at(-1).error}`);
    check(shown === `Error: ${REFUSED_FORMS.at(-1).error}`, `the popup shows the last error: ${JSON.stringify(shown)}`);

    // 5. The browser refuses an origin the manifest does not allow, and a
    // host it cannot find; the host is not started for either.
    const forbidden = await call((name) => globalThis.navbridgeTest.ping(name), FORBIDDEN_HOST_NAME);
    check(!forbidden.ok && forbidden.error === 'Access to the specified native messaging host is forbidden.',
      `a host that does not allow this origin is refused: ${JSON.stringify(forbidden)}`);
    const missing = await call((name) => globalThis.navbridgeTest.ping(name), 'org.navbridge.missing');
    check(!missing.ok && missing.error === 'Specified native messaging host not found.',
      `a missing host: ${JSON.stringify(missing)}`);
    check(readLines(logs.argv).length === startsBefore && received.length === requestsBefore,
      'no host was started and nothing was sent for the refused forms and hosts');

    // 6. Every start got the origin as its only argument, and every host
    // process ended on its own with status 0.
    const starts = readLines(logs.argv);
    check(starts.length >= 4 && starts.every((l) => l.endsWith(` <${ORIGIN}>`) && l.split(' <').length === 2),
      `${starts.length} host starts, each with the origin as its only argument: ${JSON.stringify(starts[0])}`);
    await waitOrNull('every host to exit', () => readLines(logs.exits).length >= starts.length, 15000);
    const exits = readLines(logs.exits);
    check(exits.length === starts.length && exits.every((l) => / 0$/.test(l)), `every host exited with status 0: ${JSON.stringify(exits)}`);
  } finally {
    if (context) await context.close().catch(() => {});
    server.close();
    server.closeAllConnections?.();
  }
  printStderr(logs);
  console.log(failureCount() ? `${failureCount()} Chromium check(s) failed` : 'all Chromium checks passed');
}

main().then(
  () => process.exit(failureCount() ? 1 : 0),
  (e) => {
    console.error(`FAIL ${e.stack || e}`);
    process.exit(1);
  },
);
