import importlib
import logging

import pytest
from loopback import http_server, smtp_sink  # noqa: F401  (fixtures)

MODULE = "bremlo.purvane.purvane_main"


@pytest.fixture
def pm():
    return importlib.import_module(MODULE)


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


@pytest.fixture
def logs(caplog):
    caplog.set_level(logging.DEBUG)
    return lambda name=MODULE: [(r.levelname, r.getMessage()) for r in caplog.records if r.name == name]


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
