#!/usr/bin/env python3
"""The steps of scripts/package.sh that a shell does badly.

  package_tools.py manifest [--session] chromium|firefox ID... > FILE
      the host manifest for the package, as navbridge-setup writes it, but
      with "path": "navbridge.exe" (relative to the manifest's folder); with
      --session the session host's, "path": "navbridge-session.exe"
  package_tools.py product-code VERSION ARCH CHROMIUM_IDS FIREFOX_IDS
      the ProductCode for this version, architecture and ID set
  package_tools.py fix-msi MSI
      makes wixl's output reproducible: the summary information's package
      code (wixl draws a random one) becomes a hash of the package, and its
      creation and save times become SOURCE_DATE_EPOCH
  package_tools.py zip ARCHIVE TOP_FOLDER SOURCE=NAME...
      a zip with sorted entries, fixed times (SOURCE_DATE_EPOCH) and modes
  package_tools.py xpi ARCHIVE FOLDER
      the folder's files as an XPI (manifest.json at the top), zipped as above
  package_tools.py crx ARCHIVE FOLDER KEY
      the folder's files as a CRX3 signed with KEY (an RSA private key in
      PEM, read by openssl and never printed); prints the extension ID
  package_tools.py updates-xml ID VERSION CRX_URL
      the update manifest that points Chrome's and Edge's forced install at
      the CRX
"""

import hashlib
import io
import json
import os
import struct
import subprocess
import sys
import time
import uuid
import xml.sax.saxutils
import zipfile

# Each native messaging host: its name, its exe, its manifest's description
# (src/setup/manifest.h).
HOSTS = {
    "host": ("org.navbridge.host", "navbridge.exe", "navbridge: opens pages in Internet Explorer"),
    "session": ("org.navbridge.session", "navbridge-session.exe",
                "navbridge: keeps the Internet Explorer windows it opens and returns other sites"),
}
# A fixed namespace, so that the same inputs always give the same ProductCode.
PRODUCT_CODE_NAMESPACE = uuid.UUID("6a1e7c9b-3f4d-4e2a-8b5c-0d9f1e2a3b4c")


def source_date_epoch():
    value = os.environ.get("SOURCE_DATE_EPOCH")
    if not value:
        sys.exit("package_tools: SOURCE_DATE_EPOCH is not set")
    return int(value)


def manifest_text(family, ids, host="host"):
    """Byte for byte what navbridge-setup writes (src/setup/manifest.cc),
    except for the path."""
    name, exe, description = HOSTS[host]
    if family == "chromium":
        key, values = "allowed_origins", [f"chrome-extension://{i}/" for i in ids]
    else:
        key, values = "allowed_extensions", list(ids)
    lines = ["{",
             f'  "name": {json.dumps(name)},',
             f'  "description": {json.dumps(description)},',
             f'  "path": {json.dumps(exe)},',
             f'  "type": {json.dumps("stdio")},',
             f'  "{key}": [',
             ",\n".join(f"    {json.dumps(v)}" for v in values),
             "  ]",
             "}"]
    return "\n".join(lines) + "\n"


# --- the MSI's summary information -------------------------------------------
#
# An MSI is an OLE compound file. The summary information is a small stream,
# kept in the compound file's mini stream; its bytes are found through the
# sector chains and overwritten in place with values of the same size.

PID_REVNUMBER, PID_CREATE_DTM, PID_LASTSAVE_DTM = 9, 12, 13
VT_LPSTR, VT_FILETIME = 30, 64
END_OF_CHAIN = 0xFFFFFFFE


class CompoundFile:
    def __init__(self, data):
        if data[:8] != bytes.fromhex("d0cf11e0a1b11ae1"):
            raise ValueError("not an OLE compound file")
        self.data = data
        self.sector_size = 1 << struct.unpack_from("<H", data, 0x1E)[0]
        self.mini_size = 1 << struct.unpack_from("<H", data, 0x20)[0]
        (fat_sectors, first_dir, _, self.cutoff, first_minifat, minifat_sectors,
         first_difat, difat_sectors) = struct.unpack_from("<IIIIIIII", data, 0x2C)
        difat = list(struct.unpack_from("<109I", data, 0x4C))
        sector = first_difat
        for _ in range(difat_sectors):
            entries = struct.unpack_from(f"<{self.sector_size // 4}I", data, self.offset(sector))
            difat.extend(entries[:-1])
            sector = entries[-1]
        self.fat = []
        for sector in difat[:fat_sectors]:
            self.fat.extend(struct.unpack_from(f"<{self.sector_size // 4}I", data,
                                               self.offset(sector)))
        self.minifat = []
        for sector in self.chain(first_minifat)[:minifat_sectors]:
            self.minifat.extend(struct.unpack_from(f"<{self.sector_size // 4}I", data,
                                                   self.offset(sector)))
        directory = b"".join(self.sector(s) for s in self.chain(first_dir))
        self.entries = {}
        for at in range(0, len(directory), 128):
            entry = directory[at:at + 128]
            name_size = struct.unpack_from("<H", entry, 64)[0]
            name = entry[:max(name_size - 2, 0)].decode("utf-16-le")
            start, size = struct.unpack_from("<IQ", entry, 116)
            if entry[66] in (1, 2, 5):  # storage, stream, root
                self.entries.setdefault(name, (start, size, at // 128))
        root_start = struct.unpack_from("<I", directory, 116)[0]
        self.mini_stream = self.chain(root_start)

    def offset(self, sector):
        return (sector + 1) * self.sector_size

    def sector(self, sector):
        return self.data[self.offset(sector):self.offset(sector) + self.sector_size]

    def chain(self, start, table=None):
        table = self.fat if table is None else table
        sectors = []
        while start != END_OF_CHAIN and start < len(table) and len(sectors) <= len(table):
            sectors.append(start)
            start = table[start]
        return sectors

    def stream_offsets(self, name):
        """The file offset of each byte of a stream."""
        start, size, _ = self.entries[name]
        offsets = []
        if size < self.cutoff:
            per_sector = self.sector_size // self.mini_size
            for mini in self.chain(start, self.minifat):
                at = mini * self.mini_size
                base = self.offset(self.mini_stream[at // self.sector_size])
                first = base + at % self.sector_size
                assert (at % self.sector_size) // self.mini_size < per_sector
                offsets.extend(range(first, first + self.mini_size))
        else:
            for sector in self.chain(start):
                offsets.extend(range(self.offset(sector), self.offset(sector) + self.sector_size))
        return offsets[:size]


def summary_fields(stream):
    """(offset, size) in the stream of the package code string and the two times."""
    (count,) = struct.unpack_from("<I", stream, 24)
    if count < 1:
        raise ValueError("summary information without a section")
    (section,) = struct.unpack_from("<I", stream, 28 + 16)
    _, properties = struct.unpack_from("<II", stream, section)
    fields = {}
    for i in range(properties):
        pid, at = struct.unpack_from("<II", stream, section + 8 + 8 * i)
        value = section + at
        (kind,) = struct.unpack_from("<I", stream, value)
        if pid == PID_REVNUMBER and kind == VT_LPSTR:
            (length,) = struct.unpack_from("<I", stream, value + 4)
            fields[pid] = (value + 8, length)
        elif pid in (PID_CREATE_DTM, PID_LASTSAVE_DTM) and kind == VT_FILETIME:
            fields[pid] = (value + 4, 8)
    missing = {PID_REVNUMBER, PID_CREATE_DTM, PID_LASTSAVE_DTM} - set(fields)
    if missing:
        raise ValueError(f"summary information lacks properties {sorted(missing)}")
    return fields


def fix_msi(path):
    data = bytearray(open(path, "rb").read())
    compound = CompoundFile(bytes(data))
    offsets = compound.stream_offsets("\x05SummaryInformation")
    stream = bytes(data[o] for o in offsets)
    fields = summary_fields(stream)

    def put(field, value):
        at, size = fields[field]
        if len(value) > size:
            raise ValueError(f"property {field}: {len(value)} bytes do not fit in {size}")
        for i, byte in enumerate(value.ljust(size, b"\0")):
            data[offsets[at + i]] = byte

    filetime = struct.pack("<Q", (source_date_epoch() + 11644473600) * 10_000_000)
    put(PID_CREATE_DTM, filetime)
    put(PID_LASTSAVE_DTM, filetime)
    # The package code names these exact bytes: hash the package with it blank.
    put(PID_REVNUMBER, b"")
    code = uuid.UUID(bytes=hashlib.sha256(data).digest()[:16], version=5)
    put(PID_REVNUMBER, ("{" + str(code).upper() + "}").encode("ascii"))
    with open(path, "wb") as out:
        out.write(data)
    print(f"{path}: package code {{{str(code).upper()}}}, "
          f"dated {time.strftime('%Y-%m-%d %H:%M:%S', time.gmtime(source_date_epoch()))} UTC")


def zip_bytes(entries):
    """A zip of (name, source file) entries: sorted, with fixed times and modes."""
    stamp = time.gmtime(max(source_date_epoch(), 315532800))[:6]  # zip starts at 1980
    buffer = io.BytesIO()
    with zipfile.ZipFile(buffer, "w") as out:
        for name, source in sorted(entries):
            info = zipfile.ZipInfo(name, date_time=stamp)
            info.create_system = 3
            info.external_attr = 0o100644 << 16
            info.compress_type = zipfile.ZIP_DEFLATED
            with open(source, "rb") as f:
                out.writestr(info, f.read(), compresslevel=9)
    return buffer.getvalue()


def folder_entries(folder):
    """Every file under the folder, named by its path inside it."""
    entries = []
    for parent, _, files in os.walk(folder):
        for file in files:
            source = os.path.join(parent, file)
            entries.append((os.path.relpath(source, folder).replace(os.sep, "/"), source))
    return entries


def write_file(path, data):
    with open(path + ".tmp", "wb") as out:
        out.write(data)
    os.replace(path + ".tmp", path)


def write_zip(archive, top, members):
    write_file(archive, zip_bytes([(f"{top}/{name}", source) for source, name in members]))


# --- CRX3 ----------------------------------------------------------------------
#
# "Cr24", le32 version 3, le32 header size, the header (a CrxFileHeader
# protobuf), then the zip. The header holds one RSA proof (the public key as
# DER SubjectPublicKeyInfo and an RSA PKCS#1 v1.5 SHA-256 signature) and the
# signed header data, a SignedData protobuf with the CRX ID: the first 16
# bytes of the public key's SHA-256. The signature covers
# "CRX3 SignedData\0", le32 size of the signed header data, that data, and
# the zip. PKCS#1 v1.5 signatures are deterministic, so the same key and
# files give the same bytes.

CRX_MAGIC = b"Cr24"
CRX_SIGNATURE_CONTEXT = b"CRX3 SignedData\x00"
RSA_ENCRYPTION_OID = bytes.fromhex("06092a864886f70d010101")


def protobuf_varint(value):
    out = bytearray()
    while True:
        byte, value = value & 0x7F, value >> 7
        out.append(byte | (0x80 if value else 0))
        if not value:
            return bytes(out)


def protobuf_bytes(field, value):
    """A length-delimited field (wire type 2)."""
    return protobuf_varint(field << 3 | 2) + protobuf_varint(len(value)) + value


def extension_id(crx_id):
    """The 16 bytes written as 32 letters, a-p for the hex digits 0-f."""
    return "".join(chr(ord("a") + int(digit, 16)) for digit in crx_id.hex())


def openssl(args, what, data=None):
    """openssl's output; what failed and openssl's message (never the key) when it fails."""
    result = subprocess.run(["openssl", *args], input=data, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE)
    if result.returncode != 0:
        message = result.stderr.decode("utf-8", "replace").strip().splitlines()
        sys.exit(f"package_tools: {what}: {message[0] if message else 'openssl failed'}")
    return result.stdout


def write_crx(archive, folder, key):
    public_key = openssl(["pkey", "-in", key, "-passin", "pass:", "-pubout", "-outform", "DER"],
                         f"cannot read {key} as an unencrypted private key in PEM")
    if RSA_ENCRYPTION_OID not in public_key[:32]:
        sys.exit(f"package_tools: {key} is not an RSA key")
    crx_id = hashlib.sha256(public_key).digest()[:16]
    signed_header_data = protobuf_bytes(1, crx_id)
    content = zip_bytes(folder_entries(folder))
    signature = openssl(["dgst", "-sha256", "-sign", key, "-passin", "pass:"], f"signing with {key}",
                        CRX_SIGNATURE_CONTEXT + struct.pack("<I", len(signed_header_data))
                        + signed_header_data + content)
    proof = protobuf_bytes(1, public_key) + protobuf_bytes(2, signature)
    header = protobuf_bytes(2, proof) + protobuf_bytes(10000, signed_header_data)
    write_file(archive, CRX_MAGIC + struct.pack("<II", 3, len(header)) + header + content)
    return extension_id(crx_id)


def updates_xml(extension, version, crx_url):
    attribute = xml.sax.saxutils.quoteattr
    return ("<?xml version='1.0' encoding='UTF-8'?>\n"
            "<gupdate xmlns='http://www.google.com/update2/response' protocol='2.0'>\n"
            f"  <app appid={attribute(extension)}>\n"
            f"    <updatecheck codebase={attribute(crx_url)} version={attribute(version)}/>\n"
            "  </app>\n"
            "</gupdate>\n")


def main(argv):
    if len(argv) < 2:
        sys.exit(__doc__)
    command, args = argv[1], argv[2:]
    host = "session" if command == "manifest" and args[:1] == ["--session"] else "host"
    if host == "session":
        args = args[1:]
    if command == "manifest" and len(args) >= 2 and args[0] in ("chromium", "firefox"):
        sys.stdout.buffer.write(manifest_text(args[0], args[1:], host).encode("utf-8"))
    elif command == "product-code" and len(args) == 4:
        print(uuid.uuid5(PRODUCT_CODE_NAMESPACE, "|".join(args)))
    elif command == "fix-msi" and len(args) == 1:
        fix_msi(args[0])
    elif command == "zip" and len(args) >= 3:
        write_zip(args[0], args[1], [tuple(m.split("=", 1)) for m in args[2:]])
    elif command == "xpi" and len(args) == 2:
        write_file(args[0], zip_bytes(folder_entries(args[1])))
    elif command == "crx" and len(args) == 3:
        print(write_crx(*args))
    elif command == "updates-xml" and len(args) == 3:
        sys.stdout.write(updates_xml(*args))
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main(sys.argv)
