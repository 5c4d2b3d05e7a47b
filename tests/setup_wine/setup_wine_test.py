#!/usr/bin/env python3
"""navbridge-setup.exe against Wine's real registry and file system.

Usage: setup_wine_test.py SETUP_EXE HOST_EXE SILENT_EXE CHROMIUM_LAUNCH_EXE SESSION_EXE
       (WINEPREFIX set, a wineserver running)

Copies both exes into a folder of the prefix whose name holds a space and a
non-ASCII letter, then checks install (manifest bytes, registry values),
status, uninstall (registry export and folder back as they were), and that
every bad command line exits 2 and changes nothing; then the same per
machine, in both registry views, and doctor on a healthy install, a broken
manifest, a missing host and a host that never answers (SILENT_EXE).
Then a table of host folders whose names cmd.exe may rewrite: for each,
install's verdict, doctor's, and a launch through Wine's cmd.exe exactly as
Chromium makes it (CHROMIUM_LAUNCH_EXE), which must agree with doctor's.
Then doctor's line and exit status for each browser policy that keeps
navbridge out, and doctor --json. Until then the session host is not in the
folder, and install skips it; last, with SESSION_EXE beside navbridge.exe,
both hosts installed, shown, doctored (the session host answering its JSON
ping as each browser starts it, and navbridge.exe in its place failing) and
uninstalled, per user and per machine.
"""
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

WINE64 = "/usr/lib/wine/wine64"
HOST_NAME = "org.navbridge.host"
CHROME_A = "a" * 32
CHROME_B = "knldjmfmopnpolahpmmgbagdohdnhkik"
FIREFOX_ID = "navbridge@example.org"
# How long doctor waits for a host here (see doctor()).
DOCTOR_TIMEOUT = 30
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
    # Room for doctor to wait its timeout for each of the hosts it starts.
    r = wine(FOLDER_WIN + "\\navbridge-setup.exe", *args, timeout=300)
    return r.returncode, r.stdout.decode("utf-8"), r.stderr.decode("utf-8")


def export_software(key="HKCU\\Software", *view):
    """The whole of `key` as `reg export` writes it (UTF-16 text)."""
    with tempfile.TemporaryDirectory() as d:
        path = os.path.join(d, "software.reg")
        r = wine("reg", "export", key, "Z:" + path.replace("/", "\\"), "/y", *view)
        assert r.returncode == 0, r.stderr
        with open(path, "rb") as f:
            return f.read().decode("utf-16")


def folder_contents(folder):
    result = {}
    for name in sorted(os.listdir(folder)):
        with open(os.path.join(folder, name), "rb") as f:
            result[name] = f.read()
    return result


def reg_string(export, key, value_name, root="HKEY_CURRENT_USER"):
    """A REG_SZ value from a `reg export` text, unescaped; None if absent."""
    header = "[" + root + "\\" + key + "]"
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


SESSION_NAME = "org.navbridge.session"
DESCRIPTIONS = {
    HOST_NAME: "navbridge: opens pages in Internet Explorer",
    SESSION_NAME: "navbridge: keeps the Internet Explorer windows it opens and returns other sites",
}


def expected_manifest(host_win, family, ids, name=HOST_NAME):
    key = "allowed_origins" if family == "chromium" else "allowed_extensions"
    listed = ["chrome-extension://%s/" % i for i in ids] if family == "chromium" else ids
    text = "{\n"
    text += '  "name": "%s",\n' % name
    text += '  "description": "%s",\n' % DESCRIPTIONS[name]
    text += '  "path": ' + json.dumps(host_win, ensure_ascii=False) + ",\n"
    text += '  "type": "stdio",\n'
    text += '  "' + key + '": [\n'
    text += ",\n".join("    " + json.dumps(i) for i in listed) + "\n  ]\n}\n"
    return text.encode("utf-8")


def reg_default(key, view):
    """The default value of HKLM\\`key` in one registry view: `reg query` must
    find it as REG_SZ, and `reg export` of that view gives its exact text
    (reg query prints in the console's code page, which loses the non-ASCII
    letter of the folder's name)."""
    r = wine("reg", "query", "HKLM\\" + key, "/ve", view)
    if r.returncode != 0 or b"REG_SZ" not in r.stdout:
        return None
    return reg_string(export_software("HKLM\\" + key, view), key, "", "HKEY_LOCAL_MACHINE")


def doctor(*args):
    # The default 5 s is for a desktop; a busy test machine may start a host
    # more slowly. Only the test of the timeout itself gives its own.
    if "--timeout" not in args:
        args += ("--timeout", str(DOCTOR_TIMEOUT))
    start = time.monotonic()
    status, out, err = setup("doctor", *args)
    print("$ navbridge-setup doctor %s  (exit %d, %.1f s)" % (" ".join(args), status,
                                                            time.monotonic() - start))
    print(out + err, end="")
    return status, out


def machine_tests(folder, host_exe, silent_exe):
    host_win = FOLDER_WIN + "\\navbridge.exe"
    manifests = {"chromium": FOLDER_WIN + "\\org.navbridge.host.chromium.json",
                 "firefox": FOLDER_WIN + "\\org.navbridge.host.firefox.json"}
    views = ("/reg:32", "/reg:64")
    before = {v: export_software("HKLM\\Software", v) for v in views}
    user_before = export_software()
    folder_before = folder_contents(folder)

    status, out, err = setup("install", "--machine", "--chromium-extension", CHROME_A,
                             "--firefox-extension", FIREFOX_ID)
    print(out + err, end="")
    check(status == 0 and err == "", "install --machine exits 0")
    for browser, parent in KEYS.items():
        manifest = manifests["firefox" if browser == "Firefox" else "chromium"]
        for view in views:
            check(reg_default(parent + "\\" + HOST_NAME, view) == manifest,
                  "reg query %s finds %s's key naming %s" % (view, browser, manifest))
    check(export_software() == user_before, "install --machine leaves HKCU alone")
    files = folder_contents(folder)
    check(files.get("org.navbridge.host.chromium.json") ==
          expected_manifest(host_win, "chromium", [CHROME_A]), "per-machine Chromium manifest bytes")
    check(files.get("org.navbridge.host.firefox.json") ==
          expected_manifest(host_win, "firefox", [FIREFOX_ID]), "per-machine Firefox manifest bytes")

    status, out, err = setup("status", "--machine")
    check(status == 0 and out.count("(exists)\n") == 16 and "per user" not in out,
          "status --machine shows 8 keys with their manifests and host")

    status, out = doctor()
    lines = out.splitlines()
    check(status == 0 and lines[-1] == "doctor: no problems found" and
          all(l.startswith(("ok   ", "info ")) for l in lines[:-1]) and
          sum(l.startswith("ok   host ") for l in lines) == 2,
          "doctor on a healthy install: exit 0, every link ok, both hosts answered")

    override = "HKCU\\Software\\Classes\\CLSID\\{0002DF01-0000-0000-C000-000000000046}"
    wine("reg", "add", override + "\\LocalServer32", "/ve", "/d", "x.exe", "/f")
    status, out = doctor("--machine")
    check(status == 0 and "info Internet Explorer: the per-user override %s is present now in the 32-bit and the "
          "64-bit registry view" % override.replace("HKCU", "HKEY_CURRENT_USER")
          in out, "doctor notes the per-user override of Internet Explorer's class, and passes")
    wine("reg", "delete", override, "/f")

    chromium_path = os.path.join(folder, "org.navbridge.host.chromium.json")
    good = files["org.navbridge.host.chromium.json"]
    with open(chromium_path, "wb") as f:
        f.write(good[:len(good) // 2])
    status, out = doctor("--machine")
    check(status == 1 and "FAIL %s: not one well-formed JSON object; fix: run navbridge-setup "
          "install --machine ... again as administrator to rewrite it\n" % manifests["chromium"]
          in out and out.count("FAIL ") == 1, "doctor names a broken manifest")
    with open(chromium_path, "wb") as f:
        f.write(good)

    exe_path = os.path.join(folder, "navbridge.exe")
    os.rename(exe_path, exe_path + ".away")
    status, out = doctor("--machine")
    check(status == 1 and "FAIL %s: path %s does not exist; fix: put navbridge.exe there"
          % (manifests["chromium"], host_win) in out and out.count("FAIL ") == 2,
          "doctor names a missing host exe (in both manifests)")

    shutil.copy(silent_exe, exe_path)
    start = time.monotonic()
    status, out = doctor("--machine", "--timeout", "2")
    took = time.monotonic() - start
    # Wine's cmd.exe writes "Invalid function." as it starts; doctor shows it.
    check(status == 1 and out.count('no answer to "ping" within 2 s; killed it') == 2 and
          out.count("FAIL ") == 2, "doctor gives up on a host that never answers and kills it")
    check(took < 30, "doctor --timeout 2 ends in good time (%.1f s)" % took)
    r = wine("tasklist")
    check(r.returncode == 0 and b"navbridge.exe" not in r.stdout.lower(),
          "no host is left running after doctor")
    os.remove(exe_path)
    os.rename(exe_path + ".away", exe_path)

    status, out, err = setup("uninstall", "--machine")
    print(out + err, end="")
    check(status == 0 and err == "", "uninstall --machine exits 0")
    for v in views:
        check(export_software("HKLM\\Software", v) == before[v],
              "after uninstall --machine the %s export of HKLM\\Software is as before" % v)
    check(folder_contents(folder) == folder_before, "after uninstall --machine the folder is as before")

# Host folders and what each should get: install's exit status and whether
# it warns; doctor's line about the path ("FAIL", "info" or None); whether
# the host starts through cmd.exe as Chromium starts it.
FOLDER_ROWS = [
    ("plain", 0, None, True),
    ("a space", 0, None, True),
    ("a&b", 0, "info", True),
    ("a^b", 0, "info", True),
    ("Program Files (x86)", 0, "info", True),
    ("\u00f6", 0, None, True),
    ("\u65e5\u672c", 0, None, True),
    ("it's", 0, None, True),
    ("wow!", 0, "info", True),
    # cmd.exe leaves a variable that is not set as it stands...
    ("%NB_UNSET%", 2, "FAIL", True),
    # ...and replaces one that is, even between quotes.
    ("%PATH%", 2, "FAIL", False),
    ("%LOCALAPPDATA%\\navbridge", 2, "FAIL", False),
]
PONG = '"pong (navbridge: native messaging host for Internet Explorer)"'


def register_by_hand(folder_win, host_win):
    """What an older install (or a hand edit) leaves: both manifests and the
    Chrome and Firefox keys, for a host path install now refuses."""
    drive_c = os.path.join(os.environ["WINEPREFIX"], "drive_c")
    local = os.path.join(drive_c, *folder_win[3:].split("\\"))
    for family, browser, ids in (("chromium", "Google Chrome", [CHROME_A]),
                                 ("firefox", "Firefox", [FIREFOX_ID])):
        name = "org.navbridge.host.%s.json" % family
        with open(os.path.join(local, name), "wb") as f:
            f.write(expected_manifest(host_win, family, ids))
        r = wine("reg", "add", "HKCU\\" + KEYS[browser] + "\\" + HOST_NAME, "/ve", "/d",
                 folder_win + "\\" + name, "/f")
        assert r.returncode == 0, r.stderr


def unregister_by_hand():
    for browser in ("Google Chrome", "Firefox"):
        wine("reg", "delete", "HKCU\\" + KEYS[browser] + "\\" + HOST_NAME, "/f")


def folder_table(launcher_exe, host_exe):
    drive_c = os.path.join(os.environ["WINEPREFIX"], "drive_c")
    shutil.copy(launcher_exe, os.path.join(drive_c, "chromium_launch.exe"))
    table = []
    for name, install_status, path_verdict, starts in FOLDER_ROWS:
        folder_win = "C:\\nbt\\" + name
        local = os.path.join(drive_c, "nbt", *name.split("\\"))
        os.makedirs(local, exist_ok=True)
        shutil.copy(host_exe, os.path.join(local, "navbridge.exe"))
        host_win = folder_win + "\\navbridge.exe"
        print("-- host folder %s" % folder_win)

        registry_before = export_software()
        folder_before = folder_contents(local)
        status, out, err = setup("install", "--chromium-extension", CHROME_A, "--firefox-extension",
                                 FIREFOX_ID, "--host", host_win)
        print(out + err, end="")
        warnings = [l for l in err.splitlines() if l.startswith("navbridge-setup: warning: ")]
        if install_status == 0:
            check(status == 0 and len(warnings) == (1 if path_verdict == "info" else 0) and
                  (not warnings or warnings[0].startswith(
                      "navbridge-setup: warning: the host path %s holds " % host_win)),
                  "%s: install exits 0 with %s" % (folder_win, "one warning line" if warnings
                                                   else "no warning"))
        else:
            check(status == 2 and err.startswith(
                "navbridge-setup: refused: the host path %s holds %%" % host_win) and
                  export_software() == registry_before and folder_contents(local) == folder_before,
                  "%s: install refuses it (exit 2) and changes nothing" % folder_win)
            register_by_hand(folder_win, host_win)
        install_verdict = "exit %d%s" % (status, " + warning" if warnings else "")

        status, out = doctor()
        chromium_manifest = folder_win + "\\org.navbridge.host.chromium.json"
        path_lines = [l for l in out.splitlines()
                      if l.startswith(("FAIL ", "info ")) and
                      l[5:].startswith(chromium_manifest + ": the host path ")]
        chrome_lines = [l for l in out.splitlines() if l[5:].startswith(
            "host %s (started as Chrome starts it, through cmd.exe): " % host_win)]
        firefox_lines = [l for l in out.splitlines() if l[5:].startswith(
            "host %s (started as Firefox starts it): " % host_win)]
        doctor_path = path_lines[0][:4].strip() if len(path_lines) == 1 else None
        check(len(path_lines) == (0 if path_verdict is None else 1) and doctor_path == path_verdict,
              "%s: doctor's line about the path is %s" % (folder_win, path_verdict or "absent"))
        doctor_starts = len(chrome_lines) == 1 and chrome_lines[0].startswith("ok   ")
        check(len(chrome_lines) == 1 and doctor_starts == starts,
              "%s: doctor %s the host through cmd.exe" % (folder_win, "starts" if starts
                                                         else "cannot start"))
        if not starts and chrome_lines:
            check(chrome_lines[0].startswith("FAIL ") and "exit status 9009" in chrome_lines[0] and
                  re.search(r"; cause: cmd\.exe reads %[A-Z]+% in the path as \"[^\"]+\"; fix: ",
                            chrome_lines[0]),
                  "%s: doctor's FAIL line has cmd.exe's status 9009 and names the variable"
                  % folder_win)
        check(len(firefox_lines) == 1 and firefox_lines[0].startswith("ok   "),
              "%s: doctor starts the host as Firefox does (handle list, job, length and body "
              "apart) and it answers" % folder_win)
        check(status == (1 if path_verdict == "FAIL" else 0), "%s: doctor exits %d" % (
            folder_win, 1 if path_verdict == "FAIL" else 0))

        # The same launch made by a program that shares no code with doctor.
        r = wine("C:\\chromium_launch.exe", host_win, "chrome-extension://%s/" % CHROME_A)
        launched = r.stdout.decode("utf-8", "replace").strip()
        cmd_said = " ".join(l for l in r.stderr.decode("utf-8", "replace").splitlines()
                            if l.strip() and l.strip() != "Invalid function.")
        cmd_ok = launched == "exit 0 reply " + PONG
        print("   chromium_launch: %s %s" % (launched, cmd_said))
        check(cmd_ok == doctor_starts,
              "%s: doctor and a real launch through cmd.exe agree (%s)" % (folder_win, launched))

        if install_status == 0:
            setup("uninstall")
        else:
            unregister_by_hand()
            for family in ("chromium", "firefox"):
                os.remove(os.path.join(local, "org.navbridge.host.%s.json" % family))
        table.append((folder_win, install_verdict,
                      (doctor_path or "-") + " / " + ("ok" if doctor_starts else "FAIL"),
                      launched if cmd_ok else launched + " " + cmd_said[:60]))

    print("\n%-36s %-18s %-20s %s" % ("host folder", "install", "doctor: path / cmd",
                                      "cmd.exe launch"))
    for row in table:
        print("%-36s %-18s %-20s %s" % row)


POLICIES = "Software\\Policies"
DISABLED = '"Access to the native messaging host was disabled by the system administrator."'
NOT_FOUND = '"Specified native messaging host not found."'


def reg(*args):
    r = wine("reg", *args)
    assert r.returncode == 0, (args, r.stdout, r.stderr)


# Marks of the lines about the extension's deployment (its install and its
# own policy), which tests/setup_wine/policy_templates_test.py checks.
DEPLOYMENT_MARKS = ("installs the ", "no policy is set for the ", "the extension's policy",
                    "gets its policy", "the add-on's policy", "force-installs the ",
                    "blocks the extension ")


def policy_lines(out, browser):
    """A browser's lines about the policies that keep navbridge out."""
    return [l for l in out.splitlines() if l[5:].startswith(browser + ": ")
            and "\\NativeMessagingHosts\\" not in l
            and not any(mark in l for mark in DEPLOYMENT_MARKS)]


def policy_tests(folder):
    """Each browser policy that stops navbridge, set with `reg add` (and a
    policies.json beside a firefox.exe that App Paths names): doctor's line and
    exit status, then the same as JSON."""
    status, out, err = setup("install", "--chromium-extension", CHROME_A, "--firefox-extension",
                             FIREFOX_ID)
    check(status == 0, "install for the policy cases exits 0")
    chrome = "HKCU\\" + POLICIES + "\\Google\\Chrome"
    chrome_shown = "HKEY_CURRENT_USER\\" + POLICIES + "\\Google\\Chrome"

    reg("add", chrome + "\\NativeMessagingBlocklist", "/v", "1", "/d", "*", "/f")
    status, out = doctor()
    check(status == 1 and policy_lines(out, "Google Chrome") == [
        "FAIL Google Chrome: policy NativeMessagingBlocklist [\"*\"] at %s\\NativeMessagingBlocklist "
        "blocks org.navbridge.host, and no NativeMessagingAllowlist lets it through: the extension "
        "gets %s; fix: add org.navbridge.host to NativeMessagingAllowlist at "
        "%s\\NativeMessagingAllowlist, or take [\"*\"] out of NativeMessagingBlocklist at "
        "%s\\NativeMessagingBlocklist" % (chrome_shown, DISABLED, chrome_shown, chrome_shown)]
        and out.count("FAIL ") == 1, "doctor: Chrome's NativeMessagingBlocklist * forbids navbridge (exit 1)")

    status, out = doctor("--json")
    doc = json.loads(out)
    _, text = doctor()
    as_text = []
    for c in doc["checks"]:
        line = {"ok": "ok   ", "info": "info ", "fail": "FAIL "}[c["status"]]
        line += (c["subject"] + ": " if c["subject"] else "") + c["detail"]
        if c["status"] == "fail":
            line += "; fix: " + c["fix"]
        elif c["fix"] is not None:
            line += " (a fix on a line that did not fail)"
        as_text.append(line)
    check(status == 1 and doc["problems"] == 1 and as_text == text.splitlines()[:-1],
          "doctor --json: the same %d checks as the text, exit 1, problems 1" % len(doc["checks"]))

    reg("add", chrome + "\\NativeMessagingAllowlist", "/v", "1", "/d", HOST_NAME, "/f")
    status, out = doctor()
    check(status == 0 and policy_lines(out, "Google Chrome") == [
        "ok   Google Chrome: policy NativeMessagingBlocklist [\"*\"] at %s\\NativeMessagingBlocklist "
        "would block org.navbridge.host, but NativeMessagingAllowlist [\"org.navbridge.host\"] at "
        "%s\\NativeMessagingAllowlist lets it through" % (chrome_shown, chrome_shown)],
        "doctor: blocklist * with navbridge on the allowlist passes (exit 0)")
    status, out = doctor("--json")
    check(status == 0 and json.loads(out)["problems"] == 0, "doctor --json on a passing install: exit 0")
    reg("delete", chrome, "/f")

    edge = "HKLM\\" + POLICIES + "\\Microsoft\\Edge"
    reg("add", edge, "/v", "NativeMessagingUserLevelHosts", "/t", "REG_DWORD", "/d", "0", "/f",
        "/reg:64")
    status, out = doctor()
    check(status == 1 and out.count("FAIL ") == 1 and
          "FAIL Microsoft Edge: policy NativeMessagingUserLevelHosts 0 at HKEY_LOCAL_MACHINE\\%s"
          "\\Microsoft\\Edge turns off hosts registered per user, and "
          "org.navbridge.host is registered only per user: the extension gets %s; fix: run "
          "navbridge-setup install --machine ... as administrator, or set "
          "NativeMessagingUserLevelHosts to 1 there" % (POLICIES, NOT_FOUND) in out.splitlines(),
          "doctor: Edge's NativeMessagingUserLevelHosts 0 with a per-user install fails (exit 1)")
    reg("delete", edge, "/f", "/reg:64")

    firefox = "HKLM\\" + POLICIES + "\\Mozilla\\Firefox"
    firefox_shown = "HKEY_LOCAL_MACHINE\\" + POLICIES + "\\Mozilla\\Firefox"
    reg("add", firefox, "/v", "ExtensionSettings", "/d",
        '{"*": {"installation_mode": "blocked"}}', "/f", "/reg:64")
    status, out = doctor()
    check(status == 1 and out.count("FAIL ") == 1 and
          "FAIL Firefox: policy ExtensionSettings at %s blocks the add-on %s (\"*\": "
          "installation_mode \"blocked\", and it has no entry of its own): Firefox removes it, so "
          "it never reaches org.navbridge.host; fix: add an entry \"%s\": {\"installation_mode\": "
          "\"allowed\"} to ExtensionSettings there" % (firefox_shown, FIREFOX_ID, FIREFOX_ID)
          in out.splitlines(), "doctor: Firefox's ExtensionSettings \"*\" blocked fails (exit 1)")
    reg("delete", firefox, "/f", "/reg:64")

    # policies.json in the distribution folder beside the firefox.exe that App Paths names.
    drive_c = os.path.join(os.environ["WINEPREFIX"], "drive_c")
    distribution = os.path.join(drive_c, "Program Files", "Mozilla Firefox", "distribution")
    os.makedirs(distribution, exist_ok=True)
    with open(os.path.join(distribution, "policies.json"), "w") as f:
        json.dump({"policies": {"Extensions": {"Uninstall": [FIREFOX_ID]}}}, f)
    app_path = "HKLM\\Software\\Microsoft\\Windows\\CurrentVersion\\App Paths\\firefox.exe"
    reg("add", app_path, "/ve", "/d", "C:\\Program Files\\Mozilla Firefox\\firefox.exe", "/f",
        "/reg:64")
    status, out = doctor()
    check(status == 1 and out.count("FAIL ") == 1 and
          "FAIL Firefox: policy Extensions\\Uninstall [\"%s\"] at C:\\Program Files\\Mozilla "
          "Firefox\\distribution\\policies.json lists the add-on %s: Firefox removes it at every start, so it never "
          "reaches org.navbridge.host; fix: take %s out of Extensions\\Uninstall there"
          % (FIREFOX_ID, FIREFOX_ID, FIREFOX_ID) in out.splitlines(),
          "doctor: Firefox's policies.json Extensions Uninstall fails (exit 1)")
    reg("add", "HKCU\\" + POLICIES + "\\Mozilla\\Firefox\\Extensions\\Locked", "/v", "1",
        "/d", FIREFOX_ID, "/f")
    status, out = doctor()
    check(status == 0 and out.count("FAIL ") == 0,
          "doctor: the registry's Extensions policy replaces policies.json's (exit 0)")
    reg("delete", "HKCU\\" + POLICIES + "\\Mozilla", "/f")
    reg("delete", app_path, "/f", "/reg:64")
    shutil.rmtree(os.path.dirname(distribution))

    status, out, err = setup("uninstall")
    check(status == 0, "uninstall after the policy cases exits 0")


def session_tests(folder, session_exe, host_exe):
    """Both hosts beside navbridge-setup.exe, per user and per machine."""
    session_path = os.path.join(folder, "navbridge-session.exe")
    shutil.copy(session_exe, session_path)
    session_win = FOLDER_WIN + "\\navbridge-session.exe"
    manifests = {family: FOLDER_WIN + "\\%s.%s.json" % (SESSION_NAME, family)
                 for family in ("chromium", "firefox")}
    views = ("/reg:32", "/reg:64")
    user_before = export_software()
    machine_before = {v: export_software("HKLM\\Software", v) for v in views}
    folder_before = folder_contents(folder)

    for machine in (False, True):
        scope = ["--machine"] if machine else []
        label = "per machine" if machine else "per user"
        status, out, err = setup("install", *scope, "--chromium-extension", CHROME_A,
                                 "--firefox-extension", FIREFOX_ID)
        print(out + err, end="")
        check(status == 0 and err == "" and out.endswith(
            "installed %s%s for %s\n" % (SESSION_NAME, " for all users" if machine else "",
                                         session_win)),
              "%s: install exits 0 and installs the session host too" % label)
        files = folder_contents(folder)
        for family, ids in (("chromium", [CHROME_A]), ("firefox", [FIREFOX_ID])):
            check(files.get("%s.%s.json" % (SESSION_NAME, family)) ==
                  expected_manifest(session_win, family, ids, SESSION_NAME),
                  "%s: the session host's %s manifest bytes" % (label, family))
        registry = export_software()
        for browser, parent in KEYS.items():
            manifest = manifests["firefox" if browser == "Firefox" else "chromium"]
            key = parent + "\\" + SESSION_NAME
            if machine:
                for view in views:
                    check(reg_default(key, view) == manifest,
                          "%s: reg query %s finds %s's session key naming %s"
                          % (label, view, browser, manifest))
            else:
                check(reg_string(registry, key, "") == manifest,
                      "%s: %s's session key names %s" % (label, browser, manifest))

        status, out, err = setup("status", *scope)
        session_lines = [l for l in out.splitlines() if ", session host (" in l]
        check(status == 0 and len(session_lines) == (8 if machine else 12) and
              out.count("  host: %s (exists)\n" % session_win) == (8 if machine else 4),
              "%s: status shows the session host's keys, manifests and exe" % label)

        status, out = doctor(*scope)
        answered = [l for l in out.splitlines() if l.startswith("ok   session host %s (started as "
                                                                  % session_win)]
        check(status == 0 and out.count("FAIL ") == 0 and len(answered) == 2 and all(
            'answered {"type":"ping","id":1} with the pong and ended with status 0' in l
            for l in answered), "%s: doctor starts the session host as Chrome (cmd.exe) and "
                                "Firefox do, and it answers its ping" % label)

        # navbridge.exe in its place takes the session host's ping for a
        # navigation request without a URL, and ends with status 101.
        shutil.copy(host_exe, session_path)
        status, out = doctor(*scope)
        failed = [l for l in out.splitlines() if l.startswith("FAIL session host ")]
        check(status == 1 and len(failed) == 2 and out.count("FAIL ") == 2 and all(
            'ended with exit status 101 without answering {"type":"ping","id":1}' in l
            for l in failed), "%s: doctor fails navbridge.exe standing in for the session host"
                              % label)
        shutil.copy(session_exe, session_path)

        status, out, err = setup("uninstall", *scope)
        print(out + err, end="")
        check(status == 0 and err == "", "%s: uninstall exits 0" % label)
        check(export_software() == user_before, "%s: after uninstall HKCU is as before" % label)
        for v in views:
            check(export_software("HKLM\\Software", v) == machine_before[v],
                  "%s: after uninstall the %s export of HKLM\\Software is as before" % (label, v))
        check(folder_contents(folder) == folder_before,
              "%s: after uninstall the folder is as before" % label)
    os.remove(session_path)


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
        (["status", "--all"], "status takes only --machine"),
        (["doctor", "--timeout", "0"], "--timeout needs whole seconds from 1 to 600"),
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
    check(out.endswith("skipped %s: %s\\navbridge-session.exe does not exist\n"
                       % (SESSION_NAME, FOLDER_WIN)),
          "install skips the session host that is not there, in one line")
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
        expected_status += "%s (per user): HKEY_CURRENT_USER\\%s\\%s\n" % (browser, parent,
                                                                           HOST_NAME)
        expected_status += "  manifest: %s (exists)\n  host: %s (exists)\n" % (manifest, host_win)
    expected_status += "".join("%s (per machine, %s-bit view): not registered\n" % (b, bits)
                               for bits in ("32", "64") for b in KEYS)
    not_installed = "session host %s: not installed (%s\\navbridge-session.exe does not exist)\n" % (
        SESSION_NAME, FOLDER_WIN)
    expected_status += not_installed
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
    check(out == "".join("%s (%s): not registered\n" % (b, scope)
                         for scope in ("per user", "per machine, 32-bit view",
                                       "per machine, 64-bit view") for b in KEYS) + not_installed,
          "status after uninstall")

    # Keys of others survive; parents that existed stay.
    wine("reg", "add", "HKCU\\" + KEYS["Firefox"] + "\\com.other", "/ve", "/d", "C:\\x.json", "/f")
    with_other = export_software()
    setup("install", "--firefox-extension", FIREFOX_ID)
    setup("uninstall")
    check(export_software() == with_other, "uninstall leaves another host and its parents alone")

    machine_tests(folder, host_exe, sys.argv[3])
    folder_table(sys.argv[4], host_exe)
    policy_tests(folder)
    session_tests(folder, sys.argv[5], host_exe)

    print("%d failure(s)" % len(failures))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
