"""Whole `bremlo clean` runs at the machine's limits.

descriptors: N devices whose cleaners sleep a second, run with the
descriptor limit (soft and hard) set to --limit against the same run at the
machine's own limit; the runs are interleaved --pairs times, and the script
prints the medians and their ratio.  Every device must pass.

timeouts: runs of 10 and 100 devices whose cleaners hang and ignore SIGTERM,
with a 3 s time-out (each then has the engine's 5 s grace before SIGKILL);
the script prints the median of each.  Every device must fail by time-out.

held: runs of N devices whose cleaners hold until all N are cleaning at once;
while they hold, the script counts the descriptors of every process of the
run (found by a marker in its environment) and prints the total, the
processes, the mean and the most in one process, against N.  Target: at
most 16 descriptors per process on average at 600 live workers.  Every
device must pass.

    .venv/bin/python bench/limits_bench.py descriptors [--devices 1500] [--limit 1024] [--pairs 5]
    .venv/bin/python bench/limits_bench.py timeouts [--stuck 10 100] [--pairs 3]
    .venv/bin/python bench/limits_bench.py held [--live 600 3000]
"""

import argparse
import glob
import json
import os
import re
import resource
import signal
import statistics
import subprocess
import sys
import tempfile
import time
import uuid

from run_bench import bounded_run

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
BIN = os.path.dirname(sys.executable)
TIMEOUT = 3

CLEANERS = """\
import os
import signal
import time


class Sleeps:
    def __init__(self, seconds=1, **settings):
        self.seconds = float(seconds)

    def clean(self, device):
        time.sleep(self.seconds)


class IgnoresTerm:
    def __init__(self, **settings):
        pass

    def clean(self, device):
        signal.signal(signal.SIGTERM, signal.SIG_IGN)
        while True:
            time.sleep(0.2)


# Counts itself in `counter` (one byte each), then holds until `release`
# exists (for at most `bound` seconds).
class Holds:
    def __init__(self, counter, release, bound=600, **settings):
        self.count, self.release, self.bound = counter, release, float(bound)

    def clean(self, device):
        fd = os.open(self.count, os.O_WRONLY | os.O_APPEND)
        os.write(fd, b"x")
        os.close(fd)
        end = time.monotonic() + self.bound
        while not os.path.exists(self.release) and time.monotonic() < end:
            time.sleep(0.2)
"""


def write_inputs(folder, count, cleaner, **settings):
    names = [f"d{i:05d}" for i in range(count)]
    testbed = os.path.join(folder, f"testbed-{count}.yaml")
    with open(testbed, "w") as fh:
        fh.write("testbed:\n  name: limits-bench\ndevices:\n")
        fh.writelines(f"  {name}: {{os: simos, type: router}}\n" for name in names)
    clean = os.path.join(folder, f"clean-{cleaner}-{count}.yaml")
    definition = {"module": "bench_cleaners", "devices": names, **settings}
    with open(clean, "w") as fh:
        json.dump({"cleaners": {cleaner: definition}, "devices": {name: {} for name in names}}, fh)
    return testbed, clean


def timed_run(folder, tag, testbed, clean, limit=None):
    """(seconds, exit status, output, device results) of one whole run."""
    base = os.path.join(folder, tag)
    runinfo, archive = os.path.join(base, "runinfo"), os.path.join(base, "archive")
    cmd = [
        os.path.join(BIN, "bremlo"),
        "clean",
        "--testbed-file",
        testbed,
        "--clean-file",
        clean,
        "--runinfo-dir",
        runinfo,
        "--archive-dir",
        archive,
        "--no-mail",
    ]

    def apply_limit():
        if limit is not None:
            resource.setrlimit(resource.RLIMIT_NOFILE, (limit, limit))

    elapsed, status, output = bounded_run(
        cmd, env=dict(os.environ, PYTHONPATH=folder), cwd=ROOT, preexec_fn=apply_limit
    )
    run_dirs = glob.glob(os.path.join(runinfo, "Purvane_*"))
    if len(run_dirs) != 1:
        raise RuntimeError(
            f"run {tag!r} exited {status} with {len(run_dirs)} run folders:\n" + output[-3000:]
        )
    (run_dir,) = run_dirs
    with open(os.path.join(run_dir, "report.json"), encoding="utf-8") as fh:
        sections = json.load(fh)["plugins"][0]["sections"]
    return elapsed, status, output, {s["id"]: s["result"] for s in sections}


def bench_descriptors(args, folder):
    testbed, clean = write_inputs(folder, args.devices, "Sleeps", seconds=args.seconds)
    own = resource.getrlimit(resource.RLIMIT_NOFILE)
    times = {"limited": [], "own": []}
    notice = None
    for pair in range(args.pairs):
        # Interleaved, and the order swapped every pair.
        order = ["limited", "own"] if pair % 2 == 0 else ["own", "limited"]
        for kind in order:
            limit = args.limit if kind == "limited" else None
            elapsed, status, output, results = timed_run(folder, f"{kind}-{pair}", testbed, clean, limit)
            failed = [name for name, result in results.items() if result != "passed"]
            if status != 0 or failed or len(results) != args.devices:
                raise RuntimeError(
                    f"{kind} run: exit {status}, {len(failed)} of {len(results)} devices not passed:\n"
                    + output[-3000:]
                )
            if kind == "limited":
                notice = re.search(r"\d+ devices wait for a free slot: [^\n]*", output)
            times[kind].append(elapsed)
            print(f"  {kind:8s} run {pair + 1}: {elapsed:6.2f} s", file=sys.stderr)
    limited, unlimited = statistics.median(times["limited"]), statistics.median(times["own"])
    print(f"cores: {len(os.sched_getaffinity(0))}")
    print(f"devices: {args.devices}, each cleaning {args.seconds:g} s; {args.pairs} interleaved pairs")
    print(f"own descriptor limit: soft {own[0]}, hard {own[1]}")
    print(f"at limit {args.limit}/{args.limit}: {notice.group(0) if notice else 'no device waited'}")
    print(f"median at limit {args.limit}: {limited:.2f} s")
    print(f"median at own limit:   {unlimited:.2f} s")
    print(f"ratio (limited / own): {limited / unlimited:.2f}")


def bench_timeouts(args, folder):
    print(f"cores: {len(os.sched_getaffinity(0))}")
    print(f"time-out {TIMEOUT} s, then the engine's grace before SIGKILL; {args.pairs} runs each")
    for count in args.stuck:
        testbed, clean = write_inputs(folder, count, "IgnoresTerm", timeout=TIMEOUT)
        times = []
        for run in range(args.pairs):
            elapsed, status, output, _results = timed_run(folder, f"stuck{count}-{run}", testbed, clean)
            timed_out = output.count(f"failed to clean: timed out after {TIMEOUT} seconds")
            if status != 1 or timed_out != count:
                raise RuntimeError(f"exit {status}, {timed_out} of {count} timed out:\n" + output[-3000:])
            times.append(elapsed)
            print(f"  {count} stuck, run {run + 1}: {elapsed:6.2f} s", file=sys.stderr)
        print(
            f"{count:4d} devices ignoring SIGTERM: median {statistics.median(times):.2f} s for the whole run"
        )


MARK_ENV = "LIMITS_BENCH_MARK"


def marked_processes(mark):
    """Pids of the live processes whose environment carries `mark`."""
    needle = f"\0{MARK_ENV}={mark}\0".encode()
    found = []
    for path in glob.glob("/proc/[0-9]*/environ"):
        try:
            with open(path, "rb") as fh:
                if needle in b"\0" + fh.read() + b"\0":
                    found.append(int(path.split("/")[2]))
        except OSError:
            continue
    return found


def descriptors(pid):
    try:
        return len(os.listdir(f"/proc/{pid}/fd"))
    except OSError:
        return None


def held_run(folder, live):
    """(processes, total descriptors, most in one process) of a run of `live`
    devices, counted while every one of them is cleaning."""
    count, release = os.path.join(folder, f"count-{live}"), os.path.join(folder, f"release-{live}")
    open(count, "wb").close()
    testbed, clean = write_inputs(folder, live, "Holds", counter=count, release=release)
    base = os.path.join(folder, f"held-{live}")
    mark = uuid.uuid4().hex
    cmd = [
        os.path.join(BIN, "bremlo"), "clean", "--testbed-file", testbed, "--clean-file", clean,
        "--runinfo-dir", os.path.join(base, "runinfo"), "--archive-dir", os.path.join(base, "archive"),
        "--no-mail",
    ]  # fmt: skip
    env = dict(os.environ, PYTHONPATH=folder, **{MARK_ENV: mark})
    log = open(os.path.join(folder, f"held-{live}.out"), "w+b")  # noqa: SIM115 - closed below
    proc = subprocess.Popen(cmd, env=env, cwd=ROOT, stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT,
                            start_new_session=True)  # fmt: skip
    try:
        end = time.monotonic() + 600
        while os.path.getsize(count) < live:
            if proc.poll() is not None or time.monotonic() > end:
                log.seek(0)
                raise RuntimeError(
                    f"{os.path.getsize(count)} of {live} devices came:\n" + log.read()[-3000:].decode()
                )
            time.sleep(0.2)
        counts = [n for n in map(descriptors, marked_processes(mark)) if n is not None]
        open(release, "w").close()
        status = proc.wait(600)
    finally:
        if proc.poll() is None:
            os.killpg(proc.pid, signal.SIGKILL)
            proc.wait()
        log.seek(0)
        output = log.read().decode(errors="replace")
        log.close()
    (run_dir,) = glob.glob(os.path.join(base, "runinfo", "Purvane_*"))
    with open(os.path.join(run_dir, "report.json"), encoding="utf-8") as fh:
        results = [s["result"] for s in json.load(fh)["plugins"][0]["sections"]]
    if status != 0 or results.count("passed") != live:
        raise RuntimeError(
            f"held run of {live}: exit {status}, {results.count('passed')} passed:\n" + output[-3000:]
        )
    return len(counts), sum(counts), max(counts)


def bench_held(args, folder):
    print(
        f"cores: {len(os.sched_getaffinity(0))}; descriptor limit {resource.getrlimit(resource.RLIMIT_NOFILE)}"
    )
    print(f"{'live workers':>12} {'processes':>10} {'descriptors':>12} {'per process':>12} {'most':>6}")
    for live in args.live:
        processes, total, most = held_run(folder, live)
        print(f"{live:12d} {processes:10d} {total:12d} {total / processes:12.1f} {most:6d}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    sub = parser.add_subparsers(dest="what", required=True)
    descriptors = sub.add_parser("descriptors")
    descriptors.add_argument("--devices", type=int, default=1500)
    descriptors.add_argument("--seconds", type=float, default=1.0)
    descriptors.add_argument("--limit", type=int, default=1024)
    descriptors.add_argument("--pairs", type=int, default=5)
    timeouts = sub.add_parser("timeouts")
    timeouts.add_argument("--stuck", type=int, nargs="+", default=[10, 100])
    timeouts.add_argument("--pairs", type=int, default=3)
    held = sub.add_parser("held")
    held.add_argument("--live", type=int, nargs="+", default=[600, 3000])
    args = parser.parse_args()
    with tempfile.TemporaryDirectory(prefix="limits-bench-") as folder:
        with open(os.path.join(folder, "bench_cleaners.py"), "w") as fh:
            fh.write(CLEANERS)
        if args.what == "descriptors":
            bench_descriptors(args, folder)
        elif args.what == "held":
            bench_held(args, folder)
        else:
            bench_timeouts(args, folder)


if __name__ == "__main__":
    main()
