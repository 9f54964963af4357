"""Whole-command runs that get one signal at a chosen instant (an offset from
the start, or an event: a line of output, a process appearing, a marker
file), and what a test checks of how each ends.

Every run carries a marker of its own in its environment, so that anything
it started, however far it got away, is found afterwards by that marker.
"""

import glob
import os
import signal
import subprocess
import threading
import time
import uuid

from wholerun import BIN, ROOT, RUN_TIMEOUT, alive, children, kill_group, run_archives, start_in_session

HERE = os.path.dirname(os.path.abspath(__file__))
TESTS = os.path.dirname(HERE)
MARK_ENV = "E2E_RUN_MARK"
# Seconds a signalled run may take to end before it counts as hung, and
# for what it started to go after it ended.  Generous: the machine is shared.
END_BOUND = 20
GONE_BOUND = 10


def marked_processes(mark):
    """Live processes whose environment carries ``mark``."""
    needle = f"\0{MARK_ENV}={mark}\0".encode()
    found = []
    for path in glob.glob("/proc/[0-9]*/environ"):
        pid = int(path.split("/")[2])
        try:
            with open(path, "rb") as fh:
                environ = b"\0" + fh.read() + b"\0"
        except OSError:
            continue
        if needle in environ and alive(pid):
            found.append(pid)
    return found


def handles_stop_signals(pid):
    """Whether the process has a handler of its own for SIGTERM: the command
    is inside main, where every stop signal takes the interrupt road."""
    try:
        with open(f"/proc/{pid}/status") as fh:
            for line in fh:
                if line.startswith("SigCgt:"):
                    return bool(int(line.split()[1], 16) >> (signal.SIGTERM - 1) & 1)
    except OSError:
        pass
    return False


class Try:
    """One run of the whole command in a session of its own, its output
    read as it comes with the time of each line."""

    def __init__(self, run, program, args, legacy=False, prefix=(), **env):
        self.mark = uuid.uuid4().hex
        cmd, self.runinfo, self.archive = run.command(program, *args, legacy=legacy)
        cmd = [*prefix, *cmd]  # a command that runs the run
        environ = run.env(**{MARK_ENV: self.mark, **env})
        environ["PATH"] = os.pathsep.join([BIN, environ.get("PATH", "")])  # the log viewer's command
        self.lines = []
        self.signal = None
        self.sent = None
        self.took = None
        self.hung = False
        self.ended = None
        self.left = []
        self.inside_main = False
        self.started = time.monotonic()
        self.proc = start_in_session(cmd, environ)
        run.track(self.runinfo, self.proc)
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for line in self.proc.stdout:
            self.lines.append((time.monotonic(), line))

    @property
    def output(self):
        return "".join(line for _, line in self.lines)

    def line_time(self, text):
        """When the first line holding ``text`` came, or None."""
        for at, line in list(self.lines):
            if text in line:
                return at
        return None

    def children(self):
        return children(self.proc.pid)

    def wait_for(self, ready, bound=RUN_TIMEOUT):
        """Waits until ``ready(self)`` holds; False when the run ended first."""
        end = time.monotonic() + bound
        while not ready(self):
            if self.proc.poll() is not None or time.monotonic() > end:
                return False
            time.sleep(0.0005)
        return True

    def send(self, signum, group=False):
        self.signal = (signum, group)
        before = handles_stop_signals(self.proc.pid)
        self.sent = time.monotonic()
        try:
            if group:
                os.killpg(self.proc.pid, signum)
            else:
                os.kill(self.proc.pid, signum)
        except ProcessLookupError:
            self.sent = None
        # Looked at on both sides of the signal: a run that left main just
        # then (its handlers gone) cannot count the signal any more.
        self.inside_main = before and handles_stop_signals(self.proc.pid)

    def finish(self, bound=END_BOUND):
        """Waits for the run's own process; a run that passes the bound is
        killed with its group and counts as hung.  What the run left alive
        is then noted in `left` (after a moment for orphans to go) and
        killed, so that no test leaves it behind either."""
        try:
            self.proc.wait(bound if self.sent is not None else RUN_TIMEOUT)
        except subprocess.TimeoutExpired:
            self.hung = True
            kill_group(self.proc)
        self.ended = time.monotonic()
        if self.sent is not None:
            self.took = self.ended - self.sent
        self.left = sweep_marked(self.mark, named=True)
        # A process that escaped the marker may still hold the output open.
        self.reader.join(5)
        return self

    def zips(self):
        return run_archives(self.archive)

    def close(self):
        if self.proc.poll() is None:
            kill_group(self.proc)
        _kill(marked_processes(self.mark))
        self.reader.join(5)
        if not self.reader.is_alive():
            self.proc.stdout.close()


def run_through(run, program, args, **options):
    """A whole run with no signal, finished and closed."""
    attempt = Try(run, program, args, **options)
    try:
        attempt.finish()
    finally:
        attempt.close()
    return attempt


def sweep_marked(mark, named=False):
    """What carries ``mark`` once it has had GONE_BOUND seconds to go (its
    pids, or with `named` "pid: command line" texts, read before the kill);
    all of it is then killed."""
    end = time.monotonic() + GONE_BOUND
    while (left := marked_processes(mark)) and time.monotonic() < end:
        time.sleep(0.05)
    found = [f"{pid}: {_cmdline(pid)}" for pid in left] if named else left
    _kill(left)
    return found


def _kill(pids):
    for pid in pids:
        try:
            os.kill(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass


def _cmdline(pid):
    try:
        with open(f"/proc/{pid}/cmdline", "rb") as fh:
            return fh.read().replace(b"\0", b" ").decode(errors="replace")
    except OSError:
        return "?"


def run_started(attempt, landmark):
    """Whether the run's own sequence had shown itself when the signal went."""
    at = attempt.line_time(landmark)
    return at is not None and at <= attempt.sent


def faults(attempt, landmark):
    """What is wrong with how a signalled run ended: it hung, left a process,
    or (once its run had started, and the signal reached it inside main) did
    not end with status 1 and an archive."""
    found = []
    if attempt.hung:
        found.append("hung")
    if attempt.left:
        found.append(f"left processes: {attempt.left}")
    code = attempt.proc.returncode
    started = attempt.sent is not None and attempt.inside_main and run_started(attempt, landmark)
    if started and code != 1:
        found.append(f"exit status {code} once the run had started")
    if started and len(attempt.zips()) != 1:
        found.append(f"archives: {attempt.zips()}")
    return found


def describe(attempt):
    signum, group = attempt.signal or (None, False)
    name = signal.Signals(signum).name if signum else "none"
    offset = None if attempt.sent is None else round(attempt.sent - attempt.started, 3)
    took = None if attempt.took is None else round(attempt.took, 3)
    return f"{name}{' to the group' if group else ''} at {offset} s: status {attempt.proc.returncode}, ended {took} s after"


def bringup_args(tmp_path):
    return [
        "-logical_testbed_file=" + os.path.join(ROOT, "examples", "logical_testbed.yaml"),
        "--clean-file", os.path.join(ROOT, "examples", "clean-bringup.yaml"),
        "--orchestrator", "sim_topology.SimTopology",
        "-tb_yaml_output_file_name", str(tmp_path / f"actual-{uuid.uuid4().hex}.yaml"),
        "--no-mail",
    ]  # fmt: skip


def clean_args():
    return [
        "--testbed-file", os.path.join(ROOT, "examples", "testbed.yaml"),
        "--clean-file", os.path.join(ROOT, "examples", "clean.yaml"),
        "--no-mail",
    ]  # fmt: skip
