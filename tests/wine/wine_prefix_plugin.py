"""pytest plugin: every test runs in a private Wine prefix.

Load it with `-p wine_prefix_plugin` (tests/wine on PYTHONPATH). When
NAVBRIDGE_WINE_TEMPLATE names a prefix, each test gets a copy of it in
WINEPREFIX; afterwards the prefix's wineserver and everything it runs (Internet
Explorer's local server included) are ended and the copy is removed, whatever
the test did. Without NAVBRIDGE_WINE_TEMPLATE the plugin does nothing.
NAVBRIDGE_WINE_WORK, when set, is where the copies go (else the temporary
directory).
"""

import os
import shutil
import subprocess
import tempfile

import pytest

WINESERVER = os.environ.get("NAVBRIDGE_WINESERVER", "/usr/lib/wine/wineserver64")


def end_wineserver(prefix):
    """Ends the wineserver of `prefix` and every process it serves."""
    env = dict(os.environ, WINEPREFIX=prefix)
    try:
        subprocess.run([WINESERVER, "-k"], env=env, stdin=subprocess.DEVNULL,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=60)
    except subprocess.TimeoutExpired:
        pass


@pytest.fixture(autouse=True)
def private_wine_prefix():
    template = os.environ.get("NAVBRIDGE_WINE_TEMPLATE")
    if not template:
        yield None
        return
    # Inside the run's work directory when there is one, so that the run can
    # end these prefixes' servers too if pytest itself is killed.
    root = tempfile.mkdtemp(prefix="test-", dir=os.environ.get("NAVBRIDGE_WINE_WORK"))
    prefix = os.path.join(root, "prefix")
    saved = os.environ.get("WINEPREFIX")
    try:
        subprocess.run(["cp", "-a", template, prefix], check=True)
        os.environ["WINEPREFIX"] = prefix
        yield prefix
    finally:
        end_wineserver(prefix)
        if saved is None:
            os.environ.pop("WINEPREFIX", None)
        else:
            os.environ["WINEPREFIX"] = saved
        shutil.rmtree(root, ignore_errors=True)
