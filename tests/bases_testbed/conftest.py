import logging

import pytest

LOGGER = "bremlo.bringup.bases"
UNSET = object()


@pytest.fixture
def bases():
    from bremlo.bringup import bases as module

    return module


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


@pytest.fixture
def logs(caplog):
    """Messages of the module logger as (level name, text) pairs."""
    caplog.set_level(logging.DEBUG, logger=LOGGER)

    def read(level=None):
        return [
            (r.levelname, r.getMessage())
            for r in caplog.records
            if r.name == LOGGER and (level is None or r.levelname == level)
        ]

    return read
