// navbridge with a real browser as its peer: Chromium (headless) loads the
// sample extension, which talks to navbridge.exe running under 64-bit Wine.
//
// Environment (set by scripts/test-browser.sh): NAVBRIDGE_EXE (the x86_64
// exe), WINEPREFIX (a prepared prefix with a wineserver running), DISPLAY
// (an X server for Internet Explorer's window), WORK_DIR (an empty folder).
import { chromium } from 'playwright-core';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const EXTENSION_DIR = path.resolve(here, '../../examples/extension');
const EXTENSION_ID = 'mflpbaifglklkbclnemdhcklcibpbpfl';
const ORIGIN = `chrome-extension://${EXTENSION_ID}/`;
const HOST_NAME = 'org.navbridge.host';
const FORBIDDEN_HOST_NAME = 'org.navbridge.forbidden';
const PONG = 'pong (navbridge: native messaging host for Internet Explorer)';

const env = (name) => {
  if (!process.env[name]) throw new Error(`${name} is not set`);
  return process.env[name];
};
const work = env('WORK_DIR');
const logs = {
  argv: path.join(work, 'host-argv.log'),
  exits: path.join(work, 'host-exit.log'),
  stderr: path.join(work, 'host-stderr.log'),
};

let failures = 0;
function check(ok, what, detail = '') {
  console.log(`${ok ? 'ok  ' : 'FAIL'} ${what}${!ok && detail ? `\n     ${detail}` : ''}`);
  if (!ok) failures++;
  return ok;
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
async function waitFor(what, condition, ms) {
  const end = Date.now() + ms;
  while (Date.now() < end) {
    const value = condition();
    if (value) return value;
    await sleep(100);
  }
  throw new Error(`timed out after ${ms} ms waiting for ${what}`);
}
function withTimeout(promise, ms, what) {
  let timer;
  return Promise.race([
    promise,
    new Promise((_, reject) => {
      timer = setTimeout(() => reject(new Error(`${what}: no answer within ${ms} ms`)), ms);
    }),
  ]).finally(() => clearTimeout(timer));
}
const readLines = (file) =>
  fs.existsSync(file) ? fs.readFileSync(file, 'utf8').split('\n').filter(Boolean) : [];

// A local web server that records every request whole.
function startServer() {
  const received = [];
  const server = http.createServer((req, res) => {
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', () => {
      received.push({ method: req.method, url: req.url, headers: req.headers, body: Buffer.concat(chunks) });
      res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
      res.end('<!doctype html><title>navbridge test page</title><h1>navbridge test page</h1>');
    });
  });
  return new Promise((resolve) => {
    server.listen(0, '127.0.0.1', () => resolve({ server, received, port: server.address().port }));
  });
}

// The browser starts this wrapper as the host: it records its arguments and
// exit status and runs navbridge.exe under Wine, stderr into a log.
function writeHost(userDataDir) {
  const wrapper = path.join(work, 'navbridge-host.sh');
  const q = (s) => `'${s.replace(/'/g, `'\\''`)}'`;
  fs.writeFileSync(
    wrapper,
    `#!/bin/sh
{ printf 'start %s' "$$"; for a in "$@"; do printf ' <%s>' "$a"; done; echo; } >> ${q(logs.argv)}
exec 2>> ${q(logs.stderr)}
export WINEPREFIX=${q(env('WINEPREFIX'))} WINEDEBUG=-all DISPLAY=${q(env('DISPLAY'))}
/usr/lib/wine/wine64 ${q(env('NAVBRIDGE_EXE'))} "$@"
status=$?
echo "exit $$ $status" >> ${q(logs.exits)}
exit $status
`,
    { mode: 0o755 },
  );
  const hosts = path.join(userDataDir, 'NativeMessagingHosts');
  fs.mkdirSync(hosts, { recursive: true });
  const manifest = (name, origins) =>
    JSON.stringify({ name, description: 'navbridge test', path: wrapper, type: 'stdio', allowed_origins: origins }, null, 2);
  fs.writeFileSync(path.join(hosts, `${HOST_NAME}.json`), manifest(HOST_NAME, [ORIGIN]));
  // Same host, but only another extension may use it.
  fs.writeFileSync(
    path.join(hosts, `${FORBIDDEN_HOST_NAME}.json`),
    manifest(FORBIDDEN_HOST_NAME, [`chrome-extension://${'a'.repeat(32)}/`]),
  );
}

async function main() {
  const { server, received, port } = await startServer();
  const userDataDir = path.join(work, 'profile');
  writeHost(userDataDir);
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
    const worker = context.serviceWorkers()[0] ?? (await context.waitForEvent('serviceworker', { timeout: 30000 }));
    check(worker.url() === `${ORIGIN}background.js`, `the sample extension runs with its fixed ID (${Date.now() - started} ms)`, worker.url());
    const call = (fn, arg) => withTimeout(worker.evaluate(fn, arg), 90000, 'service worker');

    // 1. ping over a port; the port is closed after the reply.
    let t = Date.now();
    const pong = await call(() => globalThis.navbridgeTest.ping());
    check(pong.ok && pong.reply === PONG, `ping answered ${JSON.stringify(pong)} (${Date.now() - t} ms)`);
    await waitFor('the host to exit after the port closed', () => readLines(logs.exits).length >= 1, 15000)
      .catch((e) => console.log(`     ${e.message}`));
    const firstExit = readLines(logs.exits)[0] ?? '(none)';
    check(/^exit \d+ 0$/.test(firstExit), `after port.disconnect() the host exited on its own with status 0 (${firstExit})`);

    // 2. A navigation with a non-ASCII POST body and extra headers.
    const body = 'name=Gr\u00fc\u00dfe \u2713 \u6587\u5b57&quote="x"&amp=%26';
    const headers = 'Content-Type: application/x-www-form-urlencoded\r\nX-Navbridge-Test: e2e 42\r\n';
    const url = `http://127.0.0.1:${port}/form?from=navbridge`;
    t = Date.now();
    const nav = await call((d) => globalThis.navbridgeTest.navigate(d), { url, request_body: body, request_headers: headers });
    check(nav.ok && nav.reply === 'Navigate IE succeeded: 0', `navigation answered ${JSON.stringify(nav)} (${Date.now() - t} ms)`);
    const request = await waitFor('Internet Explorer to send the request',
      () => received.find((r) => r.url.startsWith('/form')), 60000).catch((e) => {
      console.log(`     ${e.message}`);
      return null;
    });
    if (check(request !== null, 'the local server received the navigation')) {
      console.log(`     ${request.method} ${request.url}\n     headers: ${JSON.stringify(request.headers)}\n     body: ${JSON.stringify(request.body.toString('utf8'))}`);
      check(request.method === 'POST' && request.url === '/form?from=navbridge', `it is POST /form?from=navbridge`);
      check(request.body.equals(Buffer.from(body, 'utf8')), 'the server received exactly the body bytes (UTF-8)',
        `got ${request.body.toString('hex')}`);
      check(request.headers['content-type'] === 'application/x-www-form-urlencoded', 'Content-Type header arrived');
      check(request.headers['x-navbridge-test'] === 'e2e 42', 'X-Navbridge-Test header arrived');
    }

    // 3. The browser refuses an origin the manifest does not allow, and a
    // host it cannot find; the host is not started for either.
    const startsBefore = readLines(logs.argv).length;
    const forbidden = await call((name) => globalThis.navbridgeTest.ping(name), FORBIDDEN_HOST_NAME);
    check(!forbidden.ok && forbidden.error === 'Access to the specified native messaging host is forbidden.',
      `a host that does not allow this origin is refused: ${JSON.stringify(forbidden)}`);
    const missing = await call((name) => globalThis.navbridgeTest.ping(name), 'org.navbridge.missing');
    check(!missing.ok && missing.error === 'Specified native messaging host not found.',
      `a missing host: ${JSON.stringify(missing)}`);
    check(readLines(logs.argv).length === startsBefore, 'neither started the host');

    // 4. Every start got the origin as its only argument, and every host
    // process ended on its own with status 0.
    const starts = readLines(logs.argv);
    check(starts.length === 2 && starts.every((l) => l.endsWith(` <${ORIGIN}>`) && l.split(' <').length === 2),
      `the host got the origin as its argument: ${JSON.stringify(starts)}`);
    await waitFor('every host to exit', () => readLines(logs.exits).length >= starts.length, 15000)
      .catch((e) => console.log(`     ${e.message}`));
    const exits = readLines(logs.exits);
    check(exits.length === starts.length && exits.every((l) => / 0$/.test(l)), `every host exited with status 0: ${JSON.stringify(exits)}`);
  } finally {
    if (context) await context.close().catch(() => {});
    server.close();
    server.closeAllConnections?.();
  }
  const stderr = fs.existsSync(logs.stderr) ? fs.readFileSync(logs.stderr, 'utf8') : '';
  console.log(`host stderr:\n${stderr.split('\n').filter(Boolean).map((l) => `     ${l}`).join('\n') || '     (empty)'}`);
  console.log(failures ? `${failures} check(s) failed` : 'all browser checks passed');
  return failures ? 1 : 0;
}

main().then(
  (status) => process.exit(status),
  (e) => {
    console.error(`FAIL ${e.stack || e}`);
    process.exit(1);
  },
);
