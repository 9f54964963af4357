import asyncio
import logging
import multiprocessing
import os
import sys
import traceback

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


def make_worker_class(bases, **members):
    """An orchestrator class; the device classification defaults to none."""
    defaults = {
        "_get_logical_virtual_devices": lambda self: [],
        "_get_logical_physical_devices": lambda self: [],
        "_get_logical_devices": lambda self: [],
        "_wait_for_devices_to_be_ready": lambda self: None,
        "_write_final_actual_tb_yaml_file": lambda self: None,
    }
    defaults.update(members)
    return type("Orchestrator", (bases.BringUpWorkerBase,), defaults)


def run_in_child(fn, *args):
    """Runs fn(*args) in a forked child (signal handlers stay there) and
    returns its result, or raises AssertionError with the child's traceback."""
    ctx = multiprocessing.get_context("fork")
    receiver, sender = ctx.Pipe(duplex=False)

    def body():
        try:
            sender.send(("ok", fn(*args)))
        except BaseException:
            sender.send(("error", traceback.format_exc()))
        finally:
            sender.close()
            os._exit(0)

    child = ctx.Process(target=body)
    child.start()
    sender.close()
    status, value = receiver.recv()
    child.join()
    if status != "ok":
        raise AssertionError("child failed:\n" + value)
    return value
