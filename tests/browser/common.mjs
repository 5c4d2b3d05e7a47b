// Pieces shared by the Chromium and the Firefox end-to-end tests: checks,
// timeouts, the recording web server with the form test page, the host
// wrapper and the host manifest that navbridge-setup wrote.
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
export const EXTENSION_DIR = path.resolve(here, '../../examples/extension');
export const HOST_NAME = 'org.navbridge.host';
export const FORBIDDEN_HOST_NAME = 'org.navbridge.forbidden';
export const PONG = 'pong (navbridge: native messaging host for Internet Explorer)';
export const FORM_HEADERS = 'Content-Type: application/x-www-form-urlencoded\r\n';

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

// The page the forms tests use. "#submit=ID" submits form ID the way a page
// script does (no submitter); "#contextmenu=ID" fires a context menu event on
// field ID, as a right-click does.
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
<form id="upload" method="post" enctype="multipart/form-data" action="/upload">
  <input id="upload-name" name="name" value="x">
</form>
<form id="file" method="post" action="/file">
  <input id="file-name" name="name" value="x"><input type="file" name="attachment">
</form>
<form id="latin" method="post" accept-charset="ISO-8859-1" action="/latin">
  <input id="latin-name" name="name" value="x">
</form>
<script>
  const [what, id] = location.hash.slice(1).split('=');
  if (what === 'submit') document.getElementById(id).submit();
  if (what === 'contextmenu') {
    document.getElementById(id).dispatchEvent(new MouseEvent('contextmenu', { bubbles: true, cancelable: true }));
  }
</script>
`;

// Forms the extension must refuse, with what the popup must say; nothing
// may be sent for them.
export const REFUSED_FORMS = [
  { field: 'upload-name', error: 'This form uploads with multipart/form-data, which navbridge does not send: nothing was sent.' },
  { field: 'file-name', error: 'This form has a file input; files cannot be sent to Internet Explorer: nothing was sent.' },
  { field: 'latin-name', error: 'Only UTF-8 forms are supported (this form is windows-1252): nothing was sent.' },
];

// A local web server that serves the forms page and records every other
// request whole (but the favicon's). `extra(req, res, body)` may answer a request itself (and
// return true) to keep it out of the record.
export function startServer(extra = () => false) {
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
      if (req.method === 'GET' && req.url === '/forms.html') {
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
    server.listen(0, '127.0.0.1', () => resolve({ server, received, port: server.address().port }));
  });
}

// The browser starts this wrapper as the host: it records its arguments and
// exit status and runs navbridge.exe under Wine, stderr into a log.
export function writeWrapper(work) {
  const logs = {
    argv: path.join(work, 'host-argv.log'),
    exits: path.join(work, 'host-exit.log'),
    stderr: path.join(work, 'host-stderr.log'),
  };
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

// Compares what Internet Explorer received for a form with what the browser
// itself sent for it.
export function checkSameRequest(browserName, fromBrowser, fromIE, what) {
  if (!check(fromBrowser && fromIE, `${what}: the server got the form from ${browserName} and from Internet Explorer`)) return;
  console.log(`     ${browserName}: ${fromBrowser.method} ${fromBrowser.url} ${JSON.stringify(fromBrowser.body.toString('utf8'))}`);
  console.log(`     IE:       ${fromIE.method} ${fromIE.url} ${JSON.stringify(fromIE.body.toString('utf8'))}`);
  check(fromIE.method === fromBrowser.method && fromIE.url === fromBrowser.url,
    `${what}: same method and URL (${fromIE.method} ${fromIE.url})`);
  check(fromIE.body.equals(fromBrowser.body), `${what}: Internet Explorer got exactly the body ${browserName} posts (${fromIE.body.length} bytes)`,
    `IE ${fromIE.body.toString('hex')} vs ${fromBrowser.body.toString('hex')}`);
  if (fromBrowser.method === 'POST') {
    check(fromIE.headers['content-type'] === 'application/x-www-form-urlencoded' &&
      fromBrowser.headers['content-type'] === 'application/x-www-form-urlencoded',
      `${what}: both sent Content-Type: application/x-www-form-urlencoded`);
  }
}
