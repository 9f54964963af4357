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

Then whole runs (`bremlo clean`) of 40 devices whose cleaners each leave
a log of 10 MiB (a 420 MB run folder), with and without a results upload
(posted to a loopback server that takes the body and answers 200),
interleaved: it prints the run's own process's peak resident memory for
both, and the difference.

    .venv/bin/python bench/archive_bench.py [--pairs 3] [--work DIR] [--log-mb 512]
        [--skip-layouts] [--skip-upload]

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

# A cleaner of the whole runs: it copies its device's prepared log into the
# run folder.
RUN_CLEANER = """
import os, shutil


class CopyLog:
    def __init__(self, source, **settings):
        self.source = source

    def clean(self, device):
        runinfo = os.environ["BENCH_RUNINFO"]
        (folder,) = [os.path.join(runinfo, n) for n in os.listdir(runinfo) if n.startswith("Purvane_")]
        shutil.copyfile(os.path.join(self.source, device.name + ".log"), os.path.join(folder, device.name + ".log"))
"""

# The `bremlo` command of the interpreter running the benchmark.
BREMLO = "import sys; from bremlo.cli.main import main; sys.argv[0] = 'bremlo'; sys.exit(main())"
DEVICES = [f"dev{i:02d}" for i in range(40)]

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


def vm_hwm_mb(pid):
    """The peak resident memory of process `pid` so far, or 0 once it is gone."""
    try:
        with open(f"/proc/{pid}/status") as fh:
            return next((int(line.split()[1]) for line in fh if line.startswith("VmHWM:")), 0) / 1024
    except OSError:
        return 0


def run_files(work, logs):
    """The testbed, the clean file and the cleaner of the whole runs."""
    folder = os.path.join(work, "run-files")
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, "bench_cleaner.py"), "w") as fh:
        fh.write(RUN_CLEANER)
    testbed = os.path.join(folder, "testbed.yaml")
    with open(testbed, "w") as fh:
        fh.write("testbed:\n  name: bench-lab\ndevices:\n")
        fh.writelines(f"  {name}: {{os: simos, type: router}}\n" for name in DEVICES)
    clean = os.path.join(folder, "clean.yaml")
    with open(clean, "w") as fh:
        fh.write(
            f"cleaners:\n  CopyLog:\n    module: bench_cleaner\n    devices: {DEVICES}\n    source: {logs}\n"
        )
        fh.write("devices:\n" + "".join(f"  {name}: {{}}\n" for name in DEVICES))
    return folder, testbed, clean


def whole_run(work, files, url):
    """One `bremlo clean` of the 40 devices, posting its results to `url`
    when one is given; the peak memory of the run's own process, sampled
    until it ends (each sample reads the peak so far)."""
    folder, testbed, clean = files
    base = tempfile.mkdtemp(dir=work, prefix="run-")
    runinfo = os.path.join(base, "runinfo")
    cmd = [sys.executable, "-c", BREMLO, "clean", "--testbed-file", testbed, "--clean-file", clean]
    cmd += ["--runinfo-dir", runinfo, "--archive-dir", os.path.join(base, "archive"), "--no-mail"]
    if url:
        cmd += ["--result-postback-token", "T0KEN", "--result-postback-url", url, "--result-id", "R-1"]
    env = dict(os.environ, PYTHONPATH=folder, BENCH_RUNINFO=runinfo)
    start = time.perf_counter()
    proc = subprocess.Popen(
        cmd, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT
    )
    output = []
    reader = threading.Thread(target=lambda: output.append(proc.stdout.read()), daemon=True)
    reader.start()
    peak = 0.0
    while proc.poll() is None:
        peak = max(peak, vm_hwm_mb(proc.pid))
        time.sleep(0.01)
    reader.join()
    elapsed = time.perf_counter() - start
    shutil.rmtree(base)
    if proc.returncode != 0:
        raise RuntimeError(
            f"the run exited with {proc.returncode}:\n{output[0].decode(errors='replace')[-3000:]}"
        )
    return elapsed, peak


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
    logs = make_results_folder(work)
    files = run_files(work, logs)
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Sink)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    url = f"http://127.0.0.1:{server.server_address[1]}/"
    try:
        without, with_upload = [], []
        for _ in range(args.pairs):
            without.append(whole_run(work, files, ""))
            with_upload.append(whole_run(work, files, url))
    finally:
        server.shutdown()
    size = sum(os.path.getsize(os.path.join(logs, name)) for name in os.listdir(logs))
    peak_without = statistics.median(p for _, p in without)
    peak_with = statistics.median(p for _, p in with_upload)
    print(
        f"whole run, {size / 1e6:.0f} MB run folder: main process peak memory {peak_without:.0f} MB without a "
        f"results upload, {peak_with:.0f} MB with one ({peak_with - peak_without:+.0f} MB); run time "
        f"{statistics.median(t for t, _ in without):.1f} s / {statistics.median(t for t, _ in with_upload):.1f} s",
        flush=True,
    )
    print(
        f"{'':>17}  peaks: {' '.join(f'{p:.0f}' for _, p in without)} / {' '.join(f'{p:.0f}' for _, p in with_upload)}",
        flush=True,
    )


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--pairs", type=int, default=3)
    parser.add_argument("--work", help="folder for the data (kept, reused); a temporary one by default")
    parser.add_argument("--log-mb", type=int, default=512)
    parser.add_argument("--skip-layouts", action="store_true", help="leave out the three layouts")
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
        if not args.skip_layouts:
            bench_layouts(work, args)
        if not args.skip_upload:
            bench_upload(work, args)
    finally:
        if not args.work:
            shutil.rmtree(work, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
