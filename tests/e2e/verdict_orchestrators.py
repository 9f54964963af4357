"""Orchestrators whose teardown fails: it raises (with a message of
E2E_TEARDOWN_MESSAGE_SIZE characters), or its worker dies in it.  Needs
examples/orchestrator on the path."""

import ctypes
import os
import signal

from sim_topology import SimTopology


class TeardownRaises(SimTopology):
    async def _tear_down_topology(self):
        await super()._tear_down_topology()
        size = int(os.environ.get("E2E_TEARDOWN_MESSAGE_SIZE", "0"))
        raise RuntimeError("routers would not stop" + "!" * size)


class TeardownCrashes(SimTopology):
    """Its worker reads address zero: a segmentation fault."""

    async def _tear_down_topology(self):
        await super()._tear_down_topology()
        ctypes.string_at(0)


class TeardownKilled(SimTopology):
    async def _tear_down_topology(self):
        await super()._tear_down_topology()
        os.kill(os.getpid(), signal.SIGKILL)
