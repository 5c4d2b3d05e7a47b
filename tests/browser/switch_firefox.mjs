// Automatic switching in Firefox ESR, installed as an administrator installs
// it: the enterprise policies file (policies.json in Firefox's distribution
// folder, which switch_test.sh makes the test's own) force-installs the
// release's XPI (scripts/package-extension.sh, as package.sh writes it)
// served by the test server, and gives the site list and rules in its
// "3rdparty" section; the Enterprise Mode XML comes from the test server too.
// Internet Explorer is navbridge.exe under Wine; the server tells its
// requests from Firefox's by the User-Agent. Marionette drives the browser;
// the test's driver (firefox_driver/driver.js), run by Marionette in one of
// the extension's own pages, talks to the extension's background.
//
// Environment: as firefox_e2e.mjs, plus SYSTEM_POLICY_DIR (Firefox's
// distribution folder, writable).
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import {
  HOST_NAME, env, check, failureCount, sleep, waitFor, waitOrNull, withTimeout, startServer, writeWrapper,
  installSetupManifest, printStderr, firefoxTestPrefs, rpcServer, readLines,
  runChecks,
} from './common.mjs';
import { connectMarionette, startFirefox, ELEMENT_KEY } from './marionette.mjs';
import {
  switchSite, switchChecks, checkSiteListChanges, checkDiagnosticsShowError, checkDiagnosticsPolicy, pollFor,
  CARRIED_POSTS, HELD_POSTS, NEW_TAB_POST, checkCarriedPost, checkHeldPost,
  addSiteListCases,
} from './switch_pages.mjs';
import { attackSite, runAttacks } from './switch_attacks.mjs';
import { packageExtension, serveRelease } from './release_files.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const work = env('WORK_DIR');
const EXTENSION_UUID = '0b7c3e1a-5d2f-4c8e-9f60-1a2b3c4d5e6f';

const fromFirefox = (request) => /Firefox\//.test(request.headers['user-agent'] ?? '');

async function main() {
  const release = packageExtension(work);
  const id = JSON.parse(fs.readFileSync(path.join(here, '../../extension/manifest.json'), 'utf8')).browser_specific_settings.gecko.id;
  const origin = `moz-extension://${EXTENSION_UUID}/`;
  const rpc = rpcServer();
  let testSite = null; // set once the server has its port
  let attacks = null;
  const fetched = [];
  const { server, received, port } = await startServer((req, res, body) =>
    serveRelease(() => release, fetched)(req, res) || rpc.handle(req, res, body) || testSite.route(req, res) || attacks.route(req, res));
  testSite = switchSite(port);
  const siteListCases = await addSiteListCases(testSite, server);
  attacks = attackSite({ port, origin });
  const { base } = testSite;
  const policies = {
    policies: {
      ExtensionSettings: { [id]: { installation_mode: 'force_installed', install_url: `${base}/release/${release.xpi}` } },
      '3rdparty': { Extensions: { [id]: testSite.policy } },
    },
  };
  fs.mkdirSync(env('SYSTEM_POLICY_DIR'), { recursive: true });
  fs.writeFileSync(path.join(env('SYSTEM_POLICY_DIR'), 'policies.json'), JSON.stringify(policies, null, 2));

  const { wrapper, logs } = writeWrapper(work);
  const home = path.join(work, 'home');
  installSetupManifest(env('FIREFOX_HOST_MANIFEST'), path.join(home, '.mozilla', 'native-messaging-hosts', `${HOST_NAME}.json`), wrapper);
  const profile = path.join(work, 'profile');
  fs.mkdirSync(profile, { recursive: true });
  // The XPI is unsigned: without xpinstall.signatures.required false (which
  // ESR honours) Firefox downloads it and refuses it. A forced install is
  // enabled without extensions.autoDisableScopes, which only side-loaded
  // add-ons need.
  const prefs = { ...firefoxTestPrefs(id, EXTENSION_UUID), 'marionette.port': 0 };
  delete prefs['extensions.autoDisableScopes'];
  const writePrefs = (more = {}) => fs.writeFileSync(path.join(profile, 'user.js'),
    Object.entries({ ...prefs, ...more }).map(([k, v]) => `user_pref(${JSON.stringify(k)}, ${JSON.stringify(v)});\n`).join(''));
  writePrefs();

  const started = Date.now();
  const launch = () => startFirefox(work, home, profile);
  let firefox = launch();
  const portFile = path.join(profile, 'MarionetteActivePort');
  const connect = async () => {
    await waitFor('Marionette to listen', () => fs.existsSync(portFile) && fs.readFileSync(portFile, 'utf8').trim(), 120000);
    return connectMarionette(Number(fs.readFileSync(portFile, 'utf8')));
  };
  try {
    let marionette = await connect();
    const m = (name, params) => withTimeout(marionette.send(name, params), 60000, name);
    const SYSTEM = 'Services.scriptSecurityManager.getSystemPrincipal()';
    const inBrowser = async (script, args = []) => {
      await m('Marionette:SetContext', { value: 'chrome' });
      try {
        return await m('WebDriver:ExecuteScript', { script, args });
      } finally {
        await m('Marionette:SetContext', { value: 'content' });
      }
    };
    // The driver in a tab of its own, once the forced install is done: the
    // released XPI has no test page, so Marionette runs the driver's script
    // in the extension's diagnostics page, with that page's rights.
    const driverPage = `${origin}diagnostics.html?port=${port}`;
    const driver = `if (!window.browser?.runtime) throw new Error('not the extension page');\nconst ext = window.browser;\n${fs.readFileSync(path.join(here, 'firefox_driver', 'driver.js'), 'utf8')}`;
    const home = await m('WebDriver:GetWindowHandle');
    const { handle: driverTab } = await m('WebDriver:NewWindow', { type: 'tab', focus: false });
    let driverError = 'none';
    const hello = await pollFor('the forced install', async () => {
      await m('WebDriver:SwitchToWindow', { handle: driverTab, focus: false });
      const loaded = await m('WebDriver:Navigate', { url: driverPage })
        .then(() => m('WebDriver:ExecuteScript', { script: driver }))
        .then(() => true, (e) => { driverError = e.message; return false; })
        .finally(() => m('WebDriver:SwitchToWindow', { handle: home, focus: true }));
      return loaded && waitFor('the extension page to load', rpc.hello, 10000).catch(() => null);
    }, 120000);
    if (!check(hello !== null, `the extension is force-installed by policies.json from the local server (${Date.now() - started} ms)`,
      `served: ${fetched.join(', ') || 'nothing'}; driver's last error: ${driverError}; add-ons: ${JSON.stringify(await inBrowser(
        'return AddonManager.getAllAddons().then((all) => all.map((a) => [a.id, a.isActive, a.appDisabled, a.signedState]))',
      ).catch((e) => e.message))}`)) {
      return;
    }
    const message = (request) => withTimeout(rpc.call('message', request), 90000, request.type);
    const diag = await pollFor('the site list download', async () => {
      const d = await message({ type: 'switching-diagnostics' });
      return d.siteListState?.lastAttempt ? d : null;
    }, 30000);
    check(diag?.policy.inForce && diag.policy.sources.switchRules === 'policy' && diag.siteListState.lastAttempt.ok,
      'the policy from policies.json "3rdparty" is in force and the site list XML was downloaded',
      JSON.stringify({ policy: diag?.policy, error: diag?.policyReadError, siteList: diag?.siteListState }));

    const { handedOver, stayed } = switchChecks(received, 'Firefox', fromFirefox);
    const { handle } = await m('WebDriver:NewWindow', { type: 'tab', focus: true });
    await m('WebDriver:SwitchToWindow', { handle, focus: true });
    const start = () => m('WebDriver:Navigate', { url: `${base}/start.html` });
    const element = async (selector) => (await m('WebDriver:FindElement', { using: 'css selector', value: selector }))[ELEMENT_KEY];
    // What typing an address and pressing Enter does; no wait for the load.
    const typeAddress = (url) =>
      inBrowser(`gBrowser.selectedBrowser.fixupAndLoadURIString(arguments[0], { triggeringPrincipal: ${SYSTEM} });`, [url]);
    const clickLink = async (selector) => m('WebDriver:ElementClick', { id: await element(selector) }).catch((e) => {
      console.log(`     click ${selector}: ${e.message}`);
    });

    await start();
    await clickLink('#link');
    await handedOver('/listed/link?a=1', 'a link');

    await start();
    await clickLink('#get-submit');
    await handedOver('/listed/get-form?q=a+b%26c', 'a GET form');

    await start();
    await m('WebDriver:ExecuteScript', { script: "location.href = '/listed/script';" });
    await handedOver('/listed/script', 'script navigation');

    await start();
    const tabsBefore = (await m('WebDriver:GetWindowHandles')).length;
    await clickLink('#newtab');
    await handedOver('/listed/new-tab', 'a link opening a new tab');
    let tabsNow = tabsBefore + 1;
    const closed = await pollFor('the new tab to close', async () => {
      tabsNow = (await m('WebDriver:GetWindowHandles')).length;
      return tabsNow === tabsBefore || null;
    }, 10000);
    check(closed !== null, `the tab opened only for the switched navigation was closed (${tabsNow} tabs, ${tabsBefore} before)`);
    await m('WebDriver:SwitchToWindow', { handle, focus: true });

    for (const [address, what, expected = address] of testSite.typedSwitch) {
      await start();
      await typeAddress(`${base}${address}`);
      await handedOver(expected, what);
    }
    for (const [address, what] of testSite.typedStay) {
      await start();
      await typeAddress(`${base}${address}`);
      await stayed(address, what);
    }
    // Site-list decisions as Legacy Browser Support makes them.
    for (const [url, what, pathname] of siteListCases.typed) {
      await start();
      await typeAddress(url);
      await handedOver(pathname, what);
    }
    {
      await typeAddress(`${origin}diagnostics.html`);
      const texts = 'return ["test-result", "rule-warnings"].map((id) => document.getElementById(id)?.textContent ?? "");';
      await pollFor('the diagnostics page', async () => ((await m('WebDriver:ExecuteScript', { script: texts }).catch(() => null)) ?? [''])[1], 30000);
      await m('WebDriver:ExecuteScript', {
        script: 'document.getElementById("test-url").value = arguments[0]; document.getElementById("test").click();',
        args: [siteListCases.typed[1][0]],
      });
      const [tested, warnings] = await pollFor('the URL tester', async () => {
        const shown = await m('WebDriver:ExecuteScript', { script: texts });
        return shown[0] ? shown : null;
      }, 30000) ?? ['', ''];
      siteListCases.checkDiagnostics(tested, warnings);
    }

    // POST forms: what Firefox posts to an unlisted copy, and what
    // Internet Explorer gets when the same form goes to a listed URL.
    const postsTo = (pathname, fromIE) => received.filter((r) => r.url === pathname && fromFirefox(r) !== fromIE);
    const submit = (key) => clickLink(`#post-${key} button`);
    const openForms = (url) => m('WebDriver:Navigate', { url });
    const currentUrl = () => m('WebDriver:GetCurrentURL').catch(() => '');
    // The extension's page once the background has answered it: {title, state}.
    const extensionPage = async () => (await pollFor('the extension\'s page to answer', async () => {
      if (!(await currentUrl()).startsWith(origin)) return null;
      const shown = await m('WebDriver:ExecuteScript', {
        script: 'return { title: document.querySelector("h1")?.textContent, docTitle: document.title, state: document.body?.dataset.state };',
      }).catch(() => null);
      return shown && !['sending', undefined, null].includes(shown.state) ? shown : null;
    }, 20000)) ?? { title: `(${await currentUrl()})`, state: 'none' };
    for (const form of CARRIED_POSTS) {
      await openForms(`${base}/forms/unlisted.html`);
      await submit(form.key);
      const fromBrowser = await waitOrNull(`Firefox's ${form.key} POST`, () => postsTo(`/unlisted/post/${form.key}`, false)[0], 20000);
      await openForms(`${base}/forms/listed.html`);
      await submit(form.key);
      const fromIE = await waitOrNull(`Internet Explorer's ${form.key} POST`, () => postsTo(`/listed/post/${form.key}`, true)[0], 60000);
      if (!fromIE) console.log(`     last hand-off: ${JSON.stringify((await message({ type: 'switching-diagnostics' })).handoffLog[0])}; tab: ${await currentUrl()}`);
      checkCarriedPost('Firefox', form, fromBrowser, fromIE, postsTo(`/listed/post/${form.key}`, false));
      // The tab goes back to the form's page once the form is handed over.
      const back = await pollFor('the tab to go back', async () => (await currentUrl()) === `${base}/forms/listed.html` || null, 20000);
      if (form === CARRIED_POSTS[0]) check(back !== null, `after the hand-off the tab went back to the form's page (${await currentUrl()})`);
    }
    {
      // The form's response opens in a new tab: Firefox's unlisted copy
      // opens one; the listed one's tab closes once the form is handed over.
      const handles = new Set(await m('WebDriver:GetWindowHandles'));
      await openForms(`${base}/forms/unlisted.html`);
      await submit(NEW_TAB_POST.key);
      const fromBrowser = await waitOrNull('Firefox\'s new-tab POST', () => postsTo(`/unlisted/post/${NEW_TAB_POST.key}`, false)[0], 20000);
      for (const extra of (await m('WebDriver:GetWindowHandles')).filter((h) => !handles.has(h))) {
        await m('WebDriver:SwitchToWindow', { handle: extra, focus: true });
        await m('WebDriver:CloseWindow');
      }
      await m('WebDriver:SwitchToWindow', { handle, focus: true });
      await openForms(`${base}/forms/listed.html`);
      const before = (await m('WebDriver:GetWindowHandles')).length;
      await submit(NEW_TAB_POST.key);
      const fromIE = await waitOrNull('Internet Explorer\'s new-tab POST', () => postsTo(`/listed/post/${NEW_TAB_POST.key}`, true)[0], 60000);
      checkCarriedPost('Firefox', NEW_TAB_POST, fromBrowser, fromIE, postsTo(`/listed/post/${NEW_TAB_POST.key}`, false));
      let now = before + 1;
      const closedAgain = await pollFor('the form\'s new tab to close', async () => {
        now = (await m('WebDriver:GetWindowHandles')).length;
        return now === before || null;
      }, 10000);
      check(closedAgain !== null, `a form opening a new tab: that tab was closed after the hand-off (${now} tabs, ${before} before)`);
      await m('WebDriver:SwitchToWindow', { handle, focus: true });
    }
    for (const form of HELD_POSTS) {
      await openForms(`${base}/forms/listed.html`);
      await submit(form.key);
      const shown = await extensionPage();
      await sleep(2000);
      checkHeldPost(form, shown, received.filter((r) => r.url === `/listed/post/${form.key}`));
    }

    // A POST from a page of another site waits for the user: sent after
    // confirming, dropped after declining.
    const crossSite = `http://localhost:${port}/forms/cross-site.html`;
    await openForms(crossSite);
    await submit('urlencoded');
    const asked = await extensionPage();
    const named = await element('#url').then((id) => m('WebDriver:GetElementText', { id })).catch(() => '');
    await sleep(2000);
    check(asked.state === 'confirm' && named === `POST ${base}/listed/cross/urlencoded` && received.every((r) => !r.url.startsWith('/listed/cross')),
      `a cross-site POST is held for confirmation naming "${named}" ("${asked.title}"); nothing sent yet`, asked.state);
    await clickLink('#send');
    const confirmed = await waitOrNull('Internet Explorer\'s confirmed POST', () => postsTo('/listed/cross/urlencoded', true)[0], 60000);
    check(confirmed?.method === 'POST' && postsTo('/listed/cross/urlencoded', false).length === 0,
      `after confirming, Internet Explorer got POST /listed/cross/urlencoded (${confirmed?.body.length ?? 0} bytes), the site nothing from Firefox`);
    // After the hand-off the tab goes back to the form's page.
    await pollFor('the tab to go back', async () => (await currentUrl()) === crossSite || null, 20000);
    await openForms(crossSite);
    await submit('text');
    const askedAgain = await extensionPage();
    await clickLink('#decline');
    const declined = await pollFor('the declined notice', async () => (await m('WebDriver:ExecuteScript', {
      script: 'return document.body?.dataset.state;',
    }).catch(() => null)) === 'declined' || null, 10000);
    await sleep(5000);
    check(askedAgain.state === 'confirm' && declined !== null && received.every((r) => r.url !== '/listed/cross/text'),
      'after declining, the cross-site POST is dropped: nobody got it', `${askedAgain.state}, declined shown: ${declined !== null}`);

    // A window opened only for the switched navigation: its last tab
    // shows the "opened in Internet Explorer" page instead of closing.
    const handlesBefore = new Set(await m('WebDriver:GetWindowHandles'));
    await rpc.call('openWindow', `${base}/listed/last-tab`);
    await handedOver('/listed/last-tab', 'a new window\'s only tab');
    const [newTab] = (await m('WebDriver:GetWindowHandles')).filter((h) => !handlesBefore.has(h));
    let shown = { url: 'no new tab', text: '' };
    if (newTab) {
      await m('WebDriver:SwitchToWindow', { handle: newTab, focus: true });
      shown = await pollFor('the "opened in Internet Explorer" page', async () => {
        const url = await m('WebDriver:GetCurrentURL');
        if (!url.startsWith(`${origin}opened.html`)) return null;
        const text = await m('WebDriver:GetElementText', { id: await element('#url') }).catch(() => '');
        const title = await m('WebDriver:GetTitle').catch(() => '');
        return text ? { url, text, title } : null; // the page asks the background for its address
      }, 10000) ?? { url: await m('WebDriver:GetCurrentURL').catch((e) => e.message), text: '' };
    }
    check(shown.url.startsWith(`${origin}opened.html`) && shown.text === `${base}/listed/last-tab` && shown.title === 'Opened in Internet Explorer',
      `the window's last tab shows "Opened in Internet Explorer" with the address, titled so (${shown.url.split('?')[0]}: ${JSON.stringify(shown.text)}, ${JSON.stringify(shown.title)})`);

    // A changed XML is picked up at the next refresh; an unreachable one
    // keeps the last good list, and the diagnostics say so.
    await checkSiteListChanges(testSite, {
      decide: (url) => message({ type: 'switching-decide', url }),
      refresh: () => message({ type: 'switching-refresh' }),
      pollFor,
    });
    await m('WebDriver:SwitchToWindow', { handle, focus: true });
    await inBrowser(`gBrowser.selectedBrowser.fixupAndLoadURIString(arguments[0], { triggeringPrincipal: ${SYSTEM} });`,
      [`${origin}diagnostics.html`]);
    // The page loads after the call returns: until then it has no #site-list.
    const siteListText = await pollFor('the diagnostics page', async () => {
      const text = await element('#site-list').then((id) => m('WebDriver:GetElementText', { id })).catch(() => '');
      return text.includes('Last download') ? text : null;
    }, 30000);
    checkDiagnosticsShowError(siteListText ?? '');
    const rows = await m('WebDriver:ExecuteScript', {
      script: "return [...document.querySelectorAll('#policy tr')].map((tr) => [...tr.cells].map((c) => c.textContent));",
    });
    checkDiagnosticsPolicy(rows, await m('WebDriver:GetElementText', { id: await element('#policy-store') }), 'policies.json');

    // --- What web pages try (switch_attacks.mjs) ---
    const inFrame = async (frame, work) => {
      await m('WebDriver:SwitchToFrame', { element: await element(frame) });
      try {
        return await work();
      } finally {
        await m('WebDriver:SwitchToParentFrame');
      }
    };
    // Navigating away from an extension page switches processes, and under load the
    // new page's elements can be found a moment after WebDriver:Navigate returns.
    const elementSoon = async (selector) => {
      for (const end = Date.now() + 10000; ; await sleep(250)) {
        try {
          return await element(selector);
        } catch (e) {
          if (Date.now() > end) throw e;
        }
      }
    };
    await runAttacks({
      open: (url) => m('WebDriver:Navigate', { url }),
      click: async (selector) => m('WebDriver:ElementClick', { id: await elementSoon(selector) }),
      clickInFrame: (frame, selector) => inFrame(frame, async () => m('WebDriver:ElementClick', { id: await element(selector) })),
      clickAt: async (x, y) => {
        await m('WebDriver:PerformActions', { actions: [{ type: 'pointer', id: 'mouse', parameters: { pointerType: 'mouse' }, actions: [
          { type: 'pointerMove', x: Math.round(x), y: Math.round(y), origin: 'viewport' },
          { type: 'pointerDown', button: 0 }, { type: 'pointerUp', button: 0 }] }] });
        await m('WebDriver:ReleaseActions');
      },
      evaluate: (expression) => m('WebDriver:ExecuteScript', { script: `return ${expression};` }),
      url: currentUrl,
      frameUrl: (frame) => inFrame(frame, () => m('WebDriver:ExecuteScript', { script: 'return location.href;' })),
      message,
      session: () => rpc.call('session'),
      hostStarts: () => readLines(logs.argv).length,
    }, testSite, { received, browserName: 'Firefox', fromBrowser: fromFirefox });

    // The confirmation once more with Firefox in Japanese, last so that
    // everything before ran in English: Debian's language pack
    // (firefox-esr-l10n-ja) sits in Firefox's own extensions folder, and
    // intl.locale.requested picks it at the next start; the extension takes
    // its language when it starts, so Firefox restarts on the same profile.
    // The page's heading and buttons are the extension's Japanese messages;
    // declined, nothing is sent. The attacks listed the other site: a site
    // list that leaves it alone comes first.
    {
      Object.assign(testSite.siteList, { xml: testSite.changedXml, status: 200 });
      await message({ type: 'switching-refresh' });
      const otherSite = await message({ type: 'switching-decide', url: crossSite });
      check(otherSite.action === 'stay', `before the restart in Japanese the other site stays in Firefox again (${otherSite.action})`);
      marionette.close();
      await firefox.stop();
      fs.rmSync(portFile, { force: true });
      writePrefs({ 'intl.locale.requested': 'ja' });
      firefox = launch();
      marionette = await connect();
      await m('WebDriver:Navigate', { url: `${origin}diagnostics.html` });
      const ready = await pollFor('the switching rules after the restart in Japanese', () => m('WebDriver:ExecuteScript', {
        script: 'return browser.runtime.sendMessage({ type: "switching-diagnostics" }).then((d) => d.policy.inForce && d.rules?.switchRules.length > 0);',
      }).catch(() => null), 60000);
      const languages = await inBrowser('return Services.locale.appLocalesAsBCP47;').catch((e) => [e.message]);
      const japanese = JSON.parse(fs.readFileSync(new URL('../../extension/_locales/ja/messages.json', import.meta.url), 'utf8'));
      await openForms(crossSite);
      await submit('text');
      const { state } = await extensionPage();
      const texts = 'return ["title", "send", "decline"].map((id) => document.getElementById(id)?.textContent).concat(document.title);';
      const shown = state === 'confirm' ? await m('WebDriver:ExecuteScript', { script: texts }) : [];
      const expected = [japanese.confirmTitle.message, japanese.confirmSend.message, japanese.confirmDecline.message, japanese.confirmTitle.message];
      check(ready !== null && JSON.stringify(shown) === JSON.stringify(expected),
        `with Firefox in Japanese (${languages.join(', ')}) the confirmation shows "${shown.join('", "')}"`,
        `expected "${expected.join('", "')}"${fs.existsSync('/usr/lib/firefox-esr/browser/extensions/langpack-ja@firefox-esr.mozilla.org.xpi') ? '' : ' (no Japanese language pack: install firefox-esr-l10n-ja)'}`);
      await clickLink('#decline');
      const declinedInJapanese = await pollFor('the declined notice in Japanese', async () => (await m('WebDriver:ExecuteScript', {
        script: 'return document.body?.dataset.state === "declined" && document.getElementById("title").textContent;',
      }).catch(() => null)) === japanese.notSentTitle.message || null, 10000);
      await sleep(3000);
      check(declinedInJapanese !== null && received.every((r) => r.url !== '/listed/cross/text'),
        `declined in Japanese ("${japanese.notSentTitle.message}"): nobody got the form`);
    }
    marionette.close();
  } finally {
    rpc.quit();
    await sleep(200);
    await firefox.stop();
    server.close();
    server.closeAllConnections?.();
  }
  printStderr(logs);
  console.log(failureCount() ? `${failureCount()} Firefox switching check(s) failed` : 'all Firefox switching checks passed');
}

runChecks(main);
