#!/usr/bin/env python3
"""Checks a Windows executable's PE headers before it is shipped.

  check_pe.py [--machine i386|amd64] [--large-address-aware] [--stamp FILE] EXE

Fails (exit status 1, one line per problem on stderr) unless the file is a
PE32 (i386) or PE32+ (amd64) image for the given machine, with the console
subsystem, the large-address-aware flag when asked for, and imports (normal
and delay-loaded) only from DLLs that every Windows ships. With --stamp, the
file is touched after a pass so that a build can depend on it. The headers
are read with pefile (Debian's python3-pefile).
"""

import argparse
import pathlib
import sys

import pefile

MACHINES = {"i386": (0x014C, 0x10B), "amd64": (0x8664, 0x20B)}
IMAGE_FILE_LARGE_ADDRESS_AWARE = 0x0020
IMAGE_SUBSYSTEM_WINDOWS_CUI = 3
IMPORT_DIRECTORIES = [pefile.DIRECTORY_ENTRY["IMAGE_DIRECTORY_ENTRY_IMPORT"],
                      pefile.DIRECTORY_ENTRY["IMAGE_DIRECTORY_ENTRY_DELAY_IMPORT"]]

# System DLLs present on every Windows since XP/Vista, compared without case.
ALLOWED_DLLS = {
    "kernel32.dll",
    "advapi32.dll",
    "ole32.dll",
    "oleaut32.dll",
    "msvcrt.dll",
    "user32.dll",
}
ALLOWED_PREFIXES = ("api-ms-win-crt-",)

# pefile's words for the two ways a file is no PE image at all.
PEFILE_ERRORS = {
    "DOS Header magic not found.": "no MZ header",
    "NT Headers not found.": "no PE signature",
    "Invalid NT Headers signature.": "no PE signature",
}


class PeError(Exception):
    pass


def load(data):
    # pefile reads a short or odd file as far as it can; these two are checked first.
    if data[:2] != b"MZ":
        raise PeError("no MZ header")
    try:
        image = pefile.PE(data=data, fast_load=True)
    except pefile.PEFormatError as error:
        text = str(error.value) if hasattr(error, "value") else str(error)
        raise PeError(PEFILE_ERRORS.get(text, text)) from None
    magic = image.OPTIONAL_HEADER.Magic
    if magic not in (0x10B, 0x20B):
        raise PeError(f"unknown optional header magic {magic:#x}")
    image.parse_data_directories(directories=IMPORT_DIRECTORIES)
    return image


def imported_dlls(image):
    names = [entry.dll for entry in getattr(image, "DIRECTORY_ENTRY_IMPORT", [])]
    names += [entry.dll for entry in getattr(image, "DIRECTORY_ENTRY_DELAY_IMPORT", [])]
    return [name.decode("ascii", "replace") for name in names]


def problems(image, machine, large_address_aware):
    want_machine, want_magic = MACHINES[machine]
    found = []
    if image.FILE_HEADER.Machine != want_machine:
        found.append(f"machine {image.FILE_HEADER.Machine:#x}, expected {want_machine:#x} ({machine})")
    if image.OPTIONAL_HEADER.Magic != want_magic:
        found.append(
            f"optional header magic {image.OPTIONAL_HEADER.Magic:#x}, expected {want_magic:#x}")
    if image.OPTIONAL_HEADER.Subsystem != IMAGE_SUBSYSTEM_WINDOWS_CUI:
        found.append(f"subsystem {image.OPTIONAL_HEADER.Subsystem}, expected "
                     f"{IMAGE_SUBSYSTEM_WINDOWS_CUI} (console)")
    if large_address_aware and not (image.FILE_HEADER.Characteristics
                                    & IMAGE_FILE_LARGE_ADDRESS_AWARE):
        found.append("the large-address-aware flag is not set")
    for name in imported_dlls(image):
        lower = name.lower()
        if lower not in ALLOWED_DLLS and not lower.startswith(ALLOWED_PREFIXES):
            found.append(f"imports {name}, which is not a DLL every Windows ships")
    return found


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--machine", choices=sorted(MACHINES), default="i386")
    parser.add_argument("--large-address-aware", action="store_true")
    parser.add_argument("--stamp")
    parser.add_argument("exe")
    args = parser.parse_args()
    try:
        image = load(pathlib.Path(args.exe).read_bytes())
        found = problems(image, args.machine, args.large_address_aware)
        dlls = imported_dlls(image)
    except (OSError, PeError) as error:
        found, dlls = [str(error)], []
    if found:
        for problem in found:
            print(f"{args.exe}: {problem}", file=sys.stderr)
        return 1
    print(f"{args.exe}: PE ok ({args.machine}, console, imports {', '.join(dlls)})")
    if args.stamp:
        pathlib.Path(args.stamp).touch()
    return 0


if __name__ == "__main__":
    sys.exit(main())
