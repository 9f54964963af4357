"""Running a piece of a test in a forked child: whatever installs process-wide
signal handlers (the bring-up worker, the signals module) does it there,
never in the test runner."""

import multiprocessing
import os
import traceback


def run_in_child(fn, *args):
    """Runs fn(*args) in a forked child and returns its (picklable) result, or
    raises AssertionError with the child's traceback."""
    ctx = multiprocessing.get_context("fork")
    receiver, sender = ctx.Pipe(duplex=False)

    def body():
        try:
            sender.send(("ok", fn(*args)))
        except BaseException:  # noqa: BLE001 - reported to the parent
            sender.send(("error", traceback.format_exc()))
        finally:
            sender.close()
            os._exit(0)

    child = ctx.Process(target=body)
    child.start()
    sender.close()
    status, value = receiver.recv()
    child.join()
    if status != "ok":
        raise AssertionError("child failed:\n" + value)
    return value
