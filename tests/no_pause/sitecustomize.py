"""Put first on PYTHONPATH of the commands the tests start (see Runner.env in
tests/e2e/wholerun.py): the deprecated `purvane` command's 10 s pause passes
at once, so that only the test of the pause itself waits for it.  The run's
module reads its global `time` for that pause alone; it gets the time module
with a sleep that returns at once.  A sitecustomize further along the path
(a test's own) still runs, after this one."""

import importlib.machinery
import importlib.util
import os
import sys
import time

_RUN_MODULE = "bremlo.purvane.purvane_main"


class _TimeWithoutPause:
    def __getattr__(self, name):
        return getattr(time, name)

    @staticmethod
    def sleep(seconds):
        pass


class _RunModuleFinder:
    """Finds the run's module as the path finder does, and hands it the time
    module above once it is loaded."""

    @staticmethod
    def find_spec(name, path=None, target=None):
        if name != _RUN_MODULE:
            return None
        spec = importlib.machinery.PathFinder.find_spec(name, path, target)
        if spec is None or spec.loader is None:
            return spec
        load = spec.loader.exec_module

        def exec_module(module):
            load(module)
            module.time = _TimeWithoutPause()

        spec.loader.exec_module = exec_module
        return spec


def _run_the_next_sitecustomize():
    here = os.path.dirname(os.path.abspath(__file__))
    entries = [os.path.abspath(entry or os.curdir) for entry in sys.path]
    if here not in entries:
        return
    later = [
        entry for entry in sys.path[entries.index(here) + 1 :] if os.path.abspath(entry or os.curdir) != here
    ]
    spec = importlib.machinery.PathFinder.find_spec("sitecustomize", later)
    if spec is not None and spec.loader is not None:
        spec.loader.exec_module(importlib.util.module_from_spec(spec))


sys.meta_path.insert(0, _RunModuleFinder)
_run_the_next_sitecustomize()
