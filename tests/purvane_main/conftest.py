import logging
import sys
import warnings

import pytest
from bremlo.log import managed_handlers
from bremlo.log.utils import ExtendableFormatter


@pytest.fixture
def pm():
    import bremlo.purvane.purvane_main as module

    return module


@pytest.fixture(autouse=True)
def process_state():
    """Construction changes process-wide state; put it back after each test."""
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
