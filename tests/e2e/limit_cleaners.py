"""Cleaners for whole-command runs at the machine's limits."""

import glob
import os
import resource
import signal
import time

from markers import write_marker

# Seconds a cleaner holds at most for a device to wait for a free slot.
HOLD_BOUND = 60
SLOT_NOTICE = b"devices wait for a free slot: the descriptor limit allows"
WAITS = b"waits for a free slot"


def _run_log():
    """The run's log (in the run folder under E2E_RUNINFO)."""
    [path] = glob.glob(os.path.join(os.environ["E2E_RUNINFO"], "Purvane_*", "Purvane.log"))
    return path


def _hold_until_a_device_waits():
    """Where the run said that devices will wait for a free slot, holds
    until one does (the run's log says so, at debug level): the slots stay
    taken meanwhile, so one must, however fast or slow the machine forks."""
    with open(_run_log(), "rb") as log:
        if not any(SLOT_NOTICE in line for line in log):
            return
        end = time.monotonic() + HOLD_BOUND
        while time.monotonic() < end:
            if any(WAITS in line for line in log):
                return
            time.sleep(0.05)


class Brief:
    """Holds until a device waits for a free slot (where the run said that
    some will), then sleeps a moment; fails when the run did not take its
    whole descriptor limit, which the workers inherit."""

    def __init__(self, seconds=0.5, **settings):
        self.seconds = float(seconds)

    def clean(self, device):
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        if soft != hard:
            raise RuntimeError(f"the soft descriptor limit {soft} is below the hard limit {hard}")
        _hold_until_a_device_waits()
        time.sleep(self.seconds)


class IgnoresTerm:
    """Hangs and ignores SIGTERM; leaves its pid in the folder named by
    E2E_MARKERS."""

    def __init__(self, **settings):
        self.settings = settings

    def clean(self, device):
        signal.signal(signal.SIGTERM, signal.SIG_IGN)
        write_marker(os.path.join(os.environ["E2E_MARKERS"], f"{device.name}.json"), {"pid": os.getpid()})
        while True:
            time.sleep(0.2)
