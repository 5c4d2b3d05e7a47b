#!/usr/bin/env python3
"""What the session host's watcher costs while it only watches: its CPU
time over a quiet stretch and its resident memory, with one and with ten
windows of the recording IWebBrowser2 server watched, under 64-bit Wine.

  bench/session_idle.sh     (builds nothing; runs this in a prefix of its own)

Prints one line per window count. Figures, not goals: the watcher wakes
once a second while it watches and asks user32 about each window.
"""

import os
import sys
import time
from pathlib import Path

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "wine"))
import recording_ie  # noqa: E402

BUILD = Path(os.environ.get("NAVBRIDGE_BUILD", "build/win64")).resolve()
os.environ.setdefault("NAVBRIDGE_HOST_CMD", f"/usr/lib/wine/wine64 {BUILD}/src/navbridge.exe")
os.environ.setdefault("NAVBRIDGE_SESSION_EXE", str(BUILD / "src/navbridge-session.exe"))
for name in ("NAVBRIDGE_RECORDING_SERVER", "NAVBRIDGE_ARGV_RECORDER", "NAVBRIDGE_JOB_LAUNCHER"):
    os.environ.setdefault(name, "unused")
import test_session_host as session_host  # noqa: E402

QUIET_SECONDS = int(os.environ.get("NAVBRIDGE_QUIET_SECONDS", "20"))


def cpu_seconds(pid):
    fields = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def resident_kib(pid):
    line = next(l for l in Path(f"/proc/{pid}/status").read_text().splitlines()
                if l.startswith("VmRSS"))
    return int(line.split()[1])


def measure(work, windows):
    server = recording_ie.Recorder(work, f"idle{windows}", BUILD / "tests/recording_ie_server.exe")
    recording_ie.import_registry(session_host.loader(), work / f"idle{windows}.reg",
                                 recording_ie.registration(r"HKEY_LOCAL_MACHINE\Software\Classes",
                                                           server.command))
    host = session_host.Session(work)
    try:
        host.request(session_host.RULES)
        for n in range(windows):
            reply = host.request(session_host.navigate(session_host.BASE + "/listed/x", id_=n))
            assert reply["reply"] == "Navigate IE succeeded: 0", reply
        time.sleep(3)
        (pid,) = session_host.watchers()
        before = cpu_seconds(pid)
        time.sleep(QUIET_SECONDS)
        used = cpu_seconds(pid) - before
        print(f"session host watching {windows:2} window(s): CPU {used * 1000 / QUIET_SECONDS:.1f} ms/s "
              f"over {QUIET_SECONDS} s, resident {resident_kib(pid) / 1024:.1f} MiB", flush=True)
        host.close_port()
        server.touch("hidden")
        session_host.wait_for("the watcher's end", lambda: not session_host.watchers(), 30)
    finally:
        host.end()


def main():
    work = Path(os.environ["NAVBRIDGE_BENCH_WORK"])
    for windows in (1, 10):
        measure(work, windows)


if __name__ == "__main__":
    main()
