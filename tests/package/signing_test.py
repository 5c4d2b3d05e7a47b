#!/usr/bin/env python3
"""Authenticode signing in scripts/package.sh, against a throwaway CA.

  signing_test.py BASE [--x64]

BASE is scripts/test-package.sh's folder (build/package-test), where the
unsigned i686 build and its package already are. Makes a CA, a code-signing
certificate (in a PKCS#12 file with a password) and a time-stamping
certificate with openssl, then checks:
  - the unsigned package stays unsigned;
  - a signed build: the exes (in the zip and in the MSI) and the MSI pass
    `osslsigncode verify` with the CA, with SHA-256, the product's name and
    URL and the signing time SOURCE_DATE_EPOCH; one changed byte fails;
    SHA256SUMS matches the signed files; the password shows up nowhere;
  - a second signed build gives the same bytes;
  - a wrong password fails the build and leaves no package;
  - the same key on a token (SoftHSM, through PKCS#11) signs the same bytes;
  - --timestamp-url with a local time-stamping authority (openssl ts behind
    an HTTP server on 127.0.0.1): the stamps verify against the CA.
With --x64 it also signs the 64-bit package into BASE/signed/dist for the msi
tier of tests/wine/run_wine_tests.py, which installs and runs it.
Prints one ok/FAIL line per check; exits with status 1 when one failed.
"""

import calendar
import hashlib
import http.server
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import zipfile

ROOT = os.path.abspath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "../.."))
IDS = ["--chromium-extension", "mflpbaifglklkbclnemdhcklcibpbpfl",
       "--firefox-extension", "navbridge@example.org"]
SIGN_URL = "https://navbridge.example.org/"
# Not "Jan  1": a two-digit day, as OpenSSL prints it.
SOURCE_DATE_EPOCH = calendar.timegm((2026, 11, 14, 12, 34, 56))
PASSWORD = "corr3ct h0rse bättery"
EXES = ("navbridge.exe", "navbridge-setup.exe", "navbridge-session.exe")
TOKEN_PIN = "24681357"
SOFTHSM_MODULE = "/usr/lib/softhsm/libsofthsm2.so"

EXTENSIONS = """\
[sign]
basicConstraints = critical, CA:false
keyUsage = critical, digitalSignature
extendedKeyUsage = codeSigning
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
[tsa]
basicConstraints = critical, CA:false
keyUsage = critical, digitalSignature
extendedKeyUsage = critical, timeStamping
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
"""

TSA_CONFIG = """\
[tsa]
default_tsa = navbridge_test_tsa
[navbridge_test_tsa]
dir = {dir}
serial = $dir/tsa-serial
signer_cert = $dir/tsa.pem
signer_key = $dir/tsa.key
certs = $dir/ca.pem
signer_digest = sha256
default_policy = 1.3.6.1.4.1.99999.1
digests = sha256, sha384, sha512, sha1
accuracy = secs:1
ess_cert_id_alg = sha256
"""


class Checks:
    def __init__(self):
        self.failures = 0

    def expect(self, passed, what, detail=""):
        print(f"signing {'ok' if passed else 'FAIL'}: {what}")
        if not passed:
            if detail:
                print("  " + detail.strip().replace("\n", "\n  ")[-3000:])
            self.failures += 1
        return passed


def run(command, **kwargs):
    return subprocess.run(command, stdin=subprocess.DEVNULL, capture_output=True, text=True,
                          **kwargs)


def openssl(*args, cwd):
    subprocess.run(["openssl", *args], cwd=cwd, check=True, stdin=subprocess.DEVNULL,
                   capture_output=True)


def make_keys(folder):
    """ca.pem, sign.p12 (password in password.txt), tsa.pem and tsa.key."""
    os.makedirs(folder)
    with open(os.path.join(folder, "extensions.cnf"), "w") as f:
        f.write(EXTENSIONS)
    with open(os.path.join(folder, "password.txt"), "w", encoding="utf-8") as f:
        f.write(PASSWORD + "\n")
    openssl("req", "-x509", "-new", "-newkey", "rsa:2048", "-nodes", "-keyout", "ca.key",
            "-out", "ca.pem", "-days", "30", "-subj", "/CN=navbridge test CA",
            "-addext", "basicConstraints=critical,CA:true",
            "-addext", "keyUsage=critical,keyCertSign,cRLSign", cwd=folder)
    for name in ("sign", "tsa"):
        openssl("req", "-new", "-newkey", "rsa:2048", "-nodes", "-keyout", f"{name}.key",
                "-out", f"{name}.csr", "-subj", f"/CN=navbridge test {name}", cwd=folder)
        openssl("x509", "-req", "-in", f"{name}.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
                "-CAcreateserial", "-out", f"{name}.pem", "-days", "30",
                "-extfile", "extensions.cnf", "-extensions", name, cwd=folder)
    openssl("pkcs12", "-export", "-in", "sign.pem", "-inkey", "sign.key", "-certfile", "ca.pem",
            "-out", "sign.p12", "-passout", "file:password.txt", cwd=folder)
    with open(os.path.join(folder, "tsa.cnf"), "w") as f:
        f.write(TSA_CONFIG.format(dir=folder))
    with open(os.path.join(folder, "tsa-serial"), "w") as f:
        f.write("01\n")


class TimeStampAuthority:
    """RFC 3161 over HTTP on 127.0.0.1: each request is answered by `openssl ts -reply`."""

    def __init__(self, keys):
        self.keys, self.requests = keys, 0
        authority = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_POST(self):
                query = self.rfile.read(int(self.headers["Content-Length"]))
                reply = subprocess.run(
                    ["openssl", "ts", "-reply", "-config", os.path.join(keys, "tsa.cnf"),
                     "-queryfile", "/dev/stdin", "-out", "/dev/stdout"],
                    input=query, capture_output=True)
                authority.requests += 1
                self.send_response(200 if reply.returncode == 0 else 500)
                self.send_header("Content-Type", "application/timestamp-reply")
                self.send_header("Content-Length", str(len(reply.stdout)))
                self.end_headers()
                self.wfile.write(reply.stdout)

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.url = f"http://127.0.0.1:{self.server.server_address[1]}/"

    def __enter__(self):
        threading.Thread(target=self.server.serve_forever, daemon=True).start()
        return self

    def __exit__(self, *exc):
        self.server.shutdown()
        self.server.server_close()


def package(base, out, keys, *extra, password_file="password.txt", key=None, env=None):
    key = key or ["--sign-pkcs12", os.path.join(keys, "sign.p12")]
    command = [os.path.join(ROOT, "scripts/package.sh"), *IDS, "--build-dir", base, "--out", out,
               *key, "--sign-url", SIGN_URL,
               "--sign-password-file", os.path.join(keys, password_file), *extra]
    env = dict(env or os.environ, SOURCE_DATE_EPOCH=str(SOURCE_DATE_EPOCH))
    # The local time-stamping authority is reached directly.
    for name in ("http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy",
                 "ALL_PROXY"):
        env.pop(name, None)
    return run(command, cwd=ROOT, env=env)


def verify(path, keys, timestamped=False):
    command = ["osslsigncode", "verify", "-CAfile", os.path.join(keys, "ca.pem"), "-in", path]
    if timestamped:
        command[2:2] = ["-TSA-CAfile", os.path.join(keys, "ca.pem")]
    return run(command)


def openssl_time(epoch):
    t = time.gmtime(epoch)
    return f"{time.strftime('%b', t)} {t.tm_mday:2d} {time.strftime('%H:%M:%S %Y', t)} GMT"


def signed_files(dist, work, tag):
    """{name: path} of the MSI, the zip's exes and the MSI's exes."""
    version = open(os.path.join(ROOT, "VERSION")).readline().strip()
    files = {"msi": os.path.join(dist, f"navbridge-{version}.msi")}
    unzipped = os.path.join(work, f"{tag}-zip")
    with zipfile.ZipFile(os.path.join(dist, f"navbridge-{version}-win32.zip")) as archive:
        for exe in EXES:
            member = f"navbridge-{version}-win32/{exe}"
            os.makedirs(unzipped, exist_ok=True)
            with archive.open(member) as source, open(os.path.join(unzipped, exe), "wb") as out:
                shutil.copyfileobj(source, out)
            files[f"zip {exe}"] = os.path.join(unzipped, exe)
    extracted = os.path.join(work, f"{tag}-msi")
    subprocess.run(["msiextract", "-C", extracted, files["msi"]], check=True,
                   capture_output=True)
    for exe in EXES:
        found = [os.path.join(d, exe) for d, _, names in os.walk(extracted) if exe in names]
        files[f"msi {exe}"] = found[0] if found else os.path.join(extracted, exe)
    return files


def check_token(checks, base, keys, work, pkcs12_msi):
    """The same key on a token (SoftHSM through its PKCS#11 module), the
    certificates from a PEM file, the token's PIN from a file."""
    token = os.path.join(keys, "token")
    os.makedirs(os.path.join(token, "objects"))
    with open(os.path.join(token, "softhsm2.conf"), "w") as f:
        f.write(f"directories.tokendir = {token}/objects\nobjectstore.backend = file\n")
    env = dict(os.environ, SOFTHSM2_CONF=os.path.join(token, "softhsm2.conf"))
    with open(os.path.join(keys, "pin.txt"), "w") as f:
        f.write(TOKEN_PIN + "\n")
    with open(os.path.join(keys, "chain.pem"), "w") as f:
        f.write(open(os.path.join(keys, "sign.pem")).read() +
                open(os.path.join(keys, "ca.pem")).read())
    openssl("pkcs8", "-topk8", "-nocrypt", "-in", "sign.key", "-out", "sign.pk8", cwd=keys)
    for command in (["--init-token", "--free", "--label", "navbridge-test", "--pin", TOKEN_PIN,
                     "--so-pin", "87654321"],
                    ["--import", os.path.join(keys, "sign.pk8"), "--token", "navbridge-test",
                     "--label", "signer", "--id", "01", "--pin", TOKEN_PIN]):
        subprocess.run(["softhsm2-util", *command], env=env, check=True, capture_output=True)
    out = os.path.join(work, "token")
    built = package(base, out, keys, password_file="pin.txt", env=env, key=[
        "--sign-pkcs11-module", SOFTHSM_MODULE,
        "--sign-pkcs11-key", "pkcs11:token=navbridge-test;object=signer;type=private",
        "--sign-certs", os.path.join(keys, "chain.pem")])
    if not checks.expect(built.returncode == 0, "package.sh --sign-pkcs11-module builds",
                         built.stdout + built.stderr):
        return
    checks.expect(TOKEN_PIN not in built.stdout + built.stderr,
                  "the PIN is not in package.sh's output")
    for name, path in signed_files(out, work, "token").items():
        result = verify(path, keys)
        checks.expect(result.returncode == 0, f"token-signed {name} verifies against the test CA",
                      result.stdout + result.stderr)
    msi = os.path.basename(pkcs12_msi)
    checks.expect(open(os.path.join(out, msi), "rb").read() == open(pkcs12_msi, "rb").read(),
                  "the token-signed MSI is the PKCS#12-signed one, byte for byte")


def with_changed_byte(path, marker, out):
    """A copy of path with the first byte of marker changed (marker: bytes
    that lie inside what the signature covers)."""
    data = bytearray(open(path, "rb").read())
    offset = data.index(marker)
    data[offset] ^= 0x20
    with open(out, "wb") as f:
        f.write(data)
    return out


def check_signed_build(checks, base, keys, work):
    dist = os.path.join(base, "signed/dist")
    shutil.rmtree(os.path.join(base, "signed"), ignore_errors=True)
    built = package(base, dist, keys)
    shown = built.stdout + built.stderr
    if not checks.expect(built.returncode == 0, "package.sh --sign-pkcs12 builds", shown):
        return None
    checks.expect(PASSWORD not in shown, "the password is not in package.sh's output")
    files = signed_files(dist, work, "signed")
    for name, path in files.items():
        result = verify(path, keys)
        output = result.stdout + result.stderr
        checks.expect(result.returncode == 0 and "Signature verification: ok" in output,
                      f"{name} verifies against the test CA", output)
        expected = ["Message digest algorithm: SHA256", "Text description: navbridge",
                    f"URL description: {SIGN_URL}",
                    f"Signing time: {openssl_time(SOURCE_DATE_EPOCH)}",
                    "Subject: /CN=navbridge test sign"]
        missing = [line for line in expected if line not in output]
        checks.expect(not missing, f"{name}: SHA-256, product name, URL, signing time, signer",
                      f"missing {missing} in:\n{output}")
    for exe in EXES:
        checks.expect(open(files[f"zip {exe}"], "rb").read() == open(files[f"msi {exe}"],
                                                                     "rb").read(),
                      f"the MSI and the zip hold the same signed {exe}")
    # One byte inside each signed file: the host's reply text, the MSI's host name string.
    for name, marker in (("zip navbridge.exe", b"pong (navbridge"),
                         ("zip navbridge-setup.exe", b"navbridge-setup"),
                         ("msi", b"org.navbridge.host")):
        changed = with_changed_byte(files[name], marker, os.path.join(work, "changed"))
        result = verify(changed, keys)
        checks.expect(result.returncode != 0, f"{name} with one changed byte fails verification",
                      result.stdout + result.stderr)
    sums = run(["sha256sum", "--check", "--strict", "SHA256SUMS"], cwd=dist)
    listed = sorted(line.split()[1] for line in open(os.path.join(dist, "SHA256SUMS")))
    released = [name for name in release_files(dist) if name != "SHA256SUMS"]
    checks.expect(sums.returncode == 0 and listed == released,
                  "SHA256SUMS matches the signed MSI and zip",
                  f"listed {listed}, released {released}: {sums.stdout}{sums.stderr}")
    return dist, files


def release_files(dist):
    """Every file of a release folder by its path inside it (the policy
    templates are in a folder of their own), sorted."""
    return sorted(os.path.relpath(os.path.join(folder, name), dist)
                  for folder, _, names in os.walk(dist) for name in names)


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    base = os.path.abspath(sys.argv[1])
    x64 = "--x64" in sys.argv[2:]
    checks = Checks()
    started = time.monotonic()
    keys = os.path.join(base, "signing-keys")
    shutil.rmtree(keys, ignore_errors=True)
    make_keys(keys)
    work = tempfile.mkdtemp(prefix="navbridge-signing-")
    try:
        unsigned = verify(os.path.join(base, "win32/package/files/navbridge.exe"), keys)
        checks.expect(unsigned.returncode != 0, "an unsigned build's exe carries no signature",
                      unsigned.stdout)
        signed = check_signed_build(checks, base, keys, work)
        if signed:
            dist, files = signed
            again = os.path.join(base, "signed-again")
            shutil.rmtree(again, ignore_errors=True)
            built = package(base, again, keys)
            same = built.returncode == 0 and all(
                open(os.path.join(dist, name), "rb").read() ==
                open(os.path.join(again, name), "rb").read() for name in release_files(dist))
            checks.expect(same, "a second signed build gives the same MSI, zip and SHA256SUMS",
                          built.stderr)
            if same:
                digest = hashlib.sha256(open(files["msi"], "rb").read()).hexdigest()
                print(f"reproducible signed: {os.path.basename(files['msi'])} ({digest[:16]})")
            shutil.rmtree(again, ignore_errors=True)
            check_token(checks, base, keys, work, files["msi"])

        with open(os.path.join(keys, "wrong.txt"), "w") as f:
            f.write("not " + PASSWORD + "\n")
        wrong_out = os.path.join(work, "wrong")
        wrong = package(base, wrong_out, keys, password_file="wrong.txt")
        made = sorted(os.listdir(wrong_out)) if os.path.isdir(wrong_out) else []
        checks.expect(wrong.returncode != 0 and not made and
                      PASSWORD not in wrong.stdout + wrong.stderr,
                      "a wrong password fails the build and leaves no package",
                      f"status {wrong.returncode}, made {made}: {wrong.stderr}")

        with TimeStampAuthority(keys) as authority:
            stamped_out = os.path.join(work, "stamped")
            built = package(base, stamped_out, keys, "--timestamp-url", authority.url)
            if checks.expect(built.returncode == 0, "package.sh --timestamp-url builds",
                             built.stdout + built.stderr):
                for name, path in signed_files(stamped_out, work, "stamped").items():
                    if name.startswith("msi "):
                        continue
                    result = verify(path, keys, timestamped=True)
                    output = result.stdout + result.stderr
                    checks.expect(
                        result.returncode == 0 and "Timestamp Server Signature verification: ok"
                        in output and "Subject: /CN=navbridge test tsa" in output,
                        f"{name}: time stamp from the local authority verifies", output)
                checks.expect(authority.requests == len(EXES) + 1,
                              f"the authority stamped the exes and the MSI "
                              f"({authority.requests} requests)")
        if x64:
            built = package(os.path.join(ROOT, "build"), os.path.join(base, "signed/dist"), keys,
                            "--arch", "x86_64")
            if checks.expect(built.returncode == 0, "the signed 64-bit package for the msi tier",
                             built.stdout + built.stderr):
                version = open(os.path.join(ROOT, "VERSION")).readline().strip()
                staged = os.path.join(ROOT, "build/win64/package-signed/files")
                for path in (os.path.join(base, f"signed/dist/navbridge-{version}-x64.msi"),
                             *(os.path.join(staged, exe) for exe in EXES)):
                    result = verify(path, keys)
                    checks.expect(result.returncode == 0,
                                  f"x64 {os.path.basename(path)} verifies against the test CA",
                                  result.stdout + result.stderr)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    print(f"signing: {time.monotonic() - started:.1f} s")
    return 1 if checks.failures else 0


if __name__ == "__main__":
    sys.exit(main())
