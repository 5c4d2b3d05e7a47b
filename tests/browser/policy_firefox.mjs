// Firefox agrees with navbridge-setup doctor about the enterprise policies
// that remove an add-on: each policy is given to doctor under Wine (reg add
// below HKEY_CURRENT_USER\Software\Policies\Mozilla\Firefox) and to headless
// Firefox ESR (the policies.json of its distribution folder). Where doctor
// fails saying Firefox removes the add-on, Firefox must delete it from the
// profile and never run it; where doctor passes, the add-on must run and
// reach the host.
//
// The distribution folder is replaced for Firefox alone: it runs in a
// private mount namespace where a copy holding the test's policies.json is
// mounted over it. Where no mount namespace can be made, policies.json is
// written into the real folder and removed on every way out of the test.
//
// Environment (set by scripts/test-browser.sh): NAVBRIDGE_EXE, WINEPREFIX
// (navbridge installed per user for the extension as
// C:\navbridge\navbridge-setup.exe), DISPLAY, WORK_DIR, FIREFOX_HOST_MANIFEST.
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import {
  EXTENSION_DIR, HOST_NAME, PONG, env, check, failureCount, sleep, withTimeout, startServer,
  writeWrapper, installSetupManifest, printStderr, wine, firefoxTestPrefs,
  runChecks,
} from './common.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const FIREFOX = '/usr/lib/firefox-esr/firefox-esr';
const DISTRIBUTION = '/usr/lib/firefox-esr/distribution';
const GECKO_ID = JSON.parse(fs.readFileSync(path.join(EXTENSION_DIR, 'manifest.json'), 'utf8'))
  .browser_specific_settings.gecko.id;
const EXTENSION_UUID = '6c1d2f0e-4b7a-4f0e-9a51-0f1e2d3c4b5a';
const SETUP_EXE = 'C:\\navbridge\\navbridge-setup.exe';
const POLICY_KEY = 'HKCU\\Software\\Policies\\Mozilla\\Firefox';
const work = env('WORK_DIR');
const policiesBefore = fs.existsSync(path.join(DISTRIBUTION, 'policies.json'));

const PREFS = firefoxTestPrefs(GECKO_ID, EXTENSION_UUID);

const blockAll = { '*': { installation_mode: 'blocked' } };
const CASES = [
  {
    name: 'ExtensionSettings "*" blocked',
    policies: { ExtensionSettings: blockAll },
    reg: [['add', POLICY_KEY, '/v', 'ExtensionSettings', '/d', JSON.stringify(blockAll), '/f']],
  },
  {
    name: 'ExtensionSettings "*" blocked, the add-on allowed',
    policies: { ExtensionSettings: { ...blockAll, [GECKO_ID]: { installation_mode: 'allowed' } } },
    reg: [['add', POLICY_KEY, '/v', 'ExtensionSettings', '/d',
      JSON.stringify({ ...blockAll, [GECKO_ID]: { installation_mode: 'allowed' } }), '/f']],
  },
  {
    name: 'Extensions Uninstall lists the add-on',
    policies: { Extensions: { Uninstall: [GECKO_ID] } },
    reg: [['add', `${POLICY_KEY}\\Extensions\\Uninstall`, '/v', '1', '/d', GECKO_ID, '/f']],
  },
];

// doctor's verdict on Firefox under the same policy.
function doctorSays(c) {
  for (const args of c.reg) {
    const r = wine(['reg', ...args]);
    if (r.status !== 0) throw new Error(`reg ${args.join(' ')}: ${r.stderr}`);
  }
  const r = wine([SETUP_EXE, 'doctor']);
  wine(['reg', 'delete', POLICY_KEY, '/f']);
  const lines = r.stdout.split('\n').filter((l) => /^(FAIL|ok  ) Firefox: (policy|no policy)/.test(l));
  return { status: r.status, lines, removes: lines.some((l) => l.startsWith('FAIL ') && l.includes('Firefox removes it')) };
}

const written = [];
function restore() {
  while (written.length) fs.rmSync(written.pop(), { force: true });
}
for (const signal of ['SIGINT', 'SIGTERM', 'SIGHUP']) {
  process.on(signal, () => {
    restore();
    process.exit(1);
  });
}
process.on('exit', restore);

// Starts Firefox with `policies` in its distribution folder; `stop` ends it
// and every process it started.
function startFirefox(c, home, profile, port) {
  const dist = path.join(work, 'distribution');
  fs.rmSync(dist, { recursive: true, force: true });
  // Debian's distribution folder is a symlink: copied as one, the test's
  // policies.json would land in the real folder.
  if (fs.existsSync(DISTRIBUTION)) fs.cpSync(DISTRIBUTION, dist, { recursive: true, dereference: true });
  fs.mkdirSync(dist, { recursive: true });
  fs.writeFileSync(path.join(dist, 'policies.json'), JSON.stringify({ policies: c.policies }));
  const args = ['--headless', '--no-remote', '--profile', profile,
    `moz-extension://${EXTENSION_UUID}/navbridge-test/driver.html?port=${port}`];
  const probe = spawnSync('unshare', ['-m', 'sh', '-c', `mount --bind ${JSON.stringify(dist)} ${DISTRIBUTION}`], { stdio: 'ignore' });
  let command = FIREFOX;
  let commandArgs = args;
  if (probe.status === 0) {
    command = 'unshare';
    commandArgs = ['-m', 'sh', '-c', `mount --bind "$0" ${DISTRIBUTION} && exec ${FIREFOX} "$@"`, dist, ...args];
  } else {
    const file = path.join(DISTRIBUTION, 'policies.json');
    if (fs.existsSync(file)) throw new Error(`${file} exists already: not touching it`);
    written.push(file);
    fs.writeFileSync(file, JSON.stringify({ policies: c.policies }));
  }
  const log = fs.openSync(path.join(work, 'firefox.log'), 'a');
  const childEnv = { ...process.env, HOME: home, MOZ_HEADLESS: '1' };
  delete childEnv.DISPLAY;
  delete childEnv.WAYLAND_DISPLAY;
  const child = spawn(command, commandArgs, { env: childEnv, detached: true, stdio: ['ignore', log, log] });
  const exited = new Promise((resolve) => child.on('exit', resolve));
  const stop = async () => {
    if (child.exitCode === null && child.signalCode === null) {
      try { process.kill(-child.pid, 'SIGTERM'); } catch {}
      const timer = setTimeout(() => { try { process.kill(-child.pid, 'SIGKILL'); } catch {} }, 10000);
      await exited;
      clearTimeout(timer);
    }
    restore();
  };
  return { stop, shared: probe.status !== 0 };
}

// What Firefox does with the add-on under the case's policy: whether it
// deleted the add-on from the profile, and the add-on's ping if it ran.
async function firefoxSays(c, wrapper, untilRemoved) {
  const home = path.join(work, 'home');
  const profile = path.join(work, 'profile');
  fs.rmSync(home, { recursive: true, force: true });
  fs.rmSync(profile, { recursive: true, force: true });
  installSetupManifest(env('FIREFOX_HOST_MANIFEST'), path.join(home, '.mozilla', 'native-messaging-hosts', `${HOST_NAME}.json`), wrapper);
  fs.mkdirSync(path.join(profile, 'extensions'), { recursive: true });
  fs.writeFileSync(path.join(profile, 'user.js'),
    Object.entries(PREFS).map(([k, v]) => `user_pref(${JSON.stringify(k)}, ${JSON.stringify(v)});\n`).join(''));
  const copy = path.join(profile, 'extensions', GECKO_ID);
  fs.cpSync(EXTENSION_DIR, copy, { recursive: true });
  fs.cpSync(path.join(here, 'firefox_driver'), path.join(copy, 'navbridge-test'), { recursive: true });

  // The driver page in the add-on says hello, then runs one ping.
  let hello = false;
  let answer = null;
  let sent = false;
  const { server, port } = await startServer((req, res, body) => {
    if (!req.url.startsWith('/rpc/')) return false;
    const reply = (status, value) => {
      res.writeHead(status, { 'Content-Type': 'application/json', 'Access-Control-Allow-Origin': '*' });
      res.end(value === undefined ? undefined : JSON.stringify(value));
    };
    if (req.url === '/rpc/hello') hello = true;
    if (req.url === '/rpc/next') {
      reply(200, sent ? { op: 'quit' } : { id: 1, op: 'askHost', arg: { message: 'ping', timeoutMs: 90000 } });
      sent = true;
      return true;
    }
    if (req.url === '/rpc/result') answer = JSON.parse(body.toString('utf8'));
    reply(204);
    return true;
  });
  const firefox = startFirefox(c, home, profile, port);
  const start = Date.now();
  let removed = false;
  try {
    // Until Firefox deletes the add-on, or else until the add-on answers; 90 s at most.
    const done = () => (untilRemoved ? removed : answer !== null);
    while (Date.now() - start < 90000 && !done()) {
      await sleep(200);
      removed = !fs.existsSync(copy);
    }
  } finally {
    await firefox.stop();
    server.close();
    server.closeAllConnections?.();
  }
  return { removed, hello, answer, seconds: ((Date.now() - start) / 1000).toFixed(1), shared: firefox.shared };
}

async function main() {
  const { wrapper, logs } = writeWrapper(work);
  for (const c of CASES) {
    const doctor = doctorSays(c);
    console.log(`     doctor (exit ${doctor.status}):${doctor.lines.map((l) => `\n       ${l}`).join('') || ' no Firefox policy line'}`);
    const seen = await withTimeout(firefoxSays(c, wrapper, doctor.removes), 150000, 'Firefox');
    console.log(`     Firefox${seen.shared ? ' (policies.json written to the real folder for the run)' : ''}: ${JSON.stringify(seen)}`);
    if (doctor.status === 0) {
      check(!doctor.removes && !seen.removed && seen.answer?.value?.ok === true && seen.answer.value.reply === PONG,
        `${c.name}: doctor passes (exit 0) and the add-on runs and reaches the host`);
    } else {
      // Firefox can run the add-on for a moment before it applies Extensions\Uninstall at start-up.
      check(doctor.status === 1 && doctor.removes && seen.removed,
        `${c.name}: doctor fails (exit ${doctor.status}) saying Firefox removes the add-on, and Firefox deleted it from the profile`);
    }
  }
  check(policiesBefore || !fs.existsSync(path.join(DISTRIBUTION, 'policies.json')),
    'no policies.json of the test is left in Firefox\'s folder');
  printStderr(logs);
  console.log(failureCount() ? `${failureCount()} Firefox policy check(s) failed` : 'all Firefox policy checks passed');
}

runChecks(main);
