"""Cleaners whose device's verdict is decided after, or without, a normal
clean: a worker that fails once its result is sent, a clean that never
runs, a cleaner that cannot be built.  A passing `Passes` keeps them company.

E2E_EXIT_AFTER_RESULT, when set, is the seconds a worker has to end once
its result came (the launchers' bound, lowered for the test's sake).
"""

import os
import threading
import time

if os.environ.get("E2E_EXIT_AFTER_RESULT"):
    from bremlo.utils import launchers

    launchers.EXIT_AFTER_RESULT = float(os.environ["E2E_EXIT_AFTER_RESULT"])


def _when_the_worker_ends(action):
    """Runs ``action`` in a thread once the worker's main thread is done
    (its result sent and its section closed)."""

    def wait():
        while threading.main_thread().is_alive():
            time.sleep(0.01)
        action()

    threading.Thread(target=wait).start()


class Passes:
    def __init__(self, **settings):
        self.settings = settings

    def clean(self, device):
        pass


class ExitsAfterResult:
    """A thread of its own ends the worker with status 3 after its result."""

    def __init__(self, **settings):
        self.settings = settings

    def clean(self, device):
        _when_the_worker_ends(lambda: os._exit(3))


class LingersAfterResult:
    """A non-daemon thread keeps the worker from ending after its result."""

    def __init__(self, **settings):
        self.settings = settings

    def clean(self, device):
        threading.Thread(target=time.sleep, args=(600,)).start()


class ForksWithoutExec:
    """Forks, and both copies return from the clean: two results (the copy's
    first)."""

    def __init__(self, **settings):
        self.settings = settings

    def clean(self, device):
        pid = os.fork()
        if pid:
            os.waitpid(pid, 0)


class Renames:
    """Gives the device another name."""

    def __init__(self, **settings):
        self.settings = settings

    def clean(self, device):
        device.name = f"{device.name}-renamed"


def _ran(device):
    """Leaves a mark that the body of a clean ran after all."""
    open(os.path.join(os.environ["E2E_MARKERS"], f"{device.name}.ran"), "w").close()


class AsyncClean:
    async def clean(self, device):
        _ran(device)


class GeneratorClean:
    def clean(self, device):
        _ran(device)
        yield


class _Deferred:
    def __init__(self, device):
        self.device = device

    def __await__(self):
        _ran(self.device)
        yield


class AwaitableClean:
    """Returns an object to await, with the work in it."""

    def clean(self, device):
        return _Deferred(device)


class CannotBeBuilt:
    def __init__(self, **settings):
        raise ValueError("no licence for this cleaner")

    def clean(self, device):
        pass
