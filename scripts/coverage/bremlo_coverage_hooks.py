"""Loaded at start-up by every interpreter of the coverage venv only (through
a .pth file that scripts/coverage.sh installs there).

A forked child (a clean worker, a test's child) leaves through ``os._exit``,
which skips the exit-time write of the C++ coverage counters.  Here the
child starts its counters from zero and writes them before it leaves.
"""

import ctypes
import os
import sys


def _each_module(symbol):
    for name, module in list(sys.modules.items()):
        path = getattr(module, "__file__", None) or ""
        if not (name.startswith("bremlo.") and path.endswith(".so")):
            continue
        try:
            getattr(ctypes.CDLL(path), symbol)()
        except (OSError, AttributeError):
            # Not an instrumented module: nothing to write.
            pass


_exit = os._exit


def _exit_with_counters(status):
    _each_module("bremlo_coverage_dump")
    _exit(status)


os._exit = _exit_with_counters
os.register_at_fork(after_in_child=lambda: _each_module("bremlo_coverage_reset"))
