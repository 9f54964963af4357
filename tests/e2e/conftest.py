"""Fixtures of the whole-command tests; the shared helpers are in wholerun.py
(imported by name, since every test folder has a conftest of its own)."""

import pytest
from loopback import SmtpSink
from wholerun import Runner


@pytest.fixture(autouse=True)
def runs_agree_with_themselves(tmp_path):
    """Every command a test ran through a runner: its log, its reports and
    its exit status tell one story (see Launch.problems in wholerun.py).
    Asking for tmp_path keeps the runs' folders until this check is done: a
    passing test's folder goes as its tmp_path fixture ends."""
    Runner.live.clear()
    yield
    runners, Runner.live[:] = list(Runner.live), []
    problems = [problem for runner in runners for problem in runner.verdict_problems()]
    assert not problems, "\n".join(problems)


@pytest.fixture
def sink(tmp_path):
    sink = SmtpSink(tmp_path / "smtp-sink")
    yield sink
    sink.stop()


@pytest.fixture
def run(tmp_path, sink):
    return Runner(tmp_path, sink)
