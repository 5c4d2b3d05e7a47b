"""An HTTP server on 127.0.0.1 that records every request it gets.

    with recording_server.start(title="navbridge demo page") as server:
        port = server.server_address[1]
        ...
        server.requests   # what has arrived so far, in order

Each request is a dict: "method", "path", "headers" (a list of [name, value]
pairs, in the order they came) and "body" (bytes). GET, POST and HEAD are
answered with 200 and a small HTML page naming the method and path.

Used by test_windows_only.py (the navigation tests), tests/wine and the demo;
the last two put this folder on sys.path themselves.
"""

import contextlib
import html
import http.server
import threading


class _Handler(http.server.BaseHTTPRequestHandler):
    def _record(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        self.server.requests.append({
            "method": self.command,
            "path": self.path,
            "headers": [[name, value] for name, value in self.headers.items()],
            "body": body,
        })
        title = html.escape(self.server.title)
        page = (f"<!doctype html><title>{title}</title><h1>{title}</h1>"
                f"<p>{html.escape(self.command)} {html.escape(self.path)}</p>").encode()
        self.send_response(200)
        self.send_header("Content-Type", "text/html; charset=utf-8")
        self.send_header("Content-Length", str(len(page)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(page)

    do_GET = do_POST = do_HEAD = _record

    def log_message(self, *args):
        pass


@contextlib.contextmanager
def start(title="navbridge test page"):
    """Serves on a free port from a daemon thread until the block ends; the
    server's `requests` stay readable afterwards."""
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), _Handler)
    server.requests = []
    server.title = title
    threading.Thread(target=server.serve_forever, daemon=True).start()
    try:
        yield server
    finally:
        server.shutdown()
        server.server_close()


def to_json(requests):
    """`requests` as JSON values: each body becomes the text whose code points
    are its bytes (latin-1), so that any bytes survive the trip."""
    return [dict(r, body=r["body"].decode("latin-1")) for r in requests]


def from_json(records):
    """The requests that to_json turned into `records`, bodies as bytes again."""
    return [dict(r, body=r["body"].encode("latin-1")) for r in records]
