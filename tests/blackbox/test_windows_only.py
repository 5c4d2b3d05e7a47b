"""What only Windows has, run against the Windows exe under Wine.

- standard handles that are null or INVALID_HANDLE_VALUE, and Windows pipes
  whose other end is closed (ERROR_BROKEN_PIPE, ERROR_NO_DATA), made by
  spawn_with_handles.exe;
- the per-user override of Internet Explorer's class registration;
- real navigation: Internet Explorer posting to a local HTTP server.

Environment, besides the harness's (conftest.py):
  NAVBRIDGE_SPAWN_EXE  spawn_with_handles.exe of the same build; without it
                       this module is skipped.
  DISPLAY              an X server for Internet Explorer's window; without it
                       the navigation tests are skipped.
Each test expects a Wine prefix of its own, as made fresh by wineboot
(tests/wine/wine_prefix_plugin.py provides one).
"""

import json
import os
import re
import shlex
import subprocess
import time

import pytest

import recording_server
from conftest import FATAL_LINE, frame, host_command, reply_frame

SPAWN_EXE = os.environ.get("NAVBRIDGE_SPAWN_EXE")
if not SPAWN_EXE:
    pytest.skip("NAVBRIDGE_SPAWN_EXE is not set: not a Windows build under Wine",
                allow_module_level=True)

PONG = "pong (navbridge: native messaging host for Internet Explorer)"
SUCCEEDED = "Navigate IE succeeded: 0"
NO_CLSID_PARENT = "RegOpenKeyExW returns: 2\n" * 2
WINE_GECKO_MISSING = "Could not find Wine Gecko. HTML rendering will be disabled.\n"
OVERRIDE_KEY = r"HKCU\Software\Classes\CLSID\{0002DF01-0000-0000-C000-000000000046}"


def navigation(url, body="", headers="", ensure_ascii=True):
    return json.dumps({"url": url, "request_body": body, "request_headers": headers},
                      ensure_ascii=ensure_ascii).encode()


ABOUT_BLANK = navigation("about:blank")


def windows_path(path):
    """The Wine (Z: drive) name of an absolute Unix path."""
    return "Z:" + os.path.abspath(path).replace("/", "\\")


def loader():
    """The Wine loader words of NAVBRIDGE_HOST_CMD (all but the exe)."""
    return host_command()[:-1]


def use_spawn(monkeypatch, stdin, stdout, stderr):
    """Makes start_host run the exe through spawn_with_handles.exe."""
    words = host_command()
    spawned = loader() + [SPAWN_EXE, stdin, stdout, stderr, windows_path(words[-1])]
    monkeypatch.setenv("NAVBRIDGE_HOST_CMD", shlex.join(spawned))


def reg(*args):
    """Runs Wine's reg.exe in the test's prefix; returns its exit status."""
    return subprocess.run(loader() + ["reg", *args], stdin=subprocess.DEVNULL,
                          stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                          timeout=120).returncode


def expect_quiet_end(host):
    assert host.wait() == 0
    host.expect_no_output()
    assert host.stderr() == ""


# --- standard handles -------------------------------------------------------
# Wine passes an INVALID_HANDLE_VALUE standard handle on to the child as a null
# one; on Windows the two kinds stay apart.


@pytest.mark.parametrize("rest, status, fatal", [
    (b"", 0, None),
    (b"\x06\x00", 0, None),
    (b"\x0a\x00\x00\x00\"ab", 101, "Failed to read the message: unexpected end of file"),
])
def test_handles_input_pipe_closed_by_its_writer(start_host, monkeypatch, rest, status, fatal):
    # Reads from the Windows pipe then fail with ERROR_BROKEN_PIPE.
    use_spawn(monkeypatch, "pipe", "pipe", "inherit")
    host = start_host()
    host.send(frame(b'"ping"'))
    assert host.read_reply_frame() == reply_frame(PONG)
    host.send(rest)
    host.close_stdin()
    assert host.wait() == status
    host.expect_no_output()
    if fatal is None:
        assert host.stderr() == ""
    else:
        match = FATAL_LINE.fullmatch(host.stderr())
        assert match and match["text"] == fatal, host.stderr()


@pytest.mark.parametrize("kind", ["null", "invalid"])
def test_handles_missing_input_ends_at_once(start_host, monkeypatch, kind):
    use_spawn(monkeypatch, kind, "pipe", "inherit")
    host = start_host()
    expect_quiet_end(host)


@pytest.mark.parametrize("kind", ["null", "invalid"])
def test_handles_missing_output_drops_replies(start_host, monkeypatch, kind):
    use_spawn(monkeypatch, "pipe", kind, "inherit")
    host = start_host()
    host.send(frame(b'"ping"') + frame(ABOUT_BLANK) + frame(b'"x"') + frame(b'"ping"'))
    host.close_stdin()
    assert host.wait() == 0
    host.expect_no_output()
    # The navigation was carried out: its registry lines are there.
    assert host.stderr() == NO_CLSID_PARENT


@pytest.mark.parametrize("kind", ["null", "invalid"])
def test_handles_missing_error_drops_diagnostics(start_host, monkeypatch, kind):
    use_spawn(monkeypatch, "pipe", "pipe", kind)
    host = start_host()
    host.send(frame(ABOUT_BLANK))
    assert host.read_reply_frame() == reply_frame(SUCCEEDED)
    host.send(frame(b'"ping"'))
    assert host.read_reply_frame() == reply_frame(PONG)
    host.close_stdin()
    expect_quiet_end(host)


def test_handles_output_pipe_closed_by_its_reader(start_host, monkeypatch):
    # Writes to the Windows pipe fail with ERROR_NO_DATA (232).
    use_spawn(monkeypatch, "pipe", "closed", "inherit")
    host = start_host()
    host.send(frame(b'"ping"'))
    assert host.wait() == 101
    match = FATAL_LINE.fullmatch(host.stderr())
    assert match, host.stderr()
    assert re.fullmatch(r"Failed to flush the stdout: .+ \(os error 232\)", match["text"]), \
        host.stderr()


# --- the class registration override ----------------------------------------


def navigate_once(start_host, url="about:blank"):
    """One navigation request in a host of its own; returns its stderr."""
    host = start_host()
    host.send(frame(navigation(url)))
    assert host.read_reply_frame() == reply_frame(SUCCEEDED)
    host.close_stdin()
    assert host.wait() == 0
    return host.stderr()


def override_exists(view):
    return reg("query", OVERRIDE_KEY, view) == 0


def test_registry_fresh_prefix_has_no_classes_key(start_host):
    assert navigate_once(start_host) == NO_CLSID_PARENT


def test_registry_no_override_writes_nothing(start_host):
    other = r"HKCU\Software\Classes\CLSID\{11111111-2222-3333-4444-555555555555}"
    assert reg("add", other, "/ve", "/d", "unrelated", "/f") == 0
    assert navigate_once(start_host) == ""
    assert reg("query", other) == 0


# Wine keeps one HKCU\Software\Classes\CLSID for both registry views: a key
# written through either view is seen, and deleted, through both. So the
# 32-bit pass deletes it and the 64-bit pass finds nothing.
@pytest.mark.parametrize("views", [["/reg:32"], ["/reg:64"], ["/reg:32", "/reg:64"]])
def test_registry_override_is_deleted_with_its_subtree(start_host, views):
    for view in views:
        assert reg("add", OVERRIDE_KEY + r"\LocalServer32", "/ve", "/d", r"C:\evil.exe", "/f",
                   view) == 0
        assert reg("add", OVERRIDE_KEY + r"\InprocServer32\Deeper", "/v", "ThreadingModel",
                   "/d", "Both", "/f", view) == 0
        assert reg("add", OVERRIDE_KEY, "/v", "AppID", "/d", "{evil}", "/f", view) == 0
    assert override_exists("/reg:32") and override_exists("/reg:64")
    assert navigate_once(start_host) == "RegDeleteTreeW succeeded\n"
    assert not override_exists("/reg:32")
    assert not override_exists("/reg:64")


# --- real navigation --------------------------------------------------------


@pytest.fixture
def http_server(tmp_path):
    """An HTTP server on 127.0.0.1 that records every request (see
    recording_server); the record is also written to tmp_path/requests.json
    at the end, and appended as one line to NAVBRIDGE_REQUEST_LOG if set."""
    with recording_server.start() as server:
        yield server
    record = recording_server.to_json(server.requests)
    (tmp_path / "requests.json").write_text(json.dumps(record, indent=1))
    report = os.environ.get("NAVBRIDGE_REQUEST_LOG")
    if report:
        with open(report, "a") as log:
            log.write(json.dumps(record) + "\n")


def wait_for_paths(server, paths, timeout=90):
    """The requests for `paths`, once all have arrived (Internet Explorer
    sends them a moment after the host has replied)."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        seen = {r["path"]: r for r in list(server.requests)}
        if all(p in seen for p in paths):
            return seen
        time.sleep(0.2)
    pytest.fail(f"requests for {paths} did not all arrive; got {server.requests!r}")


def header(request, name):
    values = [v for n, v in request["headers"] if n.lower() == name.lower()]
    return values[0] if len(values) == 1 else values


@pytest.mark.skipif(not os.environ.get("DISPLAY"), reason="Internet Explorer needs an X display")
def test_navigation_posts_body_and_headers(start_host, http_server):
    base = f"http://127.0.0.1:{http_server.server_address[1]}"
    cases = [
        ("/ascii", "a=1&b=two+words", "X-Navbridge-Test: 1\r\n"),
        ("/utf8", "name=J\u00fcrgen&city=\u6771\u4eac&smile=\U0001F600",
         "X-Navbridge-Test: 2\r\nContent-Type: text/plain; charset=utf-8\r\n"),
        ("/nul", "before\u0000after", "X-Navbridge-Test: 3\r\n"),
        ("/empty", "", "X-Navbridge-Test: 4\r\n"),
    ]
    host = start_host()
    # Raw UTF-8 in the JSON for one request, \u escapes for the others.
    for path, body, headers in cases:
        host.send(frame(navigation(base + path, body, headers, ensure_ascii=path != "/utf8")))
        assert host.read_reply_frame() == reply_frame(SUCCEEDED)
    host.send(frame(b'"ping"'))
    assert host.read_reply_frame() == reply_frame(PONG)
    host.close_stdin()
    assert host.wait() == 0
    # Internet Explorer's local server inherits the host's standard error and
    # says so once it draws a page without an HTML engine (no Wine Gecko here).
    stderr = host.stderr().replace(WINE_GECKO_MISSING, "")
    assert stderr == NO_CLSID_PARENT * len(cases)

    seen = wait_for_paths(http_server, [path for path, _, _ in cases])
    for index, (path, body, _) in enumerate(cases, start=1):
        request = seen[path]
        assert request["method"] == ("POST" if body else "GET"), request
        assert request["body"] == body.encode(), request
        assert header(request, "X-Navbridge-Test") == str(index), request
    assert header(seen["/utf8"], "Content-Type") == "text/plain; charset=utf-8"
