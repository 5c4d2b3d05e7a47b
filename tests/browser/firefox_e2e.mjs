// navbridge with Firefox as its peer: headless Firefox ESR loads the sample
// extension from a fresh profile and talks to navbridge.exe running under
// 64-bit Wine. No driver: a test page copied into the profile's copy of the
// extension runs the harness's commands (see firefox_driver/driver.js).
//
// Environment (set by scripts/test-browser.sh): NAVBRIDGE_EXE (the x86_64
// exe), WINEPREFIX (a prepared prefix with a wineserver running), DISPLAY
// (an X server for Internet Explorer's window), WORK_DIR (an empty folder),
// FIREFOX_HOST_MANIFEST (the manifest navbridge-setup wrote under Wine).
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import {
  EXTENSION_DIR, HOST_NAME, FORBIDDEN_HOST_NAME, PONG, FORM_HEADERS, REFUSED_FORMS,
  env, check, failureCount, sleep, waitFor, waitOrNull, withTimeout, readLines, startServer,
  writeWrapper, installSetupManifest, checkManifestFromSetup, printStderr, arrivals, checkSameRequest,
} from './common.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const FIREFOX = '/usr/lib/firefox-esr/firefox-esr';
const GECKO_ID = JSON.parse(fs.readFileSync(path.join(EXTENSION_DIR, 'manifest.json'), 'utf8'))
  .browser_specific_settings.gecko.id;
const EXTENSION_UUID = '6c1d2f0e-4b7a-4f0e-9a51-0f1e2d3c4b5a';
const work = env('WORK_DIR');

const PREFS = {
  'xpinstall.signatures.required': false, // else the unsigned add-on is deleted from the profile
  'extensions.autoDisableScopes': 0, // else it is installed disabled
  'extensions.webextensions.uuids': JSON.stringify({ [GECKO_ID]: EXTENSION_UUID }),
  'browser.shell.checkDefaultBrowser': false,
  'browser.startup.page': 0,
  'browser.aboutwelcome.enabled': false,
  'datareporting.policy.dataSubmissionEnabled': false,
  'toolkit.telemetry.reportingpolicy.firstRun': false,
  'app.normandy.enabled': false,
  'extensions.update.enabled': false,
  'browser.safebrowsing.malware.enabled': false,
  'browser.safebrowsing.phishing.enabled': false,
  'browser.safebrowsing.downloads.enabled': false,
  'network.captive-portal-service.enabled': false,
  'network.connectivity-service.enabled': false,
};

// The harness side of the driver page's command loop.
function rpcServer() {
  const queue = [];
  let waiting = null; // the driver's pending /rpc/next
  const results = new Map();
  let hello = null;
  let nextId = 1;
  const send = (res, command) => {
    res.writeHead(200, { 'Content-Type': 'application/json', 'Access-Control-Allow-Origin': '*' });
    res.end(JSON.stringify(command));
  };
  const handle = (req, res, body) => {
    if (!req.url.startsWith('/rpc/')) return false;
    if (req.url === '/rpc/next') {
      if (queue.length) send(res, queue.shift());
      else waiting = res;
      return true;
    }
    if (req.url === '/rpc/hello') hello = body.toString('utf8');
    if (req.url === '/rpc/result') {
      const result = JSON.parse(body.toString('utf8'));
      results.set(result.id, result);
    }
    res.writeHead(204, { 'Access-Control-Allow-Origin': '*' });
    res.end();
    return true;
  };
  const post = (command) => {
    if (waiting) {
      send(waiting, command);
      waiting = null;
    } else {
      queue.push(command);
    }
  };
  // Runs `op` in the driver page; resolves with its value, rejects with its error.
  const call = async (op, arg, ms = 90000) => {
    const id = nextId++;
    post({ id, op, arg });
    const result = await waitFor(`the driver to run ${op}`, () => results.get(id) ?? results.get(-1), ms);
    if (result.error !== undefined) throw new Error(result.error);
    return result.value;
  };
  return { handle, call, quit: () => post({ op: 'quit' }), hello: () => hello };
}

// A fresh profile holding a copy of the extension (with the driver page added).
function makeProfile(profile) {
  fs.mkdirSync(path.join(profile, 'extensions'), { recursive: true });
  fs.writeFileSync(path.join(profile, 'user.js'),
    Object.entries(PREFS).map(([k, v]) => `user_pref(${JSON.stringify(k)}, ${JSON.stringify(v)});\n`).join(''));
  const copy = path.join(profile, 'extensions', GECKO_ID);
  fs.cpSync(EXTENSION_DIR, copy, { recursive: true });
  fs.cpSync(path.join(here, 'firefox_driver'), path.join(copy, 'navbridge-test'), { recursive: true });
}

function startFirefox(home, profile, port) {
  const log = fs.openSync(path.join(work, 'firefox.log'), 'a');
  const childEnv = { ...process.env, HOME: home, MOZ_HEADLESS: '1' };
  delete childEnv.DISPLAY; // Firefox needs none; Internet Explorer's comes through the wrapper
  delete childEnv.WAYLAND_DISPLAY;
  const child = spawn(FIREFOX, ['--headless', '--no-remote', '--profile', profile,
    `moz-extension://${EXTENSION_UUID}/navbridge-test/driver.html?port=${port}`], {
    env: childEnv, detached: true, stdio: ['ignore', log, log],
  });
  const exited = new Promise((resolve) => child.on('exit', resolve));
  // Ends Firefox's whole process group (hosts included): TERM, KILL after 10 s.
  const stop = async () => {
    if (child.exitCode !== null || child.signalCode !== null) return;
    try { process.kill(-child.pid, 'SIGTERM'); } catch {}
    const timer = setTimeout(() => { try { process.kill(-child.pid, 'SIGKILL'); } catch {} }, 10000);
    await exited;
    clearTimeout(timer);
  };
  return { stop, exited };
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
  makeProfile(profile);

  const started = Date.now();
  const firefox = startFirefox(home, profile, port);
  try {
    const hello = await waitOrNull('the extension page to load', rpc.hello, 60000);
    if (!check(hello !== null, `Firefox runs the sample extension (${Date.now() - started} ms): ${hello}`)) return;
    const background = (name, ...args) => withTimeout(rpc.call('background', { name, args }), 90000, name);
    const message = (request) => withTimeout(rpc.call('message', request), 90000, request.type);

    // 1. "ping" through sendNativeMessage (a bare string: Firefox takes it)
    // and over a port, which the extension closes after the reply.
    let t = Date.now();
    const once = await background('pingOnce');
    check(once.ok && once.reply === PONG, `sendNativeMessage("ping") answered ${JSON.stringify(once)} (${Date.now() - t} ms)`);
    t = Date.now();
    const pong = await background('ping');
    check(pong.ok && pong.reply === PONG, `connectNative: ping answered ${JSON.stringify(pong)} (${Date.now() - t} ms)`);
    const portHost = readLines(logs.argv).at(-1)?.split(' ')[1];
    const portExit = await waitOrNull('the host to exit after the port closed',
      () => readLines(logs.exits).find((l) => l.startsWith(`exit ${portHost} `)), 15000);
    check(portExit === `exit ${portHost} 0`, `after port.disconnect() the host exited on its own with status 0 (${portExit})`);

    // 2. A navigation with a non-ASCII POST body and extra headers.
    const body = 'name=Gr\u00fc\u00dfe \u2713 \u6587\u5b57&quote="x"&amp=%26';
    const headers = 'Content-Type: application/x-www-form-urlencoded\r\nX-Navbridge-Test: e2e 42\r\n';
    t = Date.now();
    const nav = await background('navigate', { url: `http://127.0.0.1:${port}/form?from=navbridge`, request_body: body, request_headers: headers });
    check(nav.ok && nav.reply === 'Navigate IE succeeded: 0', `navigation answered ${JSON.stringify(nav)} (${Date.now() - t} ms)`);
    const request = await waitOrNull('Internet Explorer to send the request', () => arrivals(received, '/form')[0], 60000);
    if (check(request !== null, 'the local server received the navigation')) {
      check(request.method === 'POST' && request.url === '/form?from=navbridge', `it is POST /form?from=navbridge (${request.method} ${request.url})`);
      check(request.body.equals(Buffer.from(body, 'utf8')), 'the server received exactly the body bytes (UTF-8)', `got ${request.body.toString('hex')}`);
      check(request.headers['content-type'] === 'application/x-www-form-urlencoded' && request.headers['x-navbridge-test'] === 'e2e 42',
        'the extra headers arrived (Content-Type, X-Navbridge-Test)', JSON.stringify(request.headers));
    }

    // 3. Forms: Internet Explorer must get what Firefox itself submits.
    for (const [form, field, prefix] of [['post', 'text', '/submitted'], ['get', 'query', '/search']]) {
      const page = `http://127.0.0.1:${port}/forms.html`;
      let skip = received.length;
      const ownTab = await rpc.call('openTab', `${page}#submit=${form}`);
      const fromFirefox = await waitOrNull(`Firefox to submit the ${form} form`, () => arrivals(received, prefix, skip)[0], 30000);
      await rpc.call('closeTab', ownTab);
      skip = received.length;
      const tab = await rpc.call('openTab', `${page}#contextmenu=${field}`);
      t = Date.now();
      const sent = await message({ type: 'submit-form', tabId: tab, frameId: 0 });
      await rpc.call('closeTab', tab);
      check(sent.ok && sent.reply.endsWith(': Navigate IE succeeded: 0'), `${form} form: "Submit this form in Internet Explorer" answered ${JSON.stringify(sent)} (${Date.now() - t} ms)`);
      const fromIE = await waitOrNull(`Internet Explorer to submit the ${form} form`, () => arrivals(received, prefix, skip)[0], 60000);
      checkSameRequest('Firefox', fromFirefox, fromIE, `${form} form`);
    }

    // 4. Forms the extension refuses: the popup's error, nothing sent.
    const startsBefore = readLines(logs.argv).length;
    const requestsBefore = received.length;
    for (const { field, error } of REFUSED_FORMS) {
      const tab = await rpc.call('openTab', `http://127.0.0.1:${port}/forms.html#contextmenu=${field}`);
      const refused = await message({ type: 'submit-form', tabId: tab, frameId: 0 });
      await rpc.call('closeTab', tab);
      check(!refused.ok && refused.error === error, `field ${field}: refused with ${JSON.stringify(refused.error)}`);
    }
    const last = await rpc.call('lastOutcome');
    check(last && !last.ok && last.text === REFUSED_FORMS.at(-1).error, `the popup shows the last error: ${JSON.stringify(last)}`);

    // 5. An extension the manifest does not list, and a missing host: Firefox
    // says the same for both, and starts no host.
    for (const [what, host] of [['a host that does not allow this extension', FORBIDDEN_HOST_NAME], ['a missing host', 'org.navbridge.missing']]) {
      for (const way of ['ping', 'pingOnce']) {
        const refused = await background(way, host);
        check(!refused.ok && refused.error === `No such native application ${host}`,
          `${what}, ${way === 'ping' ? 'connectNative' : 'sendNativeMessage'}: ${JSON.stringify(refused)}`);
      }
    }
    check(readLines(logs.argv).length === startsBefore && received.length === requestsBefore,
      'no host was started and nothing was sent for the refused forms and hosts');

    // 6. Every start got the manifest's path and the extension's ID, and
    // every host process ended on its own with status 0.
    const starts = readLines(logs.argv);
    check(starts.length === 5 && starts.every((l) => l.endsWith(` <${manifestPath}> <${GECKO_ID}>`) && l.split(' <').length === 3),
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

main().then(
  () => process.exit(failureCount() ? 1 : 0),
  (e) => {
    console.error(`FAIL ${e.stack || e}`);
    process.exit(1);
  },
);
