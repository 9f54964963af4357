"""Parallel calls, one forked process per call."""

import logging
import os
import signal
import sys
import time
import traceback

from bremlo.utils.lifetime import signals_held

log = logging.getLogger(__name__)

# How often the parent looks at its children, and how long a child gets to
# end after SIGTERM before it is killed.
POLL_INTERVAL = 0.05
TERMINATE_GRACE = 2.0


def pcall(targets, timeout=None, **columns):
    """Run ``targets[i](**{k: v[i] for k, v in columns.items()})`` for every i,
    each in its own forked process, and wait for all of them.

    A call that fails, or a time-out (seconds), raises in the caller; children
    still running then are terminated and reaped.  Anything raised while
    waiting (a signal turned into an exception, say) does the same.
    """
    targets = list(targets)
    columns = {name: list(values) for name, values in columns.items()}
    for name, values in columns.items():
        if len(values) != len(targets):
            raise ValueError(f"pcall: {name} has {len(values)} entries for {len(targets)} targets")
    if not targets:
        return

    running = {}
    failed = []
    try:
        for index, target in enumerate(targets):
            kwargs = {name: values[index] for name, values in columns.items()}
            # Held until the child is known: a signal then raises where the
            # child is already in `running`, never in the at-fork callbacks.
            with signals_held():
                pid = os.fork()
                if pid == 0:
                    _run_child(target, kwargs)
                running[pid] = index
        deadline = None if timeout is None else time.monotonic() + timeout
        while running:
            for pid in list(running):
                done, status = os.waitpid(pid, os.WNOHANG)
                if done:
                    index = running.pop(pid)
                    if os.waitstatus_to_exitcode(status) != 0:
                        failed.append(index)
            if not running:
                break
            if deadline is not None and time.monotonic() >= deadline:
                late = ", ".join(_label(columns, i) for i in sorted(running.values()))
                raise TimeoutError(f"pcall timed out after {timeout} seconds waiting for: {late}")
            time.sleep(POLL_INTERVAL)
    finally:
        _terminate(running)
    if failed:
        names = ", ".join(_label(columns, i) for i in sorted(failed))
        raise RuntimeError(f"pcall failed for: {names}")
    return


def _label(columns, index):
    if "device" in columns:
        return str(columns["device"][index])
    return f"call {index}"


def _run_child(target, kwargs):
    # The child never returns into the caller's stack: no atexit hooks, no
    # server loop, no event loop of the parent run here.
    code = 1
    try:
        target(**kwargs)
        code = 0
    except BaseException:  # noqa: BLE001 - any failure of the call fails the child
        try:
            log.error("Parallel call failed:\n%s", traceback.format_exc())
        except BaseException:  # noqa: BLE001, S110 - the child leaves through os._exit whatever happens
            pass
    finally:
        for stream in (sys.stdout, sys.stderr):
            try:
                stream.flush()
            except BaseException:  # noqa: BLE001, S110 - the child leaves through os._exit whatever happens
                pass
        os._exit(code)


def _terminate(running):
    if not running:
        return
    for pid in running:
        _signal(pid, signal.SIGTERM)
    deadline = time.monotonic() + TERMINATE_GRACE
    while running and time.monotonic() < deadline:
        _reap(running)
        if running:
            time.sleep(POLL_INTERVAL)
    for pid in running:
        _signal(pid, signal.SIGKILL)
    for pid in list(running):
        try:
            os.waitpid(pid, 0)
        except ChildProcessError:
            pass
        running.pop(pid, None)


def _reap(running):
    for pid in list(running):
        try:
            done, _ = os.waitpid(pid, os.WNOHANG)
        except ChildProcessError:
            done = pid
        if done:
            running.pop(pid)


def _signal(pid, signum):
    try:
        os.kill(pid, signum)
    except ProcessLookupError:
        pass
