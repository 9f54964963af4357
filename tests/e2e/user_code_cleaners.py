"""Cleaners whose code, in the run's own process, changes what the process
does (its clean still sees its own children's exit statuses): at import (as E2E_AT_IMPORT asks, a comma-separated list) or in
their constructor.

- ``sigchld-ignored``: SIGCHLD set to be ignored;
- ``sigchld-blocked``: SIGCHLD blocked on the thread that imports it;
- ``thread``: a non-daemon thread that runs for E2E_THREAD_SECONDS (an
  hour when unset), named "user-pool";
- ``atexit-hang``: an exit handler that never returns.
"""

import atexit
import os
import signal
import subprocess
import threading
import time

from markers import write_marker

THREAD_NAME = "user-pool"


def _pool():
    seconds = float(os.environ.get("E2E_THREAD_SECONDS", "3600"))
    time.sleep(seconds)
    done = os.environ.get("E2E_THREAD_DONE")
    if done:
        write_marker(done, "done")


def _hang():
    while True:
        time.sleep(1)


def _do(what):
    if what == "sigchld-ignored":
        signal.signal(signal.SIGCHLD, signal.SIG_IGN)
    elif what == "sigchld-blocked":
        signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGCHLD})
    elif what == "thread":
        threading.Thread(target=_pool, name=THREAD_NAME).start()
    elif what == "atexit-hang":
        atexit.register(_hang)
    else:
        raise ValueError(f"unknown user code {what!r}")


for _what in filter(None, os.environ.get("E2E_AT_IMPORT", "").split(",")):
    _do(_what)


class Vanishes:
    """Its worker ends with status 3 in the middle of its clean, without a
    result."""

    def __init__(self, **settings):
        self.settings = settings

    def clean(self, device):
        os._exit(3)


class Quick:
    """Passes at once, once it has seen a child's exit status as it was;
    its constructor does what ``does`` names (if any)."""

    def __init__(self, does=None, **settings):
        if does:
            _do(does)

    def clean(self, device):
        status = subprocess.run(["sh", "-c", "exit 3"], check=False).returncode
        if status != 3:
            raise RuntimeError(f"a child that exited with status 3 was seen as {status}")
