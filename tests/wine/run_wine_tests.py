#!/usr/bin/env python3
"""Runs navbridge's Windows builds under Wine, tier by tier.

  run_wine_tests.py SOURCE_DIR [TIER...]

Tiers (all by default, in this order):
  unit        the x86_64 unit tests (ctest on build/win64) under 64-bit Wine
  blackbox    tests/blackbox against build/win64's navbridge.exe
  handles     null, invalid and Windows-pipe standard handles
  registry    the class registration override in Wine's registry
  navigation  Internet Explorer posting to a local HTTP server (Xvfb)
  comserver   a recording IWebBrowser2 server in Internet Explorer's place:
              the host's calls over real out-of-process COM

Tiers run only when named (scripts/test-package.sh builds their packages):
  msi         the MSI packages under 64-bit Wine (tests/wine/msi_tests.py)
  win32       all the 32-bit work in one prefix under 32-bit Wine through
              qemu-i386 (slow): the i686 kernel check, the shipped MSI
              installed and removed, its 32-bit host talking COM to native
              x86_64 servers only (see run_win32)

Each test gets a private copy of a template 64-bit prefix that is made once
per run; every prefix's wineserver is ended and every temporary file removed
whatever happens. Every wait is bounded: a stall fails its tier at once and
prints what was still running and the last lines of the run's logs
(bounded.py). Prints one summary line per tier; exits with status 1 when a
tier failed. A tier that cannot run here says SKIPPED and why, and does not
count as passed. With NAVBRIDGE_TIMES set, each tier's result is also
appended to that file as a line "wine tier NAME<TAB>SECONDS<TAB>RESULT".
"""

import contextlib
import glob
import json
import os
import shlex
import shutil
import signal
import subprocess
import sys
import tempfile
import time

# The recording HTTP server lives with the black-box tests.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "blackbox"))
import recording_server
import bounded
import msi_tests
import recording_ie

WINE64 = "/usr/lib/wine/wine64"
WINE32 = "/usr/lib/wine/wine"
WINESERVER64 = "/usr/lib/wine/wineserver64"
QEMU_I386 = "/usr/bin/qemu-i386-static"
BINFMT = "/proc/sys/fs/binfmt_misc"
BINFMT_ENTRY = BINFMT + "/qemu-i386"
# 32-bit x86 ELF executables and shared objects; F: qemu is opened now, so it
# also works inside other mount namespaces.
BINFMT_RULE = ":".join([
    "", "qemu-i386", "M", "",
    r"\x7fELF\x01\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00\x03\x00",
    r"\xff\xff\xff\xff\xff\xfe\xfe\x00\xff\xff\xff\xff\xff\xff\xff\xff\xfe\xff\xff\xff",
    QEMU_I386, "F"])

PONG = "pong (navbridge: native messaging host for Internet Explorer)"
NO_CLSID_PARENT = "RegOpenKeyExW returns: 2\n" * 2
WINE_GECKO_MISSING = "Could not find Wine Gecko. HTML rendering will be disabled.\n"

# A closed descriptor 0 is no missing handle under Wine: the process gets a
# handle whose reads fail with ERROR_INVALID_FUNCTION (1). Missing handles
# as Windows has them are tested by test_windows_only.py instead.
BLACKBOX_DESELECT = ["tests/blackbox/test_host.py::test_missing_standard_input"]


class Skip(Exception):
    pass


def log(message=""):
    print(message, flush=True)


def pytest_python():
    """A python3 that has pytest (the system's, when a pyenv one comes first)."""
    for candidate in (sys.executable, "/usr/bin/python3"):
        if subprocess.run([candidate, "-c", "import pytest"], capture_output=True).returncode == 0:
            return candidate
    raise Skip("no python3 with pytest")


def end_wineserver(prefix, server=WINESERVER64):
    env = dict(os.environ, WINEPREFIX=prefix)
    with contextlib.suppress(subprocess.TimeoutExpired):
        subprocess.run([server, "-k"], env=env, stdin=subprocess.DEVNULL,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=60)


def wait_wineserver(prefix, timeout):
    """Waits for the prefix's server to end on its own (it saves the registry)."""
    env = dict(os.environ, WINEPREFIX=prefix)
    try:
        subprocess.run([WINESERVER64, "-w"], env=env, stdin=subprocess.DEVNULL,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=timeout)
    except subprocess.TimeoutExpired:
        end_wineserver(prefix)


class Run:
    def __init__(self, source, work):
        self.source = source
        self.work = work
        self.template = os.path.join(work, "template")
        self.display = None
        self.xvfb = None
        self.prefixes = []

    # --- shared pieces ------------------------------------------------------

    def base_env(self):
        env = dict(os.environ, WINEDEBUG="-all", PYTHONDONTWRITEBYTECODE="1")
        env.pop("DISPLAY", None)
        env.pop("WINEPREFIX", None)
        return env

    def make_template(self):
        """A 64-bit prefix made with the 32-bit loader hidden, so that a
        registered qemu-i386 cannot make it set up its 32-bit side (minutes);
        a copy of NAVBRIDGE_WINE_PREPARED when that names a prefix made so
        (scripts/test.sh makes one for the whole run)."""
        prepared = os.environ.get("NAVBRIDGE_WINE_PREPARED")
        if prepared and os.path.isfile(os.path.join(prepared, "system.reg")):
            subprocess.run(["cp", "-a", prepared, self.template], check=True)
            log(f"template prefix copied from {prepared}")
            return
        env = dict(self.base_env(), WINEPREFIX=self.template)
        boot = [WINE64, "wineboot", "-i"]
        hidden = ["unshare", "-m", "sh", "-c",
                  f"mount --bind /bin/false {WINE32} && exec {' '.join(boot)}"]
        usable = subprocess.run(["unshare", "-m", "true"], capture_output=True).returncode == 0
        started = time.monotonic()
        with open(os.path.join(self.work, "template.log"), "wb") as out, \
                contextlib.nullcontext() if usable else binfmt_entry_disabled():
            made = bounded.run(self.work, "making the template prefix", hidden if usable else boot,
                               600, env=env, stdin=subprocess.DEVNULL, stdout=out,
                               stderr=subprocess.STDOUT)
            if made.returncode != 0:
                raise OSError(f"wineboot -i failed with status {made.returncode}")
            wait_wineserver(self.template, 60)
        log(f"template prefix made in {time.monotonic() - started:.1f} s"
            f"{'' if usable else ' (loader not hidden: unshare unavailable)'}")

    def fresh_prefix(self, name):
        path = os.path.join(self.work, name)
        subprocess.run(["cp", "-a", self.template, path], check=True)
        self.prefixes.append(path)
        return path

    def start_xvfb(self):
        if not shutil.which("Xvfb"):
            return
        read_fd, write_fd = os.pipe()
        self.xvfb = subprocess.Popen(
            ["Xvfb", "-displayfd", str(write_fd), "-screen", "0", "1280x1024x24", "-nolisten",
             "tcp"], pass_fds=[write_fd], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL)
        os.close(write_fd)
        number = b""
        deadline = time.monotonic() + 30
        while not number.endswith(b"\n") and time.monotonic() < deadline:
            chunk = os.read(read_fd, 16)
            if not chunk:
                break
            number += chunk
        os.close(read_fd)
        if number.strip():
            self.display = ":" + number.decode().strip()
            log(f"Xvfb on display {self.display}")

    def cleanup(self):
        # The tiers' own prefixes, and any a killed pytest left behind.
        left = glob.glob(os.path.join(self.work, "*", "prefix", "system.reg"))
        found = [os.path.dirname(path) for path in left]
        for prefix in self.prefixes + found:
            end_wineserver(prefix)
        if self.xvfb and self.xvfb.poll() is None:
            self.xvfb.terminate()
            with contextlib.suppress(subprocess.TimeoutExpired):
                self.xvfb.wait(10)
            if self.xvfb.poll() is None:
                self.xvfb.kill()

    # --- tiers ----------------------------------------------------------------

    def tier_unit(self):
        prefix = self.fresh_prefix("unit-prefix")
        env = dict(self.base_env(), WINEPREFIX=prefix)
        if self.display:
            env["DISPLAY"] = self.display  # the console tests need one
        result = bounded.run(
            self.work, "ctest", ["ctest", "--test-dir", os.path.join(self.source, "build/win64"),
                                 "--output-on-failure", "--timeout", "900"],
            1200, env=env, stdin=subprocess.DEVNULL)
        end_wineserver(prefix)
        return result.returncode == 0

    def run_pytest(self, paths, extra, display=False, request_log=None, extra_env=None):
        python = pytest_python()
        env = dict(self.base_env(),
                   NAVBRIDGE_WINE_TEMPLATE=self.template,
                   NAVBRIDGE_WINE_WORK=self.work,
                   NAVBRIDGE_WINESERVER=WINESERVER64,
                   PYTHONPATH=os.path.join(self.source, "tests/wine"),
                   NAVBRIDGE_HOST_CMD=f"{WINE64} {self.source}/build/win64/src/navbridge.exe",
                   NAVBRIDGE_SPAWN_EXE=f"{self.source}/build/win64/tests/spawn_with_handles.exe",
                   NAVBRIDGE_EXPECT_NAVIGATION="Navigate IE succeeded: 0",
                   NAVBRIDGE_EXPECT_NAVIGATION_STDERR=NO_CLSID_PARENT.replace("\n", r"\n"),
                   NAVBRIDGE_TIMEOUT="120")
        if display:
            if not self.display:
                raise Skip("no X server (Xvfb) for Internet Explorer's window")
            env["DISPLAY"] = self.display
        if request_log:
            env["NAVBRIDGE_REQUEST_LOG"] = request_log
        env.update(extra_env or {})
        command = [python, "-m", "pytest", "-q", "-rs", "-p", "no:cacheprovider",
                   "-p", "wine_prefix_plugin", *paths, *extra]
        result = bounded.run(self.work, "pytest", command, 1500, cwd=self.source, env=env,
                             stdin=subprocess.DEVNULL)
        return result.returncode == 0

    def tier_blackbox(self):
        for test in BLACKBOX_DESELECT:
            log(f"deselected under Wine: {test} (a closed fd 0 is no missing handle in Wine;"
                " see test_windows_only.py)")
        return self.run_pytest(
            ["tests/blackbox"],
            ["--ignore=tests/blackbox/test_windows_only.py"]
            + [f"--deselect={test}" for test in BLACKBOX_DESELECT])

    def tier_handles(self):
        return self.run_pytest(["tests/blackbox/test_windows_only.py"], ["-k", "handles"])

    def tier_registry(self):
        return self.run_pytest(["tests/blackbox/test_windows_only.py"], ["-k", "registry"])

    def tier_navigation(self):
        request_log = os.path.join(self.work, "requests.jsonl")
        ok = self.run_pytest(["tests/blackbox/test_windows_only.py"], ["-k", "navigation"],
                             display=True, request_log=request_log)
        if os.path.exists(request_log):
            log("what the HTTP server received:")
            with open(request_log) as records:
                for line in records:
                    for request in recording_server.from_json(json.loads(line)):
                        show_request(request)
        return ok

    def tier_comserver(self):
        server = os.path.join(self.source, "build/win64/tests/recording_ie_server.exe")
        if not os.path.exists(server):
            raise Skip(f"{server} is not built")
        return self.run_pytest(["tests/wine/test_recording_ie_server.py"], [],
                               extra_env={"NAVBRIDGE_RECORDING_SERVER": server})

    def tier_msi(self):
        return msi_tests.run_fast(self, sys.modules[__name__])

    def tier_win32(self):
        with binfmt_qemu_i386():
            return run_win32(self)


def show_request(request):
    log(f"  {request['method']} {request['path']}")
    for name, value in request["headers"]:
        log(f"    {name}: {value}")
    log(f"    body ({len(request['body'])} bytes): {request['body']!r}")


@contextlib.contextmanager
def binfmt_entry_disabled():
    """Keeps a registered qemu-i386 disabled for a while, where the 32-bit
    loader cannot be hidden instead."""
    enabled = False
    with contextlib.suppress(OSError):
        with open(BINFMT_ENTRY) as entry:
            enabled = entry.readline().strip() == "enabled"
        if enabled:
            with open(BINFMT_ENTRY, "w") as entry:
                entry.write("0")
    try:
        yield
    finally:
        if enabled:
            with contextlib.suppress(OSError), open(BINFMT_ENTRY, "w") as entry:
                entry.write("1")


@contextlib.contextmanager
def binfmt_qemu_i386():
    """Lets the kernel run 32-bit x86 programs (32-bit Wine) through qemu,
    and puts binfmt_misc back as it was afterwards."""
    if not os.path.exists(QEMU_I386):
        raise Skip(f"{QEMU_I386} is missing (package qemu-user-static)")
    if not os.path.exists(BINFMT + "/register"):
        if subprocess.run(["mount", "-t", "binfmt_misc", "binfmt_misc", BINFMT],
                          capture_output=True).returncode != 0:
            raise Skip(f"cannot mount binfmt_misc on {BINFMT} (not root, or no privilege here)")
    registered = False
    previous = None
    try:
        if os.path.exists(BINFMT_ENTRY):
            with open(BINFMT_ENTRY) as entry:
                previous = entry.readline().strip()
            if previous != "enabled":
                with open(BINFMT_ENTRY, "w") as entry:
                    entry.write("1")
        else:
            try:
                with open(BINFMT + "/register", "w") as register:
                    register.write(BINFMT_RULE)
            except OSError as error:
                raise Skip(f"cannot register qemu-i386 with binfmt_misc: {error}")
            registered = True
        probe = subprocess.run([WINE32, "--version"], capture_output=True, timeout=120)
        if probe.returncode != 0:
            raise Skip(f"32-bit Wine does not start: {probe.stderr.decode(errors='replace')}")
        yield
    finally:
        # Left enabled, it would slow down every later 64-bit prefix creation.
        with contextlib.suppress(OSError):
            if registered:
                with open(BINFMT_ENTRY, "w") as entry:
                    entry.write("-1")
            elif previous is not None and previous != "enabled":
                with open(BINFMT_ENTRY, "w") as entry:
                    entry.write("0")


def run_win32(run):
    """The 32-bit work in one prefix with a 32-bit side and one wineserver:
    the kernel check, then the shipped MSI installed, checked and uninstalled
    by the native msiexec, then installed again and its 32-bit host run as a
    browser starts it. That host talks COM only to native x86_64 servers,
    registered in the 32-bit registry view: the recording server for a
    navigation with exact POST bytes, then Wine's 64-bit Internet Explorer for
    a real one. No two emulated processes ever talk to each other: twice in
    four runs an emulated host and an emulated server stalled for good, and
    the emulated recording server crashed as it ended."""
    exe = os.path.join(run.source, "build/win32/src/navbridge.exe")
    server = os.path.join(run.source, "build/win64/tests/recording_ie_server.exe")
    msi, package_build = msi_tests.package_paths(run.source)["x86"]
    for needed, how in ((exe, "cmake --build --preset win32"),
                        (server, "cmake --build --preset win64"),
                        (msi, "scripts/test-package.sh")):
        if not os.path.exists(needed):
            raise Skip(f"{needed} is not built ({how})")
    if not run.display:
        raise Skip("no X server (Xvfb) for Internet Explorer's window")
    work = os.path.join(run.work, "win32")
    os.makedirs(work)
    prefix = os.path.join(run.work, "prefix-wow64")
    env = win32_env(run, prefix)
    checks = msi_tests.Checks(log, "win32")
    timings = []
    started = time.monotonic()

    def lap(label):
        timings.append((label, time.monotonic() - started))

    try:
        make_wow64_prefix(run, prefix, env)
        lap("prefix with a 32-bit side made")
        checks.expect(run_win32_kernel_check(run, env), "the kernel check")
        lap("kernel check done")
        msi_tests.check_install_round(sys.modules[__name__], env, checks, prefix, work, msi,
                                      package_build)
        lap("MSI installed, checked, uninstalled")
        # The installed exe is the one the presets build for shipping, byte for byte.
        with open(exe, "rb") as built, \
                open(os.path.join(package_build, "src/navbridge.exe"), "rb") as packaged:
            checks.expect(built.read() == packaged.read(),
                          f"{exe} differs from the package's navbridge.exe")
        with recording_server.start() as http:
            host_run, recorded, posted, body = run_installed_win32_host(
                run, env, work, msi, server, http, checks, timings, started)
        lap("request seen by the HTTP server")
        msi_tests.msiexec(sys.modules[__name__], env, checks, "/x", msi)
        msi_tests.check_removed(sys.modules[__name__], env, checks, prefix,
                                "Program Files (x86)")
        lap("MSI uninstalled")
    finally:
        end_wineserver(prefix)

    log("win32: the shipped MSI's 32-bit host under 32-bit Wine (qemu-i386):")
    if host_run:
        for label, reply in host_run["replies"]:
            log(f"  reply to {label}: {reply!r}")
        log(f"  exit status: {host_run['status']}")
        log(f"  stderr: {host_run['stderr']!r}")
    for request in posted:
        show_request(request)
    for label, seconds in timings:
        log(f"  {label}: {seconds:.1f} s")
    if host_run:
        for passed, what in win32_host_checks(host_run, navigations=2):
            checks.expect(passed, what)
        checks.expect(len(posted) == 1 and posted[0]["method"] == "POST"
                      and posted[0]["body"] == body.encode(),
                      "Internet Explorer posted the body to the HTTP server")
        checks.expect(check_win32_recorded_calls(recorded), "the recorded calls")
    return checks.ok


def win32_env(run, prefix):
    """What stalls or aborts emulated 32-bit Wine processes here, seen in runs:
    - glibc loads libgcc_s when a thread ends, and that late dlopen can fail
      ("libgcc_s.so.1 must be installed for pthread_exit to work") and abort
      the process; preloaded, it is already there (without a path, each
      loader finds its own architecture's);
    - without Wine Gecko, the HTML engine runs Wine's Gecko installer and
      waits for its download dialog, which nobody answers; without the
      engine Internet Explorer still sends the request."""
    return dict(run.base_env(), WINEPREFIX=prefix, LD_PRELOAD="libgcc_s.so.1",
                WINEDLLOVERRIDES="mshtml=d", DISPLAY=run.display)


def make_wow64_prefix(run, prefix, env):
    """A 64-bit prefix with its 32-bit side: made with qemu-i386 registered
    and the 32-bit loader in place, only its 32-bit half runs emulated (2 to
    5 minutes; a pure 32-bit prefix, all emulated, took 15 to 20). Its
    wineserver is started first, apart from our pipes, and kept for the
    whole session."""
    run.prefixes.append(prefix)
    os.makedirs(prefix)
    subprocess.run([WINESERVER64, "-p"], env=env, stdin=subprocess.DEVNULL,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=60, check=True)
    with open(os.path.join(run.work, "prefix-wow64.log"), "wb") as out:
        made = bounded.run(run.work, "making the prefix with a 32-bit side",
                           [WINE64, "wineboot", "-i"], WOW64_PREFIX_BOUND, env=env,
                           stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT)
    if made.returncode != 0:
        raise OSError(f"wineboot -i failed with status {made.returncode}")


# Bounds of the 32-bit session's waits, for a loaded machine (a load of 14
# on 2 cores seen): the prefix, the first reply of an emulated process (which
# includes its start, 1.5 to 4 minutes), any later reply or end.
WOW64_PREFIX_BOUND = 1200
EMULATED_START_BOUND = 600
EMULATED_REPLY_BOUND = 300

# The recording server in Internet Explorer's place for the 32-bit host's
# first navigation: the x86_64 build, started natively, under one name in
# the 32-bit registry view (the one the 32-bit host reads) and another in
# the 64-bit view, which must stay unused.
WIN32_RECORDED_SCRIPT = {"get_Height": (recording_ie.S_OK, 600),
                         "get_Width": (recording_ie.S_OK, 800),
                         "put_Visible": (recording_ie.S_FALSE,)}
CLASSES = r"HKEY_LOCAL_MACHINE\Software\Classes"
# Wine registers its 32-bit iexplore.exe in the 32-bit view; the 64-bit one
# serves 32-bit clients as well, its calls marshalled from 32 to 64 bits.
IEXPLORE64 = r'"C:\Program Files\Internet Explorer\iexplore.exe"'


def run_installed_win32_host(run, env, work, msi, server, http, checks, timings, started):
    """Installs the MSI again and runs its 32-bit host once, as a browser
    starts it: ping, a navigation recorded by the recording server, one to
    Internet Explorer, an unknown command. Returns the host's run, the
    recording, the requests Internet Explorer sent and the body it had to
    post.

    Each server is started natively just before its navigation, and the
    host's CoCreateInstance finds it running. Left to the host, the start
    failed: the emulated host started the x86_64 server through the 32-bit
    view, but it never connected to it and gave up once the server had ended
    (REGDB_E_CLASSNOTREG after 250 s). Both stay registered in the 32-bit
    view, so that a host which started one itself would start a native
    one."""
    h = sys.modules[__name__]
    recorders = {view: recording_ie.Recorder(work, view, server) for view in ("view32", "view64")}
    for recorder in recorders.values():
        recorder.answer(WIN32_RECORDED_SCRIPT)
    recording_ie.import_registry(
        [WINE64], os.path.join(work, "recording-servers.reg"),
        recording_ie.registration(CLASSES, recorders["view32"].command, views=(r"\Wow6432Node",))
        + recording_ie.registration(CLASSES, recorders["view64"].command, views=("",)), env=env)
    url = recording_ie.URL + "&from=win32"
    recorded = {"recorders": recorders, "url": url}

    servers = []

    def start_native(command):
        """Starts a local server natively, as COM would (-Embedding), and gives
        it a few seconds to register its class."""
        servers.append(subprocess.Popen(
            [WINE64, *shlex.split(command.replace("\\", "\\\\")), "-Embedding"], env=env,
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        time.sleep(5)

    def recording_server_started():
        start_native(recorders["view32"].command)

    def internet_explorer_started():
        recording_ie.import_registry(
            [WINE64], os.path.join(work, "iexplore64.reg"),
            recording_ie.registration(CLASSES, IEXPLORE64, views=(r"\Wow6432Node",)), env=env)
        start_native(IEXPLORE64)

    navigation_url = f"http://127.0.0.1:{http.server_address[1]}/win32?from=navbridge"
    body = "field=32-bit&text=gr\u00fc\u00df"
    messages = [
        ("ping", b'"ping"', PONG, None),
        ("recorded navigation",
         json.dumps({"url": url, "request_body": recording_ie.BODY,
                     "request_headers": recording_ie.HEADERS}).encode(),
         recording_ie.succeeded(recording_ie.S_FALSE), recording_server_started),
        ("navigation",
         json.dumps({"url": navigation_url, "request_body": body,
                     "request_headers": "X-Navbridge-Test: win32\r\n"}).encode(),
         "Navigate IE succeeded: 0", internet_explorer_started),
        ("unknown command", b'"status"', "Unknown text command", None),
    ]
    host_run = None
    if msi_tests.msiexec(h, env, checks, "/i", msi):
        timings.append(("MSI installed again", time.monotonic() - started))
        host_run = bounded.talk_to_host(
            run.work, "win32 host",
            [WINE32, r"C:\Program Files (x86)\navbridge\navbridge.exe",
             f"chrome-extension://{msi_tests.CHROMIUM_ID}/"],
            env, messages, EMULATED_START_BOUND, EMULATED_REPLY_BOUND,
            os.path.join(work, "host-stderr.txt"), timings)
        # Internet Explorer sends the request a moment after the reply.
        deadline = time.monotonic() + 120
        while host_run["ok"] and not any(r["path"].startswith("/win32") for r in http.requests) \
                and time.monotonic() < deadline:
            time.sleep(0.5)
    for server in servers:
        if server.poll() is None:
            server.kill()
        server.wait()
    posted = [r for r in http.requests if r["path"].startswith("/win32")]
    return host_run, recorded, posted, body


def win32_host_checks(host_run, navigations):
    """The exit status and the host's own stderr of one 32-bit host run.

    qemu-user can crash while an emulated Wine process tears its threads down,
    after the host has answered everything and seen the end of its input
    ("qemu: uncaught target signal"), or a thread of Wine's own then loses its
    server connection ("wine client error:<thread>: write: Bad file
    descriptor", status 1). That is the emulator's fault, not the exe's: say
    so loudly, keep those lines out of the host's own stderr, and still
    require every reply."""
    def from_emulation(line):
        return line.startswith("qemu: ") or line.startswith("wine client error:")

    lines = host_run["stderr"].splitlines(keepends=True)
    emulator_lines = [line for line in lines if from_emulation(line)]
    host_stderr = "".join(line for line in lines
                          if not from_emulation(line)).replace(WINE_GECKO_MISSING, "")
    status, replies = host_run["status"], host_run["replies"]
    emulator_failed_at_exit = (status is not None and status != 0 and host_run["ok"]
                               and len(replies) == host_run["expected"]
                               and emulator_lines != [])
    if emulator_failed_at_exit:
        log(f"win32: WARNING: emulated Wine failed while the host ended "
            f"(status {status}) after all its replies: {''.join(emulator_lines).strip()}")
    return [
        (host_run["ok"] and len(replies) == host_run["expected"], "every reply as expected"),
        (status == 0 or emulator_failed_at_exit, f"exit status 0 (got {status})"),
        (host_stderr == NO_CLSID_PARENT * navigations,
         f"the two registry lines of each navigation on stderr (got {host_stderr!r})"),
    ]


def check_win32_recorded_calls(recorded):
    """The 32-bit host's calls as the server in the 32-bit view recorded
    them: the same as the x86_64 host's for the same case."""
    records = recorded["recorders"]["view32"].ended(1)
    others = recorded["recorders"]["view64"].records()
    expected = recording_ie.expected_calls(
        recorded["url"], recording_ie.BODY, recording_ie.HEADERS, WIN32_RECORDED_SCRIPT,
        recording_ie.reads(600, 800) + recording_ie.sized_and_shown(768, 1024, recording_ie.S_FALSE))
    got = recording_ie.calls(records)
    log("win32: what the recording server in the 32-bit view logged:")
    for record in records:
        log(f"  {json.dumps(record)}")
    checks = [
        (records[:1] and records[0]["bits"] == 64, "the native x86_64 server was started"),
        (records[:1] and records[0]["command_line"].endswith("-Embedding"),
         "the server was started by COM"),
        (got == expected, "the recorded calls"),
        (records[-1:] and records[-1]["event"] == "end" and not records[-1]["timed_out"],
         "the server ended once its object was released"),
        (others == [], "the server in the 64-bit view was not started"),
    ]
    ok = True
    for passed, what in checks:
        if not passed:
            log(f"win32: failed: {what}")
            ok = False
    return ok


def run_win32_kernel_check(run, env):
    """The i686 build's string kernels (AVX2 and SSSE3 where the emulated
    processor has them, SSE2 and the portable fallback) under 32-bit Wine:
    one process decodes a table of bodies with each and compares the answers
    with the portable kernel's."""
    build = bounded.run(run.work, "building the kernel check",
                        ["cmake", "--build", "--preset", "win32", "--target",
                         "navbridge_kernel_check"], 900, cwd=run.source,
                        stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                        stderr=subprocess.STDOUT)
    if build.returncode != 0:
        log("win32 kernels: build failed:\n" + build.stdout.decode(errors="replace")[-3000:])
        return False
    exe = os.path.join(run.source, "build/win32/tests/navbridge_kernel_check.exe")
    started = time.monotonic()
    out_path = os.path.join(run.work, "kernel-check.txt")
    with open(out_path, "wb") as out, open(out_path + ".stderr.txt", "wb") as err:
        checked = bounded.run(run.work, "the 32-bit kernel check", [WINE32, exe],
                              EMULATED_START_BOUND, env=env, stdin=subprocess.DEVNULL,
                              stdout=out, stderr=err)
    with open(out_path, encoding="utf-8", errors="replace") as f:
        output = f.read()
    log("win32 kernels: the i686 build's string kernels under 32-bit Wine "
        f"({time.monotonic() - started:.1f} s):")
    for line in output.splitlines():
        log(f"  {line}")
    kernels = output.splitlines()[0].split() if output else []
    ok = checked.returncode == 0 and "ssse3" in kernels and "sse2" in kernels \
        and "portable" in kernels \
        and "differing from portable: 0, known answers wrong: 0" in output
    if not ok:
        with open(out_path + ".stderr.txt", encoding="utf-8", errors="replace") as f:
            log(f"win32 kernels: failed (exit status {checked.returncode}; "
                f"stderr {f.read()[-2000:]!r})")
    return ok


TIERS = ["unit", "blackbox", "handles", "registry", "navigation", "comserver"]
NAMED_TIERS = ["msi", "win32"]


def record_time(name, seconds, outcome):
    """One line for scripts/test.sh's table, when it asks for them."""
    path = os.environ.get("NAVBRIDGE_TIMES")
    if path:
        with open(path, "a") as out:
            out.write(f"{name}\t{seconds:.0f}\t{outcome}\n")


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    source = os.path.abspath(sys.argv[1])
    tiers = sys.argv[2:] or TIERS
    unknown = [t for t in tiers if t not in TIERS + NAMED_TIERS]
    if unknown:
        sys.exit(f"unknown tiers: {unknown}; known: {TIERS + NAMED_TIERS}")

    # A signal ends the run through the clean-up below.
    for signum in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        signal.signal(signum, lambda *_: sys.exit(130))

    results = []
    work = tempfile.mkdtemp(prefix="navbridge-wine-")
    run = Run(source, work)
    total = time.monotonic()
    try:
        try:
            run.make_template()
        except bounded.Stalled as stall:
            log(f"\n!!! {stall} !!!\n{stall.evidence}\n")
            raise
        run.start_xvfb()
        for tier in tiers:
            log(f"\n=== wine tier: {tier} ===")
            started = time.monotonic()
            try:
                outcome = "PASSED" if getattr(run, f"tier_{tier}")() else "FAILED"
                note = ""
            except Skip as why:
                outcome, note = "SKIPPED", f": {why}"
            except bounded.Stalled as stall:
                outcome, note = "FAILED", f": stalled: {stall}"
                log(f"\n!!! wine tier {tier} stalled: {stall} !!!\n{stall.evidence}\n")
            except (subprocess.SubprocessError, OSError, RuntimeError) as error:
                outcome, note = "FAILED", f": {error}"
                log(f"\n!!! wine tier {tier}: {error} !!!\n{bounded.evidence(work)}\n")
            results.append((tier, outcome, time.monotonic() - started, note))
            record_time(f"wine tier {tier}", results[-1][2], outcome)
            if outcome == "SKIPPED":
                log(f"\n!!! SKIPPED: wine tier {tier}{note} !!!\n")
    finally:
        run.cleanup()
        shutil.rmtree(work, ignore_errors=True)

    log("\n=== wine summary ===")
    for tier, outcome, seconds, note in results:
        log(f"wine tier {tier:<10} {outcome:<7} {seconds:7.1f} s{note}")
    log(f"wine total {time.monotonic() - total:.1f} s")
    return 1 if any(outcome == "FAILED" for _, outcome, _, _ in results) else 0


if __name__ == "__main__":
    sys.exit(main())
