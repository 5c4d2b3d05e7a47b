"""The extension's release files from scripts/package.sh.

NAVBRIDGE_PACKAGE_DIR is the output folder of a package.sh run with
--extension-key NAVBRIDGE_EXTENSION_KEY and --extension-url
NAVBRIDGE_EXTENSION_URL (scripts/test-package.sh sets all three). The CRX is
read with this file's own reader of the format and checked with the
cryptography package, apart from the openssl calls that packed it.
"""

import hashlib
import io
import json
import os
import struct
import subprocess
import xml.etree.ElementTree as ET
import zipfile

import pytest
from cryptography.exceptions import InvalidSignature
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import padding

ROOT = os.path.abspath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "../.."))
VERSION = open(os.path.join(ROOT, "VERSION")).readline().strip()
DIST = os.environ.get("NAVBRIDGE_PACKAGE_DIR", "")
KEY = os.environ.get("NAVBRIDGE_EXTENSION_KEY", "")
URL = os.environ.get("NAVBRIDGE_EXTENSION_URL", "")
FIREFOX_ID = "navbridge@example.org"

pytestmark = pytest.mark.skipif(not (DIST and KEY and URL),
                                reason="run by scripts/test-package.sh after a package build")


# --- a reader for CRX3 files ---------------------------------------------------

def read_varint(data, at):
    value = shift = 0
    while True:
        byte = data[at]
        at += 1
        value |= (byte & 0x7F) << shift
        shift += 7
        if not byte & 0x80:
            return value, at


def read_fields(data):
    """The fields of a protobuf message: [(number, bytes)], length-delimited only."""
    fields, at = [], 0
    while at < len(data):
        tag, at = read_varint(data, at)
        assert tag & 7 == 2, f"field {tag >> 3}: wire type {tag & 7}, expected bytes"
        size, at = read_varint(data, at)
        assert at + size <= len(data), "field runs past the message"
        fields.append((tag >> 3, data[at:at + size]))
        at += size
    return fields


def read_crx(data):
    """{public_key, signature, signed_data, crx_id, zip}; asserts the layout."""
    assert data[:4] == b"Cr24"
    version, header_size = struct.unpack_from("<II", data, 4)
    assert version == 3
    header = read_fields(data[12:12 + header_size])
    rsa = [value for number, value in header if number == 2]
    signed = [value for number, value in header if number == 10000]
    assert len(rsa) == 1 and len(signed) == 1, [number for number, _ in header]
    proof = dict(read_fields(rsa[0]))
    signed_fields = dict(read_fields(signed[0]))
    return {"public_key": proof[1], "signature": proof[2], "signed_data": signed[0],
            "crx_id": signed_fields[1], "zip": data[12 + header_size:]}


def letters(crx_id):
    return "".join("abcdefghijklmnop"[b >> 4] + "abcdefghijklmnop"[b & 15] for b in crx_id)


def verify(crx):
    key = serialization.load_der_public_key(crx["public_key"])
    message = (b"CRX3 SignedData\x00" + struct.pack("<I", len(crx["signed_data"]))
               + crx["signed_data"] + crx["zip"])
    key.verify(crx["signature"], message, padding.PKCS1v15(), hashes.SHA256())


@pytest.fixture(scope="module")
def crx_bytes():
    return open(os.path.join(DIST, f"navbridge-{VERSION}.crx"), "rb").read()


def test_crx_id_is_the_keys_and_in_extension_id_txt(crx_bytes):
    crx = read_crx(crx_bytes)
    written = open(os.path.join(DIST, "extension-id.txt")).read()
    assert crx["crx_id"] == hashlib.sha256(crx["public_key"]).digest()[:16]
    assert written == letters(crx["crx_id"]) + "\n"
    # The key the build was given, not some other one.
    own = subprocess.run(["openssl", "pkey", "-in", KEY, "-pubout", "-outform", "DER"],
                         check=True, capture_output=True).stdout
    assert crx["public_key"] == own


def test_crx_signature_covers_the_signed_data_and_the_zip(crx_bytes):
    crx = read_crx(crx_bytes)
    verify(crx)
    for where in (0, len(crx["zip"]) // 2, len(crx["zip"]) - 1):
        broken = dict(crx, zip=crx["zip"][:where] + bytes([crx["zip"][where] ^ 1])
                      + crx["zip"][where + 1:])
        with pytest.raises(InvalidSignature):
            verify(broken)
    other_id = dict(crx, signed_data=crx["signed_data"][:-1] + b"\0")
    with pytest.raises(InvalidSignature):
        verify(other_id)


def test_crx_holds_the_chromium_policy_build(crx_bytes):
    archive = zipfile.ZipFile(io.BytesIO(read_crx(crx_bytes)["zip"]))
    names = archive.namelist()
    assert names == sorted(names) and "policy-build.mjs" not in names
    manifest = json.loads(archive.read("manifest.json"))
    assert manifest["name"] == "__MSG_extName__" and manifest["version"] == VERSION
    english = json.loads(archive.read("_locales/en/messages.json"))
    assert manifest["default_locale"] == "en" and english["extName"]["message"] == "navbridge"
    assert manifest["storage"] == {"managed_schema": "managed_schema.json"}
    assert "key" not in manifest
    assert {info.date_time for info in archive.infolist()} == {archive.infolist()[0].date_time}


def test_updates_xml_points_at_the_crx():
    root = ET.parse(os.path.join(DIST, "updates.xml")).getroot()
    ns = "{http://www.google.com/update2/response}"
    assert root.tag == f"{ns}gupdate" and root.get("protocol") == "2.0"
    [app] = root.findall(f"{ns}app")
    [check] = app.findall(f"{ns}updatecheck")
    assert app.get("appid") == open(os.path.join(DIST, "extension-id.txt")).read().strip()
    assert (check.get("codebase"), check.get("version")) == (URL, VERSION)


def msi_chromium_origins(msi, work):
    subprocess.run(["msiextract", "-C", str(work), msi], check=True, capture_output=True)
    [manifest] = [os.path.join(parent, name) for parent, _, names in os.walk(work)
                  for name in names if name == "org.navbridge.host.chromium.json"]
    return json.load(open(manifest))["allowed_origins"]


def test_the_msi_registers_the_host_for_the_crx_id_unless_given_one(tmp_path):
    extension = open(os.path.join(DIST, "extension-id.txt")).read().strip()
    msi = f"navbridge-{VERSION}.msi"
    # test-package.sh's build was given --chromium-extension: that one counts.
    given = msi_chromium_origins(os.path.join(DIST, msi), tmp_path / "given")
    assert given != [f"chrome-extension://{extension}/"] and len(given) == 1
    # Without it, the MSI names the CRX's extension (the exes are built already).
    out = tmp_path / "dist"
    built = subprocess.run([os.path.join(ROOT, "scripts/package.sh"), "--extension-key", KEY,
                            "--extension-url", URL, "--firefox-extension", FIREFOX_ID,
                            "--build-dir", os.path.dirname(DIST), "--out", str(out)],
                           capture_output=True, text=True)
    assert built.returncode == 0, built.stderr[-2000:]
    assert f"extension ID: {extension}" in built.stdout
    assert msi_chromium_origins(str(out / msi), tmp_path / "derived") == [f"chrome-extension://{extension}/"]


def test_xpi_is_the_firefox_policy_build_and_passes_addons_linter():
    xpi = os.path.join(DIST, f"navbridge-{VERSION}.xpi")
    archive = zipfile.ZipFile(xpi)
    manifest = json.loads(archive.read("manifest.json"))
    assert manifest["browser_specific_settings"]["gecko"]["id"] == FIREFOX_ID
    assert manifest["version"] == VERSION and "storage" not in manifest
    linter = os.path.join(ROOT, "tests/package/node_modules/.bin/addons-linter")
    result = subprocess.run([linter, "--output", "json", xpi], capture_output=True, text=True)
    report = json.loads(result.stdout)
    assert report["errors"] == [], json.dumps(report["errors"], indent=1)
    assert report["summary"]["errors"] == 0


def test_sha256sums_cover_the_extension_files():
    listed = {}
    for line in open(os.path.join(DIST, "SHA256SUMS")):
        digest, name = line.rstrip("\n").split("  ", 1)
        listed[name] = digest
    for name in (f"navbridge-{VERSION}.crx", f"navbridge-{VERSION}.xpi", "updates.xml",
                 "extension-id.txt"):
        assert listed[name] == hashlib.sha256(open(os.path.join(DIST, name), "rb").read()).hexdigest()


def run_package_extension(out, *options):
    return subprocess.run([os.path.join(ROOT, "scripts/package-extension.sh"), "--out", out, *options],
                          capture_output=True, text=True)


def test_without_a_key_no_crx_and_how_to_make_one(tmp_path):
    result = run_package_extension(str(tmp_path))
    assert result.returncode == 0, result.stderr
    assert sorted(os.listdir(tmp_path)) == [f"navbridge-{VERSION}.xpi"]
    assert "openssl genpkey -algorithm RSA" in result.stdout


@pytest.mark.parametrize("options, message", [
    (["--extension-key", "KEY"], "--extension-key needs --extension-url"),
    (["--extension-key", "KEY", "--extension-url", "file:///x.crx"], "--extension-key needs --extension-url"),
    (["--extension-url", "https://example.org/x.crx"], "--extension-url goes with --extension-key"),
    (["--extension-key", "/nonexistent.pem", "--extension-url", "https://example.org/x.crx"],
     "cannot read the extension key"),
])
def test_wrong_options_write_nothing(tmp_path, options, message):
    result = run_package_extension(str(tmp_path), *[KEY if o == "KEY" else o for o in options])
    assert result.returncode == 2 and message in result.stderr
    assert os.listdir(tmp_path) == []


def test_the_key_is_never_printed(tmp_path):
    result = run_package_extension(str(tmp_path), "--extension-key", KEY, "--extension-url", URL)
    assert result.returncode == 0, result.stderr
    body = [line for line in open(KEY).read().splitlines() if not line.startswith("-----")]
    printed = result.stdout + result.stderr
    assert all(line not in printed for line in body)
    # The same key gives the same CRX as package.sh's.
    name = f"navbridge-{VERSION}.crx"
    assert open(tmp_path / name, "rb").read() == open(os.path.join(DIST, name), "rb").read()


def test_a_key_that_is_not_rsa_is_refused(tmp_path):
    ec = tmp_path / "ec.pem"
    subprocess.run(["openssl", "genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256",
                    "-out", str(ec)], check=True, capture_output=True)
    out = tmp_path / "out"
    result = run_package_extension(str(out), "--extension-key", str(ec), "--extension-url", URL)
    assert result.returncode != 0 and "is not an RSA key" in result.stderr
    assert not (out / f"navbridge-{VERSION}.crx").exists()
