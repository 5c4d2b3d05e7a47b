// navbridge with Chromium as its peer: headless Chromium loads the
// extension, which talks to navbridge.exe running under 64-bit Wine.
//
// Right-clicks are real (trusted CDP input). Headless Chromium draws no
// context menu, so the choice of a menu item is the extension's own
// contextMenus.onClicked event, dispatched with what Chromium passes for a
// click. The extension first loads as shipped, for its warnings; the tests
// then run on a copy whose manifest grants the test site, as a user who
// allowed the site would have it (the optional host permission stands in for
// the menu click's activeTab grant, which a dispatched event does not give).
//
// Environment (set by scripts/test-browser.sh): NAVBRIDGE_EXE (the x86_64
// exe), WINEPREFIX (a prepared prefix with a wineserver running), DISPLAY
// (an X server for Internet Explorer's window), WORK_DIR (an empty folder),
// CHROMIUM_HOST_MANIFEST (the manifest navbridge-setup wrote under Wine).
import { chromium } from 'playwright-core';
import fs from 'node:fs';
import path from 'node:path';
import {
  EXTENSION_DIR, HOST_NAME, FORBIDDEN_HOST_NAME, PONG, REFUSED_FORMS, SUBMITTED_FORMS, checkHostilePages, REFUSED_URLS,
  refusedUrlError, matches, env, check, failureCount, sleep, waitOrNull, pollAsync, withTimeout, readLines, startServer,
  writeWrapper, installSetupManifest, checkManifestFromSetup, printStderr, arrivals, checkSameRequest,
  runChecks,
} from './common.mjs';

const EXTENSION_ID = 'mflpbaifglklkbclnemdhcklcibpbpfl';
const ORIGIN = `chrome-extension://${EXTENSION_ID}/`;
const work = env('WORK_DIR');
// What Chromium says about the manifest's Firefox-only keys; it loads anyway.
const EXPECTED_MANIFEST_WARNINGS = ["'background.scripts' requires manifest version of 2 or lower.",
  "Permission 'menus' is unknown."];

const launch = (userDataDir, extensionDir) => chromium.launchPersistentContext(userDataDir, {
  executablePath: fs.existsSync('/usr/lib/chromium/chromium') ? '/usr/lib/chromium/chromium' : '/usr/bin/chromium',
  headless: true,
  args: [
    '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
    '--disable-background-networking', '--disable-component-update', '--disable-sync',
    `--disable-extensions-except=${extensionDir}`, `--load-extension=${extensionDir}`,
  ],
  ignoreDefaultArgs: ['--disable-extensions'],
  timeout: 60000,
});

// The extension as shipped: what Chromium says about its manifest (with the
// Firefox keys in it; its error console collects manifest warnings in
// developer mode, from a reload on) and the permission warnings a user sees
// at install.
async function checkShippedExtension() {
  const context = await launch(path.join(work, 'shipped-profile'), EXTENSION_DIR);
  try {
    await (context.serviceWorkers()[0] ?? context.waitForEvent('serviceworker', { timeout: 30000 }));
    const extensionsPage = await context.newPage();
    await extensionsPage.goto('chrome://extensions');
    await extensionsPage.evaluate(() => chrome.developerPrivate.updateProfileConfiguration({ inDeveloperMode: true }));
    const reloaded = context.waitForEvent('serviceworker', { timeout: 30000 });
    await extensionsPage.evaluate((id) => chrome.developerPrivate.reload(id, { failQuietly: true }), EXTENSION_ID);
    await reloaded;
    const info = await extensionsPage.evaluate((id) => chrome.developerPrivate.getExtensionInfo(id), EXTENSION_ID);
    const warnings = [...info.installWarnings, ...info.manifestErrors.map((e) => e.message)];
    check(info.state === 'ENABLED' && JSON.stringify(warnings) === JSON.stringify(EXPECTED_MANIFEST_WARNINGS) &&
      info.runtimeErrors.length === 0, `Chromium loads the manifest; its only warnings: ${JSON.stringify(warnings)}`,
      JSON.stringify({ state: info.state, runtimeErrors: info.runtimeErrors }));
    const permissionWarnings = info.permissions.simplePermissions.map((p) => p.message);
    console.log(`     install-time permission warnings: ${JSON.stringify(permissionWarnings)}`);
    const { hosts, hasAllHosts } = info.permissions.runtimeHostPermissions ?? { hosts: [], hasAllHosts: false };
    check(JSON.stringify(permissionWarnings) === JSON.stringify(['Communicate with cooperating native applications']) &&
      hosts.length === 0 && !hasAllHosts,
      'at install Chromium warns only of native messaging (no access to any website)', JSON.stringify(info.permissions));
  } finally {
    await context.close().catch(() => {});
  }
}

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
  const site = `http://127.0.0.1:${port}`;
  await checkShippedExtension();
  // The copy the tests use: the test site granted.
  const extensionCopy = path.join(work, 'extension');
  fs.cpSync(EXTENSION_DIR, extensionCopy, { recursive: true });
  const manifest = JSON.parse(fs.readFileSync(path.join(extensionCopy, 'manifest.json'), 'utf8'));
  manifest.host_permissions = ['http://127.0.0.1/*'];
  fs.writeFileSync(path.join(extensionCopy, 'manifest.json'), JSON.stringify(manifest, null, 2));
  let context;
  try {
    const started = Date.now();
    context = await launch(userDataDir, extensionCopy);
    const worker = context.serviceWorkers()[0] ?? (await context.waitForEvent('serviceworker', { timeout: 30000 }));
    check(worker.url() === `${ORIGIN}background.js`, `the extension runs with its fixed ID (${Date.now() - started} ms)`, worker.url());

    const call = (fn, arg) => withTimeout(worker.evaluate(fn, arg), 90000, 'service worker');
    const watcher = await pollAsync(() => call(() => chrome.scripting.getRegisteredContentScripts())
      .then((scripts) => scripts.length && scripts), 5000) || [];
    check(watcher.length === 1 && JSON.stringify(watcher[0].matches) === '["http://127.0.0.1/*"]' && watcher[0].runAt === 'document_start',
      `on a granted site the right-click watcher runs from document_start: ${JSON.stringify(watcher.map((w) => w.matches))}`);

    // 1. ping over a port; the port is closed after the reply.
    // The host through the extension's own askHost ({ok, reply} or {ok, error}).
    const ask = (message, hostName) => call(([m, h]) => askHost(m, h ?? undefined).then(
      (reply) => ({ ok: true, reply }), (e) => ({ ok: false, error: e.message })), [message, hostName ?? null]);
    let t = Date.now();
    const pong = await ask('ping');
    check(pong.ok && pong.reply === PONG, `ping answered ${JSON.stringify(pong)} (${Date.now() - t} ms)`);
    const firstExit = await waitOrNull('the host to exit after the port closed', () => readLines(logs.exits)[0], 15000);
    check(/^exit \d+ 0$/.test(firstExit), `after port.disconnect() the host exited on its own with status 0 (${firstExit})`);

    // 2. A navigation with a non-ASCII POST body and extra headers.
    const body = 'name=Gr\u00fc\u00dfe \u2713 \u6587\u5b57&quote="x"&amp=%26';
    const headers = 'Content-Type: application/x-www-form-urlencoded\r\nX-Navbridge-Test: e2e 42\r\n';
    t = Date.now();
    const nav = await ask({ url: `${site}/form?from=navbridge`, request_body: body, request_headers: headers });
    check(nav.ok && nav.reply === 'Navigate IE succeeded: 0', `navigation answered ${JSON.stringify(nav)} (${Date.now() - t} ms)`);
    const request = await waitOrNull('Internet Explorer to send the request', () => arrivals(received, '/form')[0], 60000);
    if (check(request !== null, 'the local server received the navigation')) {
      check(request.method === 'POST' && request.url === '/form?from=navbridge', `it is POST /form?from=navbridge (${request.method} ${request.url})`);
      check(request.body.equals(Buffer.from(body, 'utf8')), 'the server received exactly the body bytes (UTF-8)', `got ${request.body.toString('hex')}`);
      check(request.headers['content-type'] === 'application/x-www-form-urlencoded' && request.headers['x-navbridge-test'] === 'e2e 42',
        'the extra headers arrived (Content-Type, X-Navbridge-Test)', JSON.stringify(request.headers));
    }

    // Failing HRESULTs are explained in words; unknown ones shown in hex.
    const explained = await call(() => ['Navigate IE failed: -2147221164', 'Navigate IE failed: -2147000000',
      'Navigate IE succeeded: 0'].map(explainReply));
    check(JSON.stringify(explained) === JSON.stringify([
      'Navigate IE failed: -2147221164 (REGDB_E_CLASSNOTREG: Internet Explorer\'s automation server is not registered (is Internet Explorer installed and enabled?))',
      'Navigate IE failed: -2147000000 (HRESULT 0x80076140)', 'Navigate IE succeeded: 0']),
    `host replies explained: ${JSON.stringify(explained[0])}`, JSON.stringify(explained));

    // Pages of the test site in tabs of their own; the extension's tab for
    // each (the granted site's tabs show their URLs).
    let pageCount = 0;
    const openPage = async (hash = '') => {
      const url = `${site}/forms.html?n=${++pageCount}`;
      const page = await context.newPage();
      await page.goto(url + hash);
      const tab = await call((u) => chrome.tabs.query({}).then((tabs) => tabs.find((x) => x.url?.split('#')[0] === u)), url);
      return { page, tab };
    };
    // The field's element handle, in the page or in its srcdoc frame.
    const fieldOf = (page, { field, frame }) => (frame ? page.frameLocator('#frame') : page).locator(`#${field}`);
    // Chooses a menu item as Chromium reports it and waits for the outcome
    // the extension records.
    const chooseMenuItem = async (tab, info) => {
      await call(() => chrome.storage.session.remove('lastOutcome'));
      await call(([i, x]) => chrome.contextMenus.onClicked.dispatch(i, x), [info, tab]);
      return pollAsync(() => call(() => chrome.storage.session.get('lastOutcome').then((items) => items.lastOutcome)), 90000);
    };
    const frameIdOf = async (tab, frame) => {
      if (!frame) return 0;
      const results = await call((tabId) => chrome.scripting.executeScript({ target: { tabId, allFrames: true }, func: () => location.href }), tab.id);
      return results.find((r) => r.result === 'about:srcdoc')?.frameId;
    };
    // Right-clicks the field for real and chooses "Submit this form in
    // Internet Explorer".
    const submitByMenu = async (hash, form) => {
      const { page, tab } = await openPage(hash);
      await fieldOf(page, form).click({ button: 'right' });
      const frameId = await frameIdOf(tab, form.frame);
      const outcome = await chooseMenuItem(tab, { menuItemId: 'submit-form', editable: true, frameId, pageUrl: tab.url });
      await page.close();
      return outcome;
    };

    // 3. URLs the gate refuses, on every path: the menu items (were they
    // offered), the popup and the hand-off API the automatic switching uses.
    // Nothing is sent, no host starts.
    let startsBefore = readLines(logs.argv).length;
    let requestsBefore = received.length;
    {
      const { page, tab } = await openPage();
      for (const [url, scheme] of [...REFUSED_URLS, [`${ORIGIN}popup.html`, 'chrome-extension:']]) {
        const expected = refusedUrlError(scheme);
        const viaLink = await chooseMenuItem(tab, { menuItemId: 'open-link', linkUrl: url, pageUrl: tab.url });
        const viaPage = await chooseMenuItem(tab, { menuItemId: 'open-page', pageUrl: url });
        const direct = await call((u) => handOff({ url: u }, 'test'), url);
        check([viaLink, viaPage, direct].every((o) => o && !o.ok && o.text === expected),
          `${url}: refused by "Open link", "Open page" and handOff with ${JSON.stringify(expected)}`,
          JSON.stringify([viaLink, viaPage, direct]));
      }
      await page.close();
    }
    const popup = await context.newPage();
    await popup.setViewportSize({ width: 364, height: 250 });
    await popup.goto(`${ORIGIN}popup.html`);
    // Presses a popup button and waits until the line leaves `busy` text.
    const pressPopup = async (button, line, ms = 30000) => {
      await popup.click(`#${button}`);
      await popup.waitForFunction(([id]) => !/^(Opening|Checking)/.test(document.getElementById(id).textContent), [line], { timeout: ms })
        .catch(() => {});
      return popup.textContent(`#${line}`);
    };
    await popup.waitForFunction(() => !document.getElementById('host').textContent.startsWith('Checking'), null, { timeout: 60000 });
    // "Allow forms on this site" is hidden while the tab needs no grant (here
    // the popup's own tab): a hidden button must not be drawn.
    const drawnHidden = await popup.evaluate(() => [...document.querySelectorAll('button')]
      .filter((b) => b.hidden && getComputedStyle(b).display !== 'none').map((b) => b.id));
    check(drawnHidden.length === 0, 'the popup draws none of the buttons it hides', `drawn: ${drawnHidden.join(', ')}`);
    const ownPage = `Error: ${refusedUrlError('chrome-extension:')}`;
    const opened = [await pressPopup('open', 'last'), await pressPopup('open', 'last')];
    check(opened.every((text) => text === ownPage), `the popup's "Open", twice, shows the same refusal each time: ${JSON.stringify(opened[1])}`,
      JSON.stringify(opened));
    check(readLines(logs.argv).length === startsBefore + 1 && received.length === requestsBefore,
      'no host was started (but the popup\'s ping) and nothing was sent for the refused URLs');

    // 4. Forms: Internet Explorer gets what Chromium sends when a person
    // presses Enter in the field.
    for (const form of SUBMITTED_FORMS) {
      let skip = received.length;
      const { page: own } = await openPage();
      await fieldOf(own, form).press('Enter');
      const fromChromium = await waitOrNull(`Chromium to submit the form (${form.what})`, () => arrivals(received, form.prefix, skip)[0], 30000);
      // Closing a page while its navigation commits can leave page.close()
      // waiting for ever: let the form's answer load first.
      const answered = await waitOrNull(`the answer to the form to load (${form.what})`,
        () => own.frames().find((f) => new URL(f.url(), site).pathname.startsWith(form.prefix)), 15000);
      await answered?.waitForLoadState('load', { timeout: 15000 }).catch(() => {});
      await own.close();
      skip = received.length;
      t = Date.now();
      const sent = await submitByMenu('', form);
      check(sent?.ok && sent.text.endsWith(': Navigate IE succeeded: 0') && sent.source === 'form',
        `${form.what}: "Submit this form in Internet Explorer" answered ${JSON.stringify(sent?.text)} (${Date.now() - t} ms)`, JSON.stringify(sent));
      const fromIE = await waitOrNull(`Internet Explorer to submit the form (${form.what})`, () => arrivals(received, form.prefix, skip)[0], 60000);
      checkSameRequest('Chromium', fromChromium, fromIE, form.what);
    }
    const shownForm = await popup.reload().then(() => popup.waitForFunction(() => document.getElementById('last').textContent !== 'None yet.', null, { timeout: 5000 }))
      .then(() => popup.textContent('#last'), () => null);
    check(/^POST http:\/\/127\.0\.0\.1:\d+\/framed: Navigate IE succeeded: 0$/.test(shownForm ?? ''),
      `the popup names the last hand-off's destination: ${JSON.stringify(shownForm)}`);

    // 5. Hostile pages cannot change which form is sent.
    await checkHostilePages(submitByMenu, received);

    // 6. Forms the extension refuses: the popup's error, nothing sent; an
    // invalid form Chromium does not send either.
    startsBefore = readLines(logs.argv).length;
    requestsBefore = received.length;
    {
      const { page: own } = await openPage();
      await own.locator('#invalid-q').press('Enter');
      await sleep(1000);
      await own.close();
    }
    for (const { field, error } of REFUSED_FORMS) {
      const refused = await submitByMenu('', { field });
      check(refused && !refused.ok && matches(refused.text, error), `field ${field}: refused with ${JSON.stringify(refused?.text)}`);
    }
    check(readLines(logs.argv).length === startsBefore && received.length === requestsBefore,
      'no host was started and nothing was sent for the refused forms (Chromium sent nothing for the invalid one either)');

    // 7. A host that never answers: the popup says so after its timeout.
    fs.writeFileSync(logs.silent, '');
    t = Date.now();
    const silent = await pressPopup('check', 'host', 40000);
    fs.rmSync(logs.silent);
    check(silent === 'Error: The host did not answer within 15 s.', `a host that never answers: the popup shows ${JSON.stringify(silent)} (${Date.now() - t} ms)`);

    // 8. The browser refuses an origin the manifest does not allow, and a
    // host it cannot find; the host is not started for either.
    startsBefore = readLines(logs.argv).length;
    const forbidden = await ask('ping', FORBIDDEN_HOST_NAME);
    check(!forbidden.ok && forbidden.error === 'Access to the specified native messaging host is forbidden.',
      `a host that does not allow this origin is refused: ${JSON.stringify(forbidden)}`);
    const missing = await ask('ping', 'org.navbridge.missing');
    check(!missing.ok && missing.error === 'Specified native messaging host not found.', `a missing host: ${JSON.stringify(missing)}`);
    check(readLines(logs.argv).length === startsBefore, 'no host was started for the refused hosts');

    // 9. Every start got the origin as its only argument, and every host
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

runChecks(main);
