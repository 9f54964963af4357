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
import json
import os
import socket
import statistics
import sys
import tempfile
import time

from limits_bench import timed_run, write_inputs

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


def bench_run(args, folder):
    print(f"cores: {len(os.sched_getaffinity(0))}; {args.devices} device(s); {args.pairs} interleaved pairs")
    inputs = {}
    for size in [10] + [int(mb * MB) for mb in args.sizes]:
        # a folder each: the inputs' names depend on the device count alone
        inputs[size] = os.path.join(folder, f"size-{size}")
        os.mkdir(inputs[size])
        with open(os.path.join(inputs[size], "bench_cleaners.py"), "w") as fh:
            fh.write(CLEANERS)
    short = write_inputs(inputs[10], args.devices, "LongError", size=10)
    for mb in args.sizes:
        size = int(mb * MB)
        long = write_inputs(inputs[size], args.devices, "LongError", size=size)
        times = {"short": [], "long": []}
        for pair in range(args.pairs):
            order = ["short", "long"] if pair % 2 == 0 else ["long", "short"]
            for kind in order:
                where, files = (inputs[10], short) if kind == "short" else (inputs[size], long)
                elapsed, status, output, results = timed_run(where, f"{kind}-{pair}", *files)
                if status != 1 or list(results.values()) != ["failed"] * args.devices:
                    raise RuntimeError(f"{kind} run: exit {status}, results {results}:\n" + output[-3000:])
                times[kind].append(elapsed)
                print(f"  {kind:5s} error, run {pair + 1}: {elapsed:6.2f} s", file=sys.stderr)
        plain, long_med = statistics.median(times["short"]), statistics.median(times["long"])
        print(f"{mb:g} MB errors: median {long_med:.2f} s against {plain:.2f} s: {long_med - plain:+.2f} s")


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
