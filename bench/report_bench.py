"""The report server's cost against the size of what a device says.

server: one request line of each --sizes MB sent raw to a report server
process; prints the time from its first byte to the server's reply.  A line
longer than the server's bound is refused, its bytes read and let go.

run: whole `bremlo clean` runs of --devices devices whose cleaners fail with
a one-line error of each --sizes MB, against the same run whose error is a
line of a few bytes; runs interleaved --pairs times, medians printed, and
the extra time of the long errors.  Target: 80 MB of failure text costs
under 2 s more than none.

    .venv/bin/python bench/report_bench.py server [--sizes 10 40 80]
    .venv/bin/python bench/report_bench.py run [--sizes 80] [--devices 1] [--pairs 3]
"""

import argparse
import glob
import json
import os
import socket
import statistics
import sys
import tempfile
import time

from run_bench import bounded_run

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
BIN = os.path.dirname(sys.executable)
MB = 1_000_000

CLEANERS = """\
class LongError:
    def __init__(self, size=10, **settings):
        self.size = int(size)

    def clean(self, device):
        raise RuntimeError("x" * self.size)
"""


def bench_server(args, folder):
    from bremlo.reporter import ReportServer

    server = ReportServer(runtimedir=folder)
    server.start_server()
    try:
        with socket.socket(socket.AF_UNIX) as sock:
            sock.connect(server._socketpath)
            replies = sock.makefile("rb")
            sock.sendall(b'{"op": "start_section", "kw": {"type": "Device", "id": "d000"}}\n')
            json.loads(replies.readline())
            for size in args.sizes:
                detail = "x" * int(size * MB)
                line = json.dumps({"op": "add_detail", "kw": {"detail": detail}}).encode() + b"\n"
                start = time.perf_counter()
                sock.sendall(line)
                reply = json.loads(replies.readline())
                elapsed = time.perf_counter() - start
                said = "taken" if reply["ok"] else reply["error"]
                print(f"{size:6g} MB line: {elapsed:6.2f} s  ({said})", flush=True)
    finally:
        server.stop_server()


def write_inputs(folder, devices, size):
    names = [f"d{i:03d}" for i in range(devices)]
    testbed = os.path.join(folder, "testbed.yaml")
    with open(testbed, "w") as fh:
        fh.write("testbed:\n  name: report-bench\ndevices:\n")
        fh.writelines(f"  {name}: {{os: simos, type: router}}\n" for name in names)
    clean = os.path.join(folder, f"clean-{size}.yaml")
    definition = {"module": "report_bench_cleaners", "devices": names, "size": size}
    with open(clean, "w") as fh:
        json.dump({"cleaners": {"LongError": definition}, "devices": {name: {} for name in names}}, fh)
    return testbed, clean


def timed_run(folder, tag, testbed, clean, devices):
    base = os.path.join(folder, tag)
    cmd = [
        os.path.join(BIN, "bremlo"),
        "clean",
        "--testbed-file",
        testbed,
        "--clean-file",
        clean,
        "--runinfo-dir",
        os.path.join(base, "runinfo"),
        "--archive-dir",
        os.path.join(base, "archive"),
        "--no-mail",
    ]
    elapsed, status, _ = bounded_run(cmd, env=dict(os.environ, PYTHONPATH=folder), cwd=ROOT)
    (run_dir,) = glob.glob(os.path.join(base, "runinfo", "Purvane_*"))
    with open(os.path.join(run_dir, "report.json"), encoding="utf-8") as fh:
        sections = json.load(fh)["plugins"][0]["sections"]
    failed = [s for s in sections if s["result"] == "failed" and "RuntimeError: xxx" in s["data"]]
    if status != 1 or len(failed) != devices:
        raise RuntimeError(f"run {tag!r}: exit {status}, {len(failed)} of {devices} failed with their error")
    return elapsed


def bench_run(args, folder):
    with open(os.path.join(folder, "report_bench_cleaners.py"), "w") as fh:
        fh.write(CLEANERS)
    print(f"cores: {len(os.sched_getaffinity(0))}; {args.devices} device(s); {args.pairs} interleaved pairs")
    testbed, short = write_inputs(folder, args.devices, 10)
    for size in args.sizes:
        _, long = write_inputs(folder, args.devices, int(size * MB))
        times = {"short": [], "long": []}
        for pair in range(args.pairs):
            order = ["short", "long"] if pair % 2 == 0 else ["long", "short"]
            for kind in order:
                clean = short if kind == "short" else long
                elapsed = timed_run(folder, f"{kind}-{size}-{pair}", testbed, clean, args.devices)
                times[kind].append(elapsed)
                print(f"  {kind:5s} error, run {pair + 1}: {elapsed:6.2f} s", file=sys.stderr)
        plain, long_med = statistics.median(times["short"]), statistics.median(times["long"])
        print(f"{size:g} MB errors: median {long_med:.2f} s against {plain:.2f} s: {long_med - plain:+.2f} s")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("mode", choices=["server", "run"])
    parser.add_argument("--sizes", type=float, nargs="+")
    parser.add_argument("--devices", type=int, default=1)
    parser.add_argument("--pairs", type=int, default=3)
    args = parser.parse_args()
    with tempfile.TemporaryDirectory(prefix="bremlo-reportbench-") as folder:
        if args.mode == "server":
            args.sizes = args.sizes or [10, 40, 80]
            bench_server(args, folder)
        else:
            args.sizes = args.sizes or [80]
            bench_run(args, folder)


if __name__ == "__main__":
    main()
