"""Cleaners for whole-command runs that are signalled or starved of disk, or
that look at the run from outside (through the live log viewer).

Each one leaves a marker named after its device in the folder named by
E2E_MARKERS (its pid and its parent's), so a test knows when the clean is
under way and which processes it has to see gone.
"""

import glob
import logging
import os
import re
import signal
import subprocess
import sys
import time
import urllib.error
import urllib.request

import stall_fork  # noqa: F401 - arms the fork stalls of the run
from markers import markers_in, write_marker

logger = logging.getLogger("e2e_cleaners")


def _mark(device, **extra):
    folder = os.environ["E2E_MARKERS"]
    data = {"pid": os.getpid(), "parent": os.getppid(), "group": os.getpgrp(), **extra}
    write_marker(os.path.join(folder, f"{device.name}.json"), data)


class Hung:
    """Never finishes: a device whose clean hangs."""

    def __init__(self, **settings):
        self.settings = settings

    def clean(self, device):
        _mark(device)
        while True:
            time.sleep(0.2)


class Bulky:
    """Leaves an incompressible file in the run directory, so that archiving
    the run takes a while."""

    def __init__(self, size_mb=24, size_kib=None, **settings):
        self.size = int(size_kib) << 10 if size_kib is not None else int(size_mb) << 20

    def clean(self, device):
        (run_dir,) = glob.glob(os.path.join(os.environ["E2E_RUNINFO"], "Purvane_*"))
        with open(os.path.join(run_dir, f"{device.name}.bulk"), "wb") as fh:
            fh.writelines(
                os.urandom(min(1 << 20, self.size - start)) for start in range(0, self.size, 1 << 20)
            )
        _mark(device)


class Chatty:
    """Logs and reports far more than a file-size limit lets the run keep."""

    def __init__(self, kib=200, **settings):
        self.kib = int(kib)

    def clean(self, device, reporter=None):
        line = "x" * 1000
        for i in range(self.kib):
            logger.info("%s chatter %d %s", device.name, i, line)
        if reporter is not None:
            reporter.add_detail(detail=line * self.kib)
        _mark(device)


class ViewerProbe:
    """Reads the live log viewer's address where the run said it (its log)
    and fetches the run's log through it; the marker holds the address (null
    when the run said none), what the viewer served (null when it never
    answered) and whether the viewer there serves this very run's folder.
    With `hold`, the clean then waits until that file exists, keeping the
    viewer up meanwhile."""

    SAID = re.compile(r"Live log viewer of this run: (\S+)")
    PATIENCE = 60  # seconds for the viewer to answer

    def __init__(self, hold=None, **settings):
        self.hold = hold

    def clean(self, device):
        (run_dir,) = glob.glob(os.path.join(os.environ["E2E_RUNINFO"], "Purvane_*"))
        with open(os.path.join(run_dir, "Purvane.log"), encoding="utf-8") as fh:
            said = self.SAID.search(fh.read())
        # A file naming the folder it is in: only this run's viewer serves it.
        with open(os.path.join(run_dir, "probe.txt"), "w", encoding="utf-8") as fh:
            fh.write(run_dir)
        address = said.group(1) if said else None
        served = own = None
        if address is not None:
            served = self._fetch(address + "Purvane.log")
        if served is not None:
            own = self._fetch(address + "probe.txt") == run_dir
        _mark(device, address=address, served=served, own=own)
        end = time.monotonic() + self.PATIENCE * 2
        while self.hold and not os.path.exists(self.hold) and time.monotonic() < end:
            time.sleep(0.05)

    def _fetch(self, url):
        end = time.monotonic() + self.PATIENCE
        while time.monotonic() < end:
            try:
                with urllib.request.urlopen(url, timeout=5) as reply:
                    return reply.read().decode("utf-8", "replace")
            except urllib.error.HTTPError:
                return None  # answered, without the file
            except OSError:
                time.sleep(0.1)
        return None


class Telling:
    """Passes, after telling its log and its report the login its clean data
    gives it (a secret reached through a reference)."""

    def __init__(self, **settings):
        self.settings = settings

    def clean(self, device, reporter=None):
        login = device.clean.get("login")
        logger.info("%s logs in with %s", device.name, login)
        if reporter is not None:
            reporter.add_detail(detail=f"logged in with {login}")


class Failing:
    """Fails with an error whose text is `length` characters on one line."""

    def __init__(self, length=2000, **settings):
        self.length = int(length)

    def clean(self, device):
        raise RuntimeError("E" * self.length)


class Sleepy:
    """Takes `seconds` to clean, then passes."""

    def __init__(self, seconds=4, **settings):
        self.seconds = float(seconds)

    def clean(self, device):
        _mark(device)
        time.sleep(self.seconds)


def double_fork(body):
    """Runs `body` in a process double-forked into a session of its own
    (which ends when `body` returns); its pid."""
    reader, writer = os.pipe()
    pid = os.fork()
    if pid == 0:
        os.setsid()
        if os.fork() == 0:
            os.write(writer, str(os.getpid()).encode())
            os.close(writer)
            body()
        os._exit(0)
    os.close(writer)
    os.waitpid(pid, 0)
    with os.fdopen(reader) as fh:
        return int(fh.read())


def _escapee():
    """A process double-forked into a session of its own; its pid."""
    return double_fork(lambda: time.sleep(600))


def _stubborn():
    """A process that ignores SIGTERM (once it does); its pid."""
    code = "import signal, time; signal.signal(signal.SIGTERM, signal.SIG_IGN); time.sleep(600)"
    pid = subprocess.Popen([sys.executable, "-c", code], stdin=subprocess.DEVNULL).pid
    end = time.monotonic() + 30
    while time.monotonic() < end:
        with open(f"/proc/{pid}/status") as fh:
            ignored = next(int(line.split()[1], 16) for line in fh if line.startswith("SigIgn:"))
        if ignored >> (signal.SIGTERM - 1) & 1:
            break
        time.sleep(0.01)
    return pid


# A helper whose command line holds secrets, which no log may show.
SECRET_WORDS = ["--password", "hunter2", "--token=tok3n", "https://user:pa55@example.invalid/x"]

SLEEPER = "import time; time.sleep(600)"
# Seconds a cleaner that waits for its release waits at most.
RELEASE_BOUND = 120
# Bytes of a command line that a log line shows.
SHOWN_COMMAND = 400


def _undecodable():
    """A process whose command line is not UTF-8; its pid."""
    return subprocess.Popen([sys.executable, "-c", SLEEPER, b"caf\xe9.log"], stdin=subprocess.DEVNULL).pid


def _accented():
    """A process whose command line is longer than a log line shows, cut
    inside a two-byte character; its pid."""
    before = len(f"{sys.executable} -c {SLEEPER} ".encode())
    pad = "x" * (1 - (SHOWN_COMMAND - before) % 2)
    return subprocess.Popen([sys.executable, "-c", SLEEPER, pad + "é" * 300], stdin=subprocess.DEVNULL).pid


def _own_environment():
    """An environment of a tool's own, as back-end clients pass it: none of
    the run's marks (the test's own mark stays, so a test can still find a
    stray)."""
    keep = ("PATH", "E2E_RUN_MARK")
    return {name: os.environ[name] for name in keep if name in os.environ}


def _envless_daemon():
    """A tool with an environment of its own that daemonises a process
    (gone from under the worker at once) and says its pid."""
    tool = subprocess.run(
        ["sh", "-c", "sleep 600 >/dev/null 2>&1 & echo $!"],
        env=_own_environment(),
        stdin=subprocess.DEVNULL,
        capture_output=True,
        text=True,
        check=True,
    )
    return int(tool.stdout)


CHAIN = os.path.join(os.path.dirname(os.path.abspath(__file__)), "forking_chain.py")


def _chain():
    """A daemon that forks a copy of itself at each SIGTERM
    (forking_chain.py); the pid of its first copy.  Its copies write their
    pids in the folder `chain-<pid of this process>` of the markers'."""
    folder = os.path.join(os.environ["E2E_MARKERS"], f"chain-{os.getpid()}")
    os.mkdir(folder)
    quiet = {"stdin": subprocess.DEVNULL, "stdout": subprocess.DEVNULL, "stderr": subprocess.DEVNULL}
    subprocess.run([sys.executable, CHAIN, folder], check=True, **quiet)
    end = time.monotonic() + 30
    while not (copies := markers_in(folder)):
        assert time.monotonic() < end, "the chain never started"
        time.sleep(0.01)
    return int(os.path.basename(copies[0]))


# What LeavesHelpers starts, by name.
HELPERS = {
    "chain": _chain,
    "envless": lambda: (
        subprocess.Popen(["sleep", "600"], env=_own_environment(), stdin=subprocess.DEVNULL).pid
    ),
    "envless_daemon": _envless_daemon,
    "popen": lambda: subprocess.Popen(["sleep", "600"], stdin=subprocess.DEVNULL).pid,
    "secretive": lambda: (
        subprocess.Popen([sys.executable, "-c", SLEEPER, *SECRET_WORDS], stdin=subprocess.DEVNULL).pid
    ),
    "stubborn": _stubborn,
    "escapee": _escapee,
    "undecodable": _undecodable,
    "accented": _accented,
}


class _FailingWarnings:
    """A logger whose warnings fail."""

    def __init__(self, logger):
        self._logger = logger

    def __getattr__(self, name):
        return getattr(self._logger, name)

    def warning(self, *args, **kwargs):
        raise RuntimeError("the log takes no warnings")


def _held_until_released(device, bound=RELEASE_BOUND):
    """Returns once the file `release` (or `release-<device name>`) is in the
    folder of the markers, or after `bound` seconds."""
    folder = os.environ["E2E_MARKERS"]
    releases = [os.path.join(folder, "release"), os.path.join(folder, f"release-{device.name}")]
    end = time.monotonic() + bound
    while not any(map(os.path.exists, releases)) and time.monotonic() < end:
        time.sleep(0.05)


class ReportsItsProcess:
    """Marks its device with the process it cleans in (and that process's
    view of itself), then fails."""

    def __init__(self, **settings):
        self.settings = settings

    def clean(self, device):
        import multiprocessing

        worker = multiprocessing.current_process()
        # The process that forked the device's worker, as the worker knows it.
        _mark(device, worker=type(worker).__name__, forked_by=multiprocessing.parent_process().pid)
        raise RuntimeError("flash refused")


class LeavesHelpers:
    """Starts helper processes (a comma-separated list of HELPERS) and
    forgets them; with `hang`, never finishes either, and with `released`,
    not before the test releases it.  With `failing_warnings`, its worker's
    warnings fail; with `ignores_term`, it ignores SIGTERM; with
    `killed`, its worker is killed by SIGKILL once they run."""

    def __init__(
        self,
        helpers="popen",
        hang=False,
        released=False,
        failing_warnings=False,
        ignores_term=False,
        killed=False,
        **settings,
    ):
        self.helpers = [name for name in helpers.split(",") if name]
        self.hang = hang
        self.released = released
        self.failing_warnings = failing_warnings
        self.ignores_term = ignores_term
        self.killed = killed

    def clean(self, device):
        if self.failing_warnings:
            worker = sys.modules["bremlo.purvane.worker"]
            worker.logger = _FailingWarnings(worker.logger)
        if self.ignores_term:
            signal.signal(signal.SIGTERM, signal.SIG_IGN)
        _mark(device, helpers=[HELPERS[name]() for name in self.helpers])
        if self.killed:
            os.kill(os.getpid(), signal.SIGKILL)
        if self.released:
            _held_until_released(device)
        while self.hang:
            time.sleep(0.2)


# A tool that daemonises a short-lived process, says its pid and returns at
# once.
DAEMONISING_TOOL = ["sh", "-c", "(sleep 0.2 >/dev/null & echo $!)"]


def _ended(pid):
    """Whether the process has ended (a zombie counts as ended)."""
    try:
        with open(f"/proc/{pid}/stat") as fh:
            return fh.read().rsplit(")", 1)[1].split()[0] in ("Z", "X")
    except OSError:
        return True


def wait_ended(pids, bound=30):
    end = time.monotonic() + bound
    while not all(map(_ended, pids)) and time.monotonic() < end:
        time.sleep(0.02)


class Daemonises:
    """Runs `count` tools that each daemonise a process which ends soon
    after; once those have ended, marks its device (with the pid of the
    process it cleans in) and holds until released."""

    def __init__(self, count=20, **settings):
        self.count = int(count)

    def clean(self, device):
        daemons = [
            int(subprocess.run(DAEMONISING_TOOL, check=True, capture_output=True, text=True).stdout)
            for _ in range(self.count)
        ]
        wait_ended(daemons)
        _mark(device)
        _held_until_released(device)
