import logging
import os
import signal
import socket
import sys

import pytest

# The loopback SMTP sink and HTTP server fixtures (tests/loopback.py), and
# the check that no process a test started outlives the session
# (tests/outliving.py).
pytest_plugins = ["loopback", "outliving"]

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
EXAMPLES = os.path.join(ROOT, "examples")


def _sendable(value):
    """A test report's content as the parallel runner can send it between
    processes: the lone surrogates of undecodable bytes, which some tests
    log on purpose, escaped."""
    if isinstance(value, str):
        return value.encode("utf-8", "backslashreplace").decode("utf-8")
    if isinstance(value, dict):
        return {_sendable(k): _sendable(v) for k, v in value.items()}
    if isinstance(value, (list, tuple)):
        return type(value)(_sendable(v) for v in value)
    return value


@pytest.hookimpl(wrapper=True)
def pytest_report_to_serializable(config, report):
    data = yield
    return _sendable(data)


@pytest.fixture
def examples_dir():
    return EXAMPLES


def pytest_configure(config):
    # Keep tests away from the home folder and the interpreter prefix.
    os.environ.setdefault("BREMLO_SMTP_HOST", "127.0.0.1")
    os.environ.setdefault("NO_PROXY", "127.0.0.1,localhost")
    # What the test processes compile (the test modules with their asserts
    # rewritten, above all, which each parallel worker would otherwise do
    # again) is kept in the venv that scripts/test.sh names, never beside
    # the sources; without one, nothing is kept.
    venv = os.environ.get("BREMLO_VENV", "")
    if os.path.isdir(venv):
        sys.pycache_prefix = os.path.join(venv, "pycache")
        sys.dont_write_bytecode = False
    else:
        sys.dont_write_bytecode = True
    config.addinivalue_line(
        "markers", "long(seconds): takes about that long on an idle machine; started first (see _long_first)"
    )
    if hasattr(config, "workerinput"):
        # A session started as a background job of a script has its workers
        # ignore SIGINT; the tests' forked pieces and the commands they
        # start take it as they would in a session started at a terminal.
        if signal.getsignal(signal.SIGINT) is signal.SIG_IGN:
            signal.signal(signal.SIGINT, signal.default_int_handler)
        # A parallel worker talks to the runner on a thread of its own, so
        # every fork a test makes there would warn of threads it does not own.
        config.addinivalue_line(
            "filterwarnings", "ignore:This process .* is multi-threaded, use of fork:DeprecationWarning"
        )


def _queue_sizes(count, workers):
    """How many of ``count`` tests each of ``workers`` parallel workers is
    handed at first: the runner's work-stealing schedule splits the list
    into consecutive runs this long, one a worker."""
    sizes = []
    for left_workers in range(workers, 0, -1):
        sizes.append((count - sum(sizes)) // left_workers)
    return sizes


def _long_first(items, workers):
    """``items`` laid out so that each worker's first tests are the long
    ones (marked ``long``) it was given, longest first across the workers;
    the rest keep their order, and so their fixtures' reuse.  A worker done
    early takes the tail of a busy one's tests, never its long ones."""
    seconds = {
        id(item): item.get_closest_marker("long").args[0] for item in items if item.get_closest_marker("long")
    }
    rest = [item for item in items if id(item) not in seconds]
    sizes = _queue_sizes(len(items), workers)
    queues, loads = [[] for _ in sizes], [0.0] * len(sizes)
    for item in sorted((item for item in items if id(item) in seconds), key=lambda i: -seconds[id(i)]):
        # to the least loaded worker that has room for one more
        free = [w for w in range(len(sizes)) if len(queues[w]) < sizes[w]] or range(len(sizes))
        worker = min(free, key=lambda w: loads[w])
        queues[worker].append(item)
        loads[worker] += seconds[id(item)]
    laid_out = []
    for queue, size in zip(queues, sizes):
        room = max(0, size - len(queue))
        laid_out += queue + rest[:room]
        del rest[:room]
    return laid_out + rest


@pytest.hookimpl(trylast=True)  # after the deselection of `-m` and `-k`
def pytest_collection_modifyitems(config, items):
    workers = int(getattr(config, "workerinput", {}).get("workercount", 1))
    items[:] = _long_first(items, workers)


@pytest.fixture
def refused_port():
    """A loopback port that refuses connections: bound here, never listened
    on, so that no neighbouring test can take it while the test runs."""
    with socket.socket() as sock:
        sock.bind(("127.0.0.1", 0))
        yield sock.getsockname()[1]


@pytest.fixture
def run_reporter(tmp_path):
    """A started run reporter on a real report server, stopped afterwards."""
    from bremlo.purvane.reporter import PurvaneReporter

    reporter = PurvaneReporter(str(tmp_path), str(tmp_path / "Purvane.log"))
    reporter.start()
    yield reporter
    if reporter.server is not None and reporter.server._proc is not None:
        reporter.stop()


@pytest.fixture
def pm():
    import bremlo.purvane.purvane_main as module

    return module


class LogReader:
    """Records captured from one logger, read back after the code ran."""

    def __init__(self, caplog, logger):
        self._caplog, self._logger = caplog, logger

    def __call__(self, level=None, logger=None):
        """(level name, message) pairs of ``logger`` (the folder's module
        logger by default), of one level name if given."""
        name = logger or self._logger
        return [
            (r.levelname, r.getMessage())
            for r in self._caplog.records
            if r.name == name and (level is None or r.levelname == level)
        ]

    def messages(self, level=None, logger=None):
        return [message for _, message in self(level, logger)]


@pytest.fixture
def logs(caplog, logger_name):
    """Everything logged from debug level up; ``logger_name`` (defined by
    each test folder) names the module logger read by default."""
    caplog.set_level(logging.DEBUG)
    caplog.set_level(logging.DEBUG, logger=logger_name)
    return LogReader(caplog, logger_name)


@pytest.fixture(autouse=True)
def forget_run_secrets():
    """The secrets a test's run registered are the process's until the next
    run starts; they must not mask the text of the tests after it."""
    yield
    from bremlo.purvane.purvane_main import _forget_run_secrets

    _forget_run_secrets()
