"""Whole `bremlo clean` runs against a cold Nornir run and an Ansible play.

Each size gets equivalent no-op inventories from the shared generator
(``gen.py OUT N --noop``): the project's testbed and clean file, a Nornir
SimpleInventory with a no-op task and an Ansible inventory with a no-op play.
The three are run as processes, interleaved, ``--pairs`` times; the script
prints medians and ratios, the peak RSS of the clean run's own process, and
the time from the last worker's end (its "Finished cleaning" line) to that
device's verdict line, read from the run's log.  With ``--before BIN`` the
`bremlo` of other installations (their bin folders) runs interleaved too,
so a change is measured against the code before it on the same machine at
the same time.

    .venv/bin/python bench/run_bench.py [--sizes 100 5000 20000] [--pairs 5] [--before NAME=BIN ...]

Nornir and ansible-core are peers to compare with, never dependencies: they
live in their own venv (bench/.venv-peers, made on first use, or name one
with --peers).  Ansible runs only at the sizes in --ansible-sizes (100 by
default; a play over thousands of hosts takes minutes).

Targets: <= 1.8x Nornir and <= 0.3x Ansible (-f 100) at 100 devices,
<= 2.5x Nornir at 5,000, per-device cost not growing up to 20,000, every
device passed, the run's own process at most 80 MB at its peak at 5,000,
the last verdict under 20 ms after its worker's end.
"""

import argparse
import glob
import json
import os
import signal
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
# The shared inventory generator, beside the checkout (or named by BREMLO_PERF_GEN).
GEN = os.environ.get("BREMLO_PERF_GEN", os.path.join(os.path.dirname(ROOT), "shared", "perf", "gen.py"))
BIN = os.path.dirname(sys.executable)
RUN_TIMEOUT = 600


def peers_python(venv):
    python = os.path.join(venv, "bin", "python")
    if not os.path.exists(python):
        print(f"making {venv} with nornir and ansible-core", file=sys.stderr)
        base = getattr(sys, "_base_executable", sys.executable)
        subprocess.run([base, "-m", "venv", venv], check=True)
        subprocess.run([python, "-m", "pip", "install", "-q", "nornir", "ansible-core", "pyyaml"], check=True)
    return python


def bounded_run(cmd, *, env=None, cwd=None, preexec_fn=None):
    """(seconds, exit status, output) of one run, ended whole when it
    overstays."""
    start = time.perf_counter()
    # Its own process group, so a run that overstays is ended whole.
    proc = subprocess.Popen(
        cmd,
        env=env,
        cwd=cwd,
        stdin=subprocess.DEVNULL,
        stdout=subprocess.PIPE,
        stderr=subprocess.STDOUT,
        start_new_session=True,
        preexec_fn=preexec_fn,
    )
    try:
        out, _ = proc.communicate(timeout=RUN_TIMEOUT)
    except subprocess.TimeoutExpired:
        os.killpg(proc.pid, signal.SIGKILL)
        proc.communicate()
        raise
    return time.perf_counter() - start, proc.returncode, out.decode(errors="replace")


def timed(cmd, *, env=None, cwd=None):
    """(seconds, output) of one run, which must succeed."""
    elapsed, status, output = bounded_run(cmd, env=env, cwd=cwd)
    if status != 0:
        raise RuntimeError(f"{cmd[0]} exited with {status}:\n{output[-3000:]}")
    return elapsed, output


# The run's own process is watched for its peak (its VmHWM, a high-water
# mark, read until it ends); its children have their own.
WRAPPER = (
    "import os, subprocess, sys, threading, time\n"
    "start = time.perf_counter()\n"
    "p = subprocess.Popen(sys.argv[1:], stdin=subprocess.DEVNULL)\n"
    "peak = [0]\n"
    "def watch():\n"
    "    while p.returncode is None:\n"
    "        try:\n"
    "            with open(f'/proc/{p.pid}/status') as fh:\n"
    "                for line in fh:\n"
    "                    if line.startswith('VmHWM:'):\n"
    "                        peak[0] = max(peak[0], int(line.split()[1]))\n"
    "        except OSError:\n"
    "            return\n"
    "        time.sleep(0.005)\n"
    "threading.Thread(target=watch, daemon=True).start()\n"
    "status = p.wait()\n"
    "elapsed = time.perf_counter() - start\n"
    "sys.stderr.write(f'\\nPEAK_RSS_KB {peak[0]} ELAPSED {elapsed!r}\\n')\n"
    "sys.exit(status)\n"
)


def log_time(line):
    """Seconds of a log line's time stamp (its day left out)."""
    clock = line.split(": ", 1)[0].split()[1]
    hours, minutes, rest = clock.split(":")
    seconds, millis = rest.split(",")
    return int(hours) * 3600 + int(minutes) * 60 + int(seconds) + int(millis) / 1000


def last_verdict_delay(log_path):
    """Seconds from the last worker's "Finished cleaning" line to its
    device's verdict line."""
    finished, verdicts = {}, {}
    with open(log_path, encoding="utf-8", errors="replace") as fh:
        for line in fh:
            if "Finished cleaning device '" in line:
                finished[line.split("Finished cleaning device '", 1)[1].split("'", 1)[0]] = log_time(line)
            elif " passed the clean" in line and ": Device " in line:
                verdicts[line.split(": Device ", 1)[1].split()[0]] = log_time(line)
    last = max(finished, key=finished.get)
    # An installation that logs no verdict line: nothing to measure.
    return verdicts[last] - finished[last] if last in verdicts else None


def run_clean(data, n, work, count, bin_dir=BIN):
    base = os.path.join(work, f"bremlo{n}-{count}-{len(glob.glob(os.path.join(work, 'bremlo*')))}")
    runinfo, archive = os.path.join(base, "runinfo"), os.path.join(base, "archive")
    env = dict(os.environ, PYTHONPATH=data)
    cmd = [
        os.path.join(bin_dir, "bremlo"),
        "clean",
        "--testbed-file",
        os.path.join(data, "testbed.yaml"),
        "--clean-file",
        os.path.join(data, "clean.yaml"),
        "--runinfo-dir",
        runinfo,
        "--archive-dir",
        archive,
        "--no-mail",
    ]
    # The wrapper also times the command, from its start to its end: its
    # own interpreter start is no part of the run (the peers run unwrapped).
    _, out = timed([sys.executable, "-c", WRAPPER, *cmd], env=env)
    figures = out.rsplit("PEAK_RSS_KB", 1)[1].split()
    peak = int(figures[0]) / 1024
    elapsed = float(figures[2])
    dirs = glob.glob(os.path.join(runinfo, "Purvane_*"))
    with open(os.path.join(dirs[0], "report.json"), encoding="utf-8") as fh:
        sections = json.load(fh)["plugins"][0]["sections"]
    passed = sum(1 for s in sections if s["result"] == "passed")
    if passed != n or len(sections) != n:
        raise RuntimeError(f"{passed} of {n} devices passed ({len(sections)} sections)")
    if not glob.glob(os.path.join(archive, "*", "Purvane_*.zip")):
        raise RuntimeError("no archive was written")
    return elapsed, peak, last_verdict_delay(os.path.join(dirs[0], "Purvane.log"))


def run_nornir(python, data, n):
    elapsed, out = timed([python, os.path.join(data, "nornir", "noop.py")])
    if out.split()[-2:] != [str(n), "False"]:
        raise RuntimeError(f"nornir did not run every host: {out[-500:]}")
    return elapsed


def run_ansible(python, data, n, work):
    home = os.path.join(work, "ansible-home")
    env = dict(
        os.environ, ANSIBLE_HOME=home, ANSIBLE_LOCAL_TEMP=os.path.join(home, "tmp"), ANSIBLE_NOCOLOR="1"
    )
    playbook = os.path.join(os.path.dirname(python), "ansible-playbook")
    elapsed, out = timed(
        [
            playbook,
            "-i",
            os.path.join(data, "ansible", "inventory.yaml"),
            os.path.join(data, "ansible", "noop.yml"),
            "-f",
            "100",
        ],
        env=env,
    )
    if f"ok={1}" not in out or "failed=0" not in out:
        raise RuntimeError(f"the play failed: {out[-500:]}")
    return elapsed


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--sizes", type=int, nargs="+", default=[100, 5000, 20000])
    parser.add_argument("--ansible-sizes", type=int, nargs="*", default=[100])
    parser.add_argument("--pairs", type=int, default=5)
    parser.add_argument("--peers", default=os.path.join(HERE, ".venv-peers"))
    parser.add_argument(
        "--before",
        nargs="*",
        default=[],
        metavar="NAME=BIN",
        help="other installations (their bin folders) to run interleaved, each under a name",
    )
    args = parser.parse_args()
    python = peers_python(args.peers)
    runs = {"bremlo": BIN, **dict(item.split("=", 1) for item in args.before)}

    with tempfile.TemporaryDirectory(prefix="bremlo-runbench-") as work:
        for n in args.sizes:
            data = os.path.join(work, f"n{n}")
            subprocess.run([python, GEN, data, str(n), "--noop"], check=True, stdout=subprocess.DEVNULL)
            ansible = n in args.ansible_sizes
            times = {name: [] for name in (*runs, "nornir", "ansible")}
            peaks = {name: [] for name in runs}
            delays = {name: [] for name in runs}
            for count in range(args.pairs):
                for name, bin_dir in runs.items():
                    elapsed, peak, delay = run_clean(data, n, work, count, bin_dir)
                    times[name].append(elapsed)
                    peaks[name].append(peak)
                    delays[name].append(delay)
                times["nornir"].append(run_nornir(python, data, n))
                if ansible:
                    times["ansible"].append(run_ansible(python, data, n, work))
            med = {k: statistics.median(v) for k, v in times.items() if v}
            for name in runs:
                row = (
                    f"N={n:>5} {name:>8} {med[name]:7.3f} s ({med[name] * 1000 / n:5.2f} ms/device)  "
                    f"nornir {med['nornir']:7.3f} s  ratio {med[name] / med['nornir']:5.2f}x"
                )
                if ansible:
                    row += f"  ansible {med['ansible']:6.2f} s  ratio {med[name] / med['ansible']:5.2f}x"
                row += (
                    f"  run's peak RSS {statistics.median(peaks[name]):5.1f} MB (max {max(peaks[name]):5.1f})"
                )
                if None not in delays[name]:
                    row += f"  last verdict {statistics.median(delays[name]) * 1000:4.0f} ms after its worker's end"
                print(row, flush=True)


if __name__ == "__main__":
    main()
