"""The run archive against `zip -6 -r` of the same folder, and the memory a
results upload costs.

Three run folders are made once under the work folder: one 512 MB log of
timestamped text (a long run's Purvane.log), 64 files of 8 MB, and 65,000
files of about 200 bytes in 65 folders (a cleaner's many small step logs).
For each, the archive step (`PurvaneMain.generate_archive_file`, timed
inside a child process so that start-up is not counted) on every core this
process may use, the same on one core, and `zip -6 -r` (the whole process)
run interleaved, ``--pairs`` times; the script prints the medians, their
ratios to zip's time, the ratio of sizes, the step's peak memory and the
cores it may use.

Then the results steps of a run with a 420 MB run folder (40 logs of
10 MiB): the archive step and the results upload (`upload_results_to_zandery_
if_required`, posting to a loopback server that takes the body and answers
200), in a child process each, with and without a post-back token,
interleaved.  It prints the child's peak resident memory for both, and the
difference.

    .venv/bin/python bench/archive_bench.py [--pairs 3] [--work DIR] [--log-mb 512] [--skip-upload]

Targets on an idle 8-core machine: at most 0.3x `zip -6 -r` in time for
the two large folders and at most 1.5x for the small files, with every core
never slower than one, archives within 2% of zip's size, and a results
upload within 50 MB of the peak memory without it.  Without `zip` on PATH
(Debian's package `zip`) the benchmark says so and stops.
"""

import argparse
import http.server
import os
import random
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time

# The peak resident memory of the process itself: ru_maxrss would carry the
# bench's own over the exec that started it.
PEAK = """
def peak_mb():
    with open("/proc/self/status") as fh:
        return next(int(line.split()[1]) for line in fh if line.startswith("VmHWM:")) / 1024
"""

STEP = (
    PEAK
    + """
import os, sys, time
from bremlo.purvane.purvane_main import PurvaneMain
folder, out, one_core = sys.argv[1], sys.argv[2], sys.argv[3] == "1"
if one_core:
    os.sched_setaffinity(0, {min(os.sched_getaffinity(0))})
runner = PurvaneMain.__new__(PurvaneMain)
runner.__dict__.update(no_logdir=False, runinfo_dir=folder, archive_dir=out, no_archive_subdir=True)
before = peak_mb()
start = time.perf_counter()
path = runner.generate_archive_file()
elapsed = time.perf_counter() - start
assert path, "no archive was written"
print(elapsed, os.path.getsize(path), peak_mb() - before)
"""
)

RESULTS = (
    PEAK
    + """
import sys, time
from bremlo.purvane.purvane_main import PurvaneMain
folder, out, url = sys.argv[1], sys.argv[2], sys.argv[3]
runner = PurvaneMain.__new__(PurvaneMain)
runner.__dict__.update(no_logdir=False, runinfo_dir=folder, archive_dir=out, no_archive_subdir=True,
                       result_id="R-1", related_id="REL-1", result_postback_url=url,
                       result_postback_token="T0KEN" if url else None)
start = time.perf_counter()
runner.upload_results_to_zandery_if_required()
elapsed = time.perf_counter() - start
assert runner.archive_name, "no archive was written"
print(elapsed, peak_mb())
"""
)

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


def small_text(rng):
    """About 200 bytes: one step's log."""
    stamp = f"2024-01-05T13:07:{rng.randint(0, 59):02d}"
    return f"{stamp} %PURVANE-INFO: {' '.join(rng.choices(WORDS, k=30))[:160]}\n".encode()


def made_once(path, fill):
    """`path`, filled by fill(folder) unless a previous run made it."""
    if not os.path.isdir(path):
        shutil.rmtree(path + ".part", ignore_errors=True)
        os.makedirs(path + ".part")
        fill(path + ".part")
        os.rename(path + ".part", path)
    return path


def make_folders(work, log_mb):
    def one_log(folder):
        with open(os.path.join(folder, "Purvane.log"), "wb") as fh:
            fh.writelines(log_text(32 << 20, seed=part) for part in range(log_mb // 32))

    def many(folder):
        for i in range(64):
            with open(os.path.join(folder, f"dev{i:02d}.log"), "wb") as fh:
                fh.write(log_text(8 << 20, seed=1000 + i))

    def small(folder):
        rng = random.Random(7)
        for d in range(65):
            os.mkdir(os.path.join(folder, f"dev{d:02d}"))
            for i in range(1000):
                with open(os.path.join(folder, f"dev{d:02d}", f"step{i:04d}.log"), "wb") as fh:
                    fh.write(small_text(rng))

    return [
        made_once(os.path.join(work, f"one-log-{log_mb}mb"), one_log),
        made_once(os.path.join(work, "files-64x8mb"), many),
        made_once(os.path.join(work, "files-65000x200b"), small),
    ]


def make_results_folder(work):
    def logs(folder):
        for i in range(40):
            with open(os.path.join(folder, f"dev{i:02d}.log"), "wb") as fh:
                fh.write(log_text(10 << 20, seed=2000 + i))

    return made_once(os.path.join(work, "results-40x10mb"), logs)


def archive_step(folder, out, one_core=False):
    shutil.rmtree(out, ignore_errors=True)
    proc = subprocess.run(
        [sys.executable, "-c", STEP, folder, out, "1" if one_core else "0"],
        check=True,
        capture_output=True,
        text=True,
        timeout=1200,
    )
    elapsed, size, peak = proc.stdout.split()
    shutil.rmtree(out)
    return float(elapsed), int(size), float(peak)


def zip_6(folder, out):
    shutil.rmtree(out, ignore_errors=True)
    os.makedirs(out)
    target = os.path.join(out, "zip6.zip")
    start = time.perf_counter()
    subprocess.run(["zip", "-6", "-r", "-q", target, "."], cwd=folder, check=True, timeout=1200)
    elapsed = time.perf_counter() - start
    size = os.path.getsize(target)
    shutil.rmtree(out)
    return elapsed, size


class Sink(http.server.BaseHTTPRequestHandler):
    """Takes a request's body in pieces, keeping none of it, and answers 200."""

    def do_POST(self):
        left = int(self.headers.get("Content-Length") or 0)
        while left > 0:
            chunk = self.rfile.read(min(left, 1 << 20))
            if not chunk:
                break
            left -= len(chunk)
        self.send_response(200)
        self.send_header("Content-Length", "2")
        self.end_headers()
        self.wfile.write(b"{}")

    def log_message(self, *args):
        pass


def results_step(folder, out, url):
    shutil.rmtree(out, ignore_errors=True)
    proc = subprocess.run(
        [sys.executable, "-c", RESULTS, folder, out, url],
        check=True,
        capture_output=True,
        text=True,
        timeout=1200,
    )
    elapsed, peak = proc.stdout.split()
    shutil.rmtree(out)
    return float(elapsed), float(peak)


def bench_layouts(work, args):
    out = os.path.join(work, "out")
    for folder in make_folders(work, args.log_mb):
        steps, singles, zips = [], [], []
        for _ in range(args.pairs):
            steps.append(archive_step(folder, out))
            singles.append(archive_step(folder, out, one_core=True))
            zips.append(zip_6(folder, out))
        step = statistics.median(t for t, _, _ in steps)
        single = statistics.median(t for t, _, _ in singles)
        zipped = statistics.median(t for t, _ in zips)
        size, zip_size = steps[0][1], zips[0][1]
        print(
            f"{os.path.basename(folder):>17}: all cores {step / zipped:4.2f}x, one core {single / zipped:4.2f}x "
            f"of zip -6 -r ({step:6.2f} s, {single:6.2f} s, zip {zipped:6.2f} s); "
            f"size {size / 1e6:7.1f} MB vs {zip_size / 1e6:7.1f} MB ({(size / zip_size - 1) * 100:+.1f}%); "
            f"step memory +{max(p for _, _, p in steps):.0f} MB",
            flush=True,
        )
        print(
            f"{'':>17}  times: {' '.join(f'{t:.2f}' for t, _, _ in steps)} / "
            f"{' '.join(f'{t:.2f}' for t, _, _ in singles)} / {' '.join(f'{t:.2f}' for t, _ in zips)}",
            flush=True,
        )


def bench_upload(work, args):
    folder = make_results_folder(work)
    out = os.path.join(work, "out")
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Sink)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    url = f"http://127.0.0.1:{server.server_address[1]}/"
    try:
        without, with_upload = [], []
        for _ in range(args.pairs):
            without.append(results_step(folder, out, ""))
            with_upload.append(results_step(folder, out, url))
    finally:
        server.shutdown()
    size = sum(os.path.getsize(os.path.join(folder, name)) for name in os.listdir(folder))
    peak_without = statistics.median(p for _, p in without)
    peak_with = statistics.median(p for _, p in with_upload)
    print(
        f"results steps, {size / 1e6:.0f} MB run folder: peak memory {peak_without:.0f} MB without a results "
        f"upload, {peak_with:.0f} MB with one ({peak_with - peak_without:+.0f} MB); "
        f"time {statistics.median(t for t, _ in without):.2f} s / {statistics.median(t for t, _ in with_upload):.2f} s",
        flush=True,
    )


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--pairs", type=int, default=3)
    parser.add_argument("--work", help="folder for the data (kept, reused); a temporary one by default")
    parser.add_argument("--log-mb", type=int, default=512)
    parser.add_argument(
        "--skip-upload", action="store_true", help="leave out the results-upload memory figure"
    )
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
        bench_layouts(work, args)
        if not args.skip_upload:
            bench_upload(work, args)
    finally:
        if not args.work:
            shutil.rmtree(work, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
