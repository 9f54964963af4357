"""Running a piece of a test in a forked child: whatever installs process-wide
signal handlers (the bring-up worker, the signals module) does it there,
never in the test runner."""

import contextlib
import faulthandler
import multiprocessing
import os
import signal
import subprocess
import tempfile
import time
import traceback


def run_in_child(fn, *args, patience=None):
    """Runs fn(*args) in a forked child and returns its (picklable) result, or
    raises AssertionError with the child's traceback.  With `patience`
    (seconds), a child that has not answered by then is killed with every
    process it started, and the test fails instead of hanging."""
    ctx = multiprocessing.get_context("fork")
    receiver, sender = ctx.Pipe(duplex=False)
    # Where a child that hangs writes its threads' stacks, asked by SIGUSR2.
    stacks = tempfile.TemporaryFile() if patience is not None else None  # noqa: SIM115 - closed by its reader

    def body():
        try:
            if patience is not None:
                os.setpgid(0, 0)  # its own group, so what it forks can be stopped with it
                faulthandler.register(signal.SIGUSR2, file=stacks, all_threads=True)
            sender.send(("ok", fn(*args)))
        except BaseException:  # noqa: BLE001 - reported to the parent
            sender.send(("error", traceback.format_exc()))
        finally:
            sender.close()
            os._exit(0)

    child = ctx.Process(target=body)
    child.start()
    sender.close()
    if patience is not None and not receiver.poll(patience):
        raise AssertionError(f"child did not finish within {patience} seconds\n" + _hung(child, stacks))
    if stacks is not None:
        stacks.close()
    status, value = receiver.recv()
    child.join()
    if status != "ok":
        raise AssertionError("child failed:\n" + value)
    return value


def for_these_cores(seconds, cores=2):
    """A bound of ``seconds`` that holds on ``cores`` cores, for a piece of
    a test whose work grows with what it runs (many devices): longer where
    the test may use fewer cores."""
    return seconds * max(1.0, cores / len(os.sched_getaffinity(0)))


def _hung(child, stacks):
    """Ends a hung child and all it started; what they were doing."""
    pid = child.pid
    listed = subprocess.run(
        ["ps", "-e", "-ww", "-o", "pgid=,sid=,pid=,ppid=,stat=,wchan:24=,args="],
        capture_output=True,
        text=True,
        check=False,
    ).stdout
    tree = {str(each) for each in [pid, *_descendants(pid)]}
    processes = ""
    for line in listed.splitlines():
        group, _, each = (line.split() + ["", "", ""])[:3]
        if group == str(pid) or each in tree:
            processes += line + "\n"
    with stacks:
        os.killpg(pid, signal.SIGUSR2)  # the forks of the child write theirs too
        time.sleep(1)
        end_everything_from(pid)
        child.join()
        stacks.seek(0)
        dumped = stacks.read().decode("utf-8", "replace")
    return f"--- its processes ---\n{processes}--- its threads ---\n{dumped}"


def _descendants(root):
    """The pids of the processes under ``root``, parents first."""
    found, parents = [], [root]
    while parents:
        parent = parents.pop()
        try:
            tasks = os.listdir(f"/proc/{parent}/task")
        except OSError:
            continue
        for task in tasks:
            try:
                with open(f"/proc/{parent}/task/{task}/children") as fh:
                    children = [int(child) for child in fh.read().split()]
            except OSError:
                continue
            found += children
            parents += children
    return found


def end_everything_from(pid):
    """Kills process ``pid`` (a child of this process, not yet reaped) and
    everything it started, wherever that went: its process group, what runs
    under it in sessions of its own (a bring-up worker, a report server),
    and what the session's ledger says was forked during this test after
    it, orphaned or not.  Each is stopped first, so none forks again or
    goes from under the walk before it is killed."""
    import outliving

    born = outliving.start_time(pid)
    stopped = set()
    while True:
        found = {pid, *_descendants(pid)}
        if born is not None:
            found |= set(outliving.forked_in_this_test(since=born))
        found -= stopped
        if not found:
            break
        for each in found:
            with contextlib.suppress(OSError):
                os.kill(each, signal.SIGSTOP)
        stopped |= found
    with contextlib.suppress(OSError):
        os.killpg(pid, signal.SIGKILL)
    for each in stopped:
        with contextlib.suppress(OSError):
            os.kill(each, signal.SIGKILL)


def own_children():
    """This process's children, live or not yet reaped."""
    found = []
    for task in os.listdir("/proc/self/task"):
        with open(f"/proc/self/task/{task}/children") as fh:
            found += fh.read().split()
    return found


def with_pidfd_refused(call, refused_at=1, before_refusal=None):
    """Runs ``call()`` with the ``refused_at``-th pidfd this process opens
    refused for want of descriptors, once ``before_refusal()`` (if given) has
    returned: (the error it raised as text, or None; the children this
    process still has)."""
    ours, real_open, opened = os.getpid(), os.pidfd_open, []

    def short(pid, *args):
        if os.getpid() == ours:
            opened.append(pid)
            if len(opened) == refused_at:
                if before_refusal is not None:
                    before_refusal()
                raise OSError(24, "Too many open files")
        return real_open(pid, *args)

    os.pidfd_open = short
    try:
        call()
    except OSError as exc:
        raised = str(exc)
    else:
        raised = None
    finally:
        os.pidfd_open = real_open
    return raised, own_children()
