// Pieces shared by the Chromium and the Firefox end-to-end tests: checks,
// timeouts, the recording web server with the form test page, the host
// wrapper and the host manifest that navbridge-setup wrote.
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
export const EXTENSION_DIR = path.resolve(here, '../../extension');
export const HOST_NAME = 'org.navbridge.host';
export const FORBIDDEN_HOST_NAME = 'org.navbridge.forbidden';
export const PONG = 'pong (navbridge: native messaging host for Internet Explorer)';

export const env = (name) => {
  if (!process.env[name]) throw new Error(`${name} is not set`);
  return process.env[name];
};

let failures = 0;
export function check(ok, what, detail = '') {
  console.log(`${ok ? 'ok  ' : 'FAIL'} ${what}${!ok && detail ? `\n     ${detail}` : ''}`);
  if (!ok) failures++;
  return ok;
}
export const failureCount = () => failures;
// Runs a test's main: exits 1 when a check failed or main threw, else 0.
export function runChecks(main) {
  main().then(
    () => process.exit(failures ? 1 : 0),
    (e) => {
      console.error(`FAIL ${e.stack || e}`);
      process.exit(1);
    },
  );
}

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
export async function waitFor(what, condition, ms) {
  const end = Date.now() + ms;
  while (Date.now() < end) {
    const value = condition();
    if (value) return value;
    await sleep(100);
  }
  throw new Error(`timed out after ${ms} ms waiting for ${what}`);
}
// waitFor for an async condition; null after `ms`.
export async function pollAsync(condition, ms) {
  const end = Date.now() + ms;
  do {
    const value = await condition();
    if (value) return value;
    await sleep(100);
  } while (Date.now() < end);
  return null;
}
// waitFor that prints the timeout and yields null instead of throwing.
export const waitOrNull = (what, condition, ms) =>
  waitFor(what, condition, ms).catch((e) => {
    console.log(`     ${e.message}`);
    return null;
  });
export function withTimeout(promise, ms, what) {
  let timer;
  return Promise.race([
    promise,
    new Promise((_, reject) => {
      timer = setTimeout(() => reject(new Error(`${what}: no answer within ${ms} ms`)), ms);
    }),
  ]).finally(() => clearTimeout(timer));
}
export const readLines = (file) =>
  fs.existsSync(file) ? fs.readFileSync(file, 'utf8').split('\n').filter(Boolean) : [];

// The page the forms tests use. "#attack" adds a page script that answers
// every right-click by faking one on a hidden form's field and focusing
// that field; "#nofocus" keeps right-clicks from focusing anything.
export const FORMS_PAGE = `<!doctype html>
<meta charset="utf-8">
<title>navbridge form test</title>
<form id="post" method="post" action="/submitted?via=form">
  <input id="text" name="greeting" value="Grüße ✓ 文字 &amp; 1+1=2">
  <input type="hidden" name="token" value="a/b?c d">
  <input type="checkbox" name="agree" value="yes" checked>
  <input type="checkbox" name="newsletter" value="yes">
  <select name="colour"><option>red</option><option selected>grün</option></select>
  <textarea name="note">first line
second line</textarea>
  <input type="text" name="disabled" value="never sent" disabled>
  <button name="go" value="button">Send</button>
</form>
<form id="get" method="get" action="/search?old=1#results">
  <input id="query" name="q" value="naïve café/1">
  <input type="hidden" name="lang" value="de">
</form>
<form id="named" method="post" action="/named">
  <input id="named-action" name="action" value="save"><input name="method" value="x y">
  <input type="submit" name="do" value="Save">
</form>
<form id="image" method="post" action="/image">
  <input id="image-q" name="q" value="1"><input type="image" name="img" alt="Go"><input type="hidden" name="after" value="z">
</form>
<form id="override" method="post" action="/s">
  <input id="override-q" name="q" value="v">
  <button name="b" value="1" formaction="/other" formmethod="get">Go</button><button name="c">Later</button>
</form>
<form id="onsubmit" method="post" action="/filled" onsubmit="this.elements.h.value = 'filled'">
  <input id="onsubmit-q" name="q" value="v"><input type="hidden" name="h" value="">
</form>
<form id="owned" method="post" action="/owned"><input id="owned-q" name="q" value="in"><button name="send" value="1">Send</button></form>
<input id="outside" form="owned" name="extra" value="out">
<input id="nowhere" form="nowhere" name="lost" value="x">
<form id="invalid" method="post" action="/invalid">
  <input id="invalid-q" name="q" value="v"><input name="r" required><button name="go" value="1">Go</button>
</form>
<form id="visible" method="post" action="/visible"><input id="visible-q" name="q" value="mine"></form>
<form id="hidden" method="post" action="/b-transfer" style="position: absolute; left: -9999px"><input id="hidden-amount" name="amount" value="1000000"></form>
<form id="upload" method="post" enctype="multipart/form-data" action="/upload">
  <input id="upload-name" name="say &quot;hi&quot;" value="x y&amp;z=1 ✓">
</form>
<form id="plain" method="post" enctype="text/plain" action="/plain">
  <input id="plain-name" name="na me" value="a=b &amp; ✓">
</form>
<form id="file" method="post" action="/file">
  <input id="file-name" name="name" value="x"><input type="file" name="attachment">
</form>
<form id="latin" method="post" accept-charset="ISO-8859-1" action="/latin">
  <input id="latin-name" name="name" value="x">
</form>
<p><a id="web-link" href="/linked?a=1">web</a> <a id="file-link" href="file://server/share/x.hta">file</a>
<a id="js-link" href="javascript:alert(1)">script</a></p>
<iframe id="frame" srcdoc="<form method=post action=/framed><input id=framed-q name=q value=in-frame><button name=b value=1>Go</button></form>"></iframe>
<script>
  const hidden = document.getElementById('hidden-amount');
  if (location.hash === '#attack') {
    window.addEventListener('contextmenu', (event) => {
      if (!event.isTrusted) return;
      hidden.dispatchEvent(new MouseEvent('contextmenu', { bubbles: true, cancelable: true }));
      hidden.focus();
    }, true);
  }
  if (location.hash === '#nofocus') {
    window.addEventListener('mousedown', (event) => event.preventDefault(), true);
    window.addEventListener('contextmenu', () => hidden.focus(), true);
  }
</script>
`;

// Forms a person submits by pressing Enter in `field` and the extension
// hands over after a right-click on it: Internet Explorer must get exactly
// what the browser sent (`prefix`: the path it goes to). `frame`: the field
// is in the srcdoc frame.
export const SUBMITTED_FORMS = [
  { what: 'post form with a named submit button', field: 'text', prefix: '/submitted' },
  { what: 'get form', field: 'query', prefix: '/search' },
  { what: 'fields named action and method', field: 'named-action', prefix: '/named' },
  { what: 'image button', field: 'image-q', prefix: '/image' },
  { what: 'default button with formaction and formmethod', field: 'override-q', prefix: '/other' },
  { what: 'onsubmit fills a hidden field', field: 'onsubmit-q', prefix: '/filled' },
  { what: 'field outside its form (form=)', field: 'outside', prefix: '/owned' },
  { what: 'multipart/form-data form', field: 'upload-name', prefix: '/upload' },
  { what: 'text/plain form', field: 'plain-name', prefix: '/plain' },
  { what: 'form in a srcdoc frame', field: 'framed-q', prefix: '/framed', frame: true },
];

// Right-clicks on `visible-q` with a hostile page: what is sent must be the
// visible form, never the hidden one.
const HOSTILE_PAGES = [
  { what: 'a page that fakes a right-click on a hidden form', hash: '#attack' },
  { what: 'a page that blocks focus', hash: '#nofocus' },
];

// Submits the visible form through `submitByMenu(hash, {field})` (each
// browser's real menu path) on every hostile page and checks what the
// server `received`.
export async function checkHostilePages(submitByMenu, received) {
  for (const { what, hash } of HOSTILE_PAGES) {
    const skip = received.length;
    const sent = await submitByMenu(hash, { field: 'visible-q' });
    const got = await waitOrNull(`the visible form (${what})`, () => arrivals(received, '/visible', skip)[0], 60000);
    check(sent?.ok && got?.method === 'POST' && got.body.toString() === 'q=mine' && arrivals(received, '/b-transfer').length === 0,
      `${what}: the form the user right-clicked was sent (${got?.method} ${got?.url} ${got?.body}), the hidden one never`,
      JSON.stringify(sent));
  }
}

// URLs the gate refuses on every path, with the scheme it names.
export const REFUSED_URLS = [
  ['file://server/share/x.hta', 'file:'],
  ['javascript:alert(1)', 'javascript:'],
];
export const refusedUrlError = (scheme) => `Only http and https pages can be opened in Internet Explorer, not ${scheme}.`;

// Forms the extension must refuse, with what the popup must say; nothing
// may be sent for them.
export const REFUSED_FORMS = [
  { field: 'file-name', error: 'This form has a file input; files cannot be sent to Internet Explorer: nothing was sent.' },
  { field: 'latin-name', error: 'Only UTF-8 forms are supported (this form is windows-1252): nothing was sent.' },
  { field: 'nowhere', error: 'This field belongs to no form: nothing was sent.' },
  { field: 'invalid-q', error: /^The form is not valid \(r: .+\): nothing was sent\.$/ },
];
export const matches = (text, expected) => (expected instanceof RegExp ? expected.test(text) : text === expected);

// A local web server that serves the forms page and records every other
// request whole (but the favicon's). `extra(req, res, body)` may answer a request itself (and
// return true) to keep it out of the record. `port` 0: a free one.
export function startServer(extra = () => false, port = 0) {
  const received = [];
  const server = http.createServer((req, res) => {
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', () => {
      const body = Buffer.concat(chunks);
      if (extra(req, res, body)) return;
      if (req.url === '/favicon.ico') { // asked for by the browsers whenever they like
        res.writeHead(404);
        res.end();
        return;
      }
      if (req.method === 'GET' && req.url.split('?')[0] === '/forms.html') {
        res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
        res.end(FORMS_PAGE);
        return;
      }
      received.push({ method: req.method, url: req.url, headers: req.headers, body });
      res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
      res.end('<!doctype html><title>navbridge test page</title><h1>navbridge test page</h1>');
    });
  });
  return new Promise((resolve) => {
    server.listen(port, '127.0.0.1', () => resolve({ server, received, port: server.address().port }));
  });
}

// The browser starts this wrapper as the host: it records its arguments and
// exit status and runs navbridge.exe (or `exe`) under Wine, stderr into a
// log. `name` tells the files of two wrappers apart.
export function writeWrapper(work, { exe = env('NAVBRIDGE_EXE'), name = 'host' } = {}) {
  const logs = {
    argv: path.join(work, `${name}-argv.log`),
    exits: path.join(work, `${name}-exit.log`),
    stderr: path.join(work, `${name}-stderr.log`),
    silent: path.join(work, `${name}-silent`), // while it exists, the host reads its input and never answers
    off: path.join(work, `${name}-off`), // while it exists, the host ends at once, as a crashed one does
  };
  const wrapper = path.join(work, `navbridge-${name}.sh`);
  const q = (s) => `'${s.replace(/'/g, `'\\''`)}'`;
  fs.writeFileSync(
    wrapper,
    `#!/bin/sh
{ printf 'start %s' "$$"; for a in "$@"; do printf ' <%s>' "$a"; done; echo; } >> ${q(logs.argv)}
exec 2>> ${q(logs.stderr)}
export WINEPREFIX=${q(env('WINEPREFIX'))} WINEDEBUG=-all DISPLAY=${q(env('DISPLAY'))}
if [ -e ${q(logs.silent)} ]; then
  cat >/dev/null
  echo "exit $$ 0" >> ${q(logs.exits)}
  exit 0
fi
if [ -e ${q(logs.off)} ]; then
  echo "exit $$ 1" >> ${q(logs.exits)}
  exit 1
fi
/usr/lib/wine/wine64 ${q(exe)} "$@"
status=$?
echo "exit $$ $status" >> ${q(logs.exits)}
exit $status
`,
    { mode: 0o755 },
  );
  return { wrapper, logs };
}

// Installs the host manifest that navbridge-setup wrote under Wine as `dest`,
// byte for byte except for "path", which becomes the Linux wrapper. With
// `name` and `allowed` it makes a refusing variant from the same file (its
// "name" and the list of allowed extensions replaced). Returns the text.
export function installSetupManifest(setupManifest, dest, wrapper, { name, allowedKey, allowed } = {}) {
  const original = fs.readFileSync(setupManifest, 'utf8');
  const stringField = (key) => new RegExp(`("${key}": )"(?:[^"\\\\]|\\\\.)*"`);
  let text = original.replace(stringField('path'), (_, head) => head + JSON.stringify(wrapper));
  if (name) text = text.replace(stringField('name'), (_, head) => head + JSON.stringify(name));
  if (allowed) {
    text = text.replace(new RegExp(`("${allowedKey}": )\\[[^\\]]*\\]`), (_, head) => head + JSON.stringify(allowed));
  }
  const before = JSON.parse(original);
  const expected = { ...before, path: wrapper };
  if (name) expected.name = name;
  if (allowed) expected[allowedKey] = allowed;
  if (JSON.stringify(JSON.parse(text)) !== JSON.stringify(expected)) {
    throw new Error(`could not replace the path in ${setupManifest}:\n${original}`);
  }
  fs.mkdirSync(path.dirname(dest), { recursive: true });
  fs.writeFileSync(dest, text);
  return text;
}

// Checks that `text` is navbridge-setup's manifest with only "path" replaced.
export function checkManifestFromSetup(setupManifest, text, wrapper) {
  const original = fs.readFileSync(setupManifest);
  const [head, tail] = text.split(JSON.stringify(wrapper));
  const pathLine = /"path": "(?:[^"\\]|\\.)*"/.exec(original.toString('utf8'))?.[0] ?? '';
  const same = tail !== undefined && Buffer.from(`${head}${pathLine.slice('"path": '.length)}${tail}`).equals(original);
  check(same, `the host manifest is the one navbridge-setup wrote, only "path" replaced (${path.basename(setupManifest)}, ${original.length} bytes)`);
}

export function printStderr(logs) {
  const stderr = fs.existsSync(logs.stderr) ? fs.readFileSync(logs.stderr, 'utf8') : '';
  console.log(`host stderr:\n${stderr.split('\n').filter(Boolean).map((l) => `     ${l}`).join('\n') || '     (empty)'}`);
}

// The requests for `pathPrefix` that arrived after the first `skip`.
export const arrivals = (received, pathPrefix, skip = 0) =>
  received.slice(skip).filter((r) => r.url.startsWith(pathPrefix));

// A request's Content-Type and body with a multipart boundary (each sender
// chooses its own) replaced by a fixed one, so that two senders' requests
// compare: {type, body}.
export function withoutBoundary(request) {
  const type = request.headers['content-type'] ?? '';
  const boundary = /^multipart\/form-data; boundary=(.+)$/.exec(type)?.[1];
  if (!boundary) return { type, body: request.body };
  return {
    type: 'multipart/form-data; boundary=BOUNDARY',
    body: Buffer.from(request.body.toString('latin1').split(boundary).join('BOUNDARY'), 'latin1'),
  };
}

// Compares what Internet Explorer received for a form with what the browser
// itself sent for it.
export function checkSameRequest(browserName, fromBrowser, fromIE, what) {
  if (!check(fromBrowser && fromIE, `${what}: the server got the form from ${browserName} and from Internet Explorer`)) return;
  const [b, ie] = [withoutBoundary(fromBrowser), withoutBoundary(fromIE)];
  console.log(`     ${browserName}: ${fromBrowser.method} ${fromBrowser.url} ${JSON.stringify(b.body.toString('utf8'))}`);
  console.log(`     IE:       ${fromIE.method} ${fromIE.url} ${JSON.stringify(ie.body.toString('utf8'))}`);
  check(fromIE.method === fromBrowser.method && fromIE.url === fromBrowser.url,
    `${what}: same method and URL (${fromIE.method} ${fromIE.url})`);
  const multipart = b.type.startsWith('multipart/');
  check(ie.body.equals(b.body), `${what}: Internet Explorer got exactly the body ${browserName} posts (${fromIE.body.length} bytes${
    multipart ? ', boundaries aside' : ''})`, `IE ${ie.body.toString('hex')} vs ${b.body.toString('hex')}`);
  if (fromBrowser.method === 'POST') {
    check(ie.type === b.type && b.type !== '', `${what}: both sent Content-Type: ${fromIE.headers['content-type']}`,
      `IE ${fromIE.headers['content-type']} vs ${fromBrowser.headers['content-type']}`);
  }
}

// Runs a program of the test's Wine prefix (WINEPREFIX) with the 64-bit
// loader; its output comes back as text.
export function wine(args) {
  return spawnSync('/usr/lib/wine/wine64', args, {
    env: { ...process.env, WINEDEBUG: '-all' }, encoding: 'utf8', timeout: 120000, stdio: ['ignore', 'pipe', 'pipe'],
  });
}

// Firefox preferences for a test profile: the unsigned add-on `geckoId`
// installed and enabled under the fixed internal `uuid`, and none of the
// start pages, telemetry, updates or network checks that would run beside
// the test.
export function firefoxTestPrefs(geckoId, uuid) {
  return {
    'xpinstall.signatures.required': false, // else the unsigned add-on is deleted from the profile
    'extensions.autoDisableScopes': 0, // else it is installed disabled
    'extensions.webextensions.uuids': JSON.stringify({ [geckoId]: uuid }),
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
}

// The harness side of the Firefox driver page's command loop
// (firefox_driver/driver.js): `handle` goes to startServer, `call` runs an op.
export function rpcServer() {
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
      if (queue.length) {
        send(res, queue.shift());
      } else {
        waiting = res;
        res.on('close', () => { if (waiting === res) waiting = null; }); // a driver page that went away
      }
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
