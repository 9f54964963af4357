"""Cleaners for whole-command runs at the machine's limits."""

import json
import os
import resource
import signal
import time


class Brief:
    """Sleeps a moment; fails when the run did not take its whole
    descriptor limit, which the workers inherit."""

    def __init__(self, seconds=0.5, **settings):
        self.seconds = float(seconds)

    def clean(self, device):
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        if soft != hard:
            raise RuntimeError(f"the soft descriptor limit {soft} is below the hard limit {hard}")
        time.sleep(self.seconds)


class IgnoresTerm:
    """Hangs and ignores SIGTERM; leaves its pid in the folder named by
    E2E_MARKERS."""

    def __init__(self, **settings):
        self.settings = settings

    def clean(self, device):
        signal.signal(signal.SIGTERM, signal.SIG_IGN)
        path = os.path.join(os.environ["E2E_MARKERS"], f"{device.name}.json")
        with open(path + ".tmp", "w") as fh:
            json.dump({"pid": os.getpid()}, fh)
        os.replace(path + ".tmp", path)
        while True:
            time.sleep(0.2)
