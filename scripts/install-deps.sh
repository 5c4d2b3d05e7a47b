#!/usr/bin/env bash
# Installs what building and testing navbridge needs on Debian 12, as root.
# Idempotent and quiet when everything is already there.
set -euo pipefail

packages=(
  cmake ninja-build g++ clang libclang-rt-14-dev libgtest-dev libgmock-dev googletest
  libbenchmark-dev libsimdjson-dev rapidjson-dev python3 python3-pytest time
  g++-mingw-w64-i686-posix g++-mingw-w64-x86-64-posix binutils-mingw-w64-i686
  wine wine64 xvfb xauth x11-utils imagemagick
  wine32:i386
  chromium chromium-l10n fonts-ipafont-gothic firefox-esr firefox-esr-l10n-ja nodejs npm
  wixl msitools python3-pefile zip linux-perf osslsigncode openssl python3-cryptography
  softhsm2 libengine-pkcs11-openssl
  xdotool
)

# qemu-user from bookworm-backports (10.x): bookworm's 7.2 runs 32-bit Wine about
# ten times slower, and its emulated Wine processes crashed in one run of five.
backports_suite=bookworm-backports
backports_packages=(qemu-user)
backports_minimum=1:10

missing=()
missing_backports=()
for p in "${backports_packages[@]}"; do
  version=$(dpkg-query -W -f='${Status} ${Version}' "$p" 2>/dev/null | sed -n 's/^install ok installed //p' || true)
  if [ -z "$version" ] || dpkg --compare-versions "$version" lt "$backports_minimum"; then
    missing_backports+=("$p")
  fi
done
for p in "${packages[@]}"; do
  # Some nodejs builds bring their own npm, which Debian's npm package conflicts with.
  [ "$p" = npm ] && command -v npm >/dev/null && continue
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && [ ${#missing_backports[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -ne 0 ]; then
  echo "install-deps: missing packages: ${missing[*]} ${missing_backports[*]}; run as root to install them" >&2
  exit 1
fi
echo "install-deps: installing ${missing[*]} ${missing_backports[*]}"
dpkg --print-foreign-architectures | grep -qx i386 || dpkg --add-architecture i386
backports_list=/etc/apt/sources.list.d/$backports_suite.sources
if [ ${#missing_backports[@]} -gt 0 ] && [ ! -e "$backports_list" ]; then
  cat > "$backports_list" <<EOF
Types: deb
URIs: http://deb.debian.org/debian
Suites: $backports_suite
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
EOF
fi
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
[ ${#missing[@]} -eq 0 ] ||
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
# Replaces bookworm's qemu-user-static where that is installed.
[ ${#missing_backports[@]} -eq 0 ] ||
  apt-get install -y -qq --no-install-recommends -t "$backports_suite" "${missing_backports[@]}" >/dev/null
