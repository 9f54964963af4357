"""Orchestrators whose teardown fails: it raises (with a message of
E2E_TEARDOWN_MESSAGE_SIZE characters), or its worker dies in it.  Needs
examples/orchestrator on the path."""

import ctypes
import os
import resource
import signal

from sim_topology import SimTopology


class TeardownRaises(SimTopology):
    async def _tear_down_topology(self):
        await super()._tear_down_topology()
        size = int(os.environ.get("E2E_TEARDOWN_MESSAGE_SIZE", "0"))
        raise RuntimeError("routers would not stop" + "!" * size)


class TeardownCrashes(SimTopology):
    """Its worker reads address zero: a segmentation fault, with no core
    dump left in the folder the run was started in."""

    async def _tear_down_topology(self):
        await super()._tear_down_topology()
        resource.setrlimit(resource.RLIMIT_CORE, (0, 0))
        ctypes.string_at(0)


class TeardownKilled(SimTopology):
    async def _tear_down_topology(self):
        await super()._tear_down_topology()
        os.kill(os.getpid(), signal.SIGKILL)
