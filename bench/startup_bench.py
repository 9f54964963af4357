"""Start-up of `bremlo clean --help` against `python -c "import requests, yaml"`.

Both with this interpreter, interleaved, ``--pairs`` times (15 by default);
prints the medians and the ratio.  Target: <= 1.3x.  With --imports, also
lists the slowest imports of `bremlo clean --help` (python -X importtime).

    .venv/bin/python bench/startup_bench.py [--pairs 15] [--imports]
"""

import argparse
import os
import statistics
import subprocess
import sys
import time

BIN = os.path.dirname(sys.executable)


def timed(cmd):
    start = time.perf_counter()
    subprocess.run(
        cmd,
        check=True,
        stdin=subprocess.DEVNULL,
        stdout=subprocess.DEVNULL,
        stderr=subprocess.DEVNULL,
        timeout=60,
    )
    return time.perf_counter() - start


def slowest_imports(cmd, count=15):
    proc = subprocess.run(
        [sys.executable, "-X", "importtime", *cmd], check=True, capture_output=True, text=True, timeout=60
    )
    rows = []
    for line in proc.stderr.splitlines():
        if not line.startswith("import time:") or "self [us]" in line:
            continue
        _, cumulative, name = line[len("import time:") :].split("|")
        rows.append((int(cumulative), name.rstrip()))
    rows.sort(reverse=True)
    for cumulative, name in rows[:count]:
        print(f"{cumulative / 1000:8.1f} ms  {name}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--pairs", type=int, default=15)
    parser.add_argument("--imports", action="store_true")
    args = parser.parse_args()
    bremlo = os.path.join(BIN, "bremlo")
    baseline = [sys.executable, "-c", "import requests, yaml"]
    command = [sys.executable, bremlo, "clean", "--help"]
    timed(command), timed(baseline)  # warm the file cache and the bytecode
    ours, theirs = [], []
    for _ in range(args.pairs):
        ours.append(timed(command))
        theirs.append(timed(baseline))
    a, b = statistics.median(ours), statistics.median(theirs)
    print(
        f"bremlo clean --help {a * 1000:6.1f} ms   import requests, yaml {b * 1000:6.1f} ms   ratio {a / b:4.2f}x"
    )
    if args.imports:
        slowest_imports([bremlo, "clean", "--help"])


if __name__ == "__main__":
    main()
