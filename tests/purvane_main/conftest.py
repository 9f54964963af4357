import ctypes
import datetime
import importlib
import logging
import os
import resource
import signal
import sys
import warnings

import pytest
from bremlo.log import managed_handlers
from bremlo.log.utils import ExtendableFormatter

MODULE = "bremlo.purvane.purvane_main"


@pytest.fixture
def logger_name():
    return MODULE


STOP_SIGNALS = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)
_PR_GET_CHILD_SUBREAPER = 37


def runner_state():
    """What only a run's own process may change: its stop-signal handlers,
    whether it is a child subreaper, and its descriptor limit."""
    flag = ctypes.c_int(0)
    ctypes.CDLL(None, use_errno=True).prctl(_PR_GET_CHILD_SUBREAPER, ctypes.byref(flag), 0, 0, 0)
    return (
        [signal.getsignal(signum) for signum in STOP_SIGNALS],
        flag.value,
        resource.getrlimit(resource.RLIMIT_NOFILE),
    )


@pytest.fixture(autouse=True)
def process_state():
    """Construction changes process-wide state; put it back after each test.
    What a run or main() does to its process is done in a child, never in
    the test runner."""
    runner = runner_state()
    argv = sys.argv
    root = logging.getLogger()
    handlers = list(root.handlers)
    formatters = {h: h.formatter for h in handlers}
    level = root.level
    asyncio_level = logging.getLogger("asyncio").level
    usages = list(ExtendableFormatter.usages)
    helps = list(ExtendableFormatter.helps)
    with warnings.catch_warnings():
        yield
    sys.argv = argv
    root.handlers[:] = handlers
    for handler, formatter in formatters.items():
        handler.setFormatter(formatter)
    root.setLevel(level)
    logging.getLogger("asyncio").setLevel(asyncio_level)
    logging.captureWarnings(False)
    ExtendableFormatter.usages[:] = usages
    ExtendableFormatter.helps[:] = helps
    managed_handlers.tasklog.close()
    assert runner_state() == runner, "a run or main() changed the test runner's own process"


class Calls(list):
    def names(self):
        return [c[0] for c in self]


@pytest.fixture
def reported(pm, monkeypatch):
    """process_exception replaced by a recorder; returns its calls."""
    calls = Calls()

    def process_exception(exception, send_email=True):
        calls.append(("process_exception", exception, send_email))
        return f"failed: {exception}"

    monkeypatch.setattr(pm, "process_exception", process_exception)
    return calls


@pytest.fixture
def runner_cls(pm):
    """PurvaneMain with the phase and result steps recorded, not run."""

    class Runner(pm.PurvaneMain):
        def __init__(self, *args, **kwargs):
            self.calls = Calls()
            super().__init__(*args, **kwargs)

        def instantiate_bringup_worker_if_required(self):
            self.calls.append(("instantiate_bringup_worker_if_required",))

        def upload_results_to_zandery_if_required(self):
            self.calls.append(("upload_results_to_zandery_if_required",))

    return Runner


@pytest.fixture
def files(tmp_path):
    """A small testbed and clean file."""
    testbed = tmp_path / "testbed.yaml"
    testbed.write_text("testbed:\n  name: tb\ndevices:\n  r1:\n    os: iosxe\n  r2:\n    os: iosxe\n")
    clean = tmp_path / "clean.yaml"
    clean.write_text("devices:\n  r1:\n    images: [/images/r1.bin]\n")
    return testbed, clean


# --- phases: viewer and help hooks recorded, bring-up faked ---------------


@pytest.fixture
def calls():
    return []


@pytest.fixture
def make(pm, calls):
    """A PurvaneMain (constructor not run) whose viewer and help hooks record
    their calls."""

    class Probe(pm.PurvaneMain):
        def start_watchdeck(self):
            calls.append("start_watchdeck")
            self.watchdeck_process = None

        def stop_watchdeck(self):
            calls.append("stop_watchdeck")

        def update_contained_help(self):
            calls.append("update_contained_help")

    def build(**attrs):
        obj = Probe.__new__(Probe)
        obj.__dict__.update(
            cleaninfo={"cleaners": {}, "devices": {}, "bringup": {}},
            orchestrator=None,
            skip_teardown=False,
            testbed_file="tb.yaml",
            debug=False,
            help_requested=False,
            clean_files=["clean.yaml"],
            testbed=None,
            bringup=None,
        )
        obj.__dict__.update(attrs)
        return obj

    return build


class FakeBringUp:
    def __init__(self, calls, topology_config=None, output_clean_config=None, **kwargs):
        self.calls, self.kwargs = calls, kwargs
        self.topology_config, self.output_clean_config = topology_config, output_clean_config
        self.interactive = kwargs.get("interactive")

    def __enter__(self):
        self.calls.append("enter")

    def __exit__(self, *args):
        self.calls.append(("exit", args))
        return True


@pytest.fixture
def fake_bringup():
    return FakeBringUp


# --- results: archive, uploads and mail of a run --------------------------


@pytest.fixture
def run_dirs(tmp_path):
    run = tmp_path / "runinfo" / "Purvane_2024Jan05_13:07:09.123456"
    run.mkdir(parents=True)
    (run / "Purvane.log").write_text("log line\n")
    return run, tmp_path / "archive"


@pytest.fixture
def runner(pm, run_dirs):
    """A PurvaneMain with the attributes construction would give a run that
    has a run directory and an archive directory (the constructor itself is
    not run)."""
    run, archive = run_dirs
    obj = pm.PurvaneMain.__new__(pm.PurvaneMain)
    obj.__dict__.update(
        no_logdir=False,
        runinfo_dir=str(run),
        archive_dir=str(archive),
        no_archive_subdir=False,
        no_upload=False,
        no_mail=False,
        result_id=None,
        reporter=None,
        task_summary=None,
        task_details=None,
    )
    return obj


@pytest.fixture
def archive_disk_full(pm, runner, run_dirs, monkeypatch):
    """The run archive's hidden temporary name leads to a device that is
    always full, so the archive's write meets ENOSPC as on a full disk.
    Returns that name (a link, which the failed write must remove)."""
    _, archive = run_dirs
    now = datetime.datetime(2024, 1, 5, 13, 7, 9, 123456)
    monkeypatch.setattr(pm, "get_time", lambda: now)
    runner.no_archive_subdir = True
    archive.mkdir()
    partial = archive / f".Purvane_2024Jan05_13:07:09.123456.zip.{os.getpid()}.tmp"
    os.symlink("/dev/full", partial)
    return partial


@pytest.fixture
def quilmo(pm, runner, http_server, monkeypatch):
    """The stand-in log-archive module, configured for the local server."""
    monkeypatch.setenv("BREMLO_QUILMO_URL", http_server.url)
    sys.modules.pop("bremlo.ostrel.uploadquilmo", None)
    module = importlib.import_module("bremlo.ostrel.uploadquilmo")
    monkeypatch.setattr(pm, "upload_via_rest", module.upload_via_rest, raising=False)
    monkeypatch.setattr(pm, "INTERNAL", True)
    yield runner
    sys.modules.pop("bremlo.ostrel.uploadquilmo", None)
