"""User code that moves to another folder (the one named by E2E_ELSEWHERE)
where it may: a cleaner in its constructor, an orchestrator in its launch.
wandering_import.py moves as soon as it is imported.  Needs
examples/orchestrator on the path."""

import os

from sim_topology import SimTopology


def wander():
    os.chdir(os.environ["E2E_ELSEWHERE"])


class Settled:
    """Cleans nothing, and passes."""

    def __init__(self, **settings):
        self.settings = settings

    def clean(self, device):
        pass


class MovingOnConstruction(Settled):
    def __init__(self, **settings):
        wander()
        super().__init__(**settings)


class MovingOnLaunch(SimTopology):
    async def _launch_topology(self):
        wander()
        await super()._launch_topology()
