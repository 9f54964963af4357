"""Running a piece of a test in a forked child: whatever installs process-wide
signal handlers (the bring-up worker, the signals module) does it there,
never in the test runner."""

import multiprocessing
import os
import signal
import traceback


def run_in_child(fn, *args, patience=None):
    """Runs fn(*args) in a forked child and returns its (picklable) result, or
    raises AssertionError with the child's traceback.  With `patience`
    (seconds), a child that has not answered by then is killed with every
    process it started, and the test fails instead of hanging."""
    ctx = multiprocessing.get_context("fork")
    receiver, sender = ctx.Pipe(duplex=False)

    def body():
        try:
            if patience is not None:
                os.setpgid(0, 0)  # its own group, so what it forks can be stopped with it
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
        os.killpg(child.pid, signal.SIGKILL)
        child.join()
        raise AssertionError(f"child did not finish within {patience} seconds")
    status, value = receiver.recv()
    child.join()
    if status != "ok":
        raise AssertionError("child failed:\n" + value)
    return value


def own_children():
    """This process's children, live or not yet reaped."""
    found = []
    for task in os.listdir("/proc/self/task"):
        with open(f"/proc/self/task/{task}/children") as fh:
            found += fh.read().split()
    return found


def with_pidfd_refused(call, refused_at=1):
    """Runs ``call()`` with the ``refused_at``-th pidfd this process opens
    refused for want of descriptors: (the error it raised as text, or None;
    the children this process still has)."""
    ours, real_open, opened = os.getpid(), os.pidfd_open, []

    def short(pid, *args):
        if os.getpid() == ours:
            opened.append(pid)
            if len(opened) == refused_at:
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
