"""A signal that lands while the worker's event loop runs a callback or its
own code rather than the launch coroutine still ends the launch at once: the
loop would otherwise catch the signal's error, log it and let the launch go
on, or be left marked as running.  Each
case runs in a forked child, because a launch binds process-wide signal
handlers, and the child is bounded in time: a lost signal leaves the launch
asleep for a minute."""

import asyncio
import logging
import os
import signal
import subprocess
import sys

import pytest
from forked import run_in_child
from test_lifecycle import Capture, chain
from worker_classes import make_worker_class

# Seconds the launch sleeps unless the signal ends it; the child gets far less.
LAUNCH_SLEEP = 60
PATIENCE = 30


def interrupt_here():
    """Signals the own process; the handler runs at the next Python call,
    still inside the caller."""
    os.kill(os.getpid(), signal.SIGINT)
    (lambda: None)()


async def in_a_callback(self):
    asyncio.get_running_loop().call_soon(interrupt_here)
    await asyncio.sleep(LAUNCH_SLEEP)


async def in_another_task(self):
    async def helper():
        interrupt_here()

    self.helper = asyncio.ensure_future(helper())
    await asyncio.sleep(LAUNCH_SLEEP)


async def while_the_loop_waits(self):
    # From outside: the signal lands while the loop waits for its next event.
    subprocess.Popen(["sh", "-c", f"sleep 0.2; kill -INT {os.getpid()}"])  # noqa: ASYNC220 - starting it is instant
    await asyncio.sleep(LAUNCH_SLEEP)


async def in_the_loops_clean_up(self):
    # The loop's own bookkeeping, as it ends the run: cut short there, the
    # loop would stay marked as running and the teardown could not use it.
    def tracer(frame, event, arg):
        if event == "call" and frame.f_code.co_name == "_run_forever_cleanup":
            sys.settrace(None)
            os.kill(os.getpid(), signal.SIGINT)

    sys.settrace(tracer)


async def after_the_launch_finished(self):
    # Two hops: the callback runs once the launch's result is in.
    loop = asyncio.get_running_loop()
    loop.call_soon(loop.call_soon, interrupt_here)


class Launch:
    def __init__(self, bases, launch):
        self.bases, self.launch = bases, launch

    def __call__(self):
        bases, launch = self.bases, self.launch
        events = []
        capture = Capture()
        for name in ("bremlo.bringup.bases", "asyncio"):
            logging.getLogger(name).addHandler(capture)
        bases.logger.setLevel(logging.DEBUG)
        bases.request_bringup_worker_server_shutdown = lambda: events.append("shutdown")

        async def _launch_topology(self):
            try:
                await launch(self)
            except asyncio.CancelledError:
                events.append("launch cancelled")
                raise

        async def _tear_down_topology(self):
            events.append("teardown coroutine")

        worker = make_worker_class(
            bases,
            _launch_topology=_launch_topology,
            _tear_down_topology=_tear_down_topology,
            _wait_for_devices_to_be_ready=lambda self: events.append("ready"),
        )(bringup_log_level="debug", runinfo_dir="/runs/job")
        raised = None
        try:
            worker.launch_topology()
        except Exception as exc:  # noqa: BLE001 - the failure is what the case records
            raised = chain(exc.__cause__)
        return {"events": events, "logs": [text for _, text in capture.lines], "raised": raised}


@pytest.mark.parametrize(
    "launch, cancelled",
    [
        (in_a_callback, True),
        (in_another_task, True),
        (while_the_loop_waits, True),
        (in_the_loops_clean_up, False),
        (after_the_launch_finished, False),
    ],
    ids=["loop-callback", "other-task", "loop-waiting", "loop-clean-up", "after-launch"],
)
def test_signal_in_a_loop_callback_ends_the_launch(bases, launch, cancelled):
    result = run_in_child(Launch(bases, launch), patience=PATIENCE)
    logs, events = result["logs"], result["events"]
    assert not [line for line in logs if "Exception in callback" in line or "never retrieved" in line], logs
    assert "Received : SIGNAL RECEIVED: SIGINT" in logs
    assert result["raised"] == ["TopologyTerminatedDueToSignal", "SignalError"]
    assert events.count("teardown coroutine") == 1
    assert "ready" not in events and "Topology has been launched." not in logs
    # the launch coroutine does not sleep on beside the teardown
    assert ("launch cancelled" in events) == cancelled
    assert events.index("launch cancelled") < events.index("teardown coroutine") if cancelled else True
