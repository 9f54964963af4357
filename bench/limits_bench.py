"""Whole `bremlo clean` runs at the machine's limits.

descriptors: N devices whose cleaners sleep a second, run with the
descriptor limit (soft and hard) set to --limit against the same run at the
machine's own limit; the runs are interleaved --pairs times, and the script
prints the medians and their ratio.  Every device must pass.

timeouts: runs of 10 and 100 devices whose cleaners hang and ignore SIGTERM,
with a 3 s time-out (each then has the engine's 5 s grace before SIGKILL);
the script prints the median of each.  Every device must fail by time-out.

    .venv/bin/python bench/limits_bench.py descriptors [--devices 1500] [--limit 1024] [--pairs 5]
    .venv/bin/python bench/limits_bench.py timeouts [--stuck 10 100] [--pairs 3]
"""

import argparse
import glob
import json
import os
import re
import resource
import statistics
import sys
import tempfile

from run_bench import bounded_run

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
BIN = os.path.dirname(sys.executable)
TIMEOUT = 3

CLEANERS = """\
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
    args = parser.parse_args()
    with tempfile.TemporaryDirectory(prefix="limits-bench-") as folder:
        with open(os.path.join(folder, "bench_cleaners.py"), "w") as fh:
            fh.write(CLEANERS)
        if args.what == "descriptors":
            bench_descriptors(args, folder)
        else:
            bench_timeouts(args, folder)


if __name__ == "__main__":
    main()
