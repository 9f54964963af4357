"""Launch and teardown.  Each scenario runs in a forked child, because a
launch binds process-wide signal handlers."""

import asyncio
import logging
import os
import signal

import pytest
from forked import run_in_child
from worker_classes import make_worker_class


class Capture(logging.Handler):
    def __init__(self):
        super().__init__(logging.DEBUG)
        self.lines = []

    def emit(self, record):
        self.lines.append((record.levelname, record.getMessage()))


def chain(exc):
    """Class names along the __cause__ chain."""
    names = []
    while exc is not None:
        names.append(type(exc).__name__)
        exc = exc.__cause__
    return names


class Scenario:
    """Builds an orchestrator in the child, records what the base does and
    returns plain data to the test."""

    def __init__(self, bases, launch=None, teardown=None, keywords=None, steps=("launch", "teardown")):
        self.bases, self.launch, self.teardown = bases, launch, teardown
        self.keywords = {"bringup_log_level": "debug", "runinfo_dir": "/runs/job", **(keywords or {})}
        self.steps = steps

    def __call__(self):
        bases = self.bases
        events = []
        capture = Capture()
        bases.logger.addHandler(capture)
        bases.logger.setLevel(logging.DEBUG)
        bases.request_bringup_worker_server_shutdown = lambda: events.append("shutdown")
        launch, teardown = self.launch, self.teardown

        members = {
            "_wait_for_devices_to_be_ready": lambda self: events.append("ready"),
            "_write_final_actual_tb_yaml_file": lambda self: events.append("file"),
        }
        if launch is not None:

            async def _launch_topology(self):
                events.append("launch coroutine")
                await launch(self)

            members["_launch_topology"] = _launch_topology
        if teardown is not None:

            async def _tear_down_topology(self):
                events.append("teardown coroutine")
                await teardown(self)

            members["_tear_down_topology"] = _tear_down_topology

        worker = make_worker_class(bases, **members)(**self.keywords)
        raised = {}
        for step in self.steps:
            try:
                if step == "store":
                    worker._store_exception(ValueError("kept"))
                elif step == "launch":
                    worker.launch_topology()
                elif step == "keep":
                    worker.tear_down_topology(raise_stored_exception=False)
                else:
                    worker.tear_down_topology()
            except Exception as exc:  # noqa: BLE001 - the failure is what the scenario records
                raised[step] = {"type": type(exc).__name__, "text": str(exc), "chain": chain(exc.__cause__)}
            events.append(f"{step} returned")
        return {
            "events": events,
            "logs": capture.lines,
            "raised": raised,
            "loop_closed": worker.event_loop.is_closed(),
            "shutting_down": worker.shutting_down,
            "stored": chain(worker._loop_stored_exception),
        }


async def succeed(self):
    self.testbed_config["devices"] = {"r1": {}}


async def fail(self):
    raise ValueError("backend refused")


async def fail_silently(self):
    raise ValueError()


async def store_only(self):
    self._store_exception(ValueError("stored by orchestrator"))


def messages(result, level=None):
    return [text for lvl, text in result["logs"] if level is None or lvl == level]


def test_successful_launch_then_teardown(bases):
    result = run_in_child(Scenario(bases, succeed, succeed))
    assert result["events"] == [
        "launch coroutine",
        "ready",
        "file",
        "launch returned",
        "teardown coroutine",
        "shutdown",
        "teardown returned",
    ]
    assert messages(result, "INFO") == [
        "Launching topology...",
        "Topology has been launched.",
        "Tearing down topology...",
        "Topology has been torn down.",
    ]
    assert "Installing signal handlers..." in messages(result, "DEBUG")
    assert result["raised"] == {} and result["loop_closed"] and result["shutting_down"]


def test_failed_launch_tears_down_once_and_raises_user_exception(bases):
    result = run_in_child(Scenario(bases, fail, succeed, keywords={"dallor": True}))
    assert result["events"] == [
        "launch coroutine",
        "teardown coroutine",
        "shutdown",
        "shutdown",
        "launch returned",
        "shutdown",
        "teardown returned",
    ]
    assert result["raised"]["launch"]["chain"] == ["ValueError"]
    assert "backend refused" in result["raised"]["launch"]["text"]
    assert "teardown" not in result["raised"] and result["stored"] == []
    errors = messages(result, "ERROR")
    assert "launch_topology failed due to an exception : backend refused" in errors[0]
    assert errors[1].startswith("The following exception was stored : ValueError('backend refused')\n")


def test_stored_failure_without_raise_skips_readiness_and_file(bases):
    result = run_in_child(Scenario(bases, store_only, succeed, steps=("launch",)))
    assert result["events"] == [
        "launch coroutine",
        "teardown coroutine",
        "shutdown",
        "shutdown",
        "launch returned",
    ]
    assert "Topology has been launched." not in messages(result)
    assert "stored by orchestrator" in result["raised"]["launch"]["text"]


def test_teardown_failure_is_chained_to_launch_failure(bases):
    result = run_in_child(Scenario(bases, fail, fail_silently, keywords={"dallor": True}, steps=("launch",)))
    assert result["raised"]["launch"]["chain"] == ["ValueError", "ValueError"]
    errors = messages(result, "ERROR")
    assert "tear_down_topology failed due to exception : " in errors


def test_orchestrator_without_coroutines(bases):
    result = run_in_child(Scenario(bases, steps=("launch",)))
    assert result["raised"]["launch"]["chain"] == ["NotImplementedError", "NotImplementedError"]


def test_quiet_failure_without_context_manager_or_job_runner(bases):
    result = run_in_child(Scenario(bases, fail_silently, succeed, steps=("launch",)))
    errors = messages(result, "ERROR")
    assert len(errors) == 1 and errors[0].startswith("The following exception was stored : ValueError()")


def test_empty_launch_failure_text_with_job_runner(bases):
    result = run_in_child(
        Scenario(bases, fail_silently, succeed, keywords={"dallor": True}, steps=("launch",))
    )
    assert any(m.startswith("launch_topology failed due to an exception.") for m in messages(result, "ERROR"))


def test_help_mode_does_nothing_but_ask_for_shutdown(bases, monkeypatch):
    monkeypatch.setattr("sys.argv", ["bringup", "-help"])
    result = run_in_child(Scenario(bases, succeed, succeed))
    assert result["events"] == ["launch returned", "shutdown", "teardown returned"]
    assert result["logs"][-1:] != [("INFO", "Launching topology...")]
    assert not result["loop_closed"] and not result["shutting_down"]


@pytest.mark.parametrize("dallor, warned", [(False, False), (True, True)])
def test_skip_teardown(bases, dallor, warned):
    result = run_in_child(
        Scenario(
            bases, succeed, succeed, keywords={"skip_teardown": True, "dallor": dallor}, steps=("teardown",)
        )
    )
    assert result["events"] == ["shutdown", "teardown returned"]
    assert not result["loop_closed"] and not result["shutting_down"]
    warning = "Topology is not being torn down. It is now the user's responsibility to tear it down manually."
    assert (warning in messages(result, "WARNING")) is warned


def test_failed_launch_with_skip_teardown_keeps_topology(bases):
    result = run_in_child(Scenario(bases, fail, succeed, keywords={"skip_teardown": True}, steps=("launch",)))
    assert result["events"] == ["launch coroutine", "shutdown", "shutdown", "launch returned"]
    assert not result["loop_closed"] and "launch" in result["raised"]


def test_teardown_keeping_the_stored_exception(bases):
    result = run_in_child(Scenario(bases, succeed, succeed, steps=("store", "keep")))
    assert result["raised"] == {} and result["stored"] == ["ValueError"]
    assert result["events"][-3:] == ["teardown coroutine", "shutdown", "keep returned"]
    assert result["loop_closed"]


def test_second_launch_after_teardown_fails_on_closed_loop(bases):
    result = run_in_child(Scenario(bases, succeed, succeed, steps=("launch", "teardown", "launch")))
    assert result["events"][-2:] == ["shutdown", "launch returned"]
    assert result["events"].count("teardown coroutine") == 1
    assert result["raised"]["launch"]["chain"] == ["RuntimeError"]


async def signal_self(signum):
    os.kill(os.getpid(), signum)
    await asyncio.sleep(10)


@pytest.mark.parametrize(
    "signum, interactive, stored_logged",
    [
        (signal.SIGINT, True, False),
        (signal.SIGINT, False, True),
        (signal.SIGTERM, True, True),
    ],
)
def test_signal_during_launch(bases, signum, interactive, stored_logged):
    async def launch(self):
        await signal_self(signum)

    result = run_in_child(
        Scenario(bases, launch, succeed, keywords={"interactive": interactive}, steps=("launch",))
    )
    name = signal.Signals(signum).name
    assert ("INFO", f"Received : SIGNAL RECEIVED: {name}") in result["logs"]
    assert result["events"].count("teardown coroutine") == 1
    assert result["raised"]["launch"]["chain"] == ["TopologyTerminatedDueToSignal", "SignalError"]
    stored_lines = [
        m for m in messages(result, "ERROR") if m.startswith("The following exception was stored")
    ]
    assert len(stored_lines) == (2 if stored_logged else 0)


class Resignal(logging.Handler):
    """Sends SIGTERM to its own process while the first signal is reported,
    as a second Ctrl-C or the manager's stop request would."""

    def emit(self, record):
        if record.getMessage().startswith("Received : SIGNAL RECEIVED: SIGINT"):
            os.kill(os.getpid(), signal.SIGTERM)


def test_second_signal_while_the_first_is_handled_still_tears_down(bases):
    async def launch(self):
        bases.logger.addHandler(Resignal())
        await signal_self(signal.SIGINT)

    result = run_in_child(Scenario(bases, launch, succeed, steps=("launch",)))
    assert result["events"].count("teardown coroutine") == 1
    assert result["shutting_down"] and result["loop_closed"]
    assert result["raised"]["launch"]["chain"][0] == "TopologyTerminatedDueToSignal"
    assert "shutdown" in result["events"]


class Interrupted:
    """An interrupt reaches the coroutine of `step` after a failure was
    stored; returns what the caller saw and what the worker kept."""

    def __init__(self, bases, step, interrupt):
        self.bases, self.step, self.interrupt = bases, step, interrupt

    def __call__(self):
        events = []
        self.bases.request_bringup_worker_server_shutdown = lambda: events.append("shutdown")
        interrupt = self.interrupt

        async def launch(self):
            self._store_exception(ValueError("stored first"))
            raise interrupt()

        async def teardown(self):
            events.append("teardown coroutine")
            if self._loop_stored_exception is None:  # the teardown step itself
                self._store_exception(ValueError("stored first"))
                raise interrupt()

        worker = make_worker_class(self.bases, _launch_topology=launch, _tear_down_topology=teardown)(
            bringup_log_level="debug"
        )
        try:
            getattr(worker, self.step)()
        except BaseException as exc:  # noqa: BLE001 - what reached the caller is the result
            raised = type(exc).__name__
        else:
            raised = None
        return {
            "raised": raised,
            "events": events,
            "loop_closed": worker.event_loop.is_closed(),
            "stored": chain(worker._loop_stored_exception),
        }


@pytest.mark.parametrize("interrupt", [KeyboardInterrupt, SystemExit])
@pytest.mark.parametrize(
    "step, stored",
    [
        ("launch_topology", []),  # torn down, the stored failure given up
        ("tear_down_topology", ["ValueError"]),  # kept for a later raise
    ],
)
def test_interrupt_is_not_replaced_by_the_stored_failure(bases, step, stored, interrupt):
    result = run_in_child(Interrupted(bases, step, interrupt))
    assert result["raised"] == interrupt.__name__
    assert result["events"].count("teardown coroutine") == 1
    assert result["loop_closed"] and result["stored"] == stored


class CutShort:
    """The launch coroutine ends in something that is never stored (an exit
    request, a cancellation, ...), with nothing stored before it."""

    def __init__(self, bases, ending, teardown_fails):
        self.bases, self.ending, self.teardown_fails = bases, ending, teardown_fails

    def __call__(self):
        events = []
        self.bases.request_bringup_worker_server_shutdown = lambda: events.append("shutdown")
        ending, teardown_fails = self.ending, self.teardown_fails

        async def launch(self):
            events.append("launch coroutine")
            raise ending()

        async def teardown(self):
            events.append("teardown coroutine")
            if teardown_fails:
                raise ValueError("router would not stop")

        worker = make_worker_class(self.bases, _launch_topology=launch, _tear_down_topology=teardown)(
            bringup_log_level="debug"
        )
        try:
            worker.launch_topology()
        except BaseException as exc:  # noqa: BLE001 - what reached the caller is the result
            raised = type(exc).__name__
        else:
            raised = None
        events.append("launch ended")
        worker.tear_down_topology()  # the manager's later request: nothing left to do
        return {
            "raised": raised,
            "events": events,
            "loop_closed": worker.event_loop.is_closed(),
            "stored": chain(worker._loop_stored_exception),
        }


@pytest.mark.parametrize("teardown_fails", [False, True], ids=["teardown-ok", "teardown-fails"])
@pytest.mark.parametrize("ending", [SystemExit, KeyboardInterrupt, asyncio.CancelledError, GeneratorExit])
def test_launch_cut_short_is_torn_down_once_and_reports_what_ended_it(bases, ending, teardown_fails):
    result = run_in_child(CutShort(bases, ending, teardown_fails))
    assert result["raised"] == ending.__name__
    assert result["events"].count("teardown coroutine") == 1
    assert result["events"][:3] == ["launch coroutine", "teardown coroutine", "shutdown"]
    assert result["events"][-2:] == ["launch ended", "shutdown"]
    assert result["loop_closed"] and result["stored"] == []
