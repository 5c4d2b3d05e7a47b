// Chromium agrees with navbridge-setup doctor about native messaging
// policies: each policy is given to doctor under Wine (reg add below
// HKEY_CURRENT_USER\Software\Policies\Chromium) and to headless Chromium
// (a file in /etc/chromium/policies/managed), and the error the extension
// gets must be exactly the one doctor's FAIL line names; where doctor passes,
// the extension must reach the host.
//
// On Linux, Chromium's per-user hosts are the manifests in
// <user-data-dir>/NativeMessagingHosts, its per-machine ones those in
// /etc/chromium/native-messaging-hosts: the counterparts of HKEY_CURRENT_USER
// and HKEY_LOCAL_MACHINE registrations on Windows.
//
// /etc/chromium is replaced for Chromium alone: it runs in a private mount
// namespace where a copy with the test's policies is mounted over it, so no
// other program on the machine ever sees them. Where no mount namespace can be
// made, the files are written to /etc/chromium itself and removed on every way
// out of the test.
//
// Environment (set by scripts/test-browser.sh): NAVBRIDGE_EXE, WINEPREFIX
// (navbridge installed per user for the extension as
// C:\navbridge\navbridge-setup.exe), DISPLAY, WORK_DIR, CHROMIUM_HOST_MANIFEST.
import { chromium } from 'playwright-core';
import { execFileSync, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import {
  EXTENSION_DIR, HOST_NAME, PONG, env, check, failureCount, withTimeout, writeWrapper,
  installSetupManifest, printStderr, wine,
  runChecks,
} from './common.mjs';

const work = env('WORK_DIR');
const CHROMIUM = fs.existsSync('/usr/lib/chromium/chromium') ? '/usr/lib/chromium/chromium' : '/usr/bin/chromium';
const ETC = '/etc/chromium';
const SETUP_EXE = 'C:\\navbridge\\navbridge-setup.exe';
const POLICY_KEY = 'HKCU\\Software\\Policies\\Chromium';
const SESSION_HOST_NAME = 'org.navbridge.session';

// Each case: the policy as Chromium reads it (JSON) and as doctor reads it
// (reg add arguments), and where the host manifest is.
const CASES = [
  {
    name: 'NativeMessagingBlocklist ["*"]',
    policy: { NativeMessagingBlocklist: ['*'] },
    reg: [['add', `${POLICY_KEY}\\NativeMessagingBlocklist`, '/v', '1', '/d', '*', '/f']],
    perUser: true,
  },
  {
    // Both hosts navbridge-setup installs: doctor checks the session host too.
    name: 'NativeMessagingBlocklist ["*"] with navbridge on NativeMessagingAllowlist',
    policy: { NativeMessagingBlocklist: ['*'], NativeMessagingAllowlist: [HOST_NAME, SESSION_HOST_NAME] },
    reg: [
      ['add', `${POLICY_KEY}\\NativeMessagingBlocklist`, '/v', '1', '/d', '*', '/f'],
      ['add', `${POLICY_KEY}\\NativeMessagingAllowlist`, '/v', '1', '/d', HOST_NAME, '/f'],
      ['add', `${POLICY_KEY}\\NativeMessagingAllowlist`, '/v', '2', '/d', SESSION_HOST_NAME, '/f'],
    ],
    perUser: true,
  },
  {
    name: 'NativeMessagingUserLevelHosts false, navbridge registered only per user',
    policy: { NativeMessagingUserLevelHosts: false },
    reg: [['add', POLICY_KEY, '/v', 'NativeMessagingUserLevelHosts', '/t', 'REG_DWORD', '/d', '0', '/f']],
    perUser: true,
  },
  {
    name: 'NativeMessagingUserLevelHosts false, navbridge registered per machine',
    policy: { NativeMessagingUserLevelHosts: false },
    reg: [['add', POLICY_KEY, '/v', 'NativeMessagingUserLevelHosts', '/t', 'REG_DWORD', '/d', '0', '/f']],
    perUser: false,
  },
];

// doctor's verdict on Chromium under the same policy: its exit status and
// the error its Chromium FAIL lines say the extension gets.
function doctorSays(c) {
  for (const args of c.reg) {
    const r = wine(['reg', ...args]);
    if (r.status !== 0) throw new Error(`reg ${args.join(' ')}: ${r.stderr}`);
  }
  let r;
  if (c.perUser) {
    r = wine([SETUP_EXE, 'doctor']);
  } else {
    // Per machine only, as the browser finds it with per-user hosts off.
    wine([SETUP_EXE, 'install', '--machine', '--chromium-extension', 'mflpbaifglklkbclnemdhcklcibpbpfl']);
    r = wine([SETUP_EXE, 'doctor']);
    wine([SETUP_EXE, 'uninstall', '--machine']);
  }
  wine(['reg', 'delete', POLICY_KEY, '/f']);
  const lines = r.stdout.split('\n').filter((l) => l.startsWith('FAIL Chromium: ') || l.startsWith('ok   Chromium: policy'));
  const fail = lines.find((l) => l.startsWith('FAIL '));
  const named = fail && /the extension gets "([^"]*)"/.exec(fail);
  return { status: r.status, lines, error: named ? named[1] : null };
}

// A copy of /etc/chromium with the test's policy and, for a per-machine
// case, the host manifest among the system's hosts.
function etcFor(c, dir, manifest) {
  fs.rmSync(dir, { recursive: true, force: true });
  if (fs.existsSync(ETC)) fs.cpSync(ETC, dir, { recursive: true });
  fs.mkdirSync(path.join(dir, 'policies', 'managed'), { recursive: true });
  fs.writeFileSync(path.join(dir, 'policies', 'managed', 'navbridge-test.json'), JSON.stringify(c.policy));
  if (!c.perUser) {
    fs.mkdirSync(path.join(dir, 'native-messaging-hosts'), { recursive: true });
    fs.copyFileSync(manifest, path.join(dir, 'native-messaging-hosts', `${HOST_NAME}.json`));
  }
}

// Runs Chromium with /etc/chromium replaced by `dir`: in a private mount
// namespace, or else by writing into /etc/chromium (undone by `restore`).
function launcherFor(dir) {
  const probe = spawnSync('unshare', ['-m', 'sh', '-c', `mount --bind ${JSON.stringify(dir)} ${ETC}`], { stdio: 'ignore' });
  if (probe.status === 0) {
    const launcher = path.join(work, 'chromium-private-etc.sh');
    fs.writeFileSync(launcher, `#!/bin/sh
exec unshare -m sh -c 'mount --bind "$0" ${ETC} && exec ${CHROMIUM} "$@"' ${JSON.stringify(dir)} "$@"
`, { mode: 0o755 });
    return { executable: launcher, shared: false };
  }
  return { executable: CHROMIUM, shared: true };
}

const written = [];
function restoreEtc() {
  while (written.length) fs.rmSync(written.pop(), { recursive: true, force: true });
}
for (const signal of ['SIGINT', 'SIGTERM', 'SIGHUP']) {
  process.on(signal, () => {
    restoreEtc();
    process.exit(1);
  });
}
process.on('exit', restoreEtc);

// Writes the case's files into the real /etc/chromium, remembering each.
function writeShared(c, manifest) {
  const add = (file, text) => {
    const parts = [];
    for (let p = path.dirname(file); !fs.existsSync(p); p = path.dirname(p)) parts.push(p);
    written.push(...parts.reverse().slice(0, 1), file);
    fs.mkdirSync(path.dirname(file), { recursive: true });
    fs.writeFileSync(file, text);
  };
  add(path.join(ETC, 'policies', 'managed', `navbridge-test-${process.pid}.json`), JSON.stringify(c.policy));
  if (!c.perUser) add(path.join(ETC, 'native-messaging-hosts', `${HOST_NAME}.json`), fs.readFileSync(manifest));
}

// What the extension gets from pinging navbridge in Chromium under the case's policy.
async function chromiumSays(c, wrapper) {
  const userDataDir = path.join(work, 'policy-profile');
  fs.rmSync(userDataDir, { recursive: true, force: true });
  const manifest = path.join(work, 'policy-manifest.json');
  installSetupManifest(env('CHROMIUM_HOST_MANIFEST'), manifest, wrapper);
  if (c.perUser) fs.cpSync(manifest, path.join(userDataDir, 'NativeMessagingHosts', `${HOST_NAME}.json`));
  const dir = path.join(work, 'etc-chromium');
  etcFor(c, dir, manifest);
  const { executable, shared } = launcherFor(dir);
  if (shared) writeShared(c, manifest);
  let context;
  try {
    context = await chromium.launchPersistentContext(userDataDir, {
      executablePath: executable,
      headless: true,
      args: [
        '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
        '--disable-background-networking', '--disable-component-update', '--disable-sync',
        `--disable-extensions-except=${EXTENSION_DIR}`, `--load-extension=${EXTENSION_DIR}`,
      ],
      ignoreDefaultArgs: ['--disable-extensions'],
      timeout: 60000,
    });
    const worker = context.serviceWorkers()[0] ?? (await context.waitForEvent('serviceworker', { timeout: 30000 }));
    const answer = await withTimeout(worker.evaluate(() => askHost('ping', undefined, 90000).then(
      (reply) => ({ ok: true, reply }), (e) => ({ ok: false, error: e.message }))), 90000, 'ping');
    return { answer, shared };
  } finally {
    if (context) await context.close().catch(() => {});
    restoreEtc();
  }
}

async function main() {
  const { wrapper, logs } = writeWrapper(work);
  for (const c of CASES) {
    const doctor = doctorSays(c);
    console.log(`     doctor (exit ${doctor.status}):${doctor.lines.map((l) => `\n       ${l}`).join('') || ' no Chromium policy line'}`);
    const { answer, shared } = await chromiumSays(c, wrapper);
    console.log(`     Chromium${shared ? ' (policies written to /etc/chromium for the run)' : ''}: ${JSON.stringify(answer)}`);
    if (doctor.status === 0) {
      check(answer.ok && answer.reply === PONG && doctor.lines.length > 0,
        `${c.name}: doctor passes (exit 0) and the extension reaches the host`);
    } else {
      check(doctor.status === 1 && doctor.error !== null && !answer.ok && answer.error === doctor.error,
        `${c.name}: doctor fails (exit ${doctor.status}) naming ${JSON.stringify(doctor.error)}, and the extension gets ${JSON.stringify(answer.error)}`);
    }
  }
  check(!fs.existsSync(path.join(ETC, 'policies', 'managed', `navbridge-test-${process.pid}.json`)),
    'no policy file of the test is left in /etc/chromium');
  printStderr(logs);
  console.log(failureCount() ? `${failureCount()} Chromium policy check(s) failed` : 'all Chromium policy checks passed');
}

runChecks(main);
