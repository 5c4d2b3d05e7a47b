#!/usr/bin/env python3
"""Checks a Windows executable's PE headers before it is shipped.

  check_pe.py [--machine i386|amd64] [--large-address-aware] [--stamp FILE] EXE

Fails (exit status 1, one line per problem on stderr) unless the file is a
PE32 (i386) or PE32+ (amd64) image for the given machine, with the console
subsystem, the large-address-aware flag when asked for, and imports (normal
and delay-loaded) only from DLLs that every Windows ships. With --stamp, the
file is touched after a pass so that a build can depend on it.
"""

import argparse
import pathlib
import struct
import sys

MACHINES = {"i386": (0x014C, 0x10B), "amd64": (0x8664, 0x20B)}
IMAGE_FILE_LARGE_ADDRESS_AWARE = 0x0020
IMAGE_SUBSYSTEM_WINDOWS_CUI = 3
DATA_DIRECTORY_IMPORT = 1
DATA_DIRECTORY_DELAY_IMPORT = 13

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


class PeError(Exception):
    pass


class Image:
    def __init__(self, data):
        self.data = data
        if data[:2] != b"MZ":
            raise PeError("no MZ header")
        (pe_offset,) = self.unpack("<I", 0x3C)
        if data[pe_offset : pe_offset + 4] != b"PE\0\0":
            raise PeError("no PE signature")
        coff = pe_offset + 4
        (self.machine, sections, _, _, _, optional_size, self.characteristics) = self.unpack(
            "<HHIIIHH", coff
        )
        optional = coff + 20
        (self.magic,) = self.unpack("<H", optional)
        if self.magic == 0x10B:
            (self.subsystem,) = self.unpack("<H", optional + 68)
            (directory_count,) = self.unpack("<I", optional + 92)
            directories = optional + 96
        elif self.magic == 0x20B:
            (self.subsystem,) = self.unpack("<H", optional + 68)
            (directory_count,) = self.unpack("<I", optional + 108)
            directories = optional + 112
        else:
            raise PeError(f"unknown optional header magic {self.magic:#x}")
        self.directories = [
            self.unpack("<II", directories + 8 * i) for i in range(min(directory_count, 16))
        ]
        self.sections = []
        table = optional + optional_size
        for i in range(sections):
            _, virtual_size, virtual_address, raw_size, raw_offset = self.unpack(
                "<8sIIII", table + 40 * i
            )
            self.sections.append((virtual_address, max(virtual_size, raw_size), raw_offset))

    def unpack(self, fmt, offset):
        size = struct.calcsize(fmt)
        if offset < 0 or offset + size > len(self.data):
            raise PeError(f"truncated at offset {offset:#x}")
        return struct.unpack_from(fmt, self.data, offset)

    def offset_of(self, rva):
        for virtual_address, size, raw_offset in self.sections:
            if virtual_address <= rva < virtual_address + size:
                return raw_offset + rva - virtual_address
        raise PeError(f"RVA {rva:#x} lies in no section")

    def string_at(self, rva):
        start = self.offset_of(rva)
        end = self.data.find(b"\0", start)
        if end < 0:
            raise PeError(f"unterminated name at RVA {rva:#x}")
        return self.data[start:end].decode("ascii", "replace")

    def directory(self, index):
        return self.directories[index] if index < len(self.directories) else (0, 0)

    def imported_dlls(self):
        names = []
        # IMAGE_IMPORT_DESCRIPTOR: 20 bytes, name RVA at 12; a zeroed one ends the list.
        rva, _ = self.directory(DATA_DIRECTORY_IMPORT)
        if rva:
            offset = self.offset_of(rva)
            while True:
                descriptor = self.unpack("<IIIII", offset)
                if not any(descriptor):
                    break
                names.append(self.string_at(descriptor[3]))
                offset += 20
        # ImgDelayDescr: 32 bytes, name RVA at 4.
        rva, _ = self.directory(DATA_DIRECTORY_DELAY_IMPORT)
        if rva:
            offset = self.offset_of(rva)
            while True:
                descriptor = self.unpack("<8I", offset)
                if not any(descriptor):
                    break
                names.append(self.string_at(descriptor[1]))
                offset += 32
        return names


def problems(image, machine, large_address_aware):
    want_machine, want_magic = MACHINES[machine]
    found = []
    if image.machine != want_machine:
        found.append(f"machine {image.machine:#x}, expected {want_machine:#x} ({machine})")
    if image.magic != want_magic:
        found.append(f"optional header magic {image.magic:#x}, expected {want_magic:#x}")
    if image.subsystem != IMAGE_SUBSYSTEM_WINDOWS_CUI:
        found.append(
            f"subsystem {image.subsystem}, expected {IMAGE_SUBSYSTEM_WINDOWS_CUI} (console)")
    if large_address_aware and not image.characteristics & IMAGE_FILE_LARGE_ADDRESS_AWARE:
        found.append("the large-address-aware flag is not set")
    for name in image.imported_dlls():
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
        image = Image(pathlib.Path(args.exe).read_bytes())
        found = problems(image, args.machine, args.large_address_aware)
        dlls = image.imported_dlls()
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
