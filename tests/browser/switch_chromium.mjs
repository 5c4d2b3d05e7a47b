// Automatic switching in Chromium, installed as an administrator installs
// it: the release's CRX and updates.xml (scripts/package-extension.sh, as
// package.sh writes them, signed with a throwaway key) served by a local
// update server, force-installed by policy (ExtensionInstallForcelist in the
// system policy folder, which switch_test.sh makes the test's own), with
// the site list and rules in the extension's "3rdparty" policy and the
// Enterprise Mode XML served by the test server. Internet Explorer is
// navbridge.exe under Wine; the server tells its requests from Chromium's
// by the User-Agent.
//
// Environment: as e2e_test.mjs, plus SYSTEM_POLICY_DIR (Chromium's managed
// policy folder, writable).
import { chromium } from 'playwright-core';
import fs from 'node:fs';
import path from 'node:path';
import {
  HOST_NAME, env, check, failureCount, sleep, waitOrNull, withTimeout, startServer, writeWrapper,
  installSetupManifest, printStderr, readLines,
  runChecks,
} from './common.mjs';
import {
  switchSite, switchChecks, checkSiteListChanges, checkDiagnosticsShowError, checkDiagnosticsPolicy, pollFor,
  CARRIED_POSTS, HELD_POSTS, NEW_TAB_POST, checkCarriedPost, checkHeldPost,
  addSiteListCases,
} from './switch_pages.mjs';
import { attackSite, runAttacks } from './switch_attacks.mjs';
import { packageExtension, serveRelease } from './release_files.mjs';
import { SCREENSHOT_PORT, screenshot, screenshotPopup } from './screenshots.mjs';

const work = env('WORK_DIR');
const CHROMIUM = fs.existsSync('/usr/lib/chromium/chromium') ? '/usr/lib/chromium/chromium' : '/usr/bin/chromium';

const fromChromium = (request) => /Chrome\//.test(request.headers['user-agent'] ?? '');

async function main() {
  let testSite = null; // set once the server has its port
  let attacks = null;
  let release = null; // the release files, which name the server's port
  const fetched = []; // what the update server served
  const { server, received, port } = await startServer((req, res) =>
    serveRelease(() => release, fetched)(req, res) || testSite.route(req, res) || attacks.route(req, res), SCREENSHOT_PORT);
  testSite = switchSite(port);
  const siteListCases = await addSiteListCases(testSite, server);
  const { base, site } = testSite;
  release = packageExtension(work, { hostedAt: `${base}/release/` });
  const { id } = release;
  const origin = `chrome-extension://${id}/`;
  attacks = attackSite({ port, origin });
  const policy = {
    ExtensionInstallForcelist: [`${id};${base}/release/updates.xml`],
    // By default DevTools (and so the test's CDP) may not attach to a
    // force-installed extension's pages and worker.
    DeveloperToolsAvailability: 1,
    '3rdparty': {
      extensions: {
        [id]: testSite.policy,
      },
    },
  };
  fs.mkdirSync(env('SYSTEM_POLICY_DIR'), { recursive: true });
  fs.writeFileSync(path.join(env('SYSTEM_POLICY_DIR'), 'navbridge-test.json'), JSON.stringify(policy, null, 2));

  const { wrapper, logs } = writeWrapper(work);
  const userDataDir = path.join(work, 'profile');
  installSetupManifest(env('CHROMIUM_HOST_MANIFEST'), path.join(userDataDir, 'NativeMessagingHosts', `${HOST_NAME}.json`),
    wrapper, { allowedKey: 'allowed_origins', allowed: [origin] });

  // Chromium in English, or with `lang` its user interface's language
  // (--lang, and LANGUAGE, which Chromium on Linux goes by).
  const launch = (lang = null) => chromium.launchPersistentContext(userDataDir, {
    executablePath: CHROMIUM,
    headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-sync',
      '--disable-component-update', ...(lang ? [`--lang=${lang}`] : [])],
    ignoreDefaultArgs: ['--disable-extensions', '--disable-component-extensions-with-background-pages',
      '--disable-background-networking'],
    env: lang ? { ...process.env, LANGUAGE: lang, LANG: `${lang}_JP.UTF-8` } : process.env,
    timeout: 60000,
  });
  let context;
  try {
    const started = Date.now();
    context = await launch();
    // Installed once chrome://extensions lists it enabled and its background
    // answers the diagnostics page.
    const extensions = await context.newPage();
    await extensions.goto('chrome://extensions');
    await extensions.evaluate(() => chrome.developerPrivate.updateProfileConfiguration({ inDeveloperMode: true }));
    const info = () => extensions.evaluate(() => chrome.developerPrivate.getExtensionsInfo({ includeDisabled: true }));
    const enabled = await pollFor('the forced install', async () =>
      (await info()).find((e) => e.id === id && e.state === 'ENABLED'), 120000);
    let control = enabled ? await context.newPage() : null;
    let answered = null;
    if (control) {
      await control.goto(`${origin}diagnostics.html`);
      answered = await withTimeout(control.evaluate(() => chrome.runtime.sendMessage({ type: 'switching-diagnostics' })), 30000, 'diagnostics')
        .catch((e) => { console.log(`     ${e.message}`); return null; });
    }
    if (!check(answered !== null, `the extension is force-installed by policy from the local update server (${Date.now() - started} ms)`,
      `${id}: served ${fetched.join(', ') || 'nothing'}; installed: ${JSON.stringify((await info()).map((e) => [e.id, e.state, e.location,
        ...e.installWarnings, ...e.manifestErrors.map((m) => m.message), ...e.runtimeErrors.map((m) => m.message)]))}`)) {
      return;
    }
    await extensions.close();

    const message = (request) => withTimeout(control.evaluate((r) => chrome.runtime.sendMessage(r), request), 90000, request.type);
    const diag = await pollFor('the site list download', async () => {
      const d = await message({ type: 'switching-diagnostics' });
      return d.siteListState?.lastAttempt ? d : null;
    }, 30000);
    check(diag?.policy.inForce && diag.policy.sources.switchRules === 'policy' && diag.siteListState.lastAttempt.ok,
      'the policy is in force and the site list XML was downloaded', JSON.stringify(diag?.siteListState));

    // Each trigger: what Internet Explorer got, and that Chromium sent nothing for it.
    const { handedOver, stayed } = switchChecks(received, 'Chromium', fromChromium);

    let page = await context.newPage();
    await page.goto(`${base}/start.html`);
    await page.click('#link');
    await handedOver('/listed/link?a=1', 'a link');

    await page.goto(`${base}/start.html`);
    await page.click('#get-submit');
    await handedOver('/listed/get-form?q=a+b%26c', 'a GET form');

    await page.goto(`${base}/start.html`);
    await page.evaluate(() => { location.href = '/listed/script'; });
    await handedOver('/listed/script', 'script navigation');

    await page.goto(`${base}/start.html`);
    const tabsBefore = context.pages().length;
    await page.click('#newtab');
    await handedOver('/listed/new-tab', 'a link opening a new tab');
    const closed = await waitOrNull('the new tab to close', () => context.pages().length === tabsBefore || null, 10000);
    check(closed !== null, `the tab opened only for the switched navigation was closed (${context.pages().length} tabs, ${tabsBefore} before)`);

    for (const [address, what, expected = address] of testSite.typedSwitch) {
      await page.goto(`${base}/start.html`);
      await page.goto(`${base}${address}`).catch(() => {});
      await handedOver(expected, what);
    }
    for (const [address, what] of testSite.typedStay) {
      await page.goto(`${base}${address}`);
      await stayed(address, what);
    }
    // Site-list decisions as Legacy Browser Support makes them.
    for (const [url, what, pathname] of siteListCases.typed) {
      await page.goto(`${base}/start.html`);
      await page.goto(url).catch(() => {});
      await handedOver(pathname, what);
    }
    {
      const diagnostics = await context.newPage();
      await diagnostics.goto(`${origin}diagnostics.html`);
      await diagnostics.fill('#test-url', siteListCases.typed[1][0]);
      await diagnostics.click('#test');
      await diagnostics.waitForFunction(() => ['test-result', 'rule-warnings'].every((id) => document.getElementById(id).textContent),
        null, { timeout: 30000 }).catch(() => {});
      await screenshot(diagnostics, 'extension-diagnostics', { width: 900 });
      siteListCases.checkDiagnostics(await diagnostics.textContent('#test-result'), await diagnostics.textContent('#rule-warnings'));
      await diagnostics.close();
    }

    // POST forms: what Chromium posts to an unlisted copy, and what
    // Internet Explorer gets when the same form goes to a listed URL.
    const postsTo = (pathname, fromIE) => received.filter((r) => r.url === pathname && fromChromium(r) !== fromIE);
    const extensionPage = async () => {
      await page.waitForURL((u) => u.href.startsWith(origin), { timeout: 10000 }).catch(() => {});
      return page.waitForFunction(() => !['sending', undefined].includes(document.body?.dataset.state), null, { timeout: 20000 })
        .then(async () => ({ title: await page.textContent('h1'), docTitle: await page.title(), state: await page.evaluate(() => document.body.dataset.state) }))
        .catch(() => ({ title: `(${page.url()})`, state: 'none' }));
    };
    for (const form of CARRIED_POSTS) {
      await page.goto(`${base}/forms/unlisted.html`);
      await page.click(`#post-${form.key} button`);
      const fromBrowser = await waitOrNull(`Chromium's ${form.key} POST`, () => postsTo(`/unlisted/post/${form.key}`, false)[0], 20000);
      await page.goto(`${base}/forms/listed.html`);
      await page.click(`#post-${form.key} button`);
      const fromIE = await waitOrNull(`Internet Explorer's ${form.key} POST`, () => postsTo(`/listed/post/${form.key}`, true)[0], 60000);
      if (!fromIE) console.log(`     last hand-off: ${JSON.stringify((await message({ type: 'switching-diagnostics' })).handoffLog[0])}; tab: ${page.url()}`);
      checkCarriedPost('Chromium', form, fromBrowser, fromIE, postsTo(`/listed/post/${form.key}`, false));
      // The tab goes back to the form's page once the form is handed over.
      const back = await page.waitForURL(`${base}/forms/listed.html`, { timeout: 20000 }).then(() => true, () => false);
      if (form === CARRIED_POSTS[0]) check(back, `after the hand-off the tab went back to the form's page (${page.url()})`);
      if (form === CARRIED_POSTS[0]) await screenshotPopup(context, origin);
    }
    {
      // The form's response opens in a new tab: Chromium's unlisted copy
      // opens one; the listed one's tab closes once the form is handed over.
      await page.goto(`${base}/forms/unlisted.html`);
      const [opened] = await Promise.all([context.waitForEvent('page', { timeout: 20000 }), page.click(`#post-${NEW_TAB_POST.key} button`)]);
      const fromBrowser = await waitOrNull('Chromium\'s new-tab POST', () => postsTo(`/unlisted/post/${NEW_TAB_POST.key}`, false)[0], 20000);
      await opened.close();
      await page.goto(`${base}/forms/listed.html`);
      const tabsBefore = context.pages().length;
      await page.click(`#post-${NEW_TAB_POST.key} button`);
      const fromIE = await waitOrNull('Internet Explorer\'s new-tab POST', () => postsTo(`/listed/post/${NEW_TAB_POST.key}`, true)[0], 60000);
      checkCarriedPost('Chromium', NEW_TAB_POST, fromBrowser, fromIE, postsTo(`/listed/post/${NEW_TAB_POST.key}`, false));
      const closed = await waitOrNull('the form\'s new tab to close', () => context.pages().length === tabsBefore || null, 10000);
      check(closed !== null, `a form opening a new tab: that tab was closed after the hand-off (${context.pages().length} tabs, ${tabsBefore} before)`);
    }
    for (const form of HELD_POSTS) {
      await page.goto(`${base}/forms/listed.html`);
      await page.click(`#post-${form.key} button`);
      const shown = await extensionPage();
      await sleep(2000);
      if (form === HELD_POSTS[0]) await screenshot(page, 'extension-not-sent', { width: 760 });
      checkHeldPost(form, shown, received.filter((r) => r.url === `/listed/post/${form.key}`));
    }

    // A POST from a page of another site waits for the user: sent after
    // confirming, dropped after declining.
    const crossSite = `http://localhost:${port}/forms/cross-site.html`;
    await page.goto(crossSite);
    await page.click('#post-urlencoded button');
    const asked = await extensionPage();
    const named = await page.textContent('#url').catch(() => '');
    await sleep(2000);
    await screenshot(page, 'extension-confirm', { width: 760 });
    check(asked.state === 'confirm' && named === `POST ${base}/listed/cross/urlencoded` && received.every((r) => !r.url.startsWith('/listed/cross')),
      `a cross-site POST is held for confirmation naming "${named}" ("${asked.title}"); nothing sent yet`, asked.state);
    await page.click('#send');
    const confirmed = await waitOrNull('Internet Explorer\'s confirmed POST', () => postsTo('/listed/cross/urlencoded', true)[0], 60000);
    check(confirmed?.method === 'POST' && postsTo('/listed/cross/urlencoded', false).length === 0,
      `after confirming, Internet Explorer got POST /listed/cross/urlencoded (${confirmed?.body.length ?? 0} bytes), the site nothing from Chromium`);
    // After the hand-off the tab goes back to the form's page.
    await page.waitForURL(crossSite, { timeout: 20000 }).catch(() => {});
    await page.goto(crossSite);
    await page.click('#post-text button');
    const askedAgain = await extensionPage();
    await page.click('#decline').catch(() => {});
    const declined = await page.waitForFunction(() => document.body.dataset.state === 'declined', null, { timeout: 10000 })
      .then(() => true, () => false);
    await sleep(5000);
    check(askedAgain.state === 'confirm' && declined && received.every((r) => r.url !== '/listed/cross/text'),
      'after declining, the cross-site POST is dropped: nobody got it', `${askedAgain.state}, declined shown: ${declined}`);

    // The confirmation once more with Chromium in Japanese (while the site
    // list still leaves the other site alone): its heading and buttons are
    // the extension's Japanese messages; declined, nothing is sent. Then
    // Chromium in English again for the rest.
    const restart = async (lang) => {
      await context.close();
      context = await launch(lang);
      control = await context.newPage();
      await control.goto(`${origin}diagnostics.html`);
      page = await context.newPage();
      return pollFor(`the switching rules after the restart${lang ? ` in ${lang}` : ''}`, async () => {
        const d = await message({ type: 'switching-diagnostics' });
        return d.policy.inForce && d.rules?.switchRules.length ? d : null;
      }, 60000);
    };
    {
      const ready = await restart('ja');
      const japanese = JSON.parse(fs.readFileSync(new URL('../../extension/_locales/ja/messages.json', import.meta.url), 'utf8'));
      await page.goto(crossSite);
      await page.click('#post-text button');
      await page.waitForURL((u) => u.href.startsWith(origin), { timeout: 10000 }).catch(() => {});
      const shown = await page.waitForFunction(() => document.body?.dataset.state === 'confirm', null, { timeout: 20000 })
        .then(() => page.evaluate(() => ['title', 'send', 'decline'].map((id) => document.getElementById(id).textContent).concat(document.title)),
          () => []);
      await screenshot(page, 'extension-confirm-ja', { width: 760 });
      const expected = [japanese.confirmTitle.message, japanese.confirmSend.message, japanese.confirmDecline.message, japanese.confirmTitle.message];
      check(ready !== null && JSON.stringify(shown) === JSON.stringify(expected),
        `with Chromium in Japanese the confirmation shows "${shown.join('", "')}"`,
        `expected "${expected.join('", "')}"${fs.existsSync(path.join(path.dirname(CHROMIUM), 'locales', 'ja.pak')) ? '' : ' (Chromium has no ja.pak: install chromium-l10n)'}`);
      await page.click('#decline').catch(() => {});
      const declinedInJapanese = await page.waitForFunction((title) => document.body.dataset.state === 'declined'
        && document.getElementById('title').textContent === title, japanese.notSentTitle.message, { timeout: 10000 }).then(() => true, () => false);
      await sleep(3000);
      check(declinedInJapanese && received.every((r) => r.url !== '/listed/cross/text'),
        `declined in Japanese ("${japanese.notSentTitle.message}"): nobody got the form`);
      check(await restart() !== null, 'Chromium is back in English with the policy in force');
    }

    // A window opened only for the switched navigation: its last tab
    // shows the "opened in Internet Explorer" page instead of closing.
    const [popupWindow] = await Promise.all([
      context.waitForEvent('page', { timeout: 30000 }),
      control.evaluate((url) => chrome.windows.create({ url }), `${base}/listed/last-tab`),
    ]);
    await handedOver('/listed/last-tab', 'a new window\'s only tab');
    await popupWindow.waitForURL((u) => u.href.startsWith(`${origin}opened.html`), { timeout: 10000 }).catch(() => {});
    // The page asks the background for its address.
    await popupWindow.waitForFunction(() => document.getElementById('url')?.textContent, null, { timeout: 10000 }).catch(() => {});
    const shownUrl = await popupWindow.textContent('#url').catch(() => '');
    await screenshot(popupWindow, 'extension-opened', { width: 760 });
    const shownTitle = await popupWindow.title().catch(() => '');
    check(!popupWindow.isClosed() && popupWindow.url().startsWith(`${origin}opened.html`) && shownUrl === `${base}/listed/last-tab`
      && shownTitle === 'Opened in Internet Explorer',
      `the window's last tab shows "Opened in Internet Explorer" with the address, titled so (${popupWindow.isClosed() ? 'closed' : popupWindow.url().split('?')[0]}, ${JSON.stringify(shownTitle)})`);

    // A changed XML is picked up at the next refresh; an unreachable one
    // keeps the last good list, and the diagnostics say so.
    const control2 = await context.newPage();
    await control2.goto(`${origin}diagnostics.html`);
    const ask = (request) => withTimeout(control2.evaluate((r) => chrome.runtime.sendMessage(r), request), 90000, request.type);
    await checkSiteListChanges(testSite, {
      decide: (url) => ask({ type: 'switching-decide', url }),
      refresh: () => ask({ type: 'switching-refresh' }),
      pollFor,
    });
    await control2.reload();
    checkDiagnosticsShowError(await control2.textContent('#site-list'));
    checkDiagnosticsPolicy(await control2.evaluate(() => [...document.querySelectorAll('#policy tr')]
      .map((tr) => [...tr.cells].map((c) => c.textContent))), await control2.textContent('#policy-store'), '"3rdparty" policy');

    // --- What web pages try (switch_attacks.mjs) ---
    await runAttacks({
      open: (url) => page.goto(url),
      click: (selector) => page.click(selector, { timeout: 20000 }),
      clickInFrame: (frame, selector) => page.frameLocator(frame).locator(selector).click({ timeout: 10000 }),
      clickAt: (x, y) => page.mouse.click(x, y),
      evaluate: (expression) => page.evaluate(expression),
      url: async () => page.url(),
      frameUrl: async (frame) => (await (await page.$(frame))?.contentFrame())?.url() ?? 'no frame',
      message: ask,
      session: () => control2.evaluate(() => chrome.storage.session.get(null)),
      hostStarts: () => readLines(logs.argv).length,
    }, testSite, { received, browserName: 'Chromium', fromBrowser: fromChromium });

  } finally {
    if (context) await context.close().catch(() => {});
    server.close();
    server.closeAllConnections?.();
  }
  printStderr(logs);
  console.log(failureCount() ? `${failureCount()} Chromium switching check(s) failed` : 'all Chromium switching checks passed');
}

runChecks(main);
