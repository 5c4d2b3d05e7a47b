#!/usr/bin/env bash
# Builds navbridge's release files for Windows into dist/:
#   navbridge-<version>.msi          per-machine package for the given extension IDs
#   navbridge-<version>-win32.zip    the three exes, README.md, LICENSE, extension
#   navbridge-<version>.xpi          the extension for Firefox, unsigned
#   navbridge-<version>.crx          the extension for Chrome and Edge, signed
#                                    with --extension-key; its ID in
#                                    extension-id.txt
#   updates.xml                      Chrome's update manifest for the CRX at
#                                    --extension-url
#   policy_templates/                ADMX/ADML and examples for the extension's
#                                    policy, for that ID and the Firefox ID
#   SHA256SUMS
# <version> is the first line of VERSION. The build is reproducible: the same
# commit, IDs and extension key give the same bytes (times come from
# SOURCE_DATE_EPOCH, by default the last commit's time).
#
#   scripts/package.sh --chromium-extension ID [--firefox-extension ID] ...
#                      [--extension-key FILE --extension-url URL]
#                      [--arch i686|x86_64] [--build-dir DIR] [--out DIR]
#                      [--sign-pkcs12 FILE | --sign-pkcs11-module MODULE
#                       --sign-pkcs11-key URI --sign-certs FILE] [--sign-url URL]
#                      [--sign-password-file FILE] [--timestamp-url URL]
#
# The extension's files come from scripts/package-extension.sh. Without
# --extension-key there is no CRX (the script says how to make a key); with
# it and no --chromium-extension, the MSI registers the host for the CRX's ID.
#
# --arch x86_64 builds the same package with the 64-bit exes for 64-bit
# Windows (navbridge-<version>-x64.msi; no zip): the fast Wine tests install
# it. --build-dir builds in DIR/win32 (or DIR/win64) instead of build/.
#
# Signing (off by default): the exes, before they go into the MSI and the
# zip, and then the MSI get an Authenticode signature (osslsigncode, SHA-256)
# that names the product "navbridge" and links to --sign-url (needed). The
# key and certificate come from a PKCS#12 file (--sign-pkcs12), or the key from
# a hardware token through its PKCS#11 module (--sign-pkcs11-module, the key's
# pkcs11: URI in --sign-pkcs11-key) with the certificate chain in a PEM file
# (--sign-certs). The PKCS#12 password or the token's PIN is read from
# --sign-password-file, never taken from the command line. The signing time is
# SOURCE_DATE_EPOCH, so a signed build is reproducible too; --timestamp-url
# adds an RFC 3161 time stamp from that authority, which brings a time and a
# signature of its own (see README.md).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

usage() {
  sed -n '18,23p' "$0" | sed 's/^# \{0,1\}//' >&2
  [ -n "${1:-}" ] && echo "package.sh: $1" >&2
  exit 2
}

chromium=() firefox=()
arch=i686 build_dir=build out=dist
sign_pkcs12='' sign_pkcs11_module='' sign_pkcs11_key='' sign_certs=''
sign_url='' sign_password_file='' timestamp_url=''
extension=()
while [ $# -gt 0 ]; do
  [ $# -ge 2 ] || usage "$1 needs a value"
  case $1 in
    --chromium-extension)
      [[ $2 =~ ^[a-p]{32}$ ]] || usage "not a Chromium extension ID (32 letters a-p): \"$2\""
      [[ " ${chromium[*]-} " == *" $2 "* ]] || chromium+=("$2") ;;
    --firefox-extension)
      [[ $2 =~ ^\{[0-9A-Fa-f]{8}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{12}\}$ ||
         $2 =~ ^[A-Za-z0-9._+-]+@[A-Za-z0-9._-]+$ ]] ||
        usage "not a Firefox extension ID (name@domain or {GUID}): \"$2\""
      [[ " ${firefox[*]-} " == *" $2 "* ]] || firefox+=("$2") ;;
    --arch)
      case $2 in i686|x86_64) arch=$2 ;; *) usage "--arch is i686 or x86_64, got \"$2\"" ;; esac ;;
    --build-dir) build_dir=$2 ;;
    --out) out=$2 ;;
    --sign-pkcs12) sign_pkcs12=$2 ;;
    --sign-pkcs11-module) sign_pkcs11_module=$2 ;;
    --sign-pkcs11-key) sign_pkcs11_key=$2 ;;
    --sign-certs) sign_certs=$2 ;;
    --sign-url) sign_url=$2 ;;
    --sign-password-file) sign_password_file=$2 ;;
    --timestamp-url) timestamp_url=$2 ;;
    --extension-key|--extension-url) extension+=("$1" "$2") ;;
    *) usage "unknown option \"$1\"" ;;
  esac
  shift 2
done
[ ${#chromium[@]} -gt 0 ] || [ ${#firefox[@]} -gt 0 ] || [ ${#extension[@]} -gt 0 ] ||
  usage "at least one --chromium-extension, --firefox-extension or --extension-key is needed"
# The key's options for osslsigncode; empty when not signing.
signer=()
if [ -n "$sign_pkcs12" ]; then
  [ -z "$sign_pkcs11_module$sign_pkcs11_key$sign_certs" ] ||
    usage "--sign-pkcs12 or the --sign-pkcs11-* options, not both"
  [ -r "$sign_pkcs12" ] || usage "cannot read the PKCS#12 file \"$sign_pkcs12\""
  signer=(-pkcs12 "$sign_pkcs12")
elif [ -n "$sign_pkcs11_module$sign_pkcs11_key$sign_certs" ]; then
  if [ ! -r "$sign_pkcs11_module" ] || [ -z "$sign_pkcs11_key" ] || [ ! -r "$sign_certs" ]; then
    usage "a token needs --sign-pkcs11-module, --sign-pkcs11-key and a readable --sign-certs"
  fi
  signer=(-pkcs11module "$sign_pkcs11_module" -key "$sign_pkcs11_key" -certs "$sign_certs")
elif [ -n "$sign_url$sign_password_file$timestamp_url" ]; then
  usage "--sign-url, --sign-password-file and --timestamp-url go with a signing key"
fi
if [ ${#signer[@]} -gt 0 ]; then
  [[ $sign_url =~ ^https?://[^[:space:]]+$ ]] ||
    usage "signing needs --sign-url with an http(s) URL for the signature"
  [ -z "$sign_password_file" ] || [ -r "$sign_password_file" ] ||
    usage "cannot read the password file \"$sign_password_file\""
  command -v osslsigncode >/dev/null || usage "signing needs osslsigncode (scripts/install-deps.sh)"
fi

version=$(head -n 1 VERSION)
if [ -z "${SOURCE_DATE_EPOCH:-}" ]; then
  SOURCE_DATE_EPOCH=$(git -C "$root" log -1 --format=%ct)
fi
export SOURCE_DATE_EPOCH TZ=UTC LC_ALL=C

if [ "$arch" = i686 ]; then
  preset=win32 msi_arch=x86 msi_name=navbridge-$version.msi
else
  preset=win64 msi_arch=x64 msi_name=navbridge-$version-x64.msi
fi
case $build_dir in /*) ;; *) build_dir=$root/$build_dir ;; esac
case $out in /*) ;; *) out=$root/$out ;; esac
binary=$build_dir/$preset

# The extension's release files first, so that a wrong key or URL stops the
# build early; they join the others in $out once the whole build has worked.
extension_files=$binary/extension-release
rm -rf "$extension_files"
scripts/package-extension.sh --out "$extension_files" "${extension[@]}" | { grep -v '^built ' || true; }
crx_id=''
if [ ${#extension[@]} -gt 0 ]; then
  crx_id=$(cat "$extension_files/extension-id.txt")
  [ ${#chromium[@]} -gt 0 ] || chromium=("$crx_id")
fi

# The exes: the preset's build, in its own folder unless another is given.
configure=(cmake --preset "$preset" -B "$binary")
[ "$build_dir" = "$root/build" ] || configure+=(-DNAVBRIDGE_TESTS=OFF)
"${configure[@]}" >/dev/null
# The session host stands beside navbridge.exe (src/CMakeLists.txt).
cmake --build "$binary" -j 2 --target navbridge navbridge-setup navbridge-session navbridge_pe_check
host=$binary/src/navbridge.exe
setup=$binary/src/bin/navbridge-setup/navbridge-setup.exe
session=$binary/src/navbridge-session.exe

# Authenticode signing: SHA-256, the product's name and URL, the signing
# time from SOURCE_DATE_EPOCH; the password only through a file.
sign() {
  local command=(osslsigncode sign "${signer[@]}" -h sha256 -n navbridge -i "$sign_url"
                 -time "$SOURCE_DATE_EPOCH")
  [ -z "$sign_password_file" ] || command+=(-readpass "$sign_password_file")
  [ -z "$timestamp_url" ] || command+=(-ts "$timestamp_url")
  rm -f "$2"
  "${command[@]}" -in "$1" -out "$2" >"$stage/osslsigncode.log" 2>&1 ||
    { cat "$stage/osslsigncode.log" >&2; echo "package.sh: signing $1 failed" >&2; rm -f "$2"
      exit 1; }
}

# The package's files, dated like the commit (the cabinet keeps file times).
# A signed build stages apart from the unsigned one.
signing=${signer[*]:+yes}
stage=$binary/package${signing:+-signed}
rm -rf "$stage"
mkdir -p "$stage/files" "$out"
if [ -n "$signing" ]; then
  sign "$host" "$stage/files/navbridge.exe"
  sign "$setup" "$stage/files/navbridge-setup.exe"
  sign "$session" "$stage/files/navbridge-session.exe"
  host=$stage/files/navbridge.exe setup=$stage/files/navbridge-setup.exe
  session=$stage/files/navbridge-session.exe
else
  cp "$host" "$setup" "$session" "$stage/files/"
fi
has_chromium=no has_firefox=no
if [ ${#chromium[@]} -gt 0 ]; then
  has_chromium=yes
  python3 packaging/package_tools.py manifest chromium "${chromium[@]}" \
    >"$stage/files/org.navbridge.host.chromium.json"
  python3 packaging/package_tools.py manifest --session chromium "${chromium[@]}" \
    >"$stage/files/org.navbridge.session.chromium.json"
fi
if [ ${#firefox[@]} -gt 0 ]; then
  has_firefox=yes
  python3 packaging/package_tools.py manifest firefox "${firefox[@]}" \
    >"$stage/files/org.navbridge.host.firefox.json"
  python3 packaging/package_tools.py manifest --session firefox "${firefox[@]}" \
    >"$stage/files/org.navbridge.session.firefox.json"
fi
touch -d "@$SOURCE_DATE_EPOCH" "$stage/files"/*

product_code=$(python3 packaging/package_tools.py product-code "$version" "$msi_arch" \
  "${chromium[*]-}" "${firefox[*]-}")
# wixl takes Source paths relative to the folder it runs in.
(cd "$stage/files" && wixl --arch "$msi_arch" -D Version="$version" -D ProductCode="$product_code" \
  -D Arch="$msi_arch" -D Chromium=$has_chromium -D Firefox=$has_firefox \
  -o "$stage/$msi_name" "$root/packaging/navbridge.wxs")
python3 packaging/package_tools.py fix-msi "$stage/$msi_name"
if [ -n "$signing" ]; then
  sign "$stage/$msi_name" "$out/$msi_name"
else
  cp "$stage/$msi_name" "$out/$msi_name"
fi
made=("$msi_name")

if [ "$arch" = i686 ]; then
  zip_name=navbridge-$version-win32.zip
  members=("$host=navbridge.exe" "$setup=navbridge-setup.exe" "$session=navbridge-session.exe"
           "$root/README.md=README.md"
           "$root/LICENSE=LICENSE")
  while IFS= read -r file; do
    members+=("$root/$file=$file")
  done < <(cd "$root" && find extension -path extension/node_modules -prune -o -type f -print | sort)
  python3 packaging/package_tools.py zip "$out/$zip_name" "navbridge-$version-win32" "${members[@]}"
  made+=("$zip_name")
fi

for file in "$extension_files"/*; do
  cp "$file" "$out/"
  made+=("${file##*/}")
done

# The policy templates for the packaged extensions: the CRX's ID (or the
# first one given) and the XPI's.
if [ -n "${crx_id:-${chromium[0]-}}" ]; then
  firefox_id=$(node -p 'require("./extension/manifest.json").browser_specific_settings.gecko.id')
  rm -rf "$out/policy_templates"
  python3 packaging/policy_templates.py "$out/policy_templates" \
    --chromium-id "${crx_id:-${chromium[0]}}" --firefox-id "$firefox_id"
  made+=(policy_templates/)
fi

# Checksums of every release file in the folder, this run's and earlier ones'.
(cd "$out" && sha256sum -- $( (ls navbridge-*.msi navbridge-*.zip navbridge-*.crx navbridge-*.xpi \
   extension-id.txt updates.xml 2>/dev/null; [ ! -d policy_templates ] ||
   find policy_templates -type f) | LC_ALL=C sort) >SHA256SUMS)
for file in "${made[@]}" SHA256SUMS; do
  echo "built $out/$file"
done
