"""A program that embeds the clean: it runs the framework's `bremlo` command
(``bremlo.cli.main.main``, with the arguments it is given) on one thread
(its main thread, a thread of its own, a thread pool's, or asyncio's
default executor's) and, on another, once the clean of `count` devices is
under way, notes whether the run made its process a child subreaper and
starts processes of its own: a child that lives on, a child that exits with
status 7, and a daemon double-forked into a session of its own.  With
`reaping`, a thread of it then reaps every child of its process that ends,
as a program that reaps its own children in a loop would.  It then lets
the cleaners finish (the file `release` among their markers).  After the
clean it collects every child that has ended, prints, as JSON on its last
line, what became of its processes (and the pids of others it received),
and ends them.

    python embedder.py main-thread|worker-thread|pool-thread|asyncio-executor[,reaping] COUNT [clean options...]
"""

import asyncio
import concurrent.futures
import json
import os
import signal
import subprocess
import sys
import threading
import time

from e2e_cleaners import double_fork
from wholerun import alive, children

BOUND = 120


def start_own_processes(markers, count, own, reaped=None):
    end = time.monotonic() + BOUND
    while len([name for name in os.listdir(markers) if name.endswith(".json")]) < count:
        if time.monotonic() > end:
            raise RuntimeError("the clean never got under way")
        time.sleep(0.05)
    own["subreaper"] = subreaper()
    # The run's own children, before any of the program's.
    own["run's children"] = children(os.getpid())
    own["sleeper"] = subprocess.Popen(["sleep", "120"], stdin=subprocess.DEVNULL)
    own["exits"] = subprocess.Popen(["sh", "-c", "exit 7"], stdin=subprocess.DEVNULL)
    own["daemon"] = double_fork(lambda: os.execvp("sleep", ["sleep", "120"]))
    if reaped is not None:
        # From now on (the double fork waits for its own middle child).
        threading.Thread(target=reap_all, args=(reaped,), daemon=True).start()
    # The status-7 child ends meanwhile: a zombie whose status is this
    # program's to collect, after the clean.
    while alive(own["exits"].pid) and time.monotonic() < end:
        time.sleep(0.02)
    open(os.path.join(markers, "release"), "w").close()


def reap_all(reaped):
    """Reaps every child of this process as it ends, for ever: {pid: exit
    status} in `reaped`."""
    while True:
        try:
            pid, status = os.waitpid(-1, 0)
        except ChildProcessError:
            time.sleep(0.01)
            continue
        reaped[pid] = os.waitstatus_to_exitcode(status)


def run_clean(where, bremlo):
    """The run's status, the run started from the thread `where` names."""
    if where == "pool-thread":
        with concurrent.futures.ThreadPoolExecutor(1) as pool:
            return pool.submit(bremlo).result()
    if where == "asyncio-executor":

        async def clean():
            return await asyncio.get_running_loop().run_in_executor(None, bremlo)

        return asyncio.run(clean())
    return bremlo()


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
    where, _, reaping = where.partition(",")
    markers = os.environ["E2E_MARKERS"]
    sys.argv = ["bremlo", *args]
    from bremlo.cli.main import main as bremlo

    own, outcome = {}, {}
    reaped = {} if reaping else None
    if where == "worker-thread":
        runner = threading.Thread(target=lambda: outcome.update(status=bremlo()))
        runner.start()
        start_own_processes(markers, count, own, reaped)
        runner.join()
    else:
        helper = threading.Thread(target=start_own_processes, args=(markers, count, own, reaped))
        helper.start()
        outcome["status"] = run_clean(where, bremlo)
        helper.join()
    # Only its own, and only those that ended: nothing of the run's but
    # what it received from its own waits.
    ended = collected()
    ended.update(reaped or {})
    mine = {own["exits"].pid: "exits", own["sleeper"].pid: "sleeper"}
    report = {
        "status": outcome.get("status"),
        "subreaper": own["subreaper"],
        "sleeper": own["sleeper"].poll(),  # None: still running, never signalled
        "ended": sorted((mine[pid], code) for pid, code in ended.items() if pid in mine),
        "others": sorted(pid for pid in ended if pid not in mine),
        "run's children": own["run's children"],
        "daemon": alive(own["daemon"]),
    }
    own["sleeper"].kill()
    own["sleeper"].wait()
    os.kill(own["daemon"], signal.SIGKILL)
    print(json.dumps(report), flush=True)


if __name__ == "__main__":
    main()
