"""What a lab's secrets cost: whole `bremlo clean` runs of a 20,000-device
testbed with a password per device against the same testbed without them,
and a cleaner's logging with 20,000 secrets against 2.

    .venv/bin/python bench/secrets_bench.py [--devices 20000] [--pairs 5] [--log-mb 20]
        [--lengths 16 1024] [--before NAME=BIN ...]

The runs: each cleans two no-op devices of the shared generator's testbed
(``gen.py OUT N --noop``, found beside the checkout or named by
BREMLO_PERF_GEN), once with ``credentials: {default: {username,
password}}`` on every device, once with the same lines but the password's
(no secret in the lab at all), and once with the same values under a key
that names no secret (``passcode``: what holding the values costs, masking
aside); interleaved, ``--pairs`` times each.  Each password has one of the
``--lengths`` (a device's own, ``Pw-00042-`` and random letters and digits
after it), and the labs with passwords and with ``passcode`` are made for
each length.  The script prints median wall times and the run's own peak
RSS, and their ratios and differences.

The logging: one device's cleaner logs ``--log-mb`` MB in 1 KB records, in
a lab whose 20,000 devices each have a password, against the same lab where
two of them have one; each run times its own logging inside the worker, so
loading the lab is no part of the figure.

With ``--before NAME=BIN`` the `bremlo` of another installation (its bin
folder, say one of the code before a change) runs interleaved too, each
figure given for each installation.

Targets: the run with a password per device at most 1.3x as long as the
same values under ``passcode``, its peak at most 30 MB higher, at each
length; the logging with 20,000 secrets at most 1.5x as long as with 2.
"""

import argparse
import os
import random
import shutil
import statistics
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from run_bench import BIN, GEN, WRAPPER, bounded_run  # noqa: E402

# A cleaner that logs BENCH_LOG_MB MB in 1 KB records on dev00000 and writes
# how long that took to BENCH_LOG_TIME (the worker's own clock, loading left
# out).
LOGGING_CLEANER = """\
import logging, os, time

log = logging.getLogger("bench.logging")


class Cleaner0:
    def __init__(self, **kw):
        pass

    def clean(self, device):
        if device.name != "dev00000":
            return
        line = "line %d: " + ("interface GigabitEthernet0/1 description uplink to core; " * 20)[:990]
        count = int(os.environ["BENCH_LOG_MB"]) * 1000
        start = time.perf_counter()
        for i in range(count):
            log.info(line, i)
        with open(os.environ["BENCH_LOG_TIME"], "w") as fh:
            fh.write(repr(time.perf_counter() - start))


Cleaner1 = Cleaner2 = Cleaner3 = Cleaner4 = Cleaner5 = Cleaner6 = Cleaner7 = Cleaner8 = Cleaner9 = Cleaner0
"""


PASSWORD_LETTERS = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789"


def password(index, length):
    """The password of device `index`: its number, then random letters and
    digits (the same for each index) up to `length` characters."""
    head = f"Pw-{index:05d}-"
    rng = random.Random(index)
    return head + "".join(rng.choice(PASSWORD_LETTERS) for _ in range(length - len(head)))


def with_passwords(source, target, every, key="password", length=16):
    """The testbed at `source` with credentials on every device, a password
    of `length` characters under `key` on every `every`-th (0: none)."""
    out = []
    index = -1
    with open(source, encoding="utf-8") as fh:
        for line in fh:
            out.append(line)
            if line.startswith("  dev") and line.rstrip().endswith(":"):
                index += 1
                out.append("    credentials:\n      default:\n        username: admin\n")
                if every and index % every == 0:
                    out.append(f"        {key}: {password(index, length)}\n")
    with open(target, "w", encoding="utf-8") as fh:
        fh.writelines(out)


def make_lab(base, folder, every, cleaner=None, key="password", length=16):
    shutil.copytree(base, folder)
    with_passwords(
        os.path.join(base, "testbed.yaml"), os.path.join(folder, "testbed.yaml"), every, key, length
    )
    if cleaner:
        with open(os.path.join(folder, "noop_cleaner.py"), "w", encoding="utf-8") as fh:
            fh.write(cleaner)
    return folder


def run(bin_dir, lab, work, extra_env=None):
    """(seconds, peak MB of the run's own process, exit status) of a clean of
    two devices: a run that fails is timed too, and its status shown."""
    base = tempfile.mkdtemp(dir=work)
    cmd = [
        os.path.join(bin_dir, "bremlo"), "clean",
        "--testbed-file", os.path.join(lab, "testbed.yaml"), "--clean-file", os.path.join(lab, "clean.yaml"),
        "--clean-devices", "dev00000,dev00001",
        "--runinfo-dir", os.path.join(base, "runinfo"), "--archive-dir", os.path.join(base, "archive"), "--no-mail",
    ]  # fmt: skip
    _, status, out = bounded_run(
        [sys.executable, "-c", WRAPPER, *cmd], env=dict(os.environ, PYTHONPATH=lab, **(extra_env or {}))
    )
    figures = out.rsplit("PEAK_RSS_KB", 1)[1].split()
    shutil.rmtree(base)
    return float(figures[2]), int(figures[0]) / 1024, status


def logging_time(bin_dir, lab, work, log_mb):
    stamp = os.path.join(work, "log-time")
    run(bin_dir, lab, work, {"BENCH_LOG_MB": str(log_mb), "BENCH_LOG_TIME": stamp})
    with open(stamp, encoding="utf-8") as fh:
        return float(fh.read())


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--devices", type=int, default=20000)
    parser.add_argument("--pairs", type=int, default=5)
    parser.add_argument("--log-mb", type=int, default=20, help="0: no logging runs")
    parser.add_argument("--lengths", type=int, nargs="+", default=[16, 1024])
    parser.add_argument("--before", action="append", default=[], metavar="NAME=BIN")
    args = parser.parse_args()
    installs = [("this", BIN)] + [tuple(item.split("=", 1)) for item in args.before]

    with tempfile.TemporaryDirectory() as work:
        base = os.path.join(work, "gen")
        subprocess.run(
            [sys.executable, GEN, base, str(args.devices), "--noop"], check=True, capture_output=True
        )
        labs = {"none": make_lab(base, os.path.join(work, "none"), 0)}
        for length in args.lengths:
            labs[f"passwords-{length}"] = make_lab(base, os.path.join(work, f"pw-{length}"), 1, length=length)
            # the same values under a key that names no secret
            labs[f"renamed-{length}"] = make_lab(
                base, os.path.join(work, f"pc-{length}"), 1, key="passcode", length=length
            )
        logging_labs = {}
        if args.log_mb:
            logging_labs = {
                "secrets": make_lab(base, os.path.join(work, "log-many"), 1, LOGGING_CLEANER),
                "two": make_lab(base, os.path.join(work, "log-two"), args.devices // 2, LOGGING_CLEANER),
            }
        runs = {(name, lab): [] for name, _ in installs for lab in labs}
        logs = {(name, lab): [] for name, _ in installs for lab in logging_labs}
        for pair in range(args.pairs):
            for name, bin_dir in installs:
                for lab, folder in labs.items():
                    runs[name, lab].append(run(bin_dir, folder, work))
                for lab, folder in logging_labs.items():
                    logs[name, lab].append(logging_time(bin_dir, folder, work, args.log_mb))
            print(f"pair {pair + 1} of {args.pairs} done", file=sys.stderr)

    print(f"{args.devices} devices, {args.pairs} interleaved runs each; medians")
    for name, _ in installs:
        seconds = {lab: [s for s, _, _ in runs[name, lab]] for lab in labs}
        peaks = {lab: [p for _, p, _ in runs[name, lab]] for lab in labs}
        for lab in labs:
            failed = [status for _, _, status in runs[name, lab] if status != 0]
            if failed:
                print(f"{name}: {lab}: {len(failed)} of {args.pairs} runs failed (exit status {failed[0]})")
        print(f"{name}: without passwords {statistics.median(seconds['none']):.2f} s, "
              f"{statistics.median(peaks['none']):.0f} MB")  # fmt: skip
        for length in args.lengths:
            mine, same = f"passwords-{length}", f"renamed-{length}"
            ratios = [a / b for a, b in zip(seconds[mine], seconds[same])]
            print(
                f"{name}: {length}-character password per device {statistics.median(seconds[mine]):.2f} s, "
                f"{statistics.median(peaks[mine]):.0f} MB; the same values under passcode "
                f"{statistics.median(seconds[same]):.2f} s, {statistics.median(peaks[same]):.0f} MB; "
                f"ratio {statistics.median(ratios):.2f}x, peak "
                f"{statistics.median(peaks[mine]) - statistics.median(peaks[same]):+.0f} MB"
            )
        if not args.log_mb:
            continue
        many, two = logs[name, "secrets"], logs[name, "two"]
        print(
            f"{name}: logging {args.log_mb} MB with {args.devices} secrets {statistics.median(many):.2f} s, "
            f"with 2 {statistics.median(two):.2f} s; ratio "
            f"{statistics.median([a / b for a, b in zip(many, two)]):.2f}x"
        )


if __name__ == "__main__":
    main()
