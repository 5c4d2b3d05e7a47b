"""The MSI packages under Wine: install, check, run, uninstall.

Called by run_wine_tests.py's tiers `msi` (64-bit Wine, fast) and `msi32`
(the shipped exes under emulated 32-bit Wine, slow). scripts/test-package.sh
builds the packages first, for the IDs below, into build/package-test:
  dist/navbridge-<version>.msi       the shipped package (32-bit exes)
  dist/navbridge-<version>-x64.msi   the same package for 64-bit Windows
  signed/dist/navbridge-<version>-x64.msi   that one signed with a test
                                     certificate (tests/package/signing_test.py)
and the tiers find the exes each holds in build/package-test/win32 and
build/win64 (build/win64/package-signed/files for the signed ones).

Each install is checked against the package's promises: the files with the
manifests' exact bytes, both hosts' registry values (org.navbridge.host and
the session host org.navbridge.session) in the views the package writes (and
none in the others), a host that answers "ping" and navigates, a session host
that answers its ping, and after uninstalling, HKLM\\Software, HKCU\\Software
and the Program Files folders as they were before.
"""

import json
import os
import re
import subprocess
import time

CHROMIUM_ID = "mflpbaifglklkbclnemdhcklcibpbpfl"
FIREFOX_ID = "navbridge@example.org"
HOST_KEYS = {
    "chromium": [r"SOFTWARE\Google\Chrome", r"SOFTWARE\Microsoft\Edge", r"SOFTWARE\Chromium"],
    "firefox": [r"SOFTWARE\Mozilla"],
}
# Each host the package registers: its exe and its manifests' description.
HOSTS = {
    "org.navbridge.host": ("navbridge.exe", "navbridge: opens pages in Internet Explorer"),
    "org.navbridge.session": ("navbridge-session.exe", "navbridge: keeps the Internet Explorer "
                                                       "windows it opens and returns other sites"),
}
SESSION_HOST = "org.navbridge.session"
# {(host, family): file name}
MANIFESTS = {(host, family): f"{host}.{family}.json" for host in HOSTS
             for family in ("chromium", "firefox")}
# What navbridge-setup writes, with the path relative to the manifest's folder.
EXPECTED_MANIFEST = {
    (host, family): ('{\n  "name": "' + host + '",\n'
                     '  "description": "' + HOSTS[host][1] + '",\n'
                     '  "path": "' + HOSTS[host][0] + '",\n  "type": "stdio",\n' +
                     ('  "allowed_origins": [\n    "chrome-extension://' + CHROMIUM_ID + '/"'
                      if family == "chromium" else
                      '  "allowed_extensions": [\n    "' + FIREFOX_ID + '"') +
                     '\n  ]\n}\n')
    for host, family in MANIFESTS}
# The installer service's own bookkeeping keys: created empty on its first
# use and kept, as on Windows; nothing of the package's may stay there.
INSTALLER_KEYS = (
    r"HKEY_LOCAL_MACHINE\Software\Classes\Installer",
    r"HKEY_LOCAL_MACHINE\Software\Microsoft\Windows\CurrentVersion\Installer",
    r"HKEY_LOCAL_MACHINE\Software\Wow6432Node\Microsoft\Windows\CurrentVersion\Uninstall")
# Present before the install: the package must leave it (and its parent) alone.
KEPT_KEY = r"HKLM\Software\Google\Update"


class Checks:
    def __init__(self, log, label):
        self.log, self.label, self.ok = log, label, True

    def expect(self, passed, what):
        if not passed:
            self.log(f"{self.label}: failed: {what}")
            self.ok = False
        return passed


def version(source):
    with open(os.path.join(source, "VERSION")) as f:
        return f.readline().strip()


def package_paths(source):
    base = os.path.join(source, "build/package-test")
    v = version(source)
    return {
        "x86": (os.path.join(base, f"dist/navbridge-{v}.msi"), os.path.join(base, "win32")),
        "x64": (os.path.join(base, f"dist/navbridge-{v}-x64.msi"),
                os.path.join(source, "build/win64")),
        "x64 signed": (os.path.join(base, f"signed/dist/navbridge-{v}-x64.msi"),
                       os.path.join(source, "build/win64/package-signed/files")),
    }


def windows_path(path):
    return "Z:" + path.replace("/", "\\")


def wine(h, env, *args, timeout=300):
    return subprocess.run([h.WINE64, *args], env=env, stdin=subprocess.DEVNULL,
                          capture_output=True, timeout=timeout)


def registry_export(h, env, key, work, name):
    """{key: [value lines]} of a `reg export`."""
    path = os.path.join(work, name)
    result = wine(h, env, "reg", "export", key, windows_path(path), "/y")
    if result.returncode != 0:
        raise OSError(f"reg export {key} failed: {result.stderr!r}")
    with open(path, "rb") as f:
        text = f.read().decode("utf-16")
    keys, current = {}, None
    for line in text.replace("\r\n", "\n").split("\n")[1:]:
        if line.startswith("[") and line.endswith("]"):
            current = line[1:-1]
            keys[current] = []
        elif line and current is not None:
            keys[current].append(line)
    return keys


def snapshot(h, env, prefix, work, tag):
    registry = {}
    for key in ("HKLM\\Software", "HKCU\\Software"):
        registry.update(registry_export(h, env, key, work, f"{tag}-{key[:4]}.reg"))
    files = []
    for folder in ("Program Files", "Program Files (x86)"):
        top = os.path.join(prefix, "drive_c", folder)
        for dirpath, dirnames, filenames in os.walk(top):
            for name in dirnames + filenames:
                path = os.path.join(dirpath, name)
                files.append((os.path.relpath(path, prefix),
                              None if os.path.isdir(path) else os.path.getsize(path)))
    return registry, sorted(files)


def compare_snapshots(checks, before, after):
    (keys_before, files_before), (keys_after, files_after) = before, after
    for key, values in keys_before.items():
        checks.expect(keys_after.get(key) == values,
                      f"{key} changed: {values!r} -> {keys_after.get(key)!r}")
    for key in sorted(set(keys_after) - set(keys_before)):
        checks.expect(key.startswith(INSTALLER_KEYS) and not keys_after[key],
                      f"left behind: [{key}] {keys_after[key]!r}")
    checks.expect(files_before == files_after,
                  f"Program Files differ: added {sorted(set(files_after) - set(files_before))}, "
                  f"removed {sorted(set(files_before) - set(files_after))}")


def registered(h, env, key, view, host="org.navbridge.host"):
    """The default value of the host's key in a registry view, or None.

    reg itself sometimes fails to start under Wine (seen once in a full run,
    with a key that was there): only its "Unable to find" means no key, and
    another failure is asked again, twice at most."""
    for _ in range(3):
        result = wine(h, env, "reg", "query", f"HKLM\\{key}\\NativeMessagingHosts\\{host}",
                      "/ve", f"/reg:{view}")
        if result.returncode == 0 or b"Unable to find" in result.stderr + result.stdout:
            break
        h.log(f"reg query of {host} ({view}-bit view) failed: {result.stderr!r}; asking again")
    if result.returncode != 0:
        return None
    match = re.search(r"\(Default\)\s+REG_SZ\s+(.*)", result.stdout.decode(errors="replace"))
    return match.group(1).rstrip("\r") if match else ""


def msiexec(h, env, checks, action, msi):
    result = wine(h, env, "msiexec", action, windows_path(msi), "/qn", timeout=600)
    return checks.expect(result.returncode == 0,
                         f"msiexec {action}: status {result.returncode}, {result.stderr!r}")


def built_exes(build):
    return {"navbridge.exe": os.path.join(build, "src/navbridge.exe"),
            "navbridge-session.exe": os.path.join(build, "src/navbridge-session.exe"),
            "navbridge-setup.exe":
                os.path.join(build, "src/bin/navbridge-setup/navbridge-setup.exe")}


def check_installed(h, env, checks, prefix, folder, build, views, expected_files=None):
    """The files (exact bytes: the build's exes unless expected_files names
    others) and the keys of an installed package."""
    installed = os.path.join(prefix, "drive_c", folder, "navbridge")
    expected_files = expected_files or built_exes(build)
    names = sorted(os.listdir(installed)) if os.path.isdir(installed) else []
    checks.expect(names == sorted(list(expected_files) + list(MANIFESTS.values())),
                  f"{installed} holds {names}")
    for name, source in expected_files.items():
        path = os.path.join(installed, name)
        with open(source, "rb") as want:
            checks.expect(os.path.exists(path) and open(path, "rb").read() == want.read(),
                          f"{name} is not the built exe")
    for which, name in MANIFESTS.items():
        path = os.path.join(installed, name)
        text = open(path, "rb").read() if os.path.exists(path) else None
        checks.expect(text == EXPECTED_MANIFEST[which].encode(),
                      f"{name}: {text!r}, expected {EXPECTED_MANIFEST[which]!r}")
    for (host, family), name in MANIFESTS.items():
        want = f"C:\\{folder}\\navbridge\\{name}"
        for key in HOST_KEYS[family]:
            for view in (32, 64):
                value = registered(h, env, key, view, host)
                expected = want if view in views else None
                checks.expect(value == expected, f"HKLM\\{key}\\...\\{host} ({view}-bit view): "
                                                 f"{value!r}, expected {expected!r}")


def check_removed(h, env, checks, prefix, folder):
    installed = os.path.join(prefix, "drive_c", folder, "navbridge")
    checks.expect(not os.path.exists(installed), f"{installed} is still there")
    for keys in HOST_KEYS.values():
        for key in keys:
            for view in (32, 64):
                for host in HOSTS:
                    checks.expect(registered(h, env, key, view, host) is None,
                                  f"HKLM\\{key}\\...\\{host} ({view}-bit view) is still there")


def check_upgrade(h, env, checks, prefix, work, before, source):
    """The shipped package over an older version: the older product goes,
    and uninstalling the new one then leaves nothing behind."""
    old_dir = os.path.join(source, "build/package-test/old")
    with open(os.path.join(old_dir, "product-code")) as f:
        old_code = "{" + f.read().strip().upper() + "}"
    old_entry = (r"HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall" + "\\" + old_code)
    msi, build = package_paths(source)["x86"]
    if not msiexec(h, env, checks, "/i", os.path.join(old_dir, "navbridge-0.0.1.msi")):
        return
    listed = wine(h, env, "reg", "query", old_entry, "/reg:32").returncode == 0
    checks.expect(listed, f"the older version is not installed ({old_entry})")
    if msiexec(h, env, checks, "/i", msi):
        h.log("msi: the shipped package installed over version 0.0.1")
        gone = wine(h, env, "reg", "query", old_entry, "/reg:32").returncode != 0
        checks.expect(gone, "the older version is still installed after the upgrade")
        check_installed(h, env, checks, prefix, "Program Files (x86)", build, views=(32,))
        msiexec(h, env, checks, "/x", msi)
        compare_snapshots(checks, before, snapshot(h, env, prefix, work, "after-upgrade"))


def talk_to_host(h, checks, command, env, server, tag, timeout, stderr_path):
    """Starts an installed host as a browser would, sends "ping" and a
    navigation request, closes its input; the server must get the POST."""
    url = f"http://127.0.0.1:{server.server_address[1]}/{tag}?from=msi"
    body = "field=msi&text=gr\u00fc\u00df"
    navigation = json.dumps({"url": url, "request_body": body,
                             "request_headers": f"X-Navbridge-Test: {tag}\r\n"}).encode()
    with open(stderr_path, "wb") as stderr:
        host = subprocess.Popen(command + [f"chrome-extension://{CHROMIUM_ID}/"], env=env,
                                stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=stderr)
    reader = h.FrameReader(host.stdout.fileno())
    status = None
    try:
        for label, message, expected in (("ping", b'"ping"', h.PONG),
                                         ("navigation", navigation, "Navigate IE succeeded: 0")):
            host.stdin.write(h.frame(message))
            host.stdin.flush()
            reply = reader.reply(timeout=timeout)
            h.log(f"{tag}: reply to {label}: {reply!r}")
            if not checks.expect(reply == expected, f"reply to {label} {reply!r}, "
                                                    f"expected {expected!r}"):
                break
        host.stdin.close()
        status = host.wait(timeout=timeout)
    except subprocess.TimeoutExpired:
        checks.expect(False, "the host did not end")
    finally:
        if host.poll() is None:
            host.kill()
            host.wait()
        host.stdout.close()
    deadline = time.monotonic() + 120
    while not any(r["path"].startswith(f"/{tag}") for r in server.requests) \
            and time.monotonic() < deadline:
        time.sleep(0.5)
    posted = [r for r in server.requests if r["path"].startswith(f"/{tag}")]
    checks.expect(len(posted) == 1 and posted[0]["method"] == "POST"
                  and posted[0]["body"] == body.encode(), f"the server got {posted!r}")
    return status


def ping_session_host(h, checks, command, env, tag, timeout):
    """Starts an installed session host as Firefox would, sends its ping and
    closes its input: it must answer with the pong for that id and end with
    status 0."""
    host = subprocess.Popen(command + [FIREFOX_ID], env=env, stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    reader = h.FrameReader(host.stdout.fileno())
    try:
        host.stdin.write(h.frame(json.dumps({"type": "ping", "id": 7}).encode()))
        host.stdin.flush()
        reply = reader.reply(timeout=timeout)
        h.log(f"{tag}: the session host's reply to its ping: {reply!r}")
        checks.expect(isinstance(reply, dict) and reply.get("type") == "reply"
                      and reply.get("id") == 7 and str(reply.get("reply")).startswith("pong"),
                      f"the session host answered its ping with {reply!r}")
        host.stdin.close()
        status = host.wait(timeout=timeout)
        checks.expect(status == 0, f"the session host exited with {status}")
    except (subprocess.TimeoutExpired, TimeoutError):
        checks.expect(False, "the session host did not answer or end")
    finally:
        if host.poll() is None:
            host.kill()
            host.wait()
        host.stdout.close()


def check_setup_writes_same_manifests(h, env, checks, prefix, build):
    """navbridge-setup's own manifests differ from the package's only in path."""
    folder = os.path.join(prefix, "drive_c", "nbsetup")
    os.makedirs(folder)
    for source in ("src/navbridge.exe", "src/navbridge-session.exe",
                   "src/bin/navbridge-setup/navbridge-setup.exe"):
        with open(os.path.join(build, source), "rb") as f, \
                open(os.path.join(folder, os.path.basename(source)), "wb") as out:
            out.write(f.read())
    result = wine(h, env, r"C:\nbsetup\navbridge-setup.exe", "install", "--chromium-extension",
                  CHROMIUM_ID, "--firefox-extension", FIREFOX_ID)
    checks.expect(result.returncode == 0, f"navbridge-setup install: {result.stdout!r}")
    for (host, family), name in MANIFESTS.items():
        path = os.path.join(folder, name)
        written = open(path, "rb").read().decode() if os.path.exists(path) else None
        exe = HOSTS[host][0]
        expected = EXPECTED_MANIFEST[host, family].replace(
            f'"{exe}"', json.dumps("C:\\nbsetup\\" + exe))
        checks.expect(written == expected, f"navbridge-setup wrote {written!r} for {name}")
    wine(h, env, r"C:\nbsetup\navbridge-setup.exe", "uninstall")


def run_fast(run, h):
    """64-bit Wine: both packages installed, checked and uninstalled, an
    upgrade from an older version, the signed x64 package installed and its
    host run (the x86 package's 32-bit host is run by the msi32 tier)."""
    paths = package_paths(run.source)
    for msi, _ in paths.values():
        if not os.path.exists(msi):
            raise h.Skip(f"{msi} is not built (scripts/test-package.sh builds it)")
    if not run.display:
        raise h.Skip("no X server (Xvfb) for Internet Explorer's window")
    prefix = run.fresh_prefix("msi-prefix")
    work = os.path.join(run.work, "msi")
    os.makedirs(work)
    env = dict(run.base_env(), WINEPREFIX=prefix, DISPLAY=run.display)
    checks = Checks(h.log, "msi")

    wine(h, env, "reg", "add", KEPT_KEY, "/v", "kept", "/d", "1", "/f")
    before = snapshot(h, env, prefix, work, "before")

    # Each package installed, checked and uninstalled; the host is run in a
    # last round, as Internet Explorer keeps settings of its own in HKCU.
    for arch, folder, views in (("x86", "Program Files (x86)", (32,)),
                                ("x64", "Program Files", (32, 64))):
        msi, build = paths[arch]
        started = time.monotonic()
        if msiexec(h, env, checks, "/i", msi):
            h.log(f"msi: {arch} package installed in {time.monotonic() - started:.1f} s")
            check_installed(h, env, checks, prefix, folder, build, views)
            msiexec(h, env, checks, "/x", msi)
            compare_snapshots(checks, before, snapshot(h, env, prefix, work, f"after-{arch}"))

    check_upgrade(h, env, checks, prefix, work, before, run.source)

    # The signed package: the same install, its signed exes in place, the host run.
    msi, signed = paths["x64 signed"]
    if msiexec(h, env, checks, "/i", msi):
        h.log("msi: the signed x64 package installed")
        check_installed(h, env, checks, prefix, "Program Files", None, (32, 64),
                        {name: os.path.join(signed, name)
                         for name in ("navbridge.exe", "navbridge-session.exe",
                                      "navbridge-setup.exe")})
        with h.recording_server.start() as server:
            status = talk_to_host(h, checks, [h.WINE64, r"C:\Program Files\navbridge\navbridge.exe"],
                                  env, server, "msi64", 120, os.path.join(work, "stderr.txt"))
        checks.expect(status == 0, f"the installed host exited with {status}")
        ping_session_host(h, checks, [h.WINE64, r"C:\Program Files\navbridge\navbridge-session.exe",
                                      r"C:\Program Files\navbridge\org.navbridge.session.firefox.json"],
                          env, "msi64", 120)
        msiexec(h, env, checks, "/x", msi)
        check_removed(h, env, checks, prefix, "Program Files")

    check_setup_writes_same_manifests(h, env, checks, prefix, paths["x64"][1])
    h.end_wineserver(prefix)
    return checks.ok


def run_win32(run, h):
    """The shipped package on the run's 64-bit prefix with its 32-bit side
    (the win32 tier's, when both run): installed by the native msiexec
    (64-bit on 64-bit Windows too), its 32-bit host started once under
    emulation, then uninstalled."""
    msi, build = package_paths(run.source)["x86"]
    if not os.path.exists(msi):
        raise h.Skip(f"{msi} is not built (scripts/test-package.sh builds it)")
    work = os.path.join(run.work, "msi32")
    os.makedirs(work)
    checks = Checks(h.log, "msi32")
    prefix, env = run.wow64_prefix()

    wine(h, env, "reg", "add", KEPT_KEY, "/v", "kept", "/d", "1", "/f")
    before = snapshot(h, env, prefix, work, "before")
    if msiexec(h, env, checks, "/i", msi):
        check_installed(h, env, checks, prefix, "Program Files (x86)", build, views=(32,))
        msiexec(h, env, checks, "/x", msi)
        compare_snapshots(checks, before, snapshot(h, env, prefix, work, "after"))
    # Installed again to run the host: Internet Explorer keeps settings in HKCU.
    if msiexec(h, env, checks, "/i", msi):
        # Internet Explorer's server started natively first, as the win32 tier does.
        browser = subprocess.Popen(
            [h.WINE64, r"C:\Program Files\Internet Explorer\iexplore.exe", "-Embedding"],
            env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL)
        time.sleep(5)
        started = time.monotonic()
        stderr_path = os.path.join(work, "stderr.txt")
        with h.recording_server.start() as server:
            status = talk_to_host(h, checks,
                                  [h.WINE32, r"C:\Program Files (x86)\navbridge\navbridge.exe"],
                                  env, server, "msi32", 900, stderr_path)
        h.log(f"msi32: installed 32-bit host done in {time.monotonic() - started:.1f} s, "
              f"status {status}")
        # Emulated Wine can fail while a process ends, after every reply (see
        # the win32 tier): accepted only when the emulator says so.
        with open(stderr_path, encoding="utf-8", errors="replace") as f:
            emulator = [line for line in f if line.startswith(("qemu: ", "wine client error:"))]
        if status != 0 and checks.expect(emulator != [], f"the host exited with {status}"):
            h.log(f"msi32: WARNING: emulated Wine failed as the host ended (status {status}): "
                  f"{''.join(emulator).strip()}")
        browser.kill()
        browser.wait()
        msiexec(h, env, checks, "/x", msi)
        check_removed(h, env, checks, prefix, "Program Files (x86)")
    return checks.ok
