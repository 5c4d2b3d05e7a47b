#!/usr/bin/env python3
"""The demo's conversation with navbridge.exe (run by scripts/demo.sh).

Usage: demo.py NAVBRIDGE_EXE OUT_DIR   (WINEPREFIX and DISPLAY set)

Serves a small page on 127.0.0.1, starts the exe under 64-bit Wine, sends
"ping" and a navigation request with a POST body and headers as native
messaging frames, and prints the replies, the exe's stderr lines and exit
status, what the page's server received, and a screenshot of the display.
"""
import json
import os
import struct
import subprocess
import sys
import time

# The recording HTTP server lives with the black-box tests.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests",
                                "blackbox"))
import recording_server


def frame(value):
    body = json.dumps(value, ensure_ascii=False).encode("utf-8")
    return struct.pack("<I", len(body)) + body


def read_frame(stream):
    def exactly(n):
        data = b""
        while len(data) < n:
            chunk = stream.read(n - len(data))
            if not chunk:
                raise EOFError("navbridge.exe closed its output after %d of %d bytes" % (len(data), n))
            data += chunk
        return data
    (length,) = struct.unpack("<I", exactly(4))
    return json.loads(exactly(length).decode("utf-8"))


def converse(exe, request, out_dir):
    """Sends "ping" and `request` to the exe under Wine, then ends its input;
    prints the replies, its exit status and its stderr lines. Returns 1 when
    the navigation did not succeed, else the exe's exit status."""
    stderr_path = os.path.join(out_dir, "demo-host-stderr.txt")
    status = 0
    with open(stderr_path, "wb") as stderr_file:
        # The origin argument is what a browser passes; navbridge ignores it.
        host = subprocess.Popen(["/usr/lib/wine/wine64", exe, "chrome-extension://demo/"],
                                stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=stderr_file)
        try:
            print("-> \"ping\"")
            host.stdin.write(frame("ping"))
            host.stdin.flush()
            print("<- %s" % json.dumps(read_frame(host.stdout), ensure_ascii=False))

            print("-> %s" % json.dumps(request, ensure_ascii=False))
            host.stdin.write(frame(request))
            host.stdin.flush()
            reply = read_frame(host.stdout)
            print("<- %s" % json.dumps(reply, ensure_ascii=False))
            if not reply.startswith("Navigate IE succeeded"):
                status = 1
            host.stdin.close()
            code = host.wait(timeout=60)
            print("navbridge.exe exited with status %d after its input ended" % code)
            status = status or code
        finally:
            if host.poll() is None:
                host.kill()
            host.stdout.close()

    with open(stderr_path, "rb") as f:
        lines = f.read().decode("utf-8", "replace").splitlines()
    print("\nnavbridge.exe's standard error (%s):" % stderr_path)
    for line in lines or ["(empty)"]:
        # Internet Explorer runs as Wine's iexplore.exe, which shares the stderr.
        print("  " + line + ("   [Wine's iexplore.exe, not navbridge]" if "Wine Gecko" in line else ""))
    return status


def main():
    exe, out_dir = sys.argv[1], sys.argv[2]
    body = "greeting=Gr\u00fc\u00dfe aus navbridge \u2713&city=M\u00fcnchen"
    headers = "Content-Type: application/x-www-form-urlencoded\r\nX-Demo: navbridge\r\n"

    with recording_server.start(title="navbridge demo page") as server:
        port = server.server_address[1]
        url = "http://127.0.0.1:%d/submit?demo=1" % port
        status = converse(exe, {"url": url, "request_body": body, "request_headers": headers},
                          out_dir)

        received = server.requests
        deadline = time.time() + 60
        while not any(r["path"].startswith("/submit") for r in received) and time.time() < deadline:
            time.sleep(0.2)
    print("\nthe local server at 127.0.0.1:%d received:" % port)
    for r in received:
        print("  %s %s" % (r["method"], r["path"]))
        for name, value in r["headers"]:
            print("    %s: %s" % (name, value))
        if r["body"]:
            print("    body (%d bytes): %s" % (len(r["body"]), r["body"].decode("utf-8", "replace")))
            print("    body is exactly the bytes sent: %s" % (r["body"] == body.encode("utf-8")))
    if not any(r["path"].startswith("/submit") and r["body"] == body.encode("utf-8") for r in received):
        print("  (not the expected POST)")
        status = status or 1

    # Give the window a moment to be drawn, then photograph the display.
    time.sleep(3)
    windows = subprocess.run(["xwininfo", "-root", "-tree"], capture_output=True, text=True).stdout
    print("\nwindows on %s:" % os.environ["DISPLAY"])
    for line in windows.splitlines():
        if "Internet Explorer" in line:
            print("  " + line.strip())
    shot = os.path.join(out_dir, "demo-screenshot.png")
    subprocess.run(["import", "-display", os.environ["DISPLAY"], "-window", "root", shot], check=True)
    print("\nscreenshot of the display: %s" % shot)
    return status


if __name__ == "__main__":
    sys.exit(main())
