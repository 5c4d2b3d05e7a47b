#!/usr/bin/env bash
# Writes the extension's release files into DIR: what scripts/package.sh puts
# beside the MSI, without building the exes (the browser tests install these):
#   navbridge-<version>.xpi   the Firefox policy build, unsigned
#   navbridge-<version>.crx   the Chromium policy build as a CRX3 signed with
#                             --extension-key (an RSA private key in PEM)
#   extension-id.txt          the CRX's extension ID, from that key
#   updates.xml               the update manifest for a forced install, with the
#                             CRX at --extension-url
# Without --extension-key it writes only the XPI and says how to make a key.
# Reproducible like package.sh: fixed file order and times (SOURCE_DATE_EPOCH,
# by default the last commit's time), so one key gives the same bytes.
#
#   scripts/package-extension.sh --out DIR [--extension-key FILE --extension-url URL]
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

usage() {
  sed -n '14p' "$0" | sed 's/^# \{0,1\}//' >&2
  [ -n "${1:-}" ] && echo "package-extension.sh: $1" >&2
  exit 2
}

out='' key='' url=''
while [ $# -gt 0 ]; do
  [ $# -ge 2 ] || usage "$1 needs a value"
  case $1 in
    --out) out=$2 ;;
    --extension-key) key=$2 ;;
    --extension-url) url=$2 ;;
    *) usage "unknown option \"$1\"" ;;
  esac
  shift 2
done
[ -n "$out" ] || usage "--out is needed"
if [ -n "$key" ]; then
  [ -r "$key" ] || usage "cannot read the extension key \"$key\""
  [[ $url =~ ^https?://[^[:space:]]+$ ]] ||
    usage "--extension-key needs --extension-url, the http(s) URL where the CRX will be hosted"
elif [ -n "$url" ]; then
  usage "--extension-url goes with --extension-key"
fi

version=$(head -n 1 VERSION)
if [ -z "${SOURCE_DATE_EPOCH:-}" ]; then
  SOURCE_DATE_EPOCH=$(git -C "$root" log -1 --format=%ct)
fi
export SOURCE_DATE_EPOCH
case $out in /*) ;; *) out=$root/$out ;; esac
mkdir -p "$out"
stage=$(mktemp -d "${TMPDIR:-/tmp}/navbridge-extension.XXXXXX")
trap 'rm -rf "$stage"' EXIT

node extension/policy-build.mjs --firefox "$stage/firefox"
python3 packaging/package_tools.py xpi "$out/navbridge-$version.xpi" "$stage/firefox"
echo "built $out/navbridge-$version.xpi"

if [ -z "$key" ]; then
  rm -f "$out/navbridge-$version.crx" "$out/extension-id.txt" "$out/updates.xml"
  cat <<'EOF'
no CRX: give the organisation's extension key with --extension-key FILE (and
--extension-url, where the CRX will be hosted). Make the key once and keep it
safe, since its public half is the extension's ID:
  openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out navbridge-extension.pem
EOF
  exit 0
fi
node extension/policy-build.mjs "$stage/chromium"
id=$(python3 packaging/package_tools.py crx "$out/navbridge-$version.crx" "$stage/chromium" "$key")
echo "$id" >"$out/extension-id.txt"
python3 packaging/package_tools.py updates-xml "$id" "$version" "$url" >"$out/updates.xml"
echo "built $out/navbridge-$version.crx"
echo "built $out/updates.xml (the CRX at $url)"
echo "extension ID: $id"
