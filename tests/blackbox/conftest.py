"""Harness for running the host binary over real pipes.

Environment:
  NAVBRIDGE_HOST_CMD   the command that starts the host, as shell words
                       ("/path/navbridge", "/usr/lib/wine/wine64 /path/navbridge.exe").
  NAVBRIDGE_TIMEOUT    seconds to wait for a reply or an exit (default 30).
  NAVBRIDGE_EXPECT_NAVIGATION, NAVBRIDGE_EXPECT_NAVIGATION_STDERR
                       regular expressions that the reply to a navigation request
                       and the host's standard error must match in full; the
                       defaults describe a machine without Internet Explorer.

The host's standard output is never read until its end: processes that the
host starts (Wine's servers, a COM local server) may inherit it. Replies are
read by their length, and standard error goes to a file.
"""

import os
import re
import select
import shlex
import struct
import subprocess
import time

import pytest

def pytest_configure(config):
    config.addinivalue_line(
        "markers",
        "closed_descriptors: starts the host with a POSIX descriptor 0 or 1 closed; under an "
        "emulator that is not the same as a missing Windows handle (deselect with "
        "-m 'not closed_descriptors' there)")


TIMEOUT = float(os.environ.get("NAVBRIDGE_TIMEOUT", "30"))

# How long "nothing arrives" is watched for. Long enough for a host that
# answers at once to have answered.
QUIET_PERIOD = 0.3

FATAL_LINE = re.compile(r"thread 'main' failed at src/[\w/]+\.cc:\d+: (?P<text>.*)\n")


def host_command():
    words = shlex.split(os.environ.get("NAVBRIDGE_HOST_CMD", ""))
    if not words:
        pytest.fail("NAVBRIDGE_HOST_CMD must name the host binary", pytrace=False)
    return words


def frame(body: bytes) -> bytes:
    """A frame as the browser sends it: the little-endian length, then the body."""
    return struct.pack("<I", len(body)) + body


def reply_frame(text: str) -> bytes:
    """The exact frame the host sends for a reply text that needs no escapes."""
    assert all(0x20 <= ord(c) < 0x7F and c not in '"\\' for c in text)
    return frame(b'"' + text.encode() + b'"')


def _close_fds(*fds):
    def close():
        for fd in fds:
            os.close(fd)
    return close


class Host:
    """One run of the host. stdin/stdout: "pipe", or "closed" for a process
    started without that descriptor."""

    def __init__(self, tmp_path, stdin="pipe", stdout="pipe"):
        self._stderr_path = tmp_path / f"stderr-{time.monotonic_ns()}.txt"
        closed = [fd for fd, how in ((0, stdin), (1, stdout)) if how == "closed"]
        with open(self._stderr_path, "wb") as stderr_file:
            self.proc = subprocess.Popen(
                host_command(),
                stdin=subprocess.PIPE if stdin == "pipe" else subprocess.DEVNULL,
                stdout=subprocess.PIPE if stdout == "pipe" else subprocess.DEVNULL,
                stderr=stderr_file,
                preexec_fn=_close_fds(*closed) if closed else None,
            )
        self._pending = b""

    # --- standard input ---------------------------------------------------

    def send(self, data: bytes):
        try:
            self.proc.stdin.write(data)
            self.proc.stdin.flush()
        except BrokenPipeError:
            pytest.fail(f"the host stopped reading (status {self.proc.poll()}); "
                        f"stderr: {self.stderr()!r}")

    def close_stdin(self):
        self.proc.stdin.close()

    # --- standard output --------------------------------------------------

    def read_exact(self, count: int, timeout: float = TIMEOUT) -> bytes:
        deadline = time.monotonic() + timeout
        fd = self.proc.stdout.fileno()
        while len(self._pending) < count:
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([fd], [], [], left)[0]:
                pytest.fail(f"timed out waiting for {count} bytes on stdout, got {self._pending!r}; "
                            f"stderr: {self.stderr()!r}")
            chunk = os.read(fd, 65536)
            if not chunk:
                pytest.fail(f"stdout ended after {self._pending!r}, wanted {count} bytes; "
                            f"{self._exit_status()}; stderr: {self.stderr()!r}")
            self._pending += chunk
        data, self._pending = self._pending[:count], self._pending[count:]
        return data

    def read_reply_frame(self) -> bytes:
        prefix = self.read_exact(4)
        (length,) = struct.unpack("<I", prefix)
        return prefix + self.read_exact(length)

    def expect_no_output(self, period: float = QUIET_PERIOD):
        """Nothing more arrives on stdout within `period` (its end is fine)."""
        fd = self.proc.stdout.fileno()
        if self._pending:
            pytest.fail(f"unexpected bytes on stdout: {self._pending!r}")
        if select.select([fd], [], [], period)[0]:
            data = os.read(fd, 65536)
            if data:
                pytest.fail(f"unexpected bytes on stdout: {data!r}")

    # --- the end ----------------------------------------------------------

    def wait(self, timeout: float = TIMEOUT) -> int:
        try:
            return self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            pytest.fail(f"host still running after {timeout} s; stderr: {self.stderr()!r}")

    def running_after(self, period: float = QUIET_PERIOD) -> bool:
        try:
            self.proc.wait(period)
            return False
        except subprocess.TimeoutExpired:
            return True

    def _exit_status(self) -> str:
        """How the process ended, for a failure message: its status, or that
        it still runs (a child may hold its standard output open)."""
        try:
            return f"exit status {self.proc.wait(5)}"
        except subprocess.TimeoutExpired:
            return "still running"

    def stderr(self) -> str:
        return self._stderr_path.read_bytes().decode("utf-8", "replace")

    def cleanup(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        for stream in (self.proc.stdin, self.proc.stdout):
            if stream and not stream.closed:
                try:
                    stream.close()
                except BrokenPipeError:
                    pass


@pytest.fixture
def start_host(tmp_path):
    hosts = []

    def start(**kwargs) -> Host:
        host = Host(tmp_path, **kwargs)
        hosts.append(host)
        return host

    yield start
    for host in hosts:
        host.cleanup()


@pytest.fixture
def navigation_expectation():
    reply = os.environ.get("NAVBRIDGE_EXPECT_NAVIGATION", re.escape("Navigate IE failed: -2147221164"))
    stderr = os.environ.get("NAVBRIDGE_EXPECT_NAVIGATION_STDERR",
                            re.escape("CoCreateInstance result: 0x80040154\n"))
    return re.compile(reply), re.compile(stderr, re.DOTALL)
