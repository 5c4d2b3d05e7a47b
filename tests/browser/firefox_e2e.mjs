// navbridge with Firefox as its peer: headless Firefox ESR loads the
// extension from a fresh profile and talks to navbridge.exe running under
// 64-bit Wine. Firefox's own Marionette makes the right-clicks and key
// presses (trusted input, as a person's) and chooses items in the real
// context menu. The extension is installed as a temporary add-on through
// Marionette (Firefox removed it from a profile's extensions folder when
// started with --marionette); a test page added to the test's copy of it
// runs the harness's commands inside the extension (firefox_driver/driver.js).
//
// Environment (set by scripts/test-browser.sh): NAVBRIDGE_EXE (the x86_64
// exe), WINEPREFIX (a prepared prefix with a wineserver running), DISPLAY
// (an X server for Internet Explorer's window), WORK_DIR (an empty folder),
// FIREFOX_HOST_MANIFEST (the manifest navbridge-setup wrote under Wine).
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import {
  EXTENSION_DIR, HOST_NAME, FORBIDDEN_HOST_NAME, PONG, REFUSED_FORMS, SUBMITTED_FORMS, checkHostilePages, REFUSED_URLS,
  refusedUrlError, matches, env, check, failureCount, sleep, waitFor, waitOrNull, pollAsync, withTimeout, readLines, startServer,
  writeWrapper, installSetupManifest, checkManifestFromSetup, printStderr, arrivals, checkSameRequest, firefoxTestPrefs, rpcServer,
  runChecks,
} from './common.mjs';
import { connectMarionette, startFirefox, ELEMENT_KEY } from './marionette.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const GECKO_ID = JSON.parse(fs.readFileSync(path.join(EXTENSION_DIR, 'manifest.json'), 'utf8'))
  .browser_specific_settings.gecko.id;
const EXTENSION_UUID = '6c1d2f0e-4b7a-4f0e-9a51-0f1e2d3c4b5a';
const work = env('WORK_DIR');

const PREFS = {
  ...firefoxTestPrefs(GECKO_ID, EXTENSION_UUID),
  'marionette.port': 0, // a free port, written to the profile's MarionetteActivePort
};

// A fresh profile, and a copy of the extension with the driver page added
// (installed through Marionette as a temporary add-on once Firefox runs).
function makeProfile(profile, copy) {
  fs.mkdirSync(profile, { recursive: true });
  fs.writeFileSync(path.join(profile, 'user.js'),
    Object.entries(PREFS).map(([k, v]) => `user_pref(${JSON.stringify(k)}, ${JSON.stringify(v)});\n`).join(''));
  fs.cpSync(EXTENSION_DIR, copy, { recursive: true });
  fs.cpSync(path.join(here, 'firefox_driver'), path.join(copy, 'navbridge-test'), { recursive: true });
}

async function main() {
  const rpc = rpcServer();
  const { server, received, port } = await startServer(rpc.handle);
  const { wrapper, logs } = writeWrapper(work);
  const home = path.join(work, 'firefox-home');
  const hosts = path.join(home, '.mozilla', 'native-messaging-hosts');
  const manifestPath = path.join(hosts, `${HOST_NAME}.json`);
  const setupManifest = env('FIREFOX_HOST_MANIFEST');
  const installed = installSetupManifest(setupManifest, manifestPath, wrapper);
  checkManifestFromSetup(setupManifest, installed, wrapper);
  // The same host, but only another extension may use it.
  installSetupManifest(setupManifest, path.join(hosts, `${FORBIDDEN_HOST_NAME}.json`), wrapper,
    { name: FORBIDDEN_HOST_NAME, allowedKey: 'allowed_extensions', allowed: ['someone-else@example.org'] });
  const profile = path.join(work, 'firefox-profile');
  const extensionCopy = path.join(work, 'extension');
  makeProfile(profile, extensionCopy);

  const started = Date.now();
  const firefox = startFirefox(work, home, profile);
  try {
    const portFile = path.join(profile, 'MarionetteActivePort');
    await waitFor('Marionette to listen', () => fs.existsSync(portFile) && fs.readFileSync(portFile, 'utf8').trim(), 120000);
    const marionette = await connectMarionette(Number(fs.readFileSync(portFile, 'utf8')));
    const m = (name, params) => withTimeout(marionette.send(name, params), 60000, name);
    // Runs `script` in the browser's own window (chrome context).
    const inBrowser = async (script, args = []) => {
      await m('Marionette:SetContext', { value: 'chrome' });
      try {
        return await m('WebDriver:ExecuteScript', { script, args });
      } finally {
        await m('Marionette:SetContext', { value: 'content' });
      }
    };
    // Extension pages are opened from the browser window (Marionette's
    // navigation does not return for them).
    const SYSTEM = 'Services.scriptSecurityManager.getSystemPrincipal()';
    const installed = await m('Addon:Install', { path: extensionCopy, temporary: true });
    check(installed === GECKO_ID, `the extension is installed as a temporary add-on: ${JSON.stringify(installed)}`);
    // The driver page in a tab of its own, once the extension has started.
    const driverPage = `moz-extension://${EXTENSION_UUID}/navbridge-test/driver.html?port=${port}`;
    const hello = await pollAsync(async () => {
      await inBrowser(`gBrowser.addTab(arguments[0], { triggeringPrincipal: ${SYSTEM} });`, [driverPage]);
      return waitFor('the extension page to load', rpc.hello, 15000).catch(() => null);
    }, 120000);
    if (!check(hello !== null, `Firefox runs the extension (${Date.now() - started} ms): ${hello}`)) return;
    const driver = (op, arg) => withTimeout(rpc.call(op, arg), 90000, op);
    const { handle } = await m('WebDriver:NewWindow', { type: 'tab', focus: true });
    await m('WebDriver:SwitchToWindow', { handle, focus: true });
    const site = `http://127.0.0.1:${port}`;
    let pageCount = 0;
    const openPage = async (hash = '') => {
      await m('WebDriver:SwitchToParentFrame', {}).catch(() => {});
      await m('WebDriver:Navigate', { url: `${site}/forms.html?n=${++pageCount}${hash}` });
    };
    // The field, in the page or in its srcdoc frame (the frame stays selected).
    const fieldOf = async ({ field, frame }) => {
      await m('WebDriver:SwitchToFrame', { focus: false }).catch(() => {});
      if (frame) {
        const frameElement = await m('WebDriver:FindElement', { using: 'css selector', value: '#frame' });
        await m('WebDriver:SwitchToFrame', { element: frameElement[ELEMENT_KEY], focus: true });
      }
      return m('WebDriver:FindElement', { using: 'css selector', value: `#${field}` });
    };
    // A person's right-click on the element: it opens the context menu.
    const rightClick = async (element) => {
      await m('WebDriver:PerformActions', { actions: [{ type: 'pointer', id: 'mouse', parameters: { pointerType: 'mouse' }, actions: [
        { type: 'pointerMove', origin: element, x: 0, y: 0 }, { type: 'pointerDown', button: 2 }, { type: 'pointerUp', button: 2 }] }] });
      await m('WebDriver:ReleaseActions', {});
    };
    // Chooses the item labelled `label` in the open context menu; false (the
    // menu closed) when the menu does not offer it.
    const chooseMenuItem = async (label) => {
      await m('Marionette:SetContext', { value: 'chrome' });
      try {
        return await m('WebDriver:ExecuteAsyncScript', {
          script: `const [label, resolve] = arguments;
            const menu = document.getElementById('contentAreaContextMenu');
            const choose = () => {
              const item = [...menu.querySelectorAll('menuitem')].find((i) => i.label === label && !i.hidden);
              if (item) menu.activateItem(item); else menu.hidePopup();
              resolve(Boolean(item));
            };
            if (menu.state === 'open') choose(); else menu.addEventListener('popupshown', choose, { once: true });`,
          args: [label],
        });
      } finally {
        await m('Marionette:SetContext', { value: 'content' });
      }
    };
    // Chooses a menu item and waits for the outcome the extension records.
    const outcomeOfMenu = async (element, label) => {
      await driver('clearOutcome');
      await rightClick(element);
      if (!(await chooseMenuItem(label))) return null;
      return pollAsync(() => driver('lastOutcome'), 90000);
    };
    const submitByMenu = async (hash, form) => {
      await openPage(hash);
      return outcomeOfMenu(await fieldOf(form), 'Submit this form in Internet Explorer');
    };

    // 1. "ping" through sendNativeMessage (a bare string: Firefox takes it)
    // and over a port, which the extension closes after the reply.
    let t = Date.now();
    const once = await driver('sendNativeMessage', { message: 'ping', hostName: HOST_NAME });
    check(once.ok && once.reply === PONG, `sendNativeMessage("ping") answered ${JSON.stringify(once)} (${Date.now() - t} ms)`);
    t = Date.now();
    const pong = await driver('askHost', { message: 'ping' });
    check(pong.ok && pong.reply === PONG, `connectNative: ping answered ${JSON.stringify(pong)} (${Date.now() - t} ms)`);
    const portHost = readLines(logs.argv).at(-1)?.split(' ')[1];
    const portExit = await waitOrNull('the host to exit after the port closed',
      () => readLines(logs.exits).find((l) => l.startsWith(`exit ${portHost} `)), 15000);
    check(portExit === `exit ${portHost} 0`, `after port.disconnect() the host exited on its own with status 0 (${portExit})`);

    // 2. A navigation with a non-ASCII POST body and extra headers.
    const body = 'name=Gr\u00fc\u00dfe \u2713 \u6587\u5b57&quote="x"&amp=%26';
    const headers = 'Content-Type: application/x-www-form-urlencoded\r\nX-Navbridge-Test: e2e 42\r\n';
    t = Date.now();
    const nav = await driver('askHost', { message: { url: `${site}/form?from=navbridge`, request_body: body, request_headers: headers } });
    check(nav.ok && nav.reply === 'Navigate IE succeeded: 0', `navigation answered ${JSON.stringify(nav)} (${Date.now() - t} ms)`);
    const request = await waitOrNull('Internet Explorer to send the request', () => arrivals(received, '/form')[0], 60000);
    if (check(request !== null, 'the local server received the navigation')) {
      check(request.method === 'POST' && request.url === '/form?from=navbridge', `it is POST /form?from=navbridge (${request.method} ${request.url})`);
      check(request.body.equals(Buffer.from(body, 'utf8')), 'the server received exactly the body bytes (UTF-8)', `got ${request.body.toString('hex')}`);
      check(request.headers['content-type'] === 'application/x-www-form-urlencoded' && request.headers['x-navbridge-test'] === 'e2e 42',
        'the extra headers arrived (Content-Type, X-Navbridge-Test)', JSON.stringify(request.headers));
    }

    // 3. URLs the gate refuses, on every path: the context menu does not
    // offer them, the popup and the hand-off API the automatic switching
    // uses refuse them. Nothing is sent, no host starts. A web link still
    // opens.
    let startsBefore = readLines(logs.argv).length;
    let requestsBefore = received.length;
    await openPage();
    for (const [id, scheme] of [['file-link', 'file:'], ['js-link', 'javascript:']]) {
      await rightClick(await fieldOf({ field: id }));
      const offered = await chooseMenuItem('Open link in Internet Explorer');
      check(!offered, `a ${scheme} link: the context menu does not offer "Open link in Internet Explorer"`);
    }
    for (const [url, scheme] of [...REFUSED_URLS, [`moz-extension://${EXTENSION_UUID}/popup.html`, 'moz-extension:']]) {
      const refused = await driver('handOff', url);
      check(!refused.ok && refused.text === refusedUrlError(scheme), `handOff(${url}): ${JSON.stringify(refused.text)}`);
    }
    const openPopup = async () => {
      await inBrowser(`gBrowser.selectedBrowser.fixupAndLoadURIString(arguments[0], { triggeringPrincipal: ${SYSTEM} });`,
        [`moz-extension://${EXTENSION_UUID}/popup.html`]);
      await pollAsync(() => m('WebDriver:FindElement', { using: 'css selector', value: '#host' }).then(() => true, () => false), 30000);
    };
    await openPopup();
    const popupText = async (id) => m('WebDriver:GetElementText', { id: (await m('WebDriver:FindElement', { using: 'css selector', value: `#${id}` }))[ELEMENT_KEY] });
    const pressPopup = async (button, line, ms = 30000) => {
      await m('WebDriver:ElementClick', { id: (await m('WebDriver:FindElement', { using: 'css selector', value: `#${button}` }))[ELEMENT_KEY] });
      await sleep(200);
      await pollAsync(async () => !/^(Opening|Checking)/.test(await popupText(line)), ms);
      return popupText(line);
    };
    await pollAsync(async () => !(await popupText('host')).startsWith('Checking'), 60000);
    const ownPage = `Error: ${refusedUrlError('moz-extension:')}`;
    const opened = [await pressPopup('open', 'last'), await pressPopup('open', 'last')];
    check(opened.every((text) => text === ownPage), `the popup's "Open", twice, shows the same refusal each time: ${JSON.stringify(opened[1])}`,
      JSON.stringify(opened));
    check(readLines(logs.argv).length === startsBefore + 1 && received.length === requestsBefore,
      'no host was started (but the popup\'s ping) and nothing was sent for the refused URLs');
    await openPage();
    const linked = await outcomeOfMenu(await fieldOf({ field: 'web-link' }), 'Open link in Internet Explorer');
    check(linked?.ok && linked.text === `GET ${site}/linked?a=1: Navigate IE succeeded: 0`, `a web link: "Open link in Internet Explorer" answered ${JSON.stringify(linked?.text)}`);
    const linkArrived = await waitOrNull('Internet Explorer to open the link', () => arrivals(received, '/linked')[0], 60000);
    check(linkArrived?.method === 'GET' && linkArrived.url === '/linked?a=1', `Internet Explorer opened ${linkArrived?.url}`);

    // 4. Forms: Internet Explorer gets what Firefox sends when a person
    // presses Enter in the field.
    for (const form of SUBMITTED_FORMS) {
      let skip = received.length;
      await openPage();
      await m('WebDriver:ElementSendKeys', { id: (await fieldOf(form))[ELEMENT_KEY], text: '\ue007' });
      const fromFirefox = await waitOrNull(`Firefox to submit the form (${form.what})`, () => arrivals(received, form.prefix, skip)[0], 30000);
      skip = received.length;
      t = Date.now();
      const sent = await submitByMenu('', form);
      check(sent?.ok && sent.text.endsWith(': Navigate IE succeeded: 0') && sent.source === 'form',
        `${form.what}: "Submit this form in Internet Explorer" answered ${JSON.stringify(sent?.text)} (${Date.now() - t} ms)`, JSON.stringify(sent));
      const fromIE = await waitOrNull(`Internet Explorer to submit the form (${form.what})`, () => arrivals(received, form.prefix, skip)[0], 60000);
      checkSameRequest('Firefox', fromFirefox, fromIE, form.what);
    }

    // 5. Hostile pages cannot change which form is sent.
    await checkHostilePages(submitByMenu, received);

    // 6. Forms the extension refuses: the popup's error, nothing sent; an
    // invalid form Firefox does not send either.
    startsBefore = readLines(logs.argv).length;
    requestsBefore = received.length;
    await openPage();
    await m('WebDriver:ElementSendKeys', { id: (await fieldOf({ field: 'invalid-q' }))[ELEMENT_KEY], text: '\ue007' });
    await sleep(1000);
    for (const { field, error } of REFUSED_FORMS) {
      const refused = await submitByMenu('', { field });
      check(refused && !refused.ok && matches(refused.text, error), `field ${field}: refused with ${JSON.stringify(refused?.text)}`);
    }
    check(readLines(logs.argv).length === startsBefore && received.length === requestsBefore,
      'no host was started and nothing was sent for the refused forms (Firefox sent nothing for the invalid one either)');

    // 7. A host that never answers: the popup says so after its timeout.
    await openPopup();
    await pollAsync(async () => !(await popupText('host')).startsWith('Checking'), 60000);
    fs.writeFileSync(logs.silent, '');
    t = Date.now();
    const silent = await pressPopup('check', 'host', 40000);
    fs.rmSync(logs.silent);
    check(silent === 'Error: The host did not answer within 15 s.', `a host that never answers: the popup shows ${JSON.stringify(silent)} (${Date.now() - t} ms)`);
    marionette.close();

    // 8. An extension the manifest does not list, and a missing host: Firefox
    // says the same for both, and starts no host.
    startsBefore = readLines(logs.argv).length;
    for (const [what, host] of [['a host that does not allow this extension', FORBIDDEN_HOST_NAME], ['a missing host', 'org.navbridge.missing']]) {
      for (const way of ['askHost', 'sendNativeMessage']) {
        const refused = await driver(way, { message: 'ping', hostName: host });
        check(!refused.ok && refused.error === `No such native application ${host}`,
          `${what}, ${way === 'askHost' ? 'connectNative' : 'sendNativeMessage'}: ${JSON.stringify(refused)}`);
      }
    }
    check(readLines(logs.argv).length === startsBefore, 'no host was started for the refused hosts');

    // 9. Every start got the manifest's path and the extension's ID, and
    // every host process ended on its own with status 0.
    const starts = readLines(logs.argv);
    check(starts.length >= 5 && starts.every((l) => l.endsWith(` <${manifestPath}> <${GECKO_ID}>`) && l.split(' <').length === 3),
      `${starts.length} host starts, each with the manifest path and the extension's ID as arguments: ${JSON.stringify(starts[0])}`);
    await waitOrNull('every host to exit', () => readLines(logs.exits).length >= starts.length, 15000);
    const exits = readLines(logs.exits);
    check(exits.length === starts.length && exits.every((l) => / 0$/.test(l)), `every host exited with status 0: ${JSON.stringify(exits)}`);
  } finally {
    rpc.quit();
    await sleep(200);
    await firefox.stop();
    server.close();
    server.closeAllConnections?.();
  }
  printStderr(logs);
  console.log(failureCount() ? `${failureCount()} Firefox check(s) failed` : 'all Firefox checks passed');
}

runChecks(main);
