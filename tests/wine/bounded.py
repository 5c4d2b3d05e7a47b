"""Bounded waits for the Wine tiers, and the evidence a stall leaves.

Every wait on a Wine process has a bound. When one runs out, the caller gets
`Stalled`, which carries what was still running at that moment (our own
descendants and every process of a Wine prefix under the run's work
directory: the wineserver and the COM servers Wine starts leave our process
tree) and the last lines of each log in the work directory. The tier fails
there and then, with that evidence printed, instead of hanging until an
outer timeout.
"""

import contextlib
import json
import os
import select
import struct
import subprocess
import time

LOG_SUFFIXES = (".log", ".txt", ".jsonl")
TAIL_LINES = 15


class Stalled(Exception):
    """A bounded wait ran out; `evidence` was taken when it did."""

    def __init__(self, what, evidence):
        super().__init__(what)
        self.evidence = evidence


def stalled(work, what):
    return Stalled(what, evidence(work))


def processes():
    """{pid: (ppid, seconds running, WINEPREFIX, command line)} of every process."""
    ticks = os.sysconf("SC_CLK_TCK")
    with open("/proc/uptime") as f:
        uptime = float(f.read().split()[0])
    found = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            with open(f"/proc/{entry}/cmdline", "rb") as f:
                command = f.read().replace(b"\0", b" ").decode(errors="replace").strip()
            with open(f"/proc/{entry}/environ", "rb") as f:
                environ = f.read().split(b"\0")
        except OSError:
            continue
        prefix = next((e[len(b"WINEPREFIX="):].decode(errors="replace")
                       for e in environ if e.startswith(b"WINEPREFIX=")), "")
        found[int(entry)] = (int(fields[1]), uptime - int(fields[19]) / ticks, prefix, command)
    return found


def running(work):
    """Lines for the processes that are ours: descendants of this one, and
    any process of a prefix under `work`."""
    table = processes()
    me = os.getpid()

    def ours(pid):
        seen = set()
        while pid in table and pid not in seen:
            if pid == me:
                return True
            seen.add(pid)
            pid = table[pid][0]
        return False

    rows = []
    for pid, (ppid, seconds, prefix, command) in sorted(table.items()):
        if pid != me and (ours(ppid) or prefix.startswith(os.path.join(work, ""))):
            rows.append(f"  {pid:>7} {ppid:>7} {seconds:8.1f} s  {command[:300]}")
    return rows


def is_prefix(path):
    return os.path.isdir(os.path.join(path, "drive_c")) or os.path.isdir(
        os.path.join(path, "dosdevices"))


def owned_logs(work):
    """The logs under `work`, oldest first, leaving Wine prefixes out."""
    logs = []
    for dirpath, dirnames, filenames in os.walk(work):
        dirnames[:] = [d for d in dirnames if not is_prefix(os.path.join(dirpath, d))]
        logs += [os.path.join(dirpath, name) for name in filenames
                 if name.endswith(LOG_SUFFIXES)]
    return sorted(logs, key=lambda path: os.stat(path).st_mtime)


def evidence(work, lines=TAIL_LINES):
    out = ["still running (pid, parent, running for, command):"]
    out += running(work) or ["  (nothing)"]
    for path in owned_logs(work):
        with open(path, "rb") as f:
            tail = f.read().decode(errors="replace").splitlines()[-lines:]
        out.append(f"last {len(tail)} lines of {os.path.relpath(path, work)}:")
        out += [f"  | {line}" for line in tail]
    return "\n".join(out)


def run(work, what, command, timeout, **kwargs):
    """subprocess.run(command, timeout=timeout, **kwargs), except that when
    the bound runs out the evidence is taken while the command still runs,
    the command is killed and Stalled is raised."""
    with subprocess.Popen(command, **kwargs) as process:
        try:
            out, err = process.communicate(timeout=timeout)
        except subprocess.TimeoutExpired:
            error = stalled(work, f"{what}: not done within {timeout} s")
            process.kill()
            try:
                process.communicate(timeout=10)
            except subprocess.TimeoutExpired:
                pass  # a Wine process it started still holds a pipe
            raise error
    return subprocess.CompletedProcess(command, process.returncode, out, err)


def frame(body):
    return struct.pack("<I", len(body)) + body


class FrameReader:
    """Reads reply frames by their length: Wine's processes inherit the
    host's stdout, so its end is never waited for."""

    def __init__(self, fd):
        self.fd = fd
        self.pending = b""

    def read_exact(self, count, deadline):
        """`count` bytes; None when the output ends first; TimeoutError when
        the deadline passes."""
        while len(self.pending) < count:
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([self.fd], [], [], left)[0]:
                raise TimeoutError
            chunk = os.read(self.fd, 65536)
            if not chunk:
                return None
            self.pending += chunk
        data, self.pending = self.pending[:count], self.pending[count:]
        return data

    def reply(self, timeout):
        deadline = time.monotonic() + timeout
        prefix = self.read_exact(4, deadline)
        if prefix is None:
            return None
        body = self.read_exact(struct.unpack("<I", prefix)[0], deadline)
        return None if body is None else json.loads(body)


def talk_to_host(work, name, command, env, messages, first_timeout, timeout, stderr_path,
                 timings=None):
    """Starts a host, sends each message (after its `before` step) and reads
    its reply, then closes the host's input and waits for its end. The first
    reply may take `first_timeout` seconds (the process starts), every other
    wait `timeout`; a wait that runs out raises Stalled.

    messages: (label, message bytes, expected reply, before step or None).
    Returns {name, replies: [(label, reply)], status, stderr, expected, ok};
    a reply other than the expected one ends the talk (ok False)."""
    started = time.monotonic()
    with open(stderr_path, "wb") as stderr_file:
        host = subprocess.Popen(command, env=env, stdin=subprocess.PIPE,
                                stdout=subprocess.PIPE, stderr=stderr_file)
    reader = FrameReader(host.stdout.fileno())
    replies = []
    ok = True
    status = None
    try:
        for label, message, expected, before in messages:
            if before:
                before()
            try:
                host.stdin.write(frame(message))
                host.stdin.flush()
            except BrokenPipeError:
                pass  # the host has ended: its output ends too, read below
            bound = timeout if replies else first_timeout
            try:
                reply = reader.reply(bound)
            except TimeoutError:
                raise stalled(work, f"{name}: no reply to {label} within {bound} s") from None
            if timings is not None:
                timings.append((f"{name}: reply to {label}", time.monotonic() - started))
            replies.append((label, reply))
            if reply != expected:
                print(f"{name}: reply to {label}: {reply!r}, expected {expected!r}", flush=True)
                ok = False
                break
        with contextlib.suppress(BrokenPipeError):
            host.stdin.close()
        try:
            status = host.wait(timeout)
        except subprocess.TimeoutExpired:
            raise stalled(work, f"{name}: the host did not end within {timeout} s "
                                "of its input's end") from None
        if timings is not None:
            timings.append((f"{name}: host ended", time.monotonic() - started))
    finally:
        if host.poll() is None:
            host.kill()
            host.wait()
        host.stdout.close()
    with open(stderr_path, encoding="utf-8", errors="replace") as f:
        stderr = f.read()
    return {"name": name, "replies": replies, "status": status, "stderr": stderr,
            "expected": len(messages), "ok": ok}
