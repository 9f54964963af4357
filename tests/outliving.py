"""Processes that tests started and that outlive the test session: named,
with the test that started each where it can be told, and the session
fails.  Each is then ended, so that none keeps the session's output open.

A process is the session's when its environment carries the session's mark
(set before the parallel workers start, so every process they fork or
start with their environment shows it), or when it wrote itself in the
session's ledger: every process forked at Python level from a process
running tests writes its pid, its start time and the test under way there.
A process started with an environment of its own, and not forked from
Python, is not recognised."""

import os
import shutil
import signal
import tempfile
import time

import pytest

SESSION_ENV = "BREMLO_TEST_SESSION"
LEDGER_ENV = "BREMLO_TEST_LEDGER"
# The test under way, for the commands a test starts with its environment.
TEST_ENV = "BREMLO_TEST_NODE"
# Seconds a process still running at the session's end has to end, as one
# that a test ended just before does.
ENDING_GRACE = 5.0

# In a process running tests: the test under way (forks inherit it), and
# the ledger, open, with what it is (code that closed every descriptor may
# have opened a file of its own under the same number since).
_current = ""
_ledger_fd = None
_ledger_ident = None


def _start_time(pid):
    """The start time of process ``pid`` (clock ticks after boot) and its
    state, or None when it is gone."""
    try:
        fd = os.open(f"/proc/{pid}/stat", os.O_RDONLY)
    except OSError:
        return None
    try:
        fields = os.read(fd, 4096).rsplit(b")", 1)[1].split()
    except (OSError, IndexError):
        return None
    finally:
        os.close(fd)
    return fields[19].decode(), fields[0].decode()


def start_time(pid):
    """The start time of process ``pid`` (clock ticks after boot), or None
    when it has ended."""
    seen = _start_time(pid)
    return None if seen is None or seen[1] in ("Z", "X") else int(seen[0])


def forked_in_this_test(since=0):
    """The processes still running that were forked, at Python level, from
    a process running tests during the test under way here, from ``since``
    (a start time) on."""
    folder = os.environ.get(LEDGER_ENV)
    if not folder or not _current:
        return []
    return [
        int(pid)
        for (pid, started), test in _ledger(folder).items()
        if test == _current and int(started) >= since and start_time(pid) == int(started)
    ]


def _note_fork():
    """In a child just forked from a process running tests: its line in
    the ledger.  Only system calls, and never an error: the child may be
    anyone's, at any moment."""
    try:
        pid = os.getpid()
        started = _start_time(pid)
        if started is None or _ledger_fd is None:
            return
        held = os.fstat(_ledger_fd)
        if (held.st_dev, held.st_ino) == _ledger_ident:
            os.write(_ledger_fd, f"{pid} {started[0]} {_current}\n".encode("utf-8", "backslashreplace"))
    except BaseException:  # noqa: BLE001, S110 - a fork of the code under test must go on whatever happens here
        pass


def pytest_configure(config):
    if hasattr(config, "workerinput"):
        return  # the controller's marks, which the workers inherited
    os.environ[SESSION_ENV] = f"{os.getpid()}-{time.time_ns()}"
    os.environ[LEDGER_ENV] = tempfile.mkdtemp(prefix="bremlo-test-ledger-")
    config._outliving_ledger = os.environ[LEDGER_ENV]


@pytest.hookimpl(wrapper=True)
def pytest_runtest_protocol(item, nextitem):
    global _current, _ledger_fd, _ledger_ident
    if _ledger_fd is None and os.environ.get(LEDGER_ENV):
        ledger = os.path.join(os.environ[LEDGER_ENV], "forks")
        _ledger_fd = os.open(ledger, os.O_WRONLY | os.O_APPEND | os.O_CREAT | os.O_CLOEXEC, 0o600)
        held = os.fstat(_ledger_fd)
        _ledger_ident = (held.st_dev, held.st_ino)
        os.register_at_fork(after_in_child=_note_fork)
    _current = os.environ[TEST_ENV] = item.nodeid
    try:
        return (yield)
    finally:
        _current = ""
        os.environ.pop(TEST_ENV, None)


def _ledger(folder):
    """(pid, start time) -> the test under way at its fork."""
    forks = {}
    try:
        with open(os.path.join(folder, "forks"), encoding="utf-8", errors="replace") as fh:
            for line in fh:
                pid, started, test = (line.rstrip("\n").split(" ", 2) + ["", ""])[:3]
                forks[(pid, started)] = test
    except FileNotFoundError:
        pass
    return forks


def _environment(pid):
    try:
        with open(f"/proc/{pid}/environ", "rb") as fh:
            return fh.read().split(b"\0")
    except OSError:
        return []


def _outliving(mark, forks):
    """{pid: (start time, the test that started it or None)} of the
    session's processes still running, the controller's own aside."""
    found = {}
    entry = f"{SESSION_ENV}={mark}".encode()
    for name in os.listdir("/proc"):
        if not name.isdigit() or int(name) == os.getpid():
            continue
        started = _start_time(name)
        if started is None or started[1] in ("Z", "X"):
            continue
        environ = _environment(name)
        test = forks.get((name, started[0]))
        if test is None and entry not in environ:
            continue
        if not test:
            prefix = f"{TEST_ENV}=".encode()
            test = next(
                (v[len(prefix) :].decode(errors="replace") for v in environ if v.startswith(prefix)), None
            )
        found[int(name)] = (started[0], test or None)
    return found


def _describe(pid, test):
    def read(name):
        try:
            with open(f"/proc/{pid}/{name}", "rb") as fh:
                return fh.read()
        except OSError:
            return b""

    status = dict(
        line.split(":", 1) for line in read("status").decode(errors="replace").splitlines() if ":" in line
    )
    args = read("cmdline").replace(b"\0", b" ").decode(errors="replace").strip()
    told = ", ".join(
        f"{key} {status[key].strip()}" for key in ("State", "PPid", "SigBlk", "SigIgn") if key in status
    )
    return f"pid {pid} ({told}), started by {test or 'a test that cannot be told'}: {args}"


@pytest.hookimpl(trylast=True)  # once the parallel workers have gone
def pytest_sessionfinish(session):
    folder = getattr(session.config, "_outliving_ledger", None)
    if folder is None:
        return
    try:
        mark, forks = os.environ[SESSION_ENV], _ledger(folder)
        left = _outliving(mark, forks)
        end = time.monotonic() + ENDING_GRACE
        while left and time.monotonic() < end:
            time.sleep(0.1)
            left = {pid: seen for pid, seen in _outliving(mark, forks).items() if pid in left}
        told = [_describe(pid, test) for pid, (_, test) in sorted(left.items())]
        for pid, (started, _) in left.items():
            now = _start_time(pid)
            if now is not None and now[0] == started:  # the pid still names that process
                try:
                    os.kill(pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
    finally:
        shutil.rmtree(folder, ignore_errors=True)
    session.config._outliving_told = told
    if told and session.exitstatus == pytest.ExitCode.OK:
        session.exitstatus = pytest.ExitCode.TESTS_FAILED


def pytest_terminal_summary(terminalreporter, config):
    told = getattr(config, "_outliving_told", None)
    if told:
        terminalreporter.write_sep("=", "processes started by tests outlived the session", red=True)
        for line in told:
            terminalreporter.write_line(line)
