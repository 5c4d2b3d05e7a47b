// The browsers load the extension's copy of tldts; it must be the build of
// the version extension/package.json pins (scripts/vendor-tldts.sh
// refreshes it). Needs `npm ci` in extension/.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';

const extension = new URL('../../extension/', import.meta.url);
const read = (file) => fs.readFileSync(new URL(file, extension));

test('vendor/tldts.js is the pinned tldts build, with its licence', () => {
  const pinned = JSON.parse(read('package.json')).dependencies.tldts;
  const installed = JSON.parse(read('node_modules/tldts/package.json')).version;
  assert.equal(installed, pinned, 'node_modules holds another tldts than package.json pins: run npm ci in extension/');
  assert.ok(read('vendor/tldts.js').equals(read('node_modules/tldts/dist/index.umd.min.js')),
    'extension/vendor/tldts.js differs from the pinned tldts: run scripts/vendor-tldts.sh');
  assert.ok(read('vendor/tldts.LICENSE').equals(read('node_modules/tldts/LICENSE')), 'vendor/tldts.LICENSE');
});
