#!/usr/bin/env python3
"""Checks a Windows executable's PE headers and resources before it is shipped.

  check_pe.py --version X.Y.Z --license-holder NAME [--machine i386|amd64]
              [--large-address-aware] [--original-filename NAME] [--stamp FILE] EXE

Fails (exit status 1, one line per problem on stderr) unless the file is a
PE32 (i386) or PE32+ (amd64) image for the given machine, with the console
subsystem, the large-address-aware flag when asked for, imports (normal and
delay-loaded) only from the DLLs on its program's list, an application
manifest and a version resource. The program is the original file name
(by default the file's own name): navbridge.exe, navbridge-setup.exe or
navbridge-session.exe.

The manifest (RT_MANIFEST 1) must be well-formed XML that asks for the
asInvoker execution level without UI access and declares Windows 7, 8, 8.1
and 10/11 as supported. The version resource must give VERSION's numbers in
its fixed part and the product name, version, original and internal file
name, a description and the license's holder in its strings. With --stamp,
the file is touched after a pass so that a build can depend on it. The
headers are read with pefile (Debian's python3-pefile).
"""

import argparse
import pathlib
import sys
import xml.etree.ElementTree as ElementTree

import pefile

MACHINES = {"i386": (0x014C, 0x10B), "amd64": (0x8664, 0x20B)}
IMAGE_FILE_LARGE_ADDRESS_AWARE = 0x0020
IMAGE_SUBSYSTEM_WINDOWS_CUI = 3
PARSED_DIRECTORIES = [pefile.DIRECTORY_ENTRY["IMAGE_DIRECTORY_ENTRY_IMPORT"],
                      pefile.DIRECTORY_ENTRY["IMAGE_DIRECTORY_ENTRY_DELAY_IMPORT"],
                      pefile.DIRECTORY_ENTRY["IMAGE_DIRECTORY_ENTRY_RESOURCE"]]
RT_MANIFEST = 24
CREATEPROCESS_MANIFEST_RESOURCE_ID = 1
PRODUCT_NAME = "navbridge"

# The DLLs each program may import, compared without case: system DLLs
# present on every Windows since XP/Vista. The host drives Internet Explorer
# through COM; navbridge-setup writes the registry, finds the user's
# folders and its arguments through the shell, and doctor downloads site
# lists through WinHTTP (in Windows since XP SP1); navbridge-session also
# watches Internet Explorer's windows (user32) and opens URLs through the
# shell.
ALLOWED_DLLS = {
    "navbridge.exe": {"kernel32.dll", "advapi32.dll", "ole32.dll", "oleaut32.dll", "msvcrt.dll",
                      "user32.dll"},
    "navbridge-setup.exe": {"kernel32.dll", "advapi32.dll", "msvcrt.dll", "shell32.dll",
                            "winhttp.dll"},
    "navbridge-session.exe": {"kernel32.dll", "advapi32.dll", "ole32.dll", "oleaut32.dll",
                              "msvcrt.dll", "user32.dll", "shell32.dll"},
}
ALLOWED_PREFIXES = ("api-ms-win-crt-",)

ASM_V1 = "urn:schemas-microsoft-com:asm.v1"
# trustInfo is read in either namespace Windows accepts for it.
TRUST_NAMESPACES = ("urn:schemas-microsoft-com:asm.v3", "urn:schemas-microsoft-com:asm.v2")
COMPATIBILITY = "urn:schemas-microsoft-com:compatibility.v1"
SUPPORTED_OS = {
    "{35138b9a-5d96-4fbd-8e2d-a2440225f93a}": "Windows 7",
    "{4a2f28e3-53b9-4441-ba9c-d69d4a4a6e38}": "Windows 8",
    "{1f676c76-80e1-4239-95bb-83d0f6d0da78}": "Windows 8.1",
    "{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}": "Windows 10 and 11",
}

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
    image.parse_data_directories(directories=PARSED_DIRECTORIES)
    return image


def imported_dlls(image):
    names = [entry.dll for entry in getattr(image, "DIRECTORY_ENTRY_IMPORT", [])]
    names += [entry.dll for entry in getattr(image, "DIRECTORY_ENTRY_DELAY_IMPORT", [])]
    return [name.decode("ascii", "replace") for name in names]


def header_problems(image, machine, large_address_aware, program):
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
    allowed = ALLOWED_DLLS[program]
    for name in imported_dlls(image):
        lower = name.lower()
        if lower not in allowed and not lower.startswith(ALLOWED_PREFIXES):
            found.append(f"imports {name}, which is not on {program}'s list of DLLs "
                         "every Windows ships")
    return found


def manifests(image):
    """The RT_MANIFEST resources as {id: bytes}."""
    found = {}
    resources = getattr(image, "DIRECTORY_ENTRY_RESOURCE", None)
    for kind in resources.entries if resources else []:
        if kind.id != RT_MANIFEST:
            continue
        for name in kind.directory.entries:
            for language in name.directory.entries:
                entry = language.data.struct
                found[name.id] = image.get_data(entry.OffsetToData, entry.Size)
    return found


def manifest_problems(image):
    manifest = manifests(image).get(CREATEPROCESS_MANIFEST_RESOURCE_ID)
    if manifest is None:
        return ["no application manifest (RT_MANIFEST resource 1)"]
    try:
        root = ElementTree.fromstring(manifest)
    except ElementTree.ParseError as error:
        return [f"the manifest is not well-formed XML: {error}"]
    found = []
    if root.tag != f"{{{ASM_V1}}}assembly" or root.get("manifestVersion") != "1.0":
        found.append(f"the manifest's root is {root.tag} (manifestVersion "
                     f"{root.get('manifestVersion')!r}), expected an {ASM_V1} assembly, "
                     "manifestVersion 1.0")
    levels = [element for namespace in TRUST_NAMESPACES for element in root.iterfind(
        f"{{{namespace}}}trustInfo/{{{namespace}}}security/{{{namespace}}}requestedPrivileges/"
        f"{{{namespace}}}requestedExecutionLevel")]
    if len(levels) != 1:
        found.append(f"the manifest has {len(levels)} requestedExecutionLevel elements, "
                     "expected 1")
    else:
        level, ui_access = levels[0].get("level"), levels[0].get("uiAccess", "false")
        if level != "asInvoker":
            found.append(f"the manifest's requestedExecutionLevel is {level!r}, "
                         "expected 'asInvoker'")
        if ui_access != "false":
            found.append(f"the manifest asks for uiAccess {ui_access!r}, expected 'false'")
    declared = {element.get("Id", "").lower() for element in root.iterfind(
        f"{{{COMPATIBILITY}}}compatibility/{{{COMPATIBILITY}}}application/"
        f"{{{COMPATIBILITY}}}supportedOS")}
    for guid, system in SUPPORTED_OS.items():
        if guid not in declared:
            found.append(f"the manifest does not declare {system} as supported ({guid})")
    return found


def version_strings(image):
    strings = {}
    for info in getattr(image, "FileInfo", []):
        for entry in info:
            for table in getattr(entry, "StringTable", []):
                for key, value in table.entries.items():
                    strings[key.decode("utf-8", "replace")] = value.decode("utf-8", "replace")
    return strings


def version_problems(image, version, license_holder, original_filename):
    fixed = getattr(image, "VS_FIXEDFILEINFO", None)
    if not fixed:
        return ["no version resource (VERSIONINFO)"]
    found = []
    numbers = [int(part) for part in version.split(".")] + [0]
    want_ms, want_ls = (numbers[0] << 16) | numbers[1], (numbers[2] << 16) | numbers[3]
    for field in ("FileVersion", "ProductVersion"):
        ms, ls = getattr(fixed[0], f"{field}MS"), getattr(fixed[0], f"{field}LS")
        if (ms, ls) != (want_ms, want_ls):
            found.append(f"fixed {field} {ms >> 16}.{ms & 0xFFFF}.{ls >> 16}.{ls & 0xFFFF}, "
                         f"expected {version}.0")
    strings = version_strings(image)
    expected = {
        "ProductName": PRODUCT_NAME,
        "FileVersion": version,
        "ProductVersion": version,
        "OriginalFilename": original_filename,
        "InternalName": original_filename.removesuffix(".exe"),
        "CompanyName": license_holder,
    }
    for key, want in expected.items():
        if strings.get(key) != want:
            found.append(f"version string {key} is {strings.get(key)!r}, expected {want!r}")
    if not strings.get("FileDescription"):
        found.append("version string FileDescription is empty or missing")
    if license_holder not in strings.get("LegalCopyright", ""):
        found.append(f"version string LegalCopyright {strings.get('LegalCopyright')!r} "
                     f"does not name {license_holder!r}")
    return found


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--machine", choices=sorted(MACHINES), default="i386")
    parser.add_argument("--large-address-aware", action="store_true")
    parser.add_argument("--version", required=True)
    parser.add_argument("--license-holder", required=True)
    parser.add_argument("--original-filename")
    parser.add_argument("--stamp")
    parser.add_argument("exe")
    args = parser.parse_args()
    program = args.original_filename or pathlib.Path(args.exe).name
    if program not in ALLOWED_DLLS:
        parser.error(f"no import list for {program!r}: one of {', '.join(sorted(ALLOWED_DLLS))}")
    if len(args.version.split(".")) != 3 or not all(p.isdigit() for p in args.version.split(".")):
        parser.error(f"--version is MAJOR.MINOR.PATCH, got {args.version!r}")
    try:
        image = load(pathlib.Path(args.exe).read_bytes())
        found = header_problems(image, args.machine, args.large_address_aware, program)
        found += manifest_problems(image)
        found += version_problems(image, args.version, args.license_holder, program)
        dlls = imported_dlls(image)
    except (OSError, PeError) as error:
        found, dlls = [str(error)], []
    if found:
        for problem in found:
            print(f"{args.exe}: {problem}", file=sys.stderr)
        return 1
    print(f"{args.exe}: PE ok ({args.machine}, console, imports {', '.join(dlls)}; "
          f"manifest asInvoker, Windows 7-11; version {args.version})")
    if args.stamp:
        pathlib.Path(args.stamp).touch()
    return 0


if __name__ == "__main__":
    sys.exit(main())
