"""The recording IWebBrowser2 server (recording_ie_server.exe) as the Wine
tests use it: its registration in a prefix, its script, its log, and the
calls the host is expected to make."""

import json
import os
import subprocess
import time

CLSID = "{0002DF01-0000-0000-C000-000000000046}"
IID_IWEBBROWSER2 = "{D30C1661-CDAF-11D0-8A3E-00C04FC9E26E}"
# Wine's typelib marshaler (PSOAInterface) and the "Microsoft Internet
# Controls" type library (ieframe.dll).
PSOAINTERFACE = "{00020424-0000-0000-C000-000000000046}"
SHDOCVW_TYPELIB = "{EAB22AC0-30C1-11CF-A7EB-0000C05BAE0B}"
NO_CLSID_PARENT = "RegOpenKeyExW returns: 2\n" * 2
VT_EMPTY = {"vt": 0}
VT_BSTR = 8
VT_ARRAY_UI1 = 0x2011
TIMEOUT = 120

S_OK = 0
S_FALSE = 1
E_NOTIMPL = 0x80004001
E_FAIL = 0x80004005
E_ACCESSDENIED = 0x80070005
INET_E_RESOURCE_NOT_FOUND = 0x800C0005
# Scripted for Navigate: the server logs the call and never answers it.
STALL = "stall"


def signed(hr):
    return hr - (1 << 32) if hr & 0x80000000 else hr


def succeeded(hr):
    return f"Navigate IE succeeded: {signed(hr)}"


def failed(hr):
    return f"Navigate IE failed: {signed(hr)}"


def windows_path(path):
    """The Wine (Z: drive) name of an absolute Unix path."""
    return "Z:" + os.path.abspath(path).replace("/", "\\")


def reg_text(value):
    return '"' + value.replace("\\", "\\\\").replace('"', '\\"') + '"'


# Wine reads a LocalServer32 command line into MAX_PATH characters, " -Embedding"
# included; a longer one counts as no registration (REGDB_E_CLASSNOTREG).
MAX_COMMAND_LINE = 260 - len(" -Embedding") - 1


def server_command(exe, directory, name):
    command = f'"{windows_path(exe)}" --dir "{windows_path(directory)}" --name {name}'
    if len(command) > MAX_COMMAND_LINE:
        raise ValueError(f"server command line too long for Wine ({len(command)}): {command}")
    return command


def registration(root, command, views=("", r"\Wow6432Node")):
    """.reg lines that make `command` the LocalServer32 of the class under
    `root` (a classes key), in the 64-bit and the 32-bit registry view."""
    lines = []
    for classes in (root + view for view in views):
        key = rf"{classes}\CLSID\{CLSID}"
        lines += [f"[{key}\\LocalServer32]", f"@={reg_text(command)}", ""]
    return lines


def import_registry(loader, path, lines, env=None):
    """Writes `lines` to the .reg file `path` and imports it with Wine's
    regedit (`loader`: the Wine loader's words) into the prefix of `env`
    (else the current one)."""
    with open(path, "w", encoding="ascii", newline="") as out:
        out.write("\r\n".join(["REGEDIT4", "", *lines, ""]))
    done = subprocess.run(loader + ["regedit", "/S", windows_path(path)],
                          env=env, stdin=subprocess.DEVNULL, capture_output=True,
                          timeout=TIMEOUT)
    if done.returncode != 0:
        raise RuntimeError(f"regedit failed: {done.stderr!r}")


class Recorder:
    """One registration of the recording server: its log and script."""

    def __init__(self, directory, name, exe):
        self.log = os.path.join(directory, f"{name}-calls.jsonl")
        self.script = os.path.join(directory, f"{name}-script.txt")
        self.command = server_command(exe, directory, name)
        self.answer({})

    def answer(self, script, fire=(), later=()):
        """script: {method: (hresult,) or (hresult, value)}, or
        {"Navigate": STALL} (also get_Visible). fire and later: (kind, url)
        BeforeNavigate2 events ("top", "frame" or "post"), fired once
        put_Visible has returned, and once touch("go") has made its file."""
        with open(self.script, "w") as out:
            out.write("".join(
                f"{method} {STALL}\n" if answer == STALL else
                f"{method} 0x{answer[0]:08x}" + (f" {answer[1]}" if len(answer) > 1 else "") + "\n"
                for method, answer in script.items()))
            out.write("".join(f"fire {kind} {url}\n" for kind, url in fire))
            out.write("".join(f"later {kind} {url}\n" for kind, url in later))

    def touch(self, what):
        """Makes DIR/NAME-what: "go" fires the later events, "hidden" makes
        get_Visible say the window is closed."""
        with open(self.log[:-len("-calls.jsonl")] + f"-{what}", "w"):
            pass

    def ended(self, processes):
        """The log, once `processes` server processes have logged their end."""
        deadline = time.monotonic() + TIMEOUT
        while True:
            records = self.records()
            ends = sum(r["event"] == "end" for r in records)
            if ends >= processes or time.monotonic() > deadline:
                return records
            time.sleep(0.2)

    def records(self):
        if not os.path.exists(self.log):
            return []
        with open(self.log, encoding="utf-8") as log:
            return [json.loads(line) for line in log]


def calls(records):
    """The log without its process records, as (event, arguments) pairs."""
    out = []
    for record in records:
        if record["event"] in ("start", "end"):
            continue
        rest = {k: v for k, v in record.items() if k not in ("server", "pid", "event", "object")}
        out.append((record["event"], rest))
    return out


def sized_and_shown(height, width, visible_hr=S_OK):
    return [("put_Height", {"value": height}), ("put_Width", {"value": width}),
            ("put_Visible", {"value": -1, "hr": f"0x{visible_hr:08x}"})]


def reads(height, width, height_hr=S_OK, width_hr=S_OK):
    return [("get_Height", {"value": height, "hr": f"0x{height_hr:08x}"}),
            ("get_Width", {"value": width, "hr": f"0x{width_hr:08x}"})]


URL = "http://127.0.0.1:9/recorded?from=navbridge"
# A POST body with U+0000 and multi-byte UTF-8, and headers beyond ASCII.
BODY = "a=1\u0000b=gr\u00fc\u00df&c=\u20ac\U0001F600\u0000"
HEADERS = "Content-Type: application/x-www-form-urlencoded\r\nX-Navbridge: \u00e9\u4e2d\r\n"


def navigate_call(url=URL, post_data=VT_EMPTY, text="", hr=S_OK):
    return ("Navigate", {
        "url": url, "url_units": len(url.encode("utf-16-le")) // 2,
        "flags": VT_EMPTY, "target_frame_name": VT_EMPTY, "post_data": post_data,
        "headers": {"vt": VT_BSTR, "null": False,
                    "units": len(text.encode("utf-16-le")) // 2, "text": text},
        "hr": f"0x{hr:08x}"})


def byte_array(data):
    return {"vt": VT_ARRAY_UI1, "dims": 1, "lbound": 0, "count": len(data), "hex": data.hex()}




def expected_calls(url, body, headers, script, after):
    """The log of one request: the object made, Navigate with its arguments,
    what `after` lists, then the object's one final release."""
    encoded = body.encode("utf-8")
    return ([("create", {}),
             navigate_call(url, byte_array(encoded) if encoded else VT_EMPTY, headers,
                           script.get("Navigate", (S_OK,))[0])]
            + after + [("final_release", {})])
