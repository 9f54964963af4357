"""Fixtures of the whole-command tests; the shared helpers are in wholerun.py
(imported by name, since every test folder has a conftest of its own)."""

import pytest
from loopback import SmtpSink
from wholerun import Runner


@pytest.fixture
def sink(tmp_path):
    sink = SmtpSink(tmp_path / "smtp-sink")
    yield sink
    sink.stop()


@pytest.fixture
def run(tmp_path, sink):
    return Runner(tmp_path, sink)
