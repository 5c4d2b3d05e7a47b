#!/usr/bin/env bash
# Installs what building and testing navbridge needs on Debian 12, as root.
# Idempotent and quiet when everything is already there.
set -euo pipefail

packages=(
  cmake ninja-build g++ clang libclang-rt-14-dev libgtest-dev libgmock-dev googletest
  libbenchmark-dev libsimdjson-dev rapidjson-dev python3 python3-pytest time
  g++-mingw-w64-i686-posix g++-mingw-w64-x86-64-posix binutils-mingw-w64-i686
  wine wine64 xvfb xauth x11-utils imagemagick
  qemu-user-static wine32:i386
  chromium chromium-l10n fonts-ipafont-gothic firefox-esr firefox-esr-l10n-ja nodejs npm
  wixl msitools python3-pefile zip linux-perf osslsigncode openssl python3-cryptography
  softhsm2 libengine-pkcs11-openssl
)

missing=()
for p in "${packages[@]}"; do
  # Some nodejs builds bring their own npm, which Debian's npm package conflicts with.
  [ "$p" = npm ] && command -v npm >/dev/null && continue
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -ne 0 ]; then
  echo "install-deps: missing packages: ${missing[*]}; run as root to install them" >&2
  exit 1
fi
echo "install-deps: installing ${missing[*]}"
dpkg --print-foreign-architectures | grep -qx i386 || dpkg --add-architecture i386
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
