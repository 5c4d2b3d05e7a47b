#!/usr/bin/env python3
"""The demo's conversation with navbridge.exe (run by scripts/demo.sh).

Usage: demo.py NAVBRIDGE_EXE OUT_DIR   (WINEPREFIX and DISPLAY set)

Serves a small page on 127.0.0.1, starts the exe under 64-bit Wine, sends
"ping" and a navigation request with a POST body and headers as native
messaging frames, and prints the replies, the exe's stderr lines and exit
status, what the page's server received, and a screenshot of the display.
"""
import http.server
import json
import os
import struct
import subprocess
import sys
import threading
import time

received = []


class Page(http.server.BaseHTTPRequestHandler):
    def _answer(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        received.append({"method": self.command, "path": self.path,
                         "headers": dict(self.headers.items()), "body": body})
        page = ("<!doctype html><title>navbridge demo</title>"
                "<h1>navbridge demo page</h1><p>%s %s</p>" % (self.command, self.path)).encode()
        self.send_response(200)
        self.send_header("Content-Type", "text/html; charset=utf-8")
        self.send_header("Content-Length", str(len(page)))
        self.end_headers()
        self.wfile.write(page)

    do_GET = do_POST = _answer

    def log_message(self, *args):
        pass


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


def main():
    exe, out_dir = sys.argv[1], sys.argv[2]
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Page)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    port = server.server_address[1]
    url = "http://127.0.0.1:%d/submit?demo=1" % port
    body = "greeting=Gr\u00fc\u00dfe aus navbridge \u2713&city=M\u00fcnchen"
    headers = "Content-Type: application/x-www-form-urlencoded\r\nX-Demo: navbridge\r\n"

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

            request = {"url": url, "request_body": body, "request_headers": headers}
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

    deadline = time.time() + 60
    while not any(r["path"].startswith("/submit") for r in received) and time.time() < deadline:
        time.sleep(0.2)
    print("\nthe local server at 127.0.0.1:%d received:" % port)
    for r in received:
        print("  %s %s" % (r["method"], r["path"]))
        for name, value in r["headers"].items():
            print("    %s: %s" % (name, value))
        if r["body"]:
            print("    body (%d bytes): %s" % (len(r["body"]), r["body"].decode("utf-8", "replace")))
            print("    body is exactly the bytes sent: %s" % (r["body"] == body.encode("utf-8")))
    if not any(r["path"].startswith("/submit") and r["body"] == body.encode("utf-8") for r in received):
        print("  (not the expected POST)")
        status = status or 1
    server.shutdown()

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
