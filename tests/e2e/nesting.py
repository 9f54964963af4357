"""A cleaner and an orchestrator that start a whole clean of their own (a
nested run: `bremlo clean` with the arguments that E2E_INNER_ARGS holds as
a JSON list) from the cleaner's constructor (``where: constructor``), from
its clean (``where: clean``) or from the orchestrator's launch.  A nested
run that fails fails the step that started it.  Needs examples/orchestrator
on the path."""

import json
import os
import sys

from sim_topology import SimTopology


def inner_run():
    from bremlo.purvane.cli.commands import RunPurvane

    saved = sys.argv
    sys.argv = ["bremlo", "clean", *json.loads(os.environ["E2E_INNER_ARGS"])]
    try:
        status = RunPurvane().run()
    finally:
        sys.argv = saved
    if status != 0:
        raise RuntimeError(f"the nested run ended with status {status}")


class Nests:
    def __init__(self, where="clean", **settings):
        self.where = where
        if where == "constructor":
            inner_run()

    def clean(self, device):
        if self.where == "clean":
            inner_run()


class NestsInLaunch(SimTopology):
    async def _launch_topology(self):
        inner_run()
        await super()._launch_topology()
