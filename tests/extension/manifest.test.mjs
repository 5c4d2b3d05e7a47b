// The extension ships as the product: its name, the release's version and
// the product's Firefox ID, in the hand-loaded build and the policy builds.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { writePolicyBuild } from '../../extension/policy-build.mjs';

const root = new URL('../../', import.meta.url);
const VERSION = fs.readFileSync(new URL('VERSION', root), 'utf8').trim();
const FIREFOX_ID = 'navbridge@example.org';

function builds() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'navbridge-manifest-'));
  const manual = JSON.parse(fs.readFileSync(new URL('extension/manifest.json', root), 'utf8'));
  return {
    manual,
    chromium: writePolicyBuild(path.join(dir, 'chromium')),
    firefox: writePolicyBuild(path.join(dir, 'firefox'), { firefox: true }),
  };
}

test('every build is named navbridge, carries VERSION and the product Firefox ID', () => {
  const english = JSON.parse(fs.readFileSync(new URL('extension/_locales/en/messages.json', root), 'utf8'));
  for (const [name, manifest] of Object.entries(builds())) {
    // The name comes from the messages, English when the browser's language has none.
    assert.equal(manifest.default_locale, 'en', name);
    assert.equal(manifest.name, '__MSG_extName__', name);
    assert.equal(english.extName.message, 'navbridge', name);
    assert.equal(manifest.version, VERSION, `${name}: manifest version against VERSION`);
    assert.equal(manifest.browser_specific_settings.gecko.id, FIREFOX_ID, name);
  }
});
