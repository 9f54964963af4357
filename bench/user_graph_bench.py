"""Whole `bremlo clean` runs over large and hostile input files: a large
testbed without and with a secret key (the run-folder copy is a byte copy
unless the file names a secret), and a small alias bomb as testbed and as
clean file (refused, in time following the file's size).

    .venv/bin/python bench/user_graph_bench.py [--devices 3000]
"""

import argparse
import itertools
import os
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BIN = os.path.dirname(sys.executable)


def bomb(levels=9, width=10):
    names = [chr(ord("a") + i) for i in range(levels)]
    lines = [f"{names[0]}: &{names[0]} [{', '.join(['x'] * width)}]"]
    lines += [f"{n}: &{n} [{', '.join([f'*{p}'] * width)}]" for p, n in itertools.pairwise(names)]
    return "\n".join(lines) + "\n"


def testbed(devices, secret):
    lines = ["testbed: {name: lab}", "devices:"]
    for i in range(devices):
        extra = f", tftp_password: pw{i}" if secret else ""
        lines.append(f"  R{i}: {{os: iosxe, platform: cat9k, note: 'a device of the lab'{extra}}}")
    lines.append("  edge1: {alias: uut, os: iosxe, platform: cat9k}")
    lines.append("  edge2: {os: nxos, platform: n9k}")
    return "\n".join(lines) + "\n"


def run(folder, testbed_file, clean_file):
    started = time.perf_counter()
    proc = subprocess.run(
        [os.path.join(BIN, "bremlo"), "clean", "--testbed-file", testbed_file, "--clean-file", clean_file,
         "--runinfo-dir", os.path.join(folder, "runs"), "--archive-dir", os.path.join(folder, "archive"),
         "--no-mail"],
        cwd=ROOT, capture_output=True, text=True, timeout=600, check=False,
    )  # fmt: skip
    return time.perf_counter() - started, proc.returncode


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--devices", type=int, default=3000)
    args = parser.parse_args()
    clean = os.path.join(ROOT, "examples", "clean.yaml")
    with open(clean, encoding="utf-8") as fh:
        clean_text = fh.read()
    with tempfile.TemporaryDirectory() as tmp:
        files = {}
        for name, text in [
            ("plain-testbed", testbed(args.devices, secret=False)),
            ("secret-testbed", testbed(args.devices, secret=True)),
            ("bomb-testbed", testbed(0, secret=False) + bomb()),
            ("bomb-clean", clean_text + bomb()),
        ]:
            files[name] = os.path.join(tmp, f"{name}.yaml")
            with open(files[name], "w", encoding="utf-8") as fh:
                fh.write(text)
        cases = [
            (f"{args.devices} devices, no secret", files["plain-testbed"], clean),
            (f"{args.devices} devices, secrets", files["secret-testbed"], clean),
            ("alias bomb as testbed", files["bomb-testbed"], clean),
            ("alias bomb as clean file", os.path.join(ROOT, "examples", "testbed.yaml"), files["bomb-clean"]),
        ]
        for i, (label, tb, cf) in enumerate(cases):
            seconds, status = run(os.path.join(tmp, str(i)), tb, cf)
            print(f"{label:32s} {seconds:6.2f} s  exit {status}")


if __name__ == "__main__":
    main()
