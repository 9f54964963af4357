import asyncio
import logging
import sys

import bremlo.bringup.bases as bases_module
import pytest
from bremlo.clean.utils import bringup_globals

LOGGERS = (
    "bremlo.bringup.bases",
    "asyncio",
    "bremlo.purvane.bringup_signals",
    "bremlo.purvane.utils",
    "bremlo.utils.yaml.loader",
)


UNSET = object()


class Recorder(list):
    """Counts calls of a replaced module global."""

    def __call__(self, *args, **kwargs):
        self.append(args)


@pytest.fixture
def bases(monkeypatch):
    """The module, with the command line emptied, a fresh registry and the
    class-level configuration restored afterwards."""
    monkeypatch.setattr(sys, "argv", ["/usr/local/bin/bringup"])
    base, worker = bases_module.BringUpBase, bases_module.BringUpWorkerBase
    saved = {
        (cls, name): cls.__dict__[name]
        for cls in (base, worker)
        for name in vars(cls)
        if name
        in (
            "clean_config",
            "bringup_clean_config",
            "logical_devices",
            "static_testbed_config",
            "logical_testbed_config",
            "logical_virtual_devices",
            "logical_physical_devices",
        )
    }
    registered = list(bringup_globals["bringup_instances"])
    loggers = [logging.getLogger(name) for name in LOGGERS]
    levels = [logger.level for logger in loggers]
    yield bases_module
    for logger, level in zip(loggers, levels):
        logger.setLevel(level)
    for worker_obj in bringup_globals["bringup_instances"][len(registered) :]:
        loop = getattr(worker_obj, "event_loop", None)
        if loop is not None and not loop.is_closed():
            loop.close()
    asyncio.set_event_loop_policy(None)
    bringup_globals["bringup_instances"][:] = registered
    for (cls, name), value in saved.items():
        setattr(cls, name, value)


@pytest.fixture
def shutdowns(bases, monkeypatch):
    calls = Recorder()
    monkeypatch.setattr(bases, "request_bringup_worker_server_shutdown", calls)
    return calls


@pytest.fixture
def logger_name():
    return "bremlo.bringup.bases"


@pytest.fixture
def make_worker(bases):
    """A worker with the state the testbed processing reads, without running
    construction (which parses the command line and loads files)."""

    def make(testbed=UNSET, logical=UNSET, xref=UNSET, static=UNSET, cls=None, **attrs):
        cls = cls or type("Orchestrator", (bases.BringUpWorkerBase,), {})
        worker = cls.__new__(cls)
        worker.testbed_config = {} if testbed is UNSET else testbed
        worker.logical_testbed_config = {} if logical is UNSET else logical
        worker.static_testbed_config = {} if static is UNSET else static
        worker.dev_name_xref = {} if xref is UNSET else xref
        worker.dev_intf_xref = {}
        worker.enhanced_logical_testbed_config = {}
        worker.actual_devices = []
        worker.logical_devices = []
        worker._logical_device_keys_to_ignore = ["logical"]
        worker._logical_interface_keys_to_ignore = ["type", "boundToInterface"]
        for name, value in attrs.items():
            setattr(worker, name, value)
        return worker

    return make
