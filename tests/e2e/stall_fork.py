"""Holds one fork of a whole-command run inside the interpreter's at-fork
callbacks for a moment, so that a test can send its signal exactly there:
where a raised interrupt is swallowed.  Armed by E2E_STALL_FORK set to
"<kind>:<marker file>"; the kind names the fork by the function that makes
it.  Importing this module (the e2e cleaners and orchestrators do) registers
the callback, in every process that imports it or is forked after."""

import os
import sys
import time

from markers import write_marker

# Kind: the function that makes the fork.  Forks that a launcher makes in
# turn (its own code runs on from the launcher's start) are never stalled.
FORKERS = {
    "launcher": "_Launcher.__init__",  # a launcher of the devices' workers, forked by the run
    "viewer": "Popen._execute_child",  # the log viewer (started with a pre-exec hook)
    "readiness": "pcall",  # a readiness-clean child, forked by the bring-up worker
}
IN_LAUNCHER = "_Launcher._main"
# Seconds the fork is held; a signal handler that runs meanwhile raises
# inside the callback.
STALL = 1.5


def _forker_names():
    names = set()
    frame = sys._getframe(2)
    while frame is not None:
        names.add(frame.f_code.co_qualname)
        frame = frame.f_back
    return names


def _stall():
    spec = os.environ.get("E2E_STALL_FORK")
    if not spec:
        return
    kind, marker = spec.split(":", 1)
    names = _forker_names()
    if os.path.exists(marker) or FORKERS[kind] not in names or IN_LAUNCHER in names:
        return
    write_marker(marker, {"pid": os.getpid()})
    end = time.monotonic() + STALL
    while time.monotonic() < end:
        time.sleep(0.01)


os.register_at_fork(after_in_parent=_stall)
