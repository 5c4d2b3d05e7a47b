#!/bin/sh
# Refreshes the extension's copy of tldts (the Public Suffix List and its
# lookup) from the version pinned in extension/package.json: the browsers
# load extension/vendor/tldts.js as a plain script, so it is the package's
# UMD build, byte for byte, with its licence beside it.
# tests/extension/vendor.test.mjs fails while the two differ.
#   scripts/vendor-tldts.sh
set -eu
cd "$(dirname "$0")/../extension"
npm ci --no-audit --no-fund --loglevel=error
cp node_modules/tldts/dist/index.umd.min.js vendor/tldts.js
cp node_modules/tldts/LICENSE vendor/tldts.LICENSE
echo "vendor/tldts.js: tldts $(node -p "require('./node_modules/tldts/package.json').version")"
