#!/usr/bin/env python3
"""1,000 mixed calls of `vop` from one harness, as a test suite makes them: subprocess.run with
standard input closed and both streams captured. Prints the seconds they took.

  bench/suite.py <program> [calls]
"""
import os
import subprocess
import sys
import tempfile
import time

CALLS = [
    ["api", "--adapter", "mobile", "bind", "dev-1"],
    ["api", "--adapter", "mobile", "seed"],
    ["api", "--adapter", "mobile", "poll", "inbox"],
    ["endpoint", "list", "--json", "--show-all"],
    ["send", "hello"],
    ["endpoint", "digest", "star-1", "--json"],
    ["api", "--adapter", "mobile", "poll", "inbox"],
    ["nothing", "at", "all"],
]


def main():
    program, count = sys.argv[1], int(sys.argv[2]) if len(sys.argv) > 2 else 1000
    with tempfile.TemporaryDirectory() as handshake:
        open(os.path.join(handshake, "emit-event"), "w").close()
        env = dict(os.environ, STUB_VOP_DIR=handshake)
        start = time.perf_counter()
        for i in range(count):
            subprocess.run([program] + CALLS[i % len(CALLS)], env=env,
                           stdin=subprocess.DEVNULL, capture_output=True)
        print(f"{time.perf_counter() - start:.4f}")


if __name__ == "__main__":
    main()
