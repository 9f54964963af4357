"""Steps handed to cleaners record where each step was opened."""

import inspect
from types import SimpleNamespace

import pytest
from bremlo.purvane import worker as worker_module
from bremlo.purvane.worker import PurvaneSteps
from bremlo.trialux.steps.implementation import Step, Steps, StepSource


def here():
    return inspect.currentframe().f_back.f_lineno


def test_source_is_the_line_that_called_start():
    steps = PurvaneSteps(parent=None)
    line = here() + 1
    step = steps.start("copy")
    assert isinstance(step.source, StepSource)
    assert (step.source.name, step.source.location) == (__file__, line)


def open_step(steps):
    return steps.start("inner"), here()


def test_source_is_the_innermost_caller_not_its_caller():
    step, line = open_step(PurvaneSteps(parent=None))
    assert step.source.location == line


def test_given_file_and_line_are_kept():
    step = PurvaneSteps(parent=None).start("copy", file_="flash.py", line=12)
    assert (step.source.name, step.source.location) == ("flash.py", 12)


@pytest.mark.parametrize("given", [{"file_": "flash.py"}, {"line": 12}])
def test_one_given_value_is_replaced_by_the_frame(given):
    line = here() + 1
    step = PurvaneSteps(parent=None).start("copy", **given)
    assert (step.source.name, step.source.location) == (__file__, line)


@pytest.mark.parametrize("given", [{}, {"file_": "flash.py"}])
def test_failed_lookup_leaves_no_location(monkeypatch, given):
    monkeypatch.setattr(
        worker_module,
        "inspect",
        SimpleNamespace(currentframe=lambda: None, getframeinfo=inspect.getframeinfo),
    )
    step = PurvaneSteps(parent=None).start("copy", **given)
    assert (step.source.name, step.source.location) == (None, None)


def test_base_start_gets_everything_but_the_location(monkeypatch):
    calls = []
    returned = Step("x")

    def start(self, *args, **kwargs):
        calls.append((args, kwargs))
        return returned

    monkeypatch.setattr(Steps, "start", start)
    step = PurvaneSteps(parent="worker").start("copy", 3, file_="f.py", line=1, description="d")
    assert step is returned
    assert calls == [(("copy", 3), {"description": "d"})]


def test_base_failure_propagates_without_lookup(monkeypatch):
    def start(self, *args, **kwargs):
        raise RuntimeError("no step")

    monkeypatch.setattr(Steps, "start", start)
    monkeypatch.setattr(worker_module, "inspect", None)  # a lookup would fail differently
    with pytest.raises(RuntimeError, match="no step"):
        PurvaneSteps(parent=None).start("copy")
