// The way back from Internet Explorer in Firefox ESR, installed as an
// administrator installs it (policies.json in Firefox's distribution folder
// force-installs the release's XPI, as switch_firefox.mjs does), with
// navbridge-session.exe under Wine as the session host and Wine's Internet
// Explorer on the run's X display. Marionette drives Firefox; the driver
// (firefox_driver/driver.js) in the extension's diagnostics page talks to
// its background.
//
// Environment: WORK_DIR, WINEPREFIX, DISPLAY, NAVBRIDGE_EXE,
// NAVBRIDGE_SESSION_EXE, NAVBRIDGE_ARGV_RECORDER (the stand-in browser, started
// once Firefox has quit), FIREFOX_HOST_MANIFEST (navbridge-setup's manifest,
// also the model of the session host's when FIREFOX_SESSION_MANIFEST is not
// set), SYSTEM_POLICY_DIR (Firefox's distribution folder, writable).
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import {
  HOST_NAME, env, check, failureCount, sleep, waitFor, withTimeout, startServer, writeWrapper, installSetupManifest,
  printStderr, firefoxTestPrefs, rpcServer, pollAsync, runChecks,
} from './common.mjs';
import { connectMarionette, startFirefox, ELEMENT_KEY } from './marionette.mjs';
import { packageExtension, serveRelease } from './release_files.mjs';
import {
  SESSION_HOST_NAME, returnSite, runReturnCases, runWithoutSessionHost, runAfterBrowserQuit, windowsPath,
} from './return_pages.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const work = env('WORK_DIR');
const EXTENSION_UUID = '0b7c3e1a-5d2f-4c8e-9f60-1a2b3c4d5e6f';
const fromFirefox = (request) => /Firefox\//.test(request.headers['user-agent'] ?? '');

async function main() {
  const release = packageExtension(work);
  const id = JSON.parse(fs.readFileSync(path.join(here, '../../extension/manifest.json'), 'utf8')).browser_specific_settings.gecko.id;
  const origin = `moz-extension://${EXTENSION_UUID}/`;
  const rpc = rpcServer();
  let site = null;
  const fetched = [];
  const { server, received, port } = await startServer((req, res, body) =>
    serveRelease(() => release, fetched)(req, res) || rpc.handle(req, res, body) || site.route(req, res));
  const argvLog = path.join(work, 'stand-in-argv.jsonl');
  process.env.NAVBRIDGE_ARGV_LOG = windowsPath(argvLog); // reaches the stand-in through Firefox, the host and Wine
  site = returnSite(port, windowsPath(env('NAVBRIDGE_ARGV_RECORDER')));
  const { base } = site;
  fs.mkdirSync(env('SYSTEM_POLICY_DIR'), { recursive: true });
  fs.writeFileSync(path.join(env('SYSTEM_POLICY_DIR'), 'policies.json'), JSON.stringify({
    policies: {
      ExtensionSettings: { [id]: { installation_mode: 'force_installed', install_url: `${base}/release/${release.xpi}` } },
      '3rdparty': { Extensions: { [id]: site.policy } },
    },
  }, null, 2));

  const home = path.join(work, 'home');
  const hosts = path.join(home, '.mozilla', 'native-messaging-hosts');
  const host = writeWrapper(work);
  const session = writeWrapper(work, { exe: env('NAVBRIDGE_SESSION_EXE'), name: 'session' });
  installSetupManifest(env('FIREFOX_HOST_MANIFEST'), path.join(hosts, `${HOST_NAME}.json`), host.wrapper);
  const sessionManifest = path.join(hosts, `${SESSION_HOST_NAME}.json`);
  const installSessionHost = () => (process.env.FIREFOX_SESSION_MANIFEST
    ? installSetupManifest(process.env.FIREFOX_SESSION_MANIFEST, sessionManifest, session.wrapper)
    : installSetupManifest(env('FIREFOX_HOST_MANIFEST'), sessionManifest, session.wrapper, { name: SESSION_HOST_NAME }));
  installSessionHost();
  const profile = path.join(work, 'profile');
  fs.mkdirSync(profile, { recursive: true });
  const prefs = { ...firefoxTestPrefs(id, EXTENSION_UUID), 'marionette.port': 0 };
  delete prefs['extensions.autoDisableScopes'];
  fs.writeFileSync(path.join(profile, 'user.js'),
    Object.entries(prefs).map(([k, v]) => `user_pref(${JSON.stringify(k)}, ${JSON.stringify(v)});\n`).join(''));

  const started = Date.now();
  // Firefox with Marionette and the driver in the extension's page: null
  // when the extension did not come up.
  const start = async () => {
    const firefox = startFirefox(work, home, profile);
    const portFile = path.join(profile, 'MarionetteActivePort');
    await waitFor('Marionette to listen', () => fs.existsSync(portFile) && fs.readFileSync(portFile, 'utf8').trim(), 120000);
    const marionette = await connectMarionette(Number(fs.readFileSync(portFile, 'utf8')));
    const m = (name, params) => withTimeout(marionette.send(name, params), 60000, name);
    const inBrowser = async (script, args = []) => {
      await m('Marionette:SetContext', { value: 'chrome' });
      try {
        return await m('WebDriver:ExecuteScript', { script, args });
      } finally {
        await m('Marionette:SetContext', { value: 'content' });
      }
    };
    const driverPage = `${origin}diagnostics.html?port=${port}`;
    const driver = `if (!window.browser?.runtime) throw new Error('not the extension page');\nconst ext = window.browser;\n${fs.readFileSync(path.join(here, 'firefox_driver', 'driver.js'), 'utf8')}`;
    const home0 = await m('WebDriver:GetWindowHandle');
    const { handle: driverTab } = await m('WebDriver:NewWindow', { type: 'tab', focus: false });
    const hello = await pollAsync(async () => {
      await m('WebDriver:SwitchToWindow', { handle: driverTab, focus: false });
      const loaded = await m('WebDriver:Navigate', { url: driverPage })
        .then(() => m('WebDriver:ExecuteScript', { script: driver }))
        .then(() => true, () => false)
        .finally(() => m('WebDriver:SwitchToWindow', { handle: home0, focus: true }));
      return loaded && waitFor('the extension page to load', rpc.hello, 10000).catch(() => null);
    }, 120000);
    if (!hello) return { firefox };
    const message = (request) => withTimeout(rpc.call('message', request), 90000, request.type);
    const element = async (selector) => (await m('WebDriver:FindElement', { using: 'css selector', value: selector }))[ELEMENT_KEY];
    const b = {
      open: (url) => m('WebDriver:Navigate', { url }),
      click: async (selector) => m('WebDriver:ElementClick', { id: await element(selector) }).catch((e) => console.log(`     click ${selector}: ${e.message}`)),
      tabUrls: () => inBrowser('return gBrowser.tabs.map((t) => t.linkedBrowser.currentURI.spec);'),
      message,
      removeSessionHost: () => fs.rmSync(sessionManifest),
    };
    const quit = async () => {
      await m('Marionette:Quit', { flags: ['eForceQuit'] }).catch(() => {});
      await withTimeout(firefox.exited, 30000, 'Firefox to quit').catch(() => {});
    };
    return { firefox, b, quit };
  };
  let run = await start();
  try {
    if (!check(run.b !== undefined, `the extension is force-installed by policies.json (${Date.now() - started} ms)`, `served: ${fetched.join(', ')}`)) return;
    const { b } = run;
    const envOf = {
      received, fromBrowser: fromFirefox, browserName: 'Firefox', exe: env('NAVBRIDGE_SESSION_EXE'), prefix: env('WINEPREFIX'),
      missingError: `No such native application ${SESSION_HOST_NAME}`,
    };
    const window = await runReturnCases(b, site, envOf);
    await runWithoutSessionHost(b, site, envOf, window);

    // Firefox once more, with the session host, and then quit as a user quits it.
    installSessionHost();
    await run.quit();
    run = await start();
    const connected = run.b && await pollAsync(async () => (await run.b.message({ type: 'switching-diagnostics' })).session?.state === 'open', 60000);
    check(connected, 'Firefox started again connects to the session host');
    if (connected) await runAfterBrowserQuit({ ...run.b, quit: run.quit }, site, envOf, argvLog);
  } finally {
    rpc.quit();
    await sleep(200);
    await run.firefox.stop();
    server.close();
    server.closeAllConnections?.();
  }
  printStderr(session.logs);
  console.log(failureCount() ? `${failureCount()} Firefox return check(s) failed` : 'all Firefox return checks passed');
}

runChecks(main);
