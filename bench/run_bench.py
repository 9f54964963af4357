"""Whole `bremlo clean` runs against a cold Nornir run and an Ansible play.

Each size gets equivalent no-op inventories from the shared generator
(``gen.py OUT N --noop``): the project's testbed and clean file, a Nornir
SimpleInventory with a no-op task and an Ansible inventory with a no-op play.
The three are run as processes, interleaved, ``--pairs`` times; the script
prints medians and ratios, and the peak RSS of the clean run's process tree.

    .venv/bin/python bench/run_bench.py [--sizes 100 500 5000] [--pairs 5]

Nornir and ansible-core are peers to compare with, never dependencies: they
live in their own venv (bench/.venv-peers, made on first use, or name one
with --peers).  Ansible runs only at the sizes in --ansible-sizes (100 by
default; a play over thousands of hosts takes minutes).

Targets: <= 2.0x Nornir and <= 0.3x Ansible (-f 100) at 100 devices,
<= 2.5x Nornir at 500, <= 3x Nornir at 5,000, per-device cost not growing,
every device passed, parent peak RSS <= 80 MB at 5,000.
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


def run_clean(data, n, work, count):
    base = os.path.join(work, f"bremlo{n}-{count}")
    runinfo, archive = os.path.join(base, "runinfo"), os.path.join(base, "archive")
    env = dict(os.environ, PYTHONPATH=data)
    cmd = [
        os.path.join(BIN, "bremlo"),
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
    # A small wrapper waits for the command with wait4, so each run's peak
    # RSS is its own (the largest of the command and the children it reaped).
    # It also times the command, from its start to its end: the wrapper's
    # own interpreter start is no part of the run (the peers run unwrapped).
    wrapper = (
        "import os, subprocess, sys, time\n"
        "start = time.perf_counter()\n"
        "p = subprocess.Popen(sys.argv[1:], stdin=subprocess.DEVNULL)\n"
        "_, status, usage = os.wait4(p.pid, 0)\n"
        "elapsed = time.perf_counter() - start\n"
        "sys.stderr.write(f'\\nPEAK_RSS_KB {usage.ru_maxrss} ELAPSED {elapsed!r}\\n')\n"
        "sys.exit(os.waitstatus_to_exitcode(status))\n"
    )
    _, out = timed([sys.executable, "-c", wrapper, *cmd], env=env)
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
    return elapsed, peak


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
    parser.add_argument("--sizes", type=int, nargs="+", default=[100, 500, 5000])
    parser.add_argument("--ansible-sizes", type=int, nargs="*", default=[100])
    parser.add_argument("--pairs", type=int, default=5)
    parser.add_argument("--peers", default=os.path.join(HERE, ".venv-peers"))
    args = parser.parse_args()
    python = peers_python(args.peers)

    with tempfile.TemporaryDirectory(prefix="bremlo-runbench-") as work:
        rows = []
        for n in args.sizes:
            data = os.path.join(work, f"n{n}")
            subprocess.run([python, GEN, data, str(n), "--noop"], check=True, stdout=subprocess.DEVNULL)
            ansible = n in args.ansible_sizes
            times = {"bremlo": [], "nornir": [], "ansible": []}
            peaks = []
            for count in range(args.pairs):
                elapsed, peak = run_clean(data, n, work, count)
                times["bremlo"].append(elapsed)
                peaks.append(peak)
                times["nornir"].append(run_nornir(python, data, n))
                if ansible:
                    times["ansible"].append(run_ansible(python, data, n, work))
            med = {k: statistics.median(v) for k, v in times.items() if v}
            row = (
                f"N={n:>5}  bremlo {med['bremlo']:6.2f} s ({med['bremlo'] * 1000 / n:5.2f} ms/device)  "
                f"nornir {med['nornir']:6.2f} s  ratio {med['bremlo'] / med['nornir']:5.2f}x"
            )
            if ansible:
                row += f"  ansible {med['ansible']:6.2f} s  ratio {med['bremlo'] / med['ansible']:5.2f}x"
            row += f"  peak RSS {statistics.median(peaks):5.1f} MB (max {max(peaks):5.1f})"
            print(row, flush=True)
            rows.append(row)


if __name__ == "__main__":
    main()
