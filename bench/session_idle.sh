#!/usr/bin/env bash
# The session host's idle cost under 64-bit Wine (bench/session_idle.py), in
# a prefix and on an X display of its own, both ended afterwards. Needs the
# win64 build (cmake --build --preset win64).
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/wine-prefix.sh
start_wine_session session-idle
# As in the Wine tiers, the prefix's first process starts its server: one
# kept up from the prefix's making held regedit's output pipe open.
"$WINESERVER64" -k 2>/dev/null || true
"$WINESERVER64" -w 2>/dev/null || true
# test_session_host.py, whose helpers it uses, imports pytest: the system's python3 has it.
NAVBRIDGE_BENCH_WORK="$work" /usr/bin/python3 bench/session_idle.py
