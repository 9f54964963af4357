"""Peak memory of whole `bremlo clean` runs whose two uploads (results and
log archive) go to a loopback service answering with bodies of growing size,
up to one that never ends.

Each run posts its results (three attempts when the service answers 500) and
its log archive to the same service; the script prints, per reply, the run's
exit status, its time, the command's peak resident memory and the bytes of
the replies the service wrote before the run stopped reading.

    .venv/bin/python bench/upload_reply_bench.py [--runs 3]

Target: the peak memory stays within a few MB of the small reply's,
whatever the service sends.
"""

import argparse
import os
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(ROOT, "tests"))
from loopback import HttpServer  # noqa: E402

BIN = os.path.dirname(sys.executable)
RUN_TIMEOUT = 600
CHUNK = "x" * 65536

REPLIES = [
    ("200, 2 bytes", {"status": 200, "body": "{}"}),
    ("500, 64 MiB", {"status": 500, "body": CHUNK, "repeat": 1024}),
    ("500, 1 GiB", {"status": 500, "body": CHUNK, "repeat": 16384}),
    ("200, endless chunked", {"status": 200, "body": CHUNK, "endless": True}),
]

NO_WAITS = """\
import bremlo.purvane.purvane_main as pm

pm.ZANDERY_UPLOAD_POST_FAILED_WAIT_SEC = 0
"""


def measured_run(folder, tag, url):
    """(seconds, exit status, peak resident MB) of one whole run."""
    base = os.path.join(folder, tag)
    cmd = [
        os.path.join(BIN, "bremlo"), "clean",
        "--testbed-file", os.path.join(ROOT, "examples", "testbed.yaml"),
        "--clean-file", os.path.join(ROOT, "examples", "clean.yaml"),
        "--runinfo-dir", os.path.join(base, "runinfo"),
        "--archive-dir", os.path.join(base, "archive"),
        "--result-postback-token", "bench-token",
        "--result-postback-url", url,
        "--no-mail",
    ]  # fmt: skip
    env = dict(os.environ, PYTHONPATH=folder, BREMLO_QUILMO_URL=url, NO_PROXY="127.0.0.1")
    start = time.perf_counter()
    proc = subprocess.Popen(
        cmd, cwd=ROOT, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL
    )
    deadline = start + RUN_TIMEOUT
    while True:
        pid, status, usage = os.wait4(proc.pid, os.WNOHANG)
        if pid:
            break
        if time.perf_counter() > deadline:
            proc.kill()
            pid, status, usage = os.wait4(proc.pid, 0)
            raise RuntimeError(f"run {tag} overstayed {RUN_TIMEOUT} s")
        time.sleep(0.02)
    proc.returncode = os.waitstatus_to_exitcode(status)
    return time.perf_counter() - start, proc.returncode, usage.ru_maxrss / 1024


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--runs", type=int, default=3)
    args = parser.parse_args()
    print(f"cores: {len(os.sched_getaffinity(0))}; median of {args.runs} runs per reply")
    with tempfile.TemporaryDirectory(prefix="upload-reply-bench-") as folder:
        with open(os.path.join(folder, "sitecustomize.py"), "w") as fh:
            fh.write(NO_WAITS)
        for label, reply in REPLIES:
            times, peaks, statuses, sent = [], [], set(), []
            for n in range(args.runs):
                server = HttpServer(os.path.join(folder, f"server-{len(sent)}"))
                try:
                    server.reply(reply)
                    elapsed, status, peak = measured_run(folder, f"run-{len(sent)}", server.url)
                    sent.append(sum(server.body_bytes_sent()))
                finally:
                    server.stop()
                times.append(elapsed)
                peaks.append(peak)
                statuses.add(status)
                print(f"  {label}, run {n + 1}: {elapsed:6.2f} s, {peak:7.1f} MB", file=sys.stderr)
            print(
                f"{label:22s} exit {sorted(statuses)}  {statistics.median(times):6.2f} s  "
                f"peak {statistics.median(peaks):7.1f} MB  "
                f"reply bytes written {statistics.median(sent) / (1 << 20):8.1f} MiB"
            )


if __name__ == "__main__":
    main()
