"""The session host, navbridge-session.exe, under 64-bit Wine.

Against the recording IWebBrowser2 server (recording_ie_server.exe, in
Internet Explorer's place as in test_recording_ie_server.py), over real
out-of-process COM: the server fires scripted BeforeNavigate2 events at the
host's DWebBrowserEvents2 sink and logs the Cancel value each comes back
with; the test reads the host's port. Then against Wine's own Internet
Explorer under Xvfb, driven with xdotool: an address typed into its address
bar, with a local HTTP server that records what reaches it.

Environment:
  NAVBRIDGE_HOST_CMD          the Wine loader (and navbridge.exe, not used)
  NAVBRIDGE_SESSION_EXE       navbridge-session.exe (x86_64)
  NAVBRIDGE_RECORDING_SERVER  recording_ie_server.exe of the same build
  NAVBRIDGE_ARGV_RECORDER     argv_recorder.exe, the stand-in browser
  NAVBRIDGE_JOB_LAUNCHER      job_launcher.exe, which starts the host in a job as Firefox does
  WINEPREFIX                  a private prefix (wine_prefix_plugin.py)
  DISPLAY                     for the Internet Explorer tests (else skipped)
"""

import json
import os
import select
import shlex
import shutil
import signal
import struct
import subprocess
import sys
import time

import pytest

import bounded
from recording_ie import Recorder, import_registry, registration, windows_path

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "blackbox"))
import recording_server  # noqa: E402

SESSION_EXE = os.environ.get("NAVBRIDGE_SESSION_EXE")
SERVER_EXE = os.environ.get("NAVBRIDGE_RECORDING_SERVER")
ARGV_RECORDER = os.environ.get("NAVBRIDGE_ARGV_RECORDER")
JOB_LAUNCHER = os.environ.get("NAVBRIDGE_JOB_LAUNCHER")
if not (SESSION_EXE and SERVER_EXE and ARGV_RECORDER and JOB_LAUNCHER):
    pytest.skip("NAVBRIDGE_SESSION_EXE, NAVBRIDGE_RECORDING_SERVER, NAVBRIDGE_ARGV_RECORDER or "
                "NAVBRIDGE_JOB_LAUNCHER is not set", allow_module_level=True)

TIMEOUT = 60
# How long the host may take to notice a closed window: one check a second,
# plus Wine's slowness.
NOTICE = 15
BASE = "http://127.0.0.1:9"
RULES = {"type": "rules", "mode": "IESiteListMode",
         "switchRules": ["127.0.0.1/listed", "!127.0.0.1/listed/out", "none.test"],
         "greyRules": ["login.test"], "neutralRules": ["none.test"]}


def loader():
    return shlex.split(os.environ["NAVBRIDGE_HOST_CMD"])[:-1]


def frame(message):
    body = json.dumps(message).encode()
    return struct.pack("<I", len(body)) + body


def wait_for(what, condition, timeout=TIMEOUT, step=0.2):
    deadline = time.monotonic() + timeout
    while True:
        value = condition()
        if value:
            return value
        assert time.monotonic() < deadline, f"not within {timeout} s: {what}"
        time.sleep(step)


def watchers():
    """The prefix's processes that are a session host's watcher."""
    prefix = os.environ["WINEPREFIX"]
    return [pid for pid, (_, _, env_prefix, command) in bounded.processes().items()
            if env_prefix == prefix and "navbridge-session.exe --watch" in command]


class Session:
    """navbridge-session.exe as a browser starts it: pipes for the port,
    standard error to a file. Messages are read frame by frame, never to the
    end of the output (servers COM starts may inherit it)."""

    def __init__(self, tmp_path, extra_env=None, command=None):
        self.stderr_path = tmp_path / "session-stderr.txt"
        env = dict(os.environ, **(extra_env or {}))
        command = command or [SESSION_EXE, "chrome-extension://x/"]
        with open(self.stderr_path, "wb") as stderr:
            self.proc = subprocess.Popen(loader() + command,
                                         stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                         stderr=stderr, env=env)
        self.pending = b""

    def send(self, message):
        self.proc.stdin.write(frame(message))
        self.proc.stdin.flush()

    def read(self, timeout=TIMEOUT):
        deadline = time.monotonic() + timeout
        fd = self.proc.stdout.fileno()
        while True:
            if len(self.pending) >= 4:
                (length,) = struct.unpack("<I", self.pending[:4])
                if len(self.pending) >= 4 + length:
                    body, self.pending = self.pending[4:4 + length], self.pending[4 + length:]
                    return json.loads(body)
            left = deadline - time.monotonic()
            assert left > 0 and select.select([fd], [], [], left)[0], \
                f"no message within {timeout} s; stderr: {self.stderr()!r}"
            chunk = os.read(fd, 65536)
            assert chunk, f"the port's output ended; stderr: {self.stderr()!r}"
            self.pending += chunk

    def request(self, message):
        self.send(message)
        return self.read()

    def close_port(self):
        self.proc.stdin.close()
        return self.proc.wait(TIMEOUT)

    def kill_port(self):
        self.proc.kill()
        return self.proc.wait(TIMEOUT)

    def stderr(self):
        return self.stderr_path.read_text(encoding="utf-8", errors="replace")

    def end(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()


@pytest.fixture
def session(tmp_path):
    runs = []

    def start(extra_env=None, command=None):
        runs.append(Session(tmp_path, extra_env, command))
        return runs[-1]

    yield start
    for run in runs:
        run.end()


@pytest.fixture
def server(tmp_path):
    recorder = Recorder(tmp_path, "session", SERVER_EXE)
    import_registry(loader(), tmp_path / "server.reg",
                    registration(r"HKEY_LOCAL_MACHINE\Software\Classes", recorder.command))
    return recorder


def events(recorder):
    return [(r["kind"], r["url"], r["cancel"]) for r in recorder.records()
            if r["event"] == "BeforeNavigate2"]


def navigate(url, by_hand=False, id_=1):
    return {"type": "navigate", "id": id_, "url": url, "request_body": "", "request_headers": "",
            "byHand": by_hand}


# Windows exist only with an X display under Wine; the recording server's
# (the object's window, whose handle get_HWND gives) too.
needs_display = pytest.mark.skipif(not os.environ.get("DISPLAY") or not shutil.which("xdotool"),
                                   reason="no X display or no xdotool")


# --- against the recording server ------------------------------------------------

# (kind, url, Cancel the host leaves, what the port then says)
TABLE = [
    ("top", BASE + "/listed/page", 0, None),
    ("top", "http://elsewhere.test/typed", -1,
     {"type": "return", "from": 1, "url": "http://elsewhere.test/typed", "reason": "default",
      "rule": None}),
    ("frame", "http://elsewhere.test/frame", 0, None),
    ("top", "https://login.test/", 0, None),
    ("top", "http://none.test/", 0, None),
    ("post", "http://elsewhere.test/form", 0,
     {"type": "kept", "from": 1, "url": "http://elsewhere.test/form", "why": "post"}),
    ("top", BASE + "/listed/out/x", -1,
     {"type": "return", "from": 1, "url": BASE + "/listed/out/x", "reason": "sitelist",
      "rule": "!127.0.0.1/listed/out"}),
    ("top", "file:///C:/x.html", 0, None),
    ("top", "HTTP://ELSEWHERE.TEST:80/Upper", -1,
     {"type": "return", "from": 1, "url": "HTTP://ELSEWHERE.TEST:80/Upper", "reason": "default",
      "rule": None}),
]


def test_decision_table_through_com(server, session):
    """The first navigation (the host's own, to an unlisted URL) and every
    row of the table, fired by the server after the window was shown; then
    the window closes, the host lets it go, and with the port closed it
    ends."""
    first = BASE + "/unlisted-first"
    server.answer({}, fire=[(kind, url) for kind, url, _, _ in TABLE])
    host = session()
    assert host.request(RULES) == {"type": "rules", "count": 4}
    assert host.request(navigate(first)) == \
        {"type": "reply", "id": 1, "reply": "Navigate IE succeeded: 0"}
    said = [host.read() for _, _, _, message in TABLE if message]
    assert said == [message for _, _, _, message in TABLE if message]
    fired = wait_for("every event fired", lambda: len(events(server)) == len(TABLE) + 1
                     and events(server))
    assert fired == [("top", first, 0)] + [(kind, url, cancel) for kind, url, cancel, _ in TABLE]

    server.touch("hidden")
    try:
        records = wait_for("the server's end", lambda: (r := server.records())
                           and r[-1]["event"] == "end" and r)
    except AssertionError:
        print("\n".join(json.dumps(r) for r in server.records()), host.stderr())
        raise
    kinds = [r["event"] for r in records]
    assert kinds.index("Advise") < kinds.index("Navigate")
    assert kinds.index("get_HWND") < kinds.index("Unadvise") < kinds.index("final_release")
    assert not records[-1]["timed_out"]
    assert "window 1 closed: no longer visible\n" in host.stderr()
    assert host.close_port() == 0
    wait_for("no watcher left", lambda: not watchers(), NOTICE)


@pytest.mark.parametrize("how", ["closed", "killed"])
def test_returns_start_the_named_browser_once_the_port_is_gone(server, session, tmp_path, how):
    """The port closes (stdin ends) or its process is killed, as browsers
    end hosts: the watcher keeps the window, starts the stand-in browser
    with exactly the returned URL, keeps listed ones, and ends once the
    window has closed."""
    argv_log = tmp_path / "argv.jsonl"
    returned = "http://elsewhere.test/after?q=%22a%20b%22&r=\\"
    server.answer({}, later=[("top", returned), ("top", BASE + "/listed/stays")])
    host = session({"NAVBRIDGE_ARGV_LOG": windows_path(argv_log)})
    rules = dict(RULES, browserPath=windows_path(ARGV_RECORDER),
                 browserParameters=["--from-session", "--url=${url}"])
    host.request(rules)
    assert host.request(navigate(BASE + "/listed/first"))["reply"] == "Navigate IE succeeded: 0"
    assert len(watchers()) == 1
    assert (host.close_port() if how == "closed" else host.kill_port()) == \
        (0 if how == "closed" else -signal.SIGKILL)

    server.touch("go")
    wait_for("both later events", lambda: len(events(server)) == 3)
    assert events(server)[1:] == [("top", returned, -1), ("top", BASE + "/listed/stays", 0)]
    started = wait_for("the stand-in browser's record", lambda: argv_log.exists()
                       and argv_log.read_text().splitlines())
    assert [json.loads(line) for line in started] == [["--from-session", "--url=" + returned]]
    assert len(watchers()) == 1
    server.touch("hidden")
    wait_for("no watcher left", lambda: not watchers(), NOTICE)


def test_watching_survives_the_end_of_firefoxs_job(server, session, tmp_path):
    """Started as Firefox starts a host on Windows (its manifest path and the
    extension's id as arguments, in a job that kills its processes and lets
    them break away): once the job is ended, the watcher, started out of
    it, still returns the window's unlisted URLs by starting the browser."""
    argv_log = tmp_path / "argv.jsonl"
    kill_file = tmp_path / "end-the-job"
    returned = "http://elsewhere.test/after-the-job"
    server.answer({}, later=[("top", returned)])
    host = session({"NAVBRIDGE_ARGV_LOG": windows_path(argv_log)},
                   [JOB_LAUNCHER, windows_path(kill_file), windows_path(SESSION_EXE),
                    r"C:\navbridge\org.navbridge.session.firefox.json", "navbridge@example.org"])
    host.request(dict(RULES, browserPath=windows_path(ARGV_RECORDER)))
    assert host.request(navigate(BASE + "/listed/first"))["reply"] == "Navigate IE succeeded: 0"
    kill_file.touch()
    assert host.proc.wait(TIMEOUT) == 0
    assert len(watchers()) == 1, host.stderr()
    server.touch("go")
    started = wait_for("the stand-in browser's record", lambda: argv_log.exists()
                       and argv_log.read_text().splitlines())
    assert [json.loads(line) for line in started] == [[returned]]
    assert events(server)[1:] == [("top", returned, -1)]
    server.touch("hidden")
    wait_for("no watcher left", lambda: not watchers(), NOTICE)


@needs_display
def test_a_hung_then_crashed_internet_explorer_costs_nothing(server, session):
    """The server stops answering: the host, which asks Internet Explorer
    nothing to watch a window, answers its port at once and keeps the
    window. Then the server process dies: its window goes with it, and the
    host, its port closed, ends."""
    host = session()
    host.request(RULES)
    assert host.request(navigate(BASE + "/listed/first"))["reply"] == "Navigate IE succeeded: 0"
    server.touch("hang")
    wait_for("the server hung", lambda: any(r["event"] == "hang" for r in server.records()))
    time.sleep(3)  # a few checks of the window
    for n in range(3):
        started = time.monotonic()
        assert host.request({"type": "ping", "id": n})["type"] == "reply"
        assert time.monotonic() - started < 2
    assert len(watchers()) == 1
    prefix = os.environ["WINEPREFIX"]
    hung = [pid for pid, (_, _, env_prefix, command) in bounded.processes().items()
            if env_prefix == prefix and "recording_ie_server.exe" in command]
    assert len(hung) == 1
    os.kill(hung[0], signal.SIGKILL)
    wait_for("the window let go", lambda: "window 1 closed: its window is gone\n" in host.stderr(),
             NOTICE)
    started = time.monotonic()
    assert host.close_port() == 0
    wait_for("no watcher left", lambda: not watchers(), NOTICE)
    print(f"host ended {time.monotonic() - started:.1f} s after its port closed")


def test_ping_and_refusals_through_the_relay(session):
    host = session()
    assert host.request({"type": "ping", "id": "p"}) == {
        "type": "reply", "id": "p",
        "reply": "pong (navbridge-session: the session host for Internet Explorer)"}
    assert host.request({"type": "navigate", "id": 2}) == {
        "type": "error", "id": 2, "error": "navigate without url"}
    assert host.close_port() == 0
    wait_for("no watcher left", lambda: not watchers(), NOTICE)


# --- against Wine's Internet Explorer ------------------------------------------

def xdotool(*args):
    done = subprocess.run(["xdotool", *args], capture_output=True, text=True, timeout=TIMEOUT)
    assert done.returncode == 0, done.stderr
    return done.stdout


def ie_window():
    return wait_for("Internet Explorer's window", lambda: subprocess.run(
        ["xdotool", "search", "--onlyvisible", "--name", "Wine Internet Explorer"],
        capture_output=True, text=True, timeout=TIMEOUT).stdout.split())[0]


def type_address(window, url):
    """Clicks the address field, replaces its text with `url` and presses
    Return, as a user would."""
    xdotool("mousemove", "--window", window, "480", "64", "click", "1")
    time.sleep(0.3)
    xdotool("key", "End", "shift+Home", "BackSpace")
    xdotool("type", "--delay", "10", url)
    xdotool("key", "Return")


def paths(server):
    return [r["path"] for r in server.requests]




@needs_display
def test_typed_addresses_in_internet_explorer(session, tmp_path):
    """A listed page opens; an unlisted address typed into the address bar
    never reaches the server and comes back over the port; grey and listed
    ones are requested by Internet Explorer. With the port closed, a typed
    unlisted address starts the stand-in browser with exactly it; closing the
    window (Alt+F4) ends the host. Then the host is killed: the same typed
    address reaches the server from Internet Explorer (the control)."""
    argv_log = tmp_path / "argv.jsonl"
    with recording_server.start() as http:
        base = f"http://127.0.0.1:{http.server_address[1]}"
        host = session({"NAVBRIDGE_ARGV_LOG": windows_path(argv_log)})
        rules = dict(RULES, switchRules=["127.0.0.1/listed"], greyRules=["127.0.0.1/grey"],
                     browserPath=windows_path(ARGV_RECORDER), browserParameters=[])
        host.request(rules)
        assert host.request(navigate(base + "/listed/first"))["reply"] == \
            "Navigate IE succeeded: 0"
        wait_for("the listed page's request", lambda: "/listed/first" in paths(http))
        window = ie_window()

        type_address(window, base + "/unlisted/typed")
        assert host.read() == {"type": "return", "from": 1, "url": base + "/unlisted/typed",
                               "reason": "default", "rule": None}
        for path in ("/grey/typed", "/listed/typed"):
            type_address(window, base + path)
            wait_for(f"Internet Explorer's request for {path}", lambda: path in paths(http))
        assert "/unlisted/typed" not in paths(http)

        assert host.close_port() == 0
        type_address(window, base + "/unlisted/after-port")
        started = wait_for("the stand-in browser's record", lambda: argv_log.exists()
                           and argv_log.read_text().splitlines())
        assert [json.loads(line) for line in started] == [[base + "/unlisted/after-port"]]
        time.sleep(1)
        assert "/unlisted/after-port" not in paths(http)

        # The keyboard focus is still in the window's address field.
        xdotool("key", "alt+F4")
        wait_for("no watcher left once the window closed", lambda: not watchers(), NOTICE)

        # The control: a host that is killed watches nothing.
        host = session()
        host.request(rules)
        host.request(navigate(base + "/listed/again", id_=2))
        window = ie_window()
        for pid in watchers():
            os.kill(pid, signal.SIGKILL)
        host.kill_port()
        type_address(window, base + "/unlisted/unwatched")
        wait_for("the unwatched window's request", lambda: "/unlisted/unwatched" in paths(http))
