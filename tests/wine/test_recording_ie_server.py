"""The host against a recording IWebBrowser2 server over real out-of-process COM.

recording_ie_server.exe is registered in the test's prefix as the machine-wide
LocalServer32 of Internet Explorer's class, in both registry views, in place of
Wine's iexplore.exe. The host's CoCreateInstance starts it; its calls are
marshalled by the type library Wine registers for IWebBrowser2. The server
answers from a script the test writes and logs every call with its arguments,
its object's final release and its own end; each case checks the reply, the
host's standard error and that log.

Environment:
  NAVBRIDGE_HOST_CMD          the Wine loader and navbridge.exe
  NAVBRIDGE_RECORDING_SERVER  recording_ie_server.exe of the same build
  WINEPREFIX                  a private prefix (wine_prefix_plugin.py)
"""

import json
import os
import re
import select
import shlex
import shutil
import struct
import subprocess
import time

import pytest

import bounded
from recording_ie import (BODY, CLSID, E_ACCESSDENIED, E_FAIL, E_NOTIMPL, HEADERS,
                          IID_IWEBBROWSER2, INET_E_RESOURCE_NOT_FOUND, NO_CLSID_PARENT,
                          PSOAINTERFACE, S_FALSE, S_OK, SHDOCVW_TYPELIB, STALL, TIMEOUT, URL,
                          Recorder, calls, expected_calls, failed, import_registry, reads,
                          registration, sized_and_shown, succeeded)

SERVER_EXE = os.environ.get("NAVBRIDGE_RECORDING_SERVER")
if not SERVER_EXE:
    pytest.skip("NAVBRIDGE_RECORDING_SERVER is not set", allow_module_level=True)


def loader():
    return shlex.split(os.environ["NAVBRIDGE_HOST_CMD"])[:-1]


def host_exe():
    return shlex.split(os.environ["NAVBRIDGE_HOST_CMD"])[-1]


# --- registration -------------------------------------------------------------


def reg_query(key, view):
    return subprocess.run(loader() + ["reg", "query", key, view], stdin=subprocess.DEVNULL,
                          capture_output=True, timeout=TIMEOUT)


@pytest.fixture
def machine_server(tmp_path):
    server = Recorder(tmp_path, "machine", SERVER_EXE)
    import_registry(loader(), tmp_path / "server.reg",
                    registration(r"HKEY_LOCAL_MACHINE\Software\Classes", server.command))
    return server


# --- the host -----------------------------------------------------------------


def frame(body):
    return struct.pack("<I", len(body)) + body


def navigation(url, body="", headers=""):
    return json.dumps({"url": url, "request_body": body, "request_headers": headers}).encode()


class HostRun:
    """The host under Wine with pipes. Replies are read frame by frame: the
    server it starts inherits its standard handles, so their end is not
    waited for."""

    def __init__(self, tmp_path):
        self.stderr_path = tmp_path / "host-stderr.txt"
        with open(self.stderr_path, "wb") as stderr:
            self.proc = subprocess.Popen(loader() + [host_exe()], stdin=subprocess.PIPE,
                                         stdout=subprocess.PIPE, stderr=stderr)
        self.pending = b""

    def read_exact(self, count, deadline):
        fd = self.proc.stdout.fileno()
        while len(self.pending) < count:
            left = deadline - time.monotonic()
            assert left > 0 and select.select([fd], [], [], left)[0], \
                f"no reply within {TIMEOUT} s; stderr: {self.stderr()!r}"
            chunk = os.read(fd, 65536)
            assert chunk, f"the host's output ended; stderr: {self.stderr()!r}"
            self.pending += chunk
        data, self.pending = self.pending[:count], self.pending[count:]
        return data

    def request(self, message):
        self.proc.stdin.write(frame(message))
        self.proc.stdin.flush()
        deadline = time.monotonic() + TIMEOUT
        (length,) = struct.unpack("<I", self.read_exact(4, deadline))
        return json.loads(self.read_exact(length, deadline))

    def finish(self):
        self.proc.stdin.close()
        status = self.proc.wait(TIMEOUT)
        self.proc.stdout.close()
        return status

    def stderr(self):
        return self.stderr_path.read_text(encoding="utf-8", errors="replace")


@pytest.fixture
def host_run(tmp_path):
    runs = []

    def start():
        runs.append(HostRun(tmp_path))
        return runs[-1]

    yield start
    for run in runs:
        if run.proc.poll() is None:
            run.proc.kill()
            run.proc.wait()


def expect_one_server(records, name="machine"):
    """One server process, started by COM, which served one object and ended
    on its own once it was released."""
    assert [r["event"] for r in records][:2] == ["start", "create"], records
    assert records[-1]["event"] == "end" and not records[-1]["timed_out"], records
    assert {r["server"] for r in records} == {name}
    assert len({r["pid"] for r in records}) == 1
    assert records[0]["command_line"].endswith("-Embedding"), records[0]
    assert [r["event"] for r in records].count("final_release") == 1


# --- the table ------------------------------------------------------------------

BODY_URL = "http://127.0.0.1:9/p\u00e4th?q=\u00df"


# name: (script, reply, calls after Navigate[, (url, body, headers)]). Sizes
# are read as height, width and set in the same order.
CASES = {
    "800x600 becomes 1024x768": (
        {"get_Height": (S_OK, 600), "get_Width": (S_OK, 800)}, succeeded(S_OK),
        reads(600, 800) + sized_and_shown(768, 1024)),
    "1280x1024 is set again": (
        {"get_Height": (S_OK, 1024), "get_Width": (S_OK, 1280)}, succeeded(S_OK),
        reads(1024, 1280) + sized_and_shown(1024, 1280)),
    "1023x767 becomes 1024x768": (
        {"get_Height": (S_OK, 767), "get_Width": (S_OK, 1023)}, succeeded(S_OK),
        reads(767, 1023) + sized_and_shown(768, 1024)),
    "1024x768 stays": (
        {"get_Height": (S_OK, 768), "get_Width": (S_OK, 1024)}, succeeded(S_OK),
        reads(768, 1024) + sized_and_shown(768, 1024)),
    "negative sizes compare signed": (
        {"get_Height": (S_OK, -1), "get_Width": (S_OK, -2000)}, succeeded(S_OK),
        reads(-1, -2000) + sized_and_shown(768, 1024)),
    "failed reads give 1024x768": (
        {"get_Height": (E_NOTIMPL,), "get_Width": (E_FAIL,)}, succeeded(S_OK),
        reads(0, 0, E_NOTIMPL, E_FAIL) + sized_and_shown(768, 1024)),
    "Navigate fails: no sizing, released hidden": (
        {"Navigate": (INET_E_RESOURCE_NOT_FOUND,), "get_Height": (S_OK, 600)},
        failed(INET_E_RESOURCE_NOT_FOUND), []),
    "put_Visible S_FALSE is a success": (
        {"get_Height": (S_OK, 900), "get_Width": (S_OK, 1200), "put_Visible": (S_FALSE,)},
        succeeded(S_FALSE), reads(900, 1200) + sized_and_shown(900, 1200, S_FALSE)),
    "put_Visible fails": (
        {"get_Height": (S_OK, 600), "get_Width": (S_OK, 800), "put_Visible": (E_ACCESSDENIED,)},
        failed(E_ACCESSDENIED), reads(600, 800) + sized_and_shown(768, 1024, E_ACCESSDENIED)),
    "POST body with U+0000 and UTF-8, headers, byte-exact": (
        {"get_Height": (S_OK, 768), "get_Width": (S_OK, 1024)}, succeeded(S_OK),
        reads(768, 1024) + sized_and_shown(768, 1024), (BODY_URL, BODY, HEADERS)),
}


def test_scripted_cases_one_object_each(machine_server, host_run):
    """The whole table through one host, request after request: every request
    makes an object of its own, in a server process of its own, released once
    before the reply (by the host's Release, or else by its CoUninitialize,
    which the server cannot tell apart). Mismatches of all cases are reported
    together."""
    host = host_run()
    problems = []
    stderr_seen = ""
    for n, (name, (script, reply, after, *request)) in enumerate(CASES.items()):
        url, body, headers = request[0] if request else (f"{URL}&case={n}", "", "")
        machine_server.answer(script)
        got = host.request(navigation(url, body, headers))
        stderr = host.stderr()
        new_stderr, stderr_seen = stderr[len(stderr_seen):], stderr
        records = machine_server.records()
        pids = list(dict.fromkeys(r["pid"] for r in records))
        own = [r for r in records if len(pids) == n + 1 and r["pid"] == pids[-1]]
        expected = expected_calls(url, body, headers, script, after)
        # The end record of this server may still be on its way.
        got_calls = calls(own)
        for what, ok, detail in (
                ("reply", got == reply, got),
                ("stderr", new_stderr == NO_CLSID_PARENT, new_stderr),
                ("a new server process", len(pids) == n + 1, pids),
                ("started by COM", own[:1] and own[0]["command_line"].endswith("-Embedding"),
                 own[:1]),
                ("calls", got_calls == expected, got_calls)):
            if not ok:
                problems.append(f"{name}: {what}: {detail!r}")
    assert host.finish() == 0
    records = machine_server.ended(len(CASES))
    for pid in dict.fromkeys(r["pid"] for r in records):
        own = [r["event"] for r in records if r["pid"] == pid]
        if own.count("create") != 1 or own.count("final_release") != 1 or own[-1] != "end":
            problems.append(f"server {pid}: {own}")
    if any(r["event"] == "end" and r["timed_out"] for r in records):
        problems.append("a server timed out")
    assert not problems, "\n".join(problems)


OVERRIDE_KEY = rf"HKCU\Software\Classes\CLSID\{CLSID}"


def test_user_override_removed_and_machine_server_used(tmp_path, host_run):
    machine = Recorder(tmp_path, "machine", SERVER_EXE)
    # A second copy of the server, under another name, logging elsewhere.
    copy = tmp_path / "override_ie_server.exe"
    shutil.copyfile(SERVER_EXE, copy)
    override = Recorder(tmp_path, "override", copy)
    import_registry(loader(), tmp_path / "server.reg",
                    registration(r"HKEY_LOCAL_MACHINE\Software\Classes", machine.command)
                    # Wine has one such key for both views (checked below).
                    + registration(r"HKEY_CURRENT_USER\Software\Classes", override.command,
                                   views=("",)))
    machine.answer({"get_Height": (S_OK, 600), "get_Width": (S_OK, 800)})

    host = host_run()
    reply = host.request(navigation(URL))
    assert reply == succeeded(S_OK), (host.stderr(), machine.records(), override.records())
    assert host.finish() == 0
    # Nothing went to the copy. (Wine 8 does not merge HKCU's classes into
    # HKCR: a host that skipped the cleanup still got the machine's server.
    # So on Wine the deletion is shown by the line below and the queries.)
    assert override.records() == []
    # The override was there, and went. One key for both views in Wine: the
    # 32-bit pass deletes it, the 64-bit pass finds nothing.
    assert host.stderr() == "RegDeleteTreeW succeeded\n"
    records = machine.ended(1)
    expect_one_server(records)
    assert calls(records)[-4:] == sized_and_shown(768, 1024) + [("final_release", {})]
    for view in ("/reg:32", "/reg:64"):
        assert reg_query(OVERRIDE_KEY, view).returncode != 0


def test_stalled_server_fails_the_wait_with_evidence():
    """A server that never answers Navigate: the Wine tiers' bounded talk to
    a host gives up once its bound has run out, and the evidence shows the
    host and the server still running and the server's log ending in the
    Navigate call it never answered."""
    # In the prefix's folder, so that the evidence (which shows the logs under
    # its work directory) includes the server's.
    work = os.path.dirname(os.environ["WINEPREFIX"])
    server = Recorder(work, "stalled", SERVER_EXE)
    import_registry(loader(), os.path.join(work, "server.reg"),
                    registration(r"HKEY_LOCAL_MACHINE\Software\Classes", server.command))
    server.answer({"Navigate": STALL})
    bound = 45
    started = None

    def start_clock():
        nonlocal started
        started = time.monotonic()

    with pytest.raises(bounded.Stalled) as stall:
        bounded.talk_to_host(
            work, "stalled host", loader() + [host_exe()], dict(os.environ),
            [("ping", b'"ping"', "pong (navbridge: native messaging host for Internet Explorer)",
              None),
             ("navigation", navigation(URL), succeeded(S_OK), start_clock)],
            TIMEOUT, bound, os.path.join(work, "host-stderr.txt"))
    waited = time.monotonic() - started
    assert str(stall.value) == f"stalled host: no reply to navigation within {bound} s"
    assert bound <= waited < bound + 15, waited
    evidence = stall.value.evidence
    running = evidence.split("\nlast ")[0]
    assert "navbridge.exe" in running and "recording_ie_server.exe" in running, evidence
    server_log = evidence.split("lines of stalled-calls.jsonl:\n")[1].split("\nlast ")[0]
    assert server_log.splitlines()[-1].startswith('  | {"server": "stalled"'), evidence
    assert '"event": "Navigate"' in server_log.splitlines()[-1], evidence
    print(f"what the stall showed:\n{evidence}")


def test_fresh_prefix_registers_iwebbrowser2_marshaling():
    """The proxy/stub entries the server relies on come with Wine's prefix."""
    with open(os.path.join(os.environ["WINEPREFIX"], "system.reg"), encoding="utf-8",
              errors="replace") as f:
        system = f.read()

    def default_value(key):
        match = re.search(r"^\[" + re.escape(key.replace("\\", "\\\\")) + r"\] \d+\n"
                          r"(?:#.*\n)*@=\"([^\"]*)\"", system, re.M | re.I)
        return match and match.group(1)

    interface = rf"Software\Classes\Interface\{IID_IWEBBROWSER2}"
    assert default_value(interface + r"\ProxyStubClsid32") == PSOAINTERFACE
    assert default_value(interface + r"\TypeLib") == SHDOCVW_TYPELIB
    assert re.search(r"^\[Software\\\\Classes\\\\Typelib\\\\" + re.escape(SHDOCVW_TYPELIB)
                     + r"\\\\1\.1\\\\0\\\\win64\]", system, re.M | re.I)
