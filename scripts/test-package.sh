#!/usr/bin/env bash
# Tests the release files of scripts/package.sh:
#   - the PE check (cmake/check_pe.py) passes the shipped exes and fails broken ones;
#   - two builds of the same commit in separate folders give byte-identical
#     exes, MSI, zip, CRX, XPI, updates.xml and SHA256SUMS, with a throwaway
#     extension key: one from scratch in build/package-test, without the
#     tests, the other from build/win32, the tests' own build (which
#     scripts/test-wine.sh has built already in a full run);
#   - the extension's files (tests/package/extension_release_test.py): the
#     CRX3 read and verified apart from the packer, its ID, updates.xml, the
#     XPI through Mozilla's addons-linter;
#   - signing with a throwaway CA (tests/package/signing_test.py): both exes
#     and the MSI verify, a changed byte does not, signed builds are reproducible;
#   - the packages install, work and uninstall cleanly under Wine (tiers msi
#     and msi32 of tests/wine/run_wine_tests.py), the signed 64-bit one too.
#
# With NAVBRIDGE_BACKGROUND set, the msi32 and msi tiers run beside the
# phases after this script (scripts/background.sh), once nothing here writes
# build/package-test any more: msi32 after the win32 tier in the same
# prefix (all the emulated 32-bit work of a full run), then msi.
#
#   scripts/test-package.sh [--no-wine]
set -euo pipefail
cd "$(dirname "$0")/.."

ids=(--chromium-extension mflpbaifglklkbclnemdhcklcibpbpfl --firefox-extension navbridge@example.org)
base=build/package-test
started=$SECONDS
version=$(head -n 1 VERSION)

# The first build stays for the Wine tiers; the second one's files go to a
# scratch folder.
rm -rf "$base" "$base-again"
mkdir -p "$base"
openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out "$base/extension-key.pem" 2>/dev/null
extension=(--extension-key "$base/extension-key.pem"
           --extension-url "https://intranet.example.org/navbridge/navbridge-$version.crx")
scripts/package.sh "${ids[@]}" "${extension[@]}" --build-dir "$base" --out "$base/dist" | grep -v '^\['
scripts/package.sh "${ids[@]}" "${extension[@]}" --out "$base-again/dist" | grep -v '^\['
failed=0
for file in src/navbridge.exe src/navbridge-session.exe src/bin/navbridge-setup/navbridge-setup.exe; do
  if cmp "$base/win32/$file" "build/win32/$file"; then
    echo "reproducible: $file ($(sha256sum <"$base/win32/$file" | cut -c1-16))"
  else
    failed=1
  fi
done
for file in dist/navbridge-"$version".msi dist/navbridge-"$version"-win32.zip \
            dist/navbridge-"$version".crx dist/navbridge-"$version".xpi dist/updates.xml \
            dist/SHA256SUMS; do
  if cmp "$base/$file" "$base-again/$file"; then
    echo "reproducible: $file ($(sha256sum <"$base/$file" | cut -c1-16))"
  else
    failed=1
  fi
done
(cd "$base/dist" && sha256sum --check --quiet SHA256SUMS) || failed=1
rm -rf "$base-again"
[ $failed = 0 ] || { echo "test-package: the two builds differ" >&2; exit 1; }
echo "package builds: $((SECONDS - started)) s"
[ -z "${NAVBRIDGE_TIMES:-}" ] || printf 'package builds\t%s\tpassed\n' $((SECONDS - started)) >>"$NAVBRIDGE_TIMES"

python3 tests/package/check_pe_test.py "$base/win32/src/navbridge.exe" \
  "$base/win32/src/bin/navbridge-setup/navbridge-setup.exe"

# An older version of the shipped package, from the same files, for the upgrade check.
stage=$base/win32/package/files
old_code=$(python3 packaging/package_tools.py product-code 0.0.1 x86 old old)
mkdir -p "$base/old"
root=$PWD
(cd "$stage" && wixl --arch x86 -D Version=0.0.1 -D ProductCode="$old_code" -D Arch=x86 \
  -D Chromium=yes -D Firefox=yes -o "$root/$base/old/navbridge-0.0.1.msi" \
  "$root/packaging/navbridge.wxs")
echo "$old_code" >"$base/old/product-code"

# The extension's files; a package.sh run of the test's own restages the
# package in $base/win32, so after the older version took its files.
# pytest and cryptography come from the system's packages, which a python3
# found first on PATH (a pyenv one, say) may not see.
python=python3
python3 -c 'import pytest, cryptography' 2>/dev/null || python=/usr/bin/python3
(cd tests/package && timeout 300 npm ci --no-audit --no-fund --loglevel=error >/dev/null)
NAVBRIDGE_PACKAGE_DIR=$PWD/$base/dist NAVBRIDGE_EXTENSION_KEY=$PWD/${extension[1]} \
  NAVBRIDGE_EXTENSION_URL=${extension[3]} PYTHONDONTWRITEBYTECODE=1 \
  "$python" -m pytest -q -p no:cacheprovider tests/package/extension_release_test.py

if [ "${1:-}" = --no-wine ]; then
  exec python3 tests/package/signing_test.py "$base"
fi
# The same package for 64-bit Windows, with build/win64's exes, for the fast
# tier, unsigned and signed (the tier installs and runs the signed one).
scripts/package.sh "${ids[@]}" --arch x86_64 --out "$base/dist" | grep -v '^\['
python3 tests/package/signing_test.py "$base" --x64
if [ -n "${NAVBRIDGE_BACKGROUND:-}" ]; then
  . scripts/background.sh
  start_background_tier win32 msi32 msi
  exit 0
fi
exec timeout --kill-after=60 2400 python3 tests/wine/run_wine_tests.py "$PWD" msi msi32
