// The extension's release files as scripts/package.sh writes them (through
// scripts/package-extension.sh, which builds no exes), for the tests that
// install the extension by policy as an administrator would.
import { execFileSync } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
const TYPES = { '.crx': 'application/x-chrome-extension', '.xpi': 'application/x-xpinstall', '.xml': 'text/xml' };

// Writes the files into WORK/release: the XPI and, given `hostedAt` (the
// URL of the folder they will be served from), the CRX signed with a new
// throwaway key, extension-id.txt and updates.xml with the CRX in that
// folder. Returns {dir, version, xpi, crx, id} (file names in dir).
export function packageExtension(work, { hostedAt } = {}) {
  const dir = path.join(work, 'release');
  const args = ['--out', dir];
  const version = fs.readFileSync(path.join(root, 'VERSION'), 'utf8').split('\n')[0].trim();
  const crx = hostedAt ? `navbridge-${version}.crx` : null;
  if (crx) {
    const key = path.join(work, 'extension-key.pem');
    const { privateKey } = crypto.generateKeyPairSync('rsa', { modulusLength: 2048 });
    fs.writeFileSync(key, privateKey.export({ type: 'pkcs8', format: 'pem' }), { mode: 0o600 });
    args.push('--extension-key', key, '--extension-url', `${hostedAt}${crx}`);
  }
  execFileSync(path.join(root, 'scripts/package-extension.sh'), args, { stdio: ['ignore', 'ignore', 'inherit'], timeout: 120000 });
  return {
    dir,
    version,
    xpi: `navbridge-${version}.xpi`,
    crx,
    id: crx ? fs.readFileSync(path.join(dir, 'extension-id.txt'), 'utf8').trim() : null,
  };
}

// A route for startServer: the files of `release()` (packageExtension's
// answer, once there is one) as they are, under /release/; each name served
// goes into `fetched`.
export function serveRelease(release, fetched) {
  return (req, res) => {
    const name = new URL(req.url, 'http://x').pathname.match(/^\/release\/([\w.-]+)$/)?.[1];
    const file = name && release() ? path.join(release().dir, name) : null;
    if (!file || !fs.existsSync(file)) return false;
    fetched.push(name);
    res.writeHead(200, { 'Content-Type': TYPES[path.extname(name)] ?? 'application/octet-stream' });
    res.end(fs.readFileSync(file));
    return true;
  };
}
