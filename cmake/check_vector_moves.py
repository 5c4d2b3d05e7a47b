#!/usr/bin/env python3
"""Fails when an object file moves a vector to or from memory with an
instruction that needs the address aligned.

  check_vector_moves.py OBJDUMP OBJECT...

On Windows GCC does not align the stack for 32- and 64-byte values, so a
spilled __m256i or __m512i may land anywhere 16-byte aligned (4 on 32-bit
Windows); the AVX2 and AVX-512 kernels are assembled with
-muse-unaligned-vector-move to turn every aligned move into an unaligned one.
This holds the objects to that: one line per aligned move found, exit
status 1.
"""

import re
import subprocess
import sys

# Moves that fault on an unaligned address: aligned loads and stores, and
# the non-temporal ones.
ALIGNED_MOVE = re.compile(r"\b(v?movdqa(32|64)?|v?movap[sd]|v?movnt(dqa?|p[sd]))\b")


def aligned_moves(objdump, path):
    listing = subprocess.run([objdump, "-d", "--no-show-raw-insn", path], check=True,
                             capture_output=True, text=True).stdout
    function = "?"
    for line in listing.splitlines():
        if line.endswith(">:"):
            function = line.split("<", 1)[-1][:-2]
        elif ALIGNED_MOVE.search(line) and "(" in line:
            yield f"{path}: {function}: {line.strip()}"


def main():
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    found = [move for path in sys.argv[2:] for move in aligned_moves(sys.argv[1], path)]
    for move in found:
        print(f"aligned vector move to or from memory: {move}", file=sys.stderr)
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main())
