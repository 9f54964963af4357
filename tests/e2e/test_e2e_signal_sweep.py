"""Signals swept through whole runs of the README's examples (the bring-up
of a simulated topology with its clean, and a plain clean): SIGINT, SIGTERM
and SIGHUP to the run's process and SIGINT to its process group, each at
events of the run (a process appearing, a line of output, the archive
begun) and at fixed steps from its start.  Every try ends promptly, ends
with status 1 and an archive once the run has started, and leaves no
process behind.

E2E_SIGNAL_SWEEP_STEP=0.01 widens the sweep to every 10 ms through each
example for each kind of signal (several minutes); it prints how many
instants each sweep tried and the longest time from signal to exit, and
writes them as JSON to E2E_SIGNAL_SWEEP_REPORT when that is set.
"""

import concurrent.futures
import json
import os
import signal
import threading
import time

import pytest
from signalled import Try, bringup_args, clean_args, describe, faults
from wholerun import ORCHESTRATORS, writing_into

KINDS = [(signal.SIGINT, False), (signal.SIGTERM, False), (signal.SIGHUP, False), (signal.SIGINT, True)]
# Tries at once: each is a whole command, mostly waiting.
PARALLEL = max(2, min(6, len(os.sched_getaffinity(0)) - 1))
STEP_ENV = "E2E_SIGNAL_SWEEP_STEP"
REPORT_ENV = "E2E_SIGNAL_SWEEP_REPORT"


def _line(text):
    return lambda attempt: attempt.line_time(text) is not None


def _archive_begun(attempt):
    return writing_into(attempt.proc.pid, attempt.archive)


def _child(attempt):
    return bool(attempt.children())


EXAMPLES = {
    "bringup": {
        # The first line that only the run's own sequence logs.
        "landmark": "Launching topology...",
        "events": {
            "bring-up worker appears": _child,
            "launch begins": _line("Launching topology..."),
            "first router up": _line("Router sim-R1 listening"),
            "launched": _line("Topology has been launched."),
            "readiness clean": _line("is ready:"),
            "clean begins": _line("Executing purvane on testbed"),
            "device worker runs": _line("Starting to clean device"),
            "clean ends": _line("Clean finished!"),
            "teardown": _line("Tearing down topology..."),
            "torn down": _line("Topology has been torn down."),
            "archive begun": _archive_begun,
        },
    },
    "clean": {
        "landmark": "Executing purvane on testbed",
        "events": {
            "report server appears": _child,
            "clean begins": _line("Executing purvane on testbed"),
            "device worker runs": _line("Starting to clean device"),
            "clean ends": _line("Clean finished!"),
            "archive begun": _archive_begun,
        },
    },
}


class Sweep:
    def __init__(self, run, tmp_path):
        self.run = run
        self.tmp_path = tmp_path
        self.lock = threading.Lock()

    def start(self, example):
        with self.lock:  # the runner numbers its folders
            if example == "bringup":
                return Try(self.run, "bremlo", bringup_args(self.tmp_path), PYTHONPATH=ORCHESTRATORS)
            return Try(self.run, "bremlo", clean_args())

    def duration(self, example):
        """How long the example takes without a signal (it passes, too)."""
        attempt = self.start(example)
        try:
            attempt.finish()
        finally:
            attempt.close()
        assert attempt.proc.returncode == 0, attempt.output[-3000:]
        assert attempt.left == []
        return attempt.ended - attempt.started

    def one(self, example, ready, kind):
        attempt = self.start(example)
        try:
            if attempt.wait_for(ready):
                attempt.send(*kind)
            attempt.finish()
            found = faults(attempt, EXAMPLES[example]["landmark"])
        finally:
            attempt.close()
        return attempt, found

    def all(self, tries):
        """Runs (label, example, ready, kind) tries, PARALLEL at a time."""
        with concurrent.futures.ThreadPoolExecutor(PARALLEL) as pool:
            futures = {
                pool.submit(self.one, example, ready, kind): (label, example, kind)
                for label, example, ready, kind in tries
            }
            return [(futures[f], *f.result()) for f in concurrent.futures.as_completed(futures)]


def _after(offset):
    return lambda attempt: time.monotonic() - attempt.started >= offset


def _report(results):
    failures = []
    for (label, example, _), attempt, found in results:
        if found:
            failures.append(
                f"{example}, {label}, {describe(attempt)}: {'; '.join(found)}\n{attempt.output[-2500:]}"
            )
    return failures


@pytest.mark.long(11)
def test_signals_at_events_and_steps_of_whole_runs(run, tmp_path):
    sweep = Sweep(run, tmp_path)
    tries = []
    for example, spec in EXAMPLES.items():
        events = list(spec["events"].items())
        # Each event gets two kinds of signal, the kinds taken in turn.
        for index, (label, ready) in enumerate(events):
            for kind in (KINDS[index % 4], KINDS[(index + 2) % 4]):
                tries.append((label, example, ready, kind))
        duration = sweep.duration(example)
        steps = 10 if example == "bringup" else 6
        for step in range(steps):
            offset = duration * step / steps
            tries.append((f"{offset:.2f} s", example, _after(offset), KINDS[step % 4]))
    results = sweep.all(tries)
    assert not (failures := _report(results)), "\n\n".join(failures)


@pytest.mark.skipif(not os.environ.get(STEP_ENV), reason=f"set {STEP_ENV} (seconds) for the full sweep")
def test_full_sweep_of_every_instant(run, tmp_path):
    step = float(os.environ[STEP_ENV])
    sweep = Sweep(run, tmp_path)
    summary = {}
    failures = []
    for example in EXAMPLES:
        duration = sweep.duration(example)
        count = int(duration / step) + 2  # a little past the end
        for kind in KINDS:
            tries = [(f"{i * step:.3f} s", example, _after(i * step), kind) for i in range(count)]
            results = sweep.all(tries)
            failures += _report(results)
            signalled = [attempt for _, attempt, _ in results if attempt.sent is not None]
            name = signal.Signals(kind[0]).name + (" to the group" if kind[1] else "")
            summary[f"{example}: {name}"] = {
                "instants": len(tries),
                "signalled": len(signalled),
                "longest_signal_to_exit_s": round(max(a.took for a in signalled), 3) if signalled else None,
                "failures": sum(1 for _, _, found in results if found),
            }
    text = json.dumps(summary, indent=2)
    print(text)
    if os.environ.get(REPORT_ENV):
        with open(os.environ[REPORT_ENV], "w") as fh:
            fh.write(text)
    assert not failures, "\n\n".join(failures[:20])
