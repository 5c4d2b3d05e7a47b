#!/usr/bin/env python3
"""navbridge-setup.exe against Wine's real registry and file system.

Usage: setup_wine_test.py SETUP_EXE HOST_EXE  (WINEPREFIX set, a wineserver running)

Copies both exes into a folder of the prefix whose name holds a space and a
non-ASCII letter, then checks install (manifest bytes, registry values),
status, uninstall (registry export and folder back as they were), and that
every bad command line exits 2 and changes nothing.
"""
import json
import os
import shutil
import subprocess
import sys
import tempfile

WINE64 = "/usr/lib/wine/wine64"
HOST_NAME = "org.navbridge.host"
CHROME_A = "a" * 32
CHROME_B = "knldjmfmopnpolahpmmgbagdohdnhkik"
FIREFOX_ID = "navbridge@example.org"
FOLDER_WIN = "C:\\Pr\u00f6grams\\nav bridge"
KEYS = {
    "Google Chrome": "Software\\Google\\Chrome\\NativeMessagingHosts",
    "Microsoft Edge": "Software\\Microsoft\\Edge\\NativeMessagingHosts",
    "Chromium": "Software\\Chromium\\NativeMessagingHosts",
    "Firefox": "Software\\Mozilla\\NativeMessagingHosts",
}

failures = []


def check(condition, what):
    print(("ok   " if condition else "FAIL ") + what)
    if not condition:
        failures.append(what)
    return condition


def wine(*args, timeout=60):
    # Output goes through files: Wine's own background processes may inherit
    # a pipe and hold it open long after the program has ended.
    with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
        r = subprocess.run([WINE64, *args], stdin=subprocess.DEVNULL, stdout=out, stderr=err,
                           timeout=timeout)
        out.seek(0)
        err.seek(0)
        return subprocess.CompletedProcess(r.args, r.returncode, out.read(), err.read())


def setup(*args):
    r = wine(FOLDER_WIN + "\\navbridge-setup.exe", *args)
    return r.returncode, r.stdout.decode("utf-8"), r.stderr.decode("utf-8")


def export_software():
    """The whole of HKCU\\Software as `reg export` writes it (UTF-16 text)."""
    with tempfile.TemporaryDirectory() as d:
        path = os.path.join(d, "software.reg")
        r = wine("reg", "export", "HKCU\\Software", "Z:" + path.replace("/", "\\"), "/y")
        assert r.returncode == 0, r.stderr
        with open(path, "rb") as f:
            return f.read().decode("utf-16")


def folder_contents(folder):
    result = {}
    for name in sorted(os.listdir(folder)):
        with open(os.path.join(folder, name), "rb") as f:
            result[name] = f.read()
    return result


def reg_string(export, key, value_name):
    """A REG_SZ value from a `reg export` text, unescaped; None if absent."""
    header = "[HKEY_CURRENT_USER\\" + key + "]"
    lines = export.replace("\r\n", "\n").split("\n")
    if header not in lines:
        return None
    for line in lines[lines.index(header) + 1:]:
        if line.startswith("["):
            break
        quoted_name = "@" if value_name == "" else '"' + value_name + '"'
        if line.startswith(quoted_name + "="):
            text = line[len(quoted_name) + 1:]
            assert text.startswith('"') and text.endswith('"'), line
            return text[1:-1].replace('\\"', '"').replace("\\\\", "\\")
    return None


def expected_manifest(host_win, family, ids):
    key = "allowed_origins" if family == "chromium" else "allowed_extensions"
    listed = ["chrome-extension://%s/" % i for i in ids] if family == "chromium" else ids
    text = "{\n"
    text += '  "name": "org.navbridge.host",\n'
    text += '  "description": "navbridge: opens pages in Internet Explorer",\n'
    text += '  "path": ' + json.dumps(host_win, ensure_ascii=False) + ",\n"
    text += '  "type": "stdio",\n'
    text += '  "' + key + '": [\n'
    text += ",\n".join("    " + json.dumps(i) for i in listed) + "\n  ]\n}\n"
    return text.encode("utf-8")


def main():
    setup_exe, host_exe = sys.argv[1], sys.argv[2]
    drive_c = os.path.join(os.environ["WINEPREFIX"], "drive_c")
    folder = os.path.join(drive_c, "Pr\u00f6grams", "nav bridge")
    os.makedirs(folder, exist_ok=True)
    shutil.copy(setup_exe, os.path.join(folder, "navbridge-setup.exe"))
    shutil.copy(host_exe, os.path.join(folder, "navbridge.exe"))
    os.makedirs(os.path.join(drive_c, "other"), exist_ok=True)
    host_win = FOLDER_WIN + "\\navbridge.exe"
    chromium_manifest = FOLDER_WIN + "\\org.navbridge.host.chromium.json"
    firefox_manifest = FOLDER_WIN + "\\org.navbridge.host.firefox.json"

    registry_before = export_software()
    folder_before = folder_contents(folder)
    check(all(reg_string(registry_before, k + "\\" + HOST_NAME, "") is None for k in KEYS.values()),
          "a fresh prefix has no registration")

    # Bad input: exit 2, a message, nothing changed.
    bad = [
        (["install"], "install needs at least one --chromium-extension or --firefox-extension"),
        (["install", "--chromium-extension", "A" * 32], "not a Chromium extension ID"),
        (["install", "--chromium-extension", "a" * 31], "not a Chromium extension ID"),
        (["install", "--chromium-extension", "q" * 32], "not a Chromium extension ID"),
        (["install", "--chromium-extension", CHROME_A, "--firefox-extension", "no-at-sign"],
         "not a Firefox extension ID"),
        (["install", "--firefox-extension", "{1234-5678}"], "not a Firefox extension ID"),
        (["install", "--chromium-extension", CHROME_A, "--host", "C:\\other\\navbridge.exe"],
         "host not found: C:\\other\\navbridge.exe"),
        (["install", "--chromium-extension", CHROME_A, "--host", "C:\\other"],
         "the host is a folder"),
        (["install", "--chromium-extension", CHROME_A, "--user"], 'unknown option "--user"'),
        (["remove"], 'unknown command "remove"'),
        (["status", "--all"], "status takes no arguments"),
    ]
    for args, message in bad:
        status, out, err = setup(*args)
        check(status == 2 and message in err.splitlines()[0] and out == "",
              "bad input %s: exit 2 and %r (got %d, %r)" % (args, message, status,
                                                          err.splitlines()[:1]))
    check(export_software() == registry_before, "bad input left the registry unchanged")
    check(folder_contents(folder) == folder_before, "bad input left the folder unchanged")

    # Install with the default host: navbridge.exe beside the setup exe.
    status, out, err = setup("install", "--chromium-extension", CHROME_A, "--chromium-extension",
                             CHROME_B, "--firefox-extension", FIREFOX_ID)
    print(out + err, end="")
    check(status == 0 and err == "", "install exits 0 quietly on stderr")
    files = folder_contents(folder)
    check(files.get("org.navbridge.host.chromium.json") ==
          expected_manifest(host_win, "chromium", [CHROME_A, CHROME_B]),
          "Chromium manifest bytes")
    check(files.get("org.navbridge.host.firefox.json") ==
          expected_manifest(host_win, "firefox", [FIREFOX_ID]), "Firefox manifest bytes")
    check(not files.get("org.navbridge.host.chromium.json", b"").startswith(b"\xef\xbb\xbf"),
          "no byte order mark")
    check(json.loads(files["org.navbridge.host.chromium.json"])["path"] == host_win,
          "the manifest's path reads back as the host's full path")
    registry = export_software()
    for browser, parent in KEYS.items():
        manifest = firefox_manifest if browser == "Firefox" else chromium_manifest
        check(reg_string(registry, parent + "\\" + HOST_NAME, "") == manifest,
              "%s key's default value is %s" % (browser, manifest))
    r = wine("reg", "query", "HKCU\\" + KEYS["Google Chrome"] + "\\" + HOST_NAME, "/ve")
    check(r.returncode == 0 and b"REG_SZ" in r.stdout, "reg query finds the Chrome key")

    status, out, err = setup("status")
    print(out, end="")
    expected_status = ""
    for browser, parent in KEYS.items():
        manifest = firefox_manifest if browser == "Firefox" else chromium_manifest
        expected_status += "%s: HKEY_CURRENT_USER\\%s\\%s\n" % (browser, parent, HOST_NAME)
        expected_status += "  manifest: %s (exists)\n  host: %s (exists)\n" % (manifest, host_win)
    check(status == 0 and out == expected_status, "status shows every key, manifest and host")

    os.remove(os.path.join(folder, "navbridge.exe"))
    status, out, err = setup("status")
    check(status == 0 and out.count("  host: %s (missing)\n" % host_win) == 4,
          "status notices a missing host")
    shutil.copy(host_exe, os.path.join(folder, "navbridge.exe"))

    # Installing again changes nothing that uninstall cannot undo.
    status, out, err = setup("install", "--chromium-extension", CHROME_A, "--host", host_win)
    check(status == 0, "a second install (Chromium only, --host) exits 0")
    check(folder_contents(folder)["org.navbridge.host.chromium.json"] ==
          expected_manifest(host_win, "chromium", [CHROME_A]), "the second install rewrote the manifest")

    status, out, err = setup("uninstall")
    print(out + err, end="")
    check(status == 0 and err == "", "uninstall exits 0")
    check(export_software() == registry_before, "after uninstall the registry export is as before")
    check(folder_contents(folder) == folder_before, "after uninstall the folder is as before")
    status, out, err = setup("status")
    check(out == "".join("%s: not registered\n" % b for b in KEYS), "status after uninstall")

    # Keys of others survive; parents that existed stay.
    wine("reg", "add", "HKCU\\" + KEYS["Firefox"] + "\\com.other", "/ve", "/d", "C:\\x.json", "/f")
    with_other = export_software()
    setup("install", "--firefox-extension", FIREFOX_ID)
    setup("uninstall")
    check(export_software() == with_other, "uninstall leaves another host and its parents alone")

    print("%d failure(s)" % len(failures))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
