#!/usr/bin/env python3
"""cmake/check_pe.py on the shipped exes and on copies broken one way each.

  check_pe_test.py NAVBRIDGE_EXE SETUP_EXE   (the i686 build's two exes)
"""

import os
import re
import struct
import subprocess
import sys
import tempfile

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "../..")
CHECK_PE = os.path.join(ROOT, "cmake/check_pe.py")

try:
    import pefile  # noqa: F401  (check_pe needs it)
except ImportError:
    # Debian's pefile is the system python3's; another python3 may come first on PATH.
    if sys.executable != "/usr/bin/python3":
        os.execv("/usr/bin/python3", ["/usr/bin/python3", *sys.argv])
    sys.exit("check_pe_test: no python3 with pefile (python3-pefile)")

sys.path.insert(0, os.path.dirname(CHECK_PE))
import check_pe  # noqa: E402  (after the path to it)

RT_VERSION = 16


def read_version_and_holder():
    with open(os.path.join(ROOT, "VERSION")) as f:
        version = f.readline().strip()
    with open(os.path.join(ROOT, "LICENSE")) as f:
        copyright_line = next(line for line in f if line.startswith("Copyright "))
    return version, copyright_line.split(" ", 3)[3].strip()


def resource_type_renamed(exe, type_id):
    """The exe with its resources of one type moved to an unused type number,
    so that Windows finds none of that type."""
    image = check_pe.load(exe)
    entry = next(e for e in image.DIRECTORY_ENTRY_RESOURCE.entries if e.id == type_id)
    data = bytearray(exe)
    struct.pack_into("<I", data, entry.struct.get_file_offset(), 0x7F)
    return bytes(data)


def manifest_replaced(exe, edit):
    """The exe with its manifest replaced by edit(manifest without its
    comment), padded with spaces to the resource's size."""
    manifest = check_pe.manifests(check_pe.load(exe))[1]
    start, end = manifest.index(b"<!--"), manifest.index(b"-->") + 3
    text = edit(manifest[:start] + manifest[end:])
    assert len(text) <= len(manifest), "the edited manifest must not grow"
    return exe.replace(manifest, text.ljust(len(manifest), b" "))


def main():
    exe, setup = (open(path, "rb").read() for path in sys.argv[1:3])
    version, holder = read_version_and_holder()
    other_version = ".".join(str(int(part) + 1) for part in version.split("."))
    (pe,) = struct.unpack_from("<I", exe, 0x3C)
    coff, optional = pe + 4, pe + 24

    def changed(offset, fmt, value):
        data = bytearray(exe)
        struct.pack_into(fmt, data, offset, value)
        return bytes(data)

    (characteristics,) = struct.unpack_from("<H", exe, coff + 18)
    dll = next(name for name in (b"KERNEL32.dll", b"kernel32.dll") if name in exe)
    shell32 = next(name for name in (b"SHELL32.dll", b"shell32.dll") if name in setup)
    win81 = b'<supportedOS Id="{1f676c76-80e1-4239-95bb-83d0f6d0da78}"/>'
    not_listed = "which is not on navbridge.exe's list of DLLs every Windows ships"
    as_host = ["--original-filename", "navbridge.exe"]
    as_setup = ["--original-filename", "navbridge-setup.exe"]
    # (name, file bytes, extra arguments, expected status, expected stderr lines
    # after "<file>: "; "..." in a line stands for any text)
    cases = [
        ("shipped navbridge.exe", exe, as_host, 0, []),
        ("shipped navbridge-setup.exe", setup, as_setup, 0, []),
        ("not MZ", b"ZM" + exe[2:], as_host, 1, ["no MZ header"]),
        ("empty", b"", as_host, 1, ["no MZ header"]),
        ("no PE signature", changed(pe, "<4s", b"PE\0\1"), as_host, 1, ["no PE signature"]),
        ("x86_64 machine", changed(coff, "<H", 0x8664), as_host, 1,
         ["machine 0x8664, expected 0x14c (i386)"]),
        ("odd optional header", changed(optional, "<H", 0x107), as_host, 1,
         ["unknown optional header magic 0x107"]),
        ("GUI subsystem", changed(optional + 68, "<H", 2), as_host, 1,
         ["subsystem 2, expected 3 (console)"]),
        ("not large-address-aware", changed(coff + 18, "<H", characteristics & ~0x20), as_host, 1,
         ["the large-address-aware flag is not set"]),
        ("imports a DLL Windows lacks", exe.replace(dll, b"WINHTTPX.dll"), as_host, 1,
         [f"imports WINHTTPX.dll, {not_listed}"]),
        ("checked as amd64", exe, as_host + ["--machine", "amd64"], 1,
         ["machine 0x14c, expected 0x8664 (amd64)", "optional header magic 0x10b, expected 0x20b"]),
        ("navbridge-setup.exe importing ole32", setup.replace(shell32 + b"\0", b"ole32.dll\0\0\0"),
         as_setup, 1,
         ["imports ole32.dll, which is not on navbridge-setup.exe's list of DLLs every "
          "Windows ships"]),
        ("no manifest", resource_type_renamed(exe, check_pe.RT_MANIFEST), as_host, 1,
         ["no application manifest (RT_MANIFEST resource 1)"]),
        ("navbridge-setup.exe without a manifest",
         resource_type_renamed(setup, check_pe.RT_MANIFEST), as_setup, 1,
         ["no application manifest (RT_MANIFEST resource 1)"]),
        ("manifest not XML", manifest_replaced(exe, lambda m: m.replace(b"</assembly>", b"</asm>")),
         as_host, 1, ["the manifest is not well-formed XML: mismatched tag..."]),
        ("requireAdministrator", manifest_replaced(
            exe, lambda m: m.replace(b'"asInvoker"', b'"requireAdministrator"')), as_host, 1,
         ["the manifest's requestedExecutionLevel is 'requireAdministrator', "
          "expected 'asInvoker'"]),
        ("uiAccess", manifest_replaced(
            exe, lambda m: m.replace(b'uiAccess="false"', b'uiAccess="true"')), as_host, 1,
         ["the manifest asks for uiAccess 'true', expected 'false'"]),
        ("execution level outside trustInfo", manifest_replaced(
            exe, lambda m: m.replace(b"<trustInfo", b"<trustInfX").replace(
                b"</trustInfo", b"</trustInfX")), as_host, 1,
         ["the manifest has 0 requestedExecutionLevel elements, expected 1"]),
        ("no Windows 8.1", manifest_replaced(exe, lambda m: m.replace(win81, b"")), as_host, 1,
         ["the manifest does not declare Windows 8.1 as supported "
          "({1f676c76-80e1-4239-95bb-83d0f6d0da78})"]),
        ("not an assembly", manifest_replaced(
            exe, lambda m: m.replace(b'manifestVersion="1.0"', b'manifestVersion="2.0"')),
         as_host, 1,
         ["the manifest's root is {urn:schemas-microsoft-com:asm.v1}assembly (manifestVersion "
          "'2.0'), expected an urn:schemas-microsoft-com:asm.v1 assembly, manifestVersion 1.0"]),
        ("no version resource", resource_type_renamed(exe, RT_VERSION), as_host, 1,
         ["no version resource (VERSIONINFO)"]),
        ("another version", exe, as_host + ["--version", other_version], 1,
         [f"fixed FileVersion {version}.0, expected {other_version}.0",
          f"fixed ProductVersion {version}.0, expected {other_version}.0",
          f"version string FileVersion is '{version}', expected '{other_version}'",
          f"version string ProductVersion is '{version}', expected '{other_version}'"]),
        ("another license holder", exe, as_host + ["--license-holder", "Someone Else"], 1,
         [f"version string CompanyName is '{holder}', expected 'Someone Else'",
          "version string LegalCopyright ...does not name 'Someone Else'"]),
        # The host loads its COM DLLs when it first navigates, so only its
        # version strings give it away.
        ("navbridge.exe checked as navbridge-setup.exe", exe, as_setup, 1,
         ["version string OriginalFilename is 'navbridge.exe', expected 'navbridge-setup.exe'",
          "version string InternalName is 'navbridge', expected 'navbridge-setup'"]),
    ]
    failures = 0
    with tempfile.TemporaryDirectory() as work:
        for name, data, extra, status, lines in cases:
            path = os.path.join(work, "case.exe")
            with open(path, "wb") as f:
                f.write(data)
            result = subprocess.run(
                [sys.executable, CHECK_PE, "--large-address-aware", "--version", version,
                 "--license-holder", holder, *extra, path], capture_output=True, text=True)
            got = result.stderr.splitlines()
            matched = len(got) == len(lines) and all(
                re.fullmatch(".*".join(map(re.escape, f"{path}: {want}".split("..."))), line)
                for line, want in zip(got, lines))
            passed = result.returncode == status and matched and (
                status != 0 or result.stdout.startswith(f"{path}: PE ok (i386, console"))
            print(f"check_pe {'ok' if passed else 'FAILED'}: {name}")
            if not passed:
                print(f"  status {result.returncode}, stdout {result.stdout!r}, "
                      f"stderr {result.stderr!r}; expected status {status}, stderr {lines!r}")
                failures += 1
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
