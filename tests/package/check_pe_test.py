#!/usr/bin/env python3
"""cmake/check_pe.py on the shipped exe and on copies broken one way each.

  check_pe_test.py NAVBRIDGE_EXE     (the i686 build's navbridge.exe)
"""

import os
import struct
import subprocess
import sys
import tempfile

CHECK_PE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "../../cmake/check_pe.py")


def python_with_pefile():
    for candidate in (sys.executable, "/usr/bin/python3"):
        if subprocess.run([candidate, "-c", "import pefile"], capture_output=True).returncode == 0:
            return candidate
    sys.exit("check_pe_test: no python3 with pefile (python3-pefile)")


def main():
    exe = open(sys.argv[1], "rb").read()
    (pe,) = struct.unpack_from("<I", exe, 0x3C)
    coff, optional = pe + 4, pe + 24

    def changed(offset, fmt, value):
        data = bytearray(exe)
        struct.pack_into(fmt, data, offset, value)
        return bytes(data)

    (characteristics,) = struct.unpack_from("<H", exe, coff + 18)
    dll = next(name for name in (b"ADVAPI32.dll", b"advapi32.dll") if name in exe)
    # (name, file bytes, extra arguments, expected status, expected stderr after "<file>: ")
    cases = [
        ("shipped exe", exe, [], 0, []),
        ("not MZ", b"ZM" + exe[2:], [], 1, ["no MZ header"]),
        ("empty", b"", [], 1, ["no MZ header"]),
        ("no PE signature", changed(pe, "<4s", b"PE\0\1"), [], 1, ["no PE signature"]),
        ("x86_64 machine", changed(coff, "<H", 0x8664), [], 1,
         ["machine 0x8664, expected 0x14c (i386)"]),
        ("odd optional header", changed(optional, "<H", 0x107), [], 1,
         ["unknown optional header magic 0x107"]),
        ("GUI subsystem", changed(optional + 68, "<H", 2), [], 1,
         ["subsystem 2, expected 3 (console)"]),
        ("not large-address-aware", changed(coff + 18, "<H", characteristics & ~0x20), [], 1,
         ["the large-address-aware flag is not set"]),
        ("imports a DLL Windows lacks", exe.replace(dll, b"WINHTTPX.dll"), [], 1,
         ["imports WINHTTPX.dll, which is not a DLL every Windows ships"]),
        ("checked as amd64", exe, ["--machine", "amd64"], 1,
         ["machine 0x14c, expected 0x8664 (amd64)", "optional header magic 0x10b, expected 0x20b"]),
    ]
    python = python_with_pefile()
    failures = 0
    with tempfile.TemporaryDirectory() as work:
        for name, data, extra, status, lines in cases:
            path = os.path.join(work, "case.exe")
            with open(path, "wb") as f:
                f.write(data)
            result = subprocess.run([python, CHECK_PE, "--large-address-aware", *extra, path],
                                    capture_output=True, text=True)
            want = "".join(f"{path}: {line}\n" for line in lines)
            passed = result.returncode == status and result.stderr == want and (
                status != 0 or result.stdout.startswith(f"{path}: PE ok (i386, console"))
            print(f"check_pe {'ok' if passed else 'FAILED'}: {name}")
            if not passed:
                print(f"  status {result.returncode}, stdout {result.stdout!r}, "
                      f"stderr {result.stderr!r}; expected status {status}, stderr {want!r}")
                failures += 1
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
