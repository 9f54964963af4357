"""The run archive against `zip -6 -r` of the same folder.

Two run folders are made once under the work folder: one 512 MB log of
timestamped text (a long run's Purvane.log) and 64 files of 8 MB.  For each,
the archive step (`PurvaneMain.generate_archive_file`, timed inside a child
process so that start-up is not counted) and `zip -6 -r` (the whole process)
run interleaved, ``--pairs`` times; the script prints the medians, the ratio
of times, the ratio of sizes, the step's peak memory and the cores it may use.

    .venv/bin/python bench/archive_bench.py [--pairs 3] [--work DIR] [--log-mb 512]

Targets on an idle 8-core machine: at most 0.3x `zip -6 -r` in time for both
folders, with an archive within 2% of zip's size.  Without `zip` on PATH
(Debian's package `zip`) the benchmark says so and stops.
"""

import argparse
import os
import random
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

STEP = """
import os, resource, sys, time
from bremlo.purvane.purvane_main import PurvaneMain
runner = PurvaneMain.__new__(PurvaneMain)
runner.__dict__.update(no_logdir=False, runinfo_dir=sys.argv[1], archive_dir=sys.argv[2], no_archive_subdir=True)
before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
start = time.perf_counter()
path = runner.generate_archive_file()
elapsed = time.perf_counter() - start
after = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
assert path, "no archive was written"
print(elapsed, os.path.getsize(path), (after - before) / 1024)
"""

WORDS = (
    "Starting to clean device Connecting to console image copied verified checksum booting "
    "configuration applied step passed failed retrying waiting for prompt sent command received "
    "reply interface GigabitEthernet0/0/1 up down link state changed from to"
).split()
LEVELS = ["INFO", "INFO", "INFO", "DEBUG", "DEBUG", "WARNING"]


def log_text(size, seed):
    """`size` bytes of log lines much like a long run's Purvane.log."""
    rng = random.Random(seed)
    out = []
    total = 0
    t = 1_700_000_000.0
    while total < size:
        lines = []
        for _ in range(2000):
            t += rng.random() / 50
            stamp = time.strftime("%Y-%m-%dT%H:%M:%S", time.gmtime(t))
            words = " ".join(rng.choices(WORDS, k=rng.randint(3, 12)))
            lines.append(
                f"{stamp}.{int(t * 1e6) % 1_000_000:06d}: %PURVANE-{rng.choice(LEVELS)}: "
                f"[dev{rng.randint(1, 400):03d}] {words} {rng.randint(0, 99999)}\n"
            )
        chunk = "".join(lines).encode()
        out.append(chunk)
        total += len(chunk)
    return b"".join(out)[:size]


def make_folders(work, log_mb):
    big = os.path.join(work, f"one-log-{log_mb}mb")
    many = os.path.join(work, "files-64x8mb")
    if not os.path.isdir(big):
        os.makedirs(big + ".part", exist_ok=True)
        with open(os.path.join(big + ".part", "Purvane.log"), "wb") as fh:
            fh.writelines(log_text(32 << 20, seed=part) for part in range(log_mb // 32))
        os.rename(big + ".part", big)
    if not os.path.isdir(many):
        os.makedirs(many + ".part", exist_ok=True)
        for i in range(64):
            with open(os.path.join(many + ".part", f"dev{i:02d}.log"), "wb") as fh:
                fh.write(log_text(8 << 20, seed=1000 + i))
        os.rename(many + ".part", many)
    return [big, many]


def archive_step(folder, out):
    shutil.rmtree(out, ignore_errors=True)
    proc = subprocess.run(
        [sys.executable, "-c", STEP, folder, out], check=True, capture_output=True, text=True, timeout=600
    )
    elapsed, size, peak = proc.stdout.split()
    shutil.rmtree(out)
    return float(elapsed), int(size), float(peak)


def zip_6(folder, out):
    shutil.rmtree(out, ignore_errors=True)
    os.makedirs(out)
    target = os.path.join(out, "zip6.zip")
    start = time.perf_counter()
    subprocess.run(["zip", "-6", "-r", "-q", target, "."], cwd=folder, check=True, timeout=600)
    elapsed = time.perf_counter() - start
    size = os.path.getsize(target)
    shutil.rmtree(out)
    return elapsed, size


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--pairs", type=int, default=3)
    parser.add_argument("--work", help="folder for the data (kept, reused); a temporary one by default")
    parser.add_argument("--log-mb", type=int, default=512)
    args = parser.parse_args()
    if shutil.which("zip") is None:
        print("archive_bench: `zip` is not on PATH (Debian's package zip); nothing measured.")
        return 0

    cores = len(os.sched_getaffinity(0))
    load = os.getloadavg()[0]
    print(
        f"cores usable: {cores} (os.cpu_count() {os.cpu_count()}), load average {load:.1f} at start",
        flush=True,
    )
    work = args.work or tempfile.mkdtemp(prefix="bremlo-archivebench-")
    try:
        for folder in make_folders(work, args.log_mb):
            out = os.path.join(work, "out")
            steps, zips, peaks = [], [], []
            for _ in range(args.pairs):
                elapsed, size, peak = archive_step(folder, out)
                steps.append(elapsed)
                peaks.append(peak)
                zips.append(zip_6(folder, out))
            step = statistics.median(steps)
            zipped = statistics.median(t for t, _ in zips)
            print(
                f"{os.path.basename(folder):>18}: archive step {step:6.2f} s, zip -6 -r {zipped:6.2f} s, "
                f"ratio {step / zipped:4.2f}x; size {size / 1e6:7.1f} MB vs {zips[0][1] / 1e6:7.1f} MB "
                f"({(size / zips[0][1] - 1) * 100:+.1f}%); step memory +{max(peaks):.0f} MB; "
                f"times {' '.join(f'{t:.2f}' for t in steps)} / {' '.join(f'{t:.2f}' for t, _ in zips)}",
                flush=True,
            )
    finally:
        if not args.work:
            shutil.rmtree(work, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
