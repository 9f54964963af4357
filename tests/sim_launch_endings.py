"""Orchestrators derived from the example one whose launch ends in an exit
request, a cancellation or a generator exit after it has started routers
and a helper process of its own.  Each writes the marker of sim_variants,
with the helper's pid beside the worker's and the routers'.  Importing this
module needs examples/orchestrator on the path."""

import argparse
import asyncio
import os
import subprocess
import sys

from sim_variants import Marking, _write_marker


class WithHelper(Marking):
    """Also starts a helper process of its own, in a session of its own, that
    only its teardown stops: left behind unless the teardown runs."""

    async def _launch_topology(self):
        self.helper = self._start_helper()
        await super()._launch_topology()
        _write_marker(
            {
                "worker": os.getpid(),
                "routers": [r.pid for r in self.routers.values()],
                "helper": self.helper.pid,
            }
        )

    async def _tear_down_topology(self):
        helper = getattr(self, "helper", None)
        if helper is not None:
            helper.terminate()
            helper.wait()
        await super()._tear_down_topology()

    def _start_helper(self):
        return subprocess.Popen(
            [sys.executable, "-c", "import time; time.sleep(600)"],
            stdin=subprocess.DEVNULL,
            stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL,
            start_new_session=True,
        )


class LicenceExit(WithHelper):
    async def _launch_topology(self):
        await super()._launch_topology()
        sys.exit("fatal: no licence")


class BadOptionExit(WithHelper):
    """The orchestrator's own option parser refusing a value."""

    async def _launch_topology(self):
        await super()._launch_topology()
        parser = argparse.ArgumentParser(prog="sim-pool")
        parser.add_argument("--links", type=int)
        parser.parse_args(["--links", "many"])


class WatchdogCancelled(WithHelper):
    """Awaits a task that a watchdog has cancelled."""

    async def _launch_topology(self):
        await super()._launch_topology()
        task = asyncio.ensure_future(asyncio.sleep(300))
        asyncio.get_running_loop().call_later(0.1, task.cancel)
        await task


class GeneratorExited(WithHelper):
    async def _launch_topology(self):
        await super()._launch_topology()
        raise GeneratorExit
