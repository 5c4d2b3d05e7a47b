#!/usr/bin/env python3
"""Runs navbridge's Windows builds under Wine, tier by tier.

  run_wine_tests.py SOURCE_DIR [TIER...]
  run_wine_tests.py SOURCE_DIR --without TIER...   (the default tiers but these)

Tiers (all by default, in this order):
  unit        the x86_64 unit tests (ctest on build/win64) under 64-bit Wine
  blackbox    tests/blackbox against build/win64's navbridge.exe
  handles     null, invalid and Windows-pipe standard handles
  registry    the class registration override in Wine's registry
  navigation  Internet Explorer posting to a local HTTP server (Xvfb)
  comserver   a recording IWebBrowser2 server in Internet Explorer's place:
              the host's calls over real out-of-process COM
  session     navbridge-session.exe: its decisions through real COM events of
              the recording server, its lifetime after the port, and Wine's
              Internet Explorer driven with xdotool (Xvfb)
  win32       build/win32's shipped navbridge.exe and kernel check under
              32-bit Wine through qemu-i386, slow

Tiers run only when named (scripts/test-package.sh builds their packages):
  msi         the MSI packages under 64-bit Wine (tests/wine/msi_tests.py)
  msi32       the shipped MSI's 32-bit host under emulated 32-bit Wine

The 32-bit tiers of one run (win32, msi32) share one prefix with its 32-bit
side, made once; the 32-bit exes in them talk COM to native x86_64 servers
only.

Each test gets a private copy of a template 64-bit prefix that is made once
per run; every prefix's wineserver is ended and every temporary file removed
whatever happens. Prints one summary line per tier; exits with status 1 when a
tier failed. A tier that cannot run here says SKIPPED and why, and does not
count as passed. Every wait of the 64-bit tiers is bounded: a stall fails its
tier at once and prints what was still running and the last lines of the
run's logs (bounded.py). With NAVBRIDGE_TIMES set, each tier's result is also
appended to that file as a line "wine tier NAME<TAB>SECONDS<TAB>RESULT".
"""

import contextlib
import glob
import json
import os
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
QEMU_I386 = "/usr/bin/qemu-i386"
BINFMT = "/proc/sys/fs/binfmt_misc"
BINFMT_ENTRY = BINFMT + "/qemu-i386"
# 32-bit x86 ELF executables and shared objects; F: qemu is opened now, so it
# also works inside other mount namespaces.
BINFMT_RULE = ":".join([
    "", "qemu-i386", "M", "",
    r"\x7fELF\x01\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00\x03\x00",
    r"\xff\xff\xff\xff\xff\xfe\xfe\x00\xff\xff\xff\xff\xff\xff\xff\xff\xfe\xff\xff\xff",
    QEMU_I386, "F"])

AEDEBUG = r"HKLM\Software\Microsoft\Windows NT\CurrentVersion\AeDebug"
NO_DEBUGGER = "no-debugger-in-this-prefix"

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
        self.wow64 = None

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

    def wow64_prefix(self):
        """(prefix, env): the prefix with its 32-bit side that this run's
        32-bit tiers share, made by the first of them with qemu-i386
        registered (under a minute). Its server, native, ends when no process
        runs and starts again with the next one, in a few seconds; the run's
        clean-up ends it."""
        if self.wow64:
            log("prefix with a 32-bit side: the one this run's 32-bit tiers share")
            return self.wow64
        prefix = os.path.join(self.work, "prefix-wow64")
        self.prefixes.append(prefix)
        # What stalls or aborts emulated 32-bit Wine processes here, seen in runs:
        # - glibc loads libgcc_s when a thread ends, and that late dlopen can fail
        #   ("libgcc_s.so.1 must be installed for pthread_exit to work") and abort
        #   the process; preloaded, it is already there (without a path, each
        #   loader finds its own architecture's);
        # - without Wine Gecko, the HTML engine of a 32-bit Internet Explorer runs
        #   Wine's Gecko installer and waits for its download dialog, which nobody
        #   answers; without the engine the request is still sent.
        env = dict(self.base_env(), WINEPREFIX=prefix, LD_PRELOAD="libgcc_s.so.1",
                   WINEDLLOVERRIDES="mshtml=d")
        if self.display:
            env["DISPLAY"] = self.display
        started = time.monotonic()
        with open(os.path.join(self.work, "prefix-wow64.log"), "wb") as out:
            made = bounded.run(self.work, "making the prefix with a 32-bit side",
                               [WINE64, "wineboot", "-i"], 1200, env=env,
                               stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT)
        if made.returncode != 0:
            raise OSError(f"wineboot -i failed with status {made.returncode}")
        # A crash in an emulated process would start Wine's debugger, itself
        # emulated, which then held the crashed host until the reply's bound
        # ran out; with no debugger to start, the process ends at once. A
        # 32-bit process reads the key from the 32-bit view.
        for view in ("/reg:64", "/reg:32"):
            subprocess.run([WINE64, "reg", "add", AEDEBUG, "/v", "Debugger", "/d", NO_DEBUGGER,
                            "/f", view], env=env, stdin=subprocess.DEVNULL, capture_output=True,
                           check=True, timeout=120)
        # The session that made the prefix ends before any tier starts: in it
        # the service database stayed locked, rpcss could not be started
        # ("Failed to start RpcSs service"), no server's class object reached
        # a client, and the host's CoCreateInstance failed with
        # REGDB_E_CLASSNOTREG. A new session starts its services normally.
        wait_wineserver(prefix, 120)
        log(f"prefix with a 32-bit side made in {time.monotonic() - started:.1f} s")
        self.wow64 = (prefix, env)
        return self.wow64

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

    def tier_session(self):
        build = os.path.join(self.source, "build/win64")
        built = {name: os.path.join(build, path) for name, path in (
            ("NAVBRIDGE_SESSION_EXE", "src/navbridge-session.exe"),
            ("NAVBRIDGE_RECORDING_SERVER", "tests/recording_ie_server.exe"),
            ("NAVBRIDGE_ARGV_RECORDER", "tests/argv_recorder.exe"),
            ("NAVBRIDGE_JOB_LAUNCHER", "tests/job_launcher.exe"))}
        for path in built.values():
            if not os.path.exists(path):
                raise Skip(f"{path} is not built")
        return self.run_pytest(["tests/wine/test_session_host.py"], [],
                               display=bool(self.display), extra_env=built)

    def tier_win32(self):
        exe = os.path.join(self.source, "build/win32/src/navbridge.exe")
        server = os.path.join(self.source, "build/win64/tests/recording_ie_server.exe")
        for built in (exe, server):
            if not os.path.exists(built):
                raise Skip(f"{built} is not built")
        with binfmt_qemu_i386():
            host_ok = run_win32_host(self, exe, server)
            return run_win32_kernel_check(self) and host_ok

    def tier_msi(self):
        return msi_tests.run_fast(self, sys.modules[__name__])

    def tier_msi32(self):
        with binfmt_qemu_i386():
            return msi_tests.run_win32(self, sys.modules[__name__])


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
        raise Skip(f"{QEMU_I386} is missing (package qemu-user, scripts/install-deps.sh)")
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


# A reply that does not come within its bound raises TimeoutError (an
# OSError): the tier fails there, with the evidence of what still runs.
frame = bounded.frame
FrameReader = bounded.FrameReader


def run_win32_host(run, exe, recording_server_exe):
    with recording_server.start() as server:
        requests = server.requests
        url = f"http://127.0.0.1:{server.server_address[1]}/win32?from=navbridge"
        body = "field=32-bit&text=gr\u00fc\u00df"
        navigation = json.dumps({"url": url, "request_body": body,
                                 "request_headers": "X-Navbridge-Test: win32\r\n"}).encode()

        timings = []
        ok = True
        started = time.monotonic()
        prefix, env = run.wow64_prefix()
        timings.append(("prefix with a 32-bit side", time.monotonic() - started))
        recorded = register_win32_recording_server(run, env, recording_server_exe)

        # Each COM server is an x86_64 one, its calls marshalled from 32 to 64
        # bits. The host starts the recording server itself, from the 32-bit
        # registry view. Internet Explorer is started natively just before its
        # navigation, and the host's CoCreateInstance reaches the running
        # server: the 32-bit view names the 32-bit iexplore.exe, and an
        # emulated host talking to an emulated Internet Explorer stalled for
        # good twice in four runs.
        servers = []

        def start_natively(name, command):
            def start():
                started = time.monotonic()
                servers.append(subprocess.Popen(
                    [WINE64, *command, "-Embedding"], env=env, stdin=subprocess.DEVNULL,
                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
                time.sleep(5)
                timings.append((f"native {name} started", time.monotonic() - started))
            return start

        # Two host processes, each answering all it is sent: the first
        # navigates the recording server, the second the real Internet
        # Explorer server. In one process, the second navigation once brought
        # the emulated host down (qemu: uncaught target signal 11) after an
        # emulated recording server had crashed at its own end.
        started = time.monotonic()
        runs = []
        for name, messages in (
                ("recorded", (("ping", b'"ping"', PONG, None),
                              ("recorded navigation", recorded["message"], recorded["reply"],
                               None))),
                ("browser", (("navigation", navigation, "Navigate IE succeeded: 0",
                              start_natively("Internet Explorer server",
                                             [r"C:\Program Files\Internet Explorer\iexplore.exe"])),
                             ("unknown command", b'"status"', "Unknown text command", None)))):
            host_run = talk_to_win32_host(run, exe, env, name, messages, timings, started)
            runs.append(host_run)
            if not host_run["ok"]:
                ok = False
                break
        # Internet Explorer sends the request a moment after the reply.
        deadline = time.monotonic() + 120
        while ok and not any(r["path"].startswith("/win32") for r in requests) \
                and time.monotonic() < deadline:
            time.sleep(0.5)
        timings.append(("request seen by the server", time.monotonic() - started))
        # The recording server ends by itself once its object is released;
        # Internet Explorer's stays up. Ended here with the prefix's server,
        # so that the next 32-bit work starts with none running: with the
        # server kept up and Internet Explorer killed alone, the next host's
        # CoCreateInstance failed with REGDB_E_CLASSNOTREG.
        end_wineserver(prefix)
        for process in servers:
            with contextlib.suppress(subprocess.TimeoutExpired):
                process.wait(30)

    log("win32: the shipped exe under 32-bit Wine (qemu-i386), two host processes:")
    for host_run in runs:
        for label, reply in host_run["replies"]:
            log(f"  reply to {label}: {reply!r}")
        log(f"  exit status ({host_run['name']}): {host_run['status']}")
        log(f"  stderr ({host_run['name']}): {host_run['stderr']!r}")
    for request in requests:
        show_request(request)
    for label, seconds in timings:
        log(f"  {label}: {seconds:.1f} s")
    posted = [r for r in requests if r["path"].startswith("/win32")]
    checks = [(len(runs) == 2, "both host processes ran")]
    for host_run in runs:
        checks += win32_host_checks(host_run)
    checks.append((len(posted) == 1 and posted[0]["method"] == "POST"
                   and posted[0]["body"] == body.encode(), "the server got the POST body"))
    for passed, what in checks:
        if not passed:
            log(f"win32: failed: {what}")
            ok = False
    return check_win32_recorded_calls(recorded) and ok


def talk_to_win32_host(run, exe, env, name, messages, timings, started):
    """Starts the 32-bit host, sends each message (after its `before` step)
    and reads its reply, then closes the host's input and waits for its end
    (bounded: a stall fails the tier with its evidence). Returns the replies,
    the exit status, the host's stderr and whether every reply was the one
    expected."""
    host_run = bounded.talk_to_host(run.work, name, [WINE32, exe], env, messages, 900, 600,
                                    os.path.join(run.work, f"win32-{name}-stderr.txt"), timings)
    timings.append((f"{name} host ended", time.monotonic() - started))
    host_run["navigations"] = sum(1 for label, *_ in messages if "navigation" in label)
    return host_run


def win32_host_checks(host_run):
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
    emulator_failed_at_exit = (status is not None and status != 0
                               and len(replies) == host_run["expected"]
                               and all(reply for _, reply in replies) and emulator_lines != [])
    if emulator_failed_at_exit:
        log(f"win32: WARNING: emulated Wine failed while the {host_run['name']} host ended "
            f"(status {status}) after all its replies: {''.join(emulator_lines).strip()}")
    return [
        (status == 0 or emulator_failed_at_exit, f"exit status 0 ({host_run['name']})"),
        (host_stderr == NO_CLSID_PARENT * host_run["navigations"],
         f"the two registry lines of each navigation ({host_run['name']})"),
    ]


# The recording server in Internet Explorer's place for the 32-bit host's
# first navigation: the x86_64 build, in both registry views (the 32-bit host
# reads the 32-bit one).
WIN32_RECORDED_SCRIPT = {"get_Height": (recording_ie.S_OK, 600),
                         "get_Width": (recording_ie.S_OK, 800),
                         "put_Visible": (recording_ie.S_FALSE,)}


def register_win32_recording_server(run, env, exe):
    recorder = recording_ie.Recorder(run.work, "win32", exe)
    recorder.answer(WIN32_RECORDED_SCRIPT)
    recording_ie.import_registry(
        [WINE64], os.path.join(run.work, "win32-servers.reg"),
        recording_ie.registration(r"HKEY_LOCAL_MACHINE\Software\Classes", recorder.command),
        env=env)
    url = recording_ie.URL + "&from=win32"
    return {"recorder": recorder, "url": url,
            "message": json.dumps({"url": url, "request_body": recording_ie.BODY,
                                   "request_headers": recording_ie.HEADERS}).encode(),
            "reply": recording_ie.succeeded(recording_ie.S_FALSE)}


def check_win32_recorded_calls(recorded):
    """The 32-bit host's calls as the x86_64 server recorded them: the same
    as the x86_64 host's for the same case."""
    records = recorded["recorder"].ended(1)
    expected = recording_ie.expected_calls(
        recorded["url"], recording_ie.BODY, recording_ie.HEADERS, WIN32_RECORDED_SCRIPT,
        recording_ie.reads(600, 800) + recording_ie.sized_and_shown(768, 1024, recording_ie.S_FALSE))
    got = recording_ie.calls(records)
    log("win32: what the recording server logged:")
    for record in records:
        log(f"  {json.dumps(record)}")
    checks = [
        (records[:1] and records[0]["bits"] == 64, "the x86_64 server was started"),
        (sum(r["event"] == "start" for r in records) == 1, "one server process"),
        (got == expected, "the recorded calls"),
        (records[-1:] and records[-1]["event"] == "end" and not records[-1]["timed_out"],
         "the server ended once its object was released"),
    ]
    ok = True
    for passed, what in checks:
        if not passed:
            log(f"win32: failed: {what}")
            ok = False
    return ok


def run_win32_kernel_check(run):
    """The i686 build's string kernels (AVX-512, AVX2 and SSSE3 where the
    emulated processor has them, SSE2 and the portable fallback) under 32-bit
    Wine: one process decodes a table of bodies with each and compares the
    answers with the portable kernel's, and fails if a kernel that cpuid
    allows there is not on the list. qemu-i386 10 emulates no AVX-512: the
    AVX-512 kernel runs here only where the emulated processor reports it."""
    exe = os.path.join(run.source, "build/win32/tests/navbridge_kernel_check.exe")
    if not os.path.exists(exe):
        log(f"win32 kernels: {exe} is not built (scripts/test-wine.sh builds it)")
        return False
    _, env = run.wow64_prefix()
    started = time.monotonic()
    checked = bounded.run(run.work, "the 32-bit kernel check", [WINE32, exe], 1200, env=env,
                          stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE)
    output = checked.stdout.decode(errors="replace")
    log("win32 kernels: the i686 build's string kernels under 32-bit Wine "
        f"({time.monotonic() - started:.1f} s):")
    for line in output.splitlines():
        log(f"  {line}")
    kernels = output.splitlines()[0].split() if output else []
    ok = checked.returncode == 0 and "ssse3" in kernels and "sse2" in kernels \
        and "portable" in kernels \
        and "differing from portable: 0, known answers wrong: 0" in output
    if not ok:
        log(f"win32 kernels: failed (exit status {checked.returncode}; "
            f"stderr {checked.stderr.decode(errors='replace')[-2000:]!r})")
    return ok


TIERS = ["unit", "blackbox", "handles", "registry", "navigation", "comserver", "session", "win32"]
NAMED_TIERS = ["msi", "msi32"]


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
    if tiers[0] == "--without":
        tiers = [tier for tier in TIERS if tier not in sys.argv[3:]]
    unknown = [t for t in sys.argv[2:] if t not in TIERS + NAMED_TIERS + ["--without"]]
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
            except (subprocess.SubprocessError, OSError) as error:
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
