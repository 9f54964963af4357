"""A program that embeds the clean: it runs the framework's `bremlo` command
(``bremlo.cli.main.main``, with the arguments it is given) on one thread
and, on another, once the clean of `count` devices is under way, notes
whether the run made its process a child subreaper and starts processes of
its own: a child that lives on, a child that exits with status 7, and a
daemon double-forked into a session of its own.  It then lets the cleaners
finish (the file `release` among their markers).  After the clean it
collects every child that has ended, prints, as JSON on its last line, what
became of its processes, and ends them.

    python embedder.py main-thread|worker-thread COUNT [clean options...]
"""

import json
import os
import signal
import subprocess
import sys
import threading
import time

from e2e_cleaners import double_fork
from wholerun import alive

BOUND = 120


def start_own_processes(markers, count, own):
    end = time.monotonic() + BOUND
    while len([name for name in os.listdir(markers) if name.endswith(".json")]) < count:
        if time.monotonic() > end:
            raise RuntimeError("the clean never got under way")
        time.sleep(0.05)
    own["subreaper"] = subreaper()
    own["sleeper"] = subprocess.Popen(["sleep", "120"], stdin=subprocess.DEVNULL)
    own["exits"] = subprocess.Popen(["sh", "-c", "exit 7"], stdin=subprocess.DEVNULL)
    own["daemon"] = double_fork(lambda: os.execvp("sleep", ["sleep", "120"]))
    # The status-7 child ends meanwhile: a zombie whose status is this
    # program's to collect, after the clean.
    time.sleep(0.5)
    open(os.path.join(markers, "release"), "w").close()


def subreaper():
    """This process's child subreaper setting."""
    import ctypes

    flag = ctypes.c_int(0)
    ctypes.CDLL(None, use_errno=True).prctl(37, ctypes.byref(flag), 0, 0, 0)  # PR_GET_CHILD_SUBREAPER
    return flag.value


def collected():
    """{pid: exit status} of every child of this process that has ended."""
    ended = {}
    while True:
        try:
            pid, status = os.waitpid(-1, os.WNOHANG)
        except ChildProcessError:
            break
        if pid == 0:
            break
        ended[pid] = os.waitstatus_to_exitcode(status)
    return ended


def main():
    where, count, args = sys.argv[1], int(sys.argv[2]), sys.argv[3:]
    markers = os.environ["E2E_MARKERS"]
    sys.argv = ["bremlo", *args]
    from bremlo.cli.main import main as bremlo

    own, outcome = {}, {}
    if where == "main-thread":
        helper = threading.Thread(target=start_own_processes, args=(markers, count, own))
        helper.start()
        outcome["status"] = bremlo()
        helper.join()
    else:
        runner = threading.Thread(target=lambda: outcome.update(status=bremlo()))
        runner.start()
        start_own_processes(markers, count, own)
        runner.join()
    # Only its own, and only those that ended: nothing of the run's.
    ended = collected()
    report = {
        "status": outcome.get("status"),
        "subreaper": own["subreaper"],
        "sleeper": own["sleeper"].poll(),  # None: still running, never signalled
        "ended": sorted(("exits" if pid == own["exits"].pid else pid, code) for pid, code in ended.items()),
        "daemon": alive(own["daemon"]),
    }
    own["sleeper"].kill()
    own["sleeper"].wait()
    os.kill(own["daemon"], signal.SIGKILL)
    print(json.dumps(report), flush=True)


if __name__ == "__main__":
    main()
