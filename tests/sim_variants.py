"""Orchestrators derived from the example one, for the failure roads of the
bring-up tests.  Each writes its worker's pid and its routers' pids to the
file named by SIM_MARKER once its routers are up.  Importing this module
needs examples/orchestrator on the path."""

import asyncio
import json
import os

from sim_topology import SimTopology


def _write_marker(pids):
    path = os.environ["SIM_MARKER"]
    with open(path + ".tmp", "w") as fh:
        json.dump(pids, fh)
    os.replace(path + ".tmp", path)


class Marking(SimTopology):
    async def _launch_topology(self):
        await super()._launch_topology()
        # A tiny local file: written in place rather than off the loop.
        _write_marker({"worker": os.getpid(), "routers": [r.pid for r in self.routers.values()]})


class Failing(Marking):
    async def _launch_topology(self):
        await super()._launch_topology()
        raise RuntimeError("backend lost the topology")


class Slow(Marking):
    """Stays in its launch until a signal ends it."""

    async def _launch_topology(self):
        await super()._launch_topology()
        await asyncio.sleep(300)


class WithCredentials(Marking):
    """Gives every device it brings up the backend's default password, as a
    real orchestrator does; the user's logical testbed may give another."""

    def _process_tb_config(self, *args, **kwargs):
        for entry in self.testbed_config["devices"].values():
            entry["credentials"] = {
                "default": {"username": "admin", "password": os.environ["SIM_ORCH_PASSWORD"]}
            }
        return super()._process_tb_config(*args, **kwargs)
