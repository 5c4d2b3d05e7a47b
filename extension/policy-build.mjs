// Writes the build of the extension that administrators deploy by policy:
// the hand-loaded extension plus what automatic switching needs. The manually
// loaded extension asks for no web access at all; this build adds the
// policy schema (Chromium reads managed storage only with one; Firefox
// refuses a manifest that names it, so its build leaves it out), the
// webRequest permissions that stop a listed site's request before it leaves
// the browser, alarms for the site list's refresh, access to http and https
// pages, the "opened in Internet Explorer" page that a switched tab shows,
// and the content script that reports what each POST form submits (every
// frame, from document_start, about:blank and srcdoc frames included).
//
//   node extension/policy-build.mjs [--firefox] OUT_DIR
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const WEB_PAGES = ['http://*/*', 'https://*/*'];

// What the extension's folder holds for its development only: npm's pins
// and packages (the browsers get vendor/'s copies) and this script.
const NOT_SHIPPED = new Set(['policy-build.mjs', 'package.json', 'package-lock.json', 'node_modules']);

export function writePolicyBuild(outDir, { firefox = false } = {}) {
  fs.cpSync(here, outDir, {
    recursive: true, filter: (src) => path.dirname(src) !== here || !NOT_SHIPPED.has(path.basename(src)),
  });
  const manifest = JSON.parse(fs.readFileSync(path.join(outDir, 'manifest.json'), 'utf8'));
  // An administrator's build gets its own key and ID when it is packed.
  delete manifest.key;
  if (!firefox) manifest.storage = { managed_schema: 'managed_schema.json' };
  manifest.permissions = [...new Set([...manifest.permissions, 'alarms', 'webRequest', 'webRequestBlocking'])];
  manifest.host_permissions = WEB_PAGES;
  delete manifest.optional_host_permissions;
  // Both browsers follow a webRequest redirect of a web page's navigation to
  // an extension page only when it is web-accessible; that lets any page
  // frame it too, where opened.js does nothing and the background answers
  // no message (its page tokens answer only their tab's top frame).
  manifest.web_accessible_resources = [{ resources: ['opened.html'], matches: WEB_PAGES }];
  manifest.content_scripts = [{
    matches: WEB_PAGES, js: ['formencode.js', 'submitwatch.js'], run_at: 'document_start', all_frames: true,
    match_about_blank: true,
  }];
  fs.writeFileSync(path.join(outDir, 'manifest.json'), `${JSON.stringify(manifest, null, 2)}\n`);
  return manifest;
}

if (process.argv[1] && path.resolve(process.argv[1]) === fileURLToPath(import.meta.url)) {
  const args = process.argv.slice(2);
  const firefox = args[0] === '--firefox';
  if (args.length !== (firefox ? 2 : 1)) {
    console.error('usage: node policy-build.mjs [--firefox] OUT_DIR');
    process.exit(2);
  }
  writePolicyBuild(args.at(-1), { firefox });
}
