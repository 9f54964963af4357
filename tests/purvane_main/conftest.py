import ctypes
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
from file_systems import mount_small_tmpfs
from forked import run_in_child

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


def _in_small_archive_folder(folder, runner, step):
    """In a forked child: `folder` becomes a file system of 64 KiB, then
    step(runner) runs; what it raised, logged and left there comes back."""
    try:
        mount_small_tmpfs(folder)
    except OSError as exc:
        return {"skip": f"no mount namespace for a small tmpfs here: {exc}"}
    records = []
    handler = logging.Handler(logging.DEBUG)
    handler.emit = records.append
    logger = logging.getLogger(MODULE)
    logger.addHandler(handler)
    logger.setLevel(logging.DEBUG)
    raised = None
    try:
        step(runner)
    except OSError as exc:
        context = exc.__context__
        raised = (exc.errno, str(exc), None if context is None else str(context))
    return {
        "raised": raised,
        "messages": [(r.levelname, r.getMessage()) for r in records],
        "left": sorted(os.path.join(d, f) for d, _, files in os.walk(folder) for f in files),
        "archive_name": runner.__dict__.get("archive_name"),
    }


@pytest.fixture
def archive_disk_full(runner, run_dirs):
    """Runs a results step in a forked child whose archive folder is a file
    system of 64 KiB: the run directory, given 256 KiB of noise, makes an
    archive that fills it up.  Takes the step (a function of the runner) and
    returns what it raised (errno, text, text of its context), the module's
    log records, the files left in the archive folder and `archive_name`."""
    run, archive = run_dirs
    (run / "noise.bin").write_bytes(os.urandom(256 << 10))
    runner.no_archive_subdir = True
    archive.mkdir()

    def call(step):
        done = run_in_child(_in_small_archive_folder, str(archive), runner, step, patience=120)
        if "skip" in done:
            pytest.skip(done["skip"])
        return done

    return call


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
