"""Parallel calls, one forked process per call."""

import logging
import os
import signal
import sys
import time
import traceback

from bremlo.utils.lifetime import fork_apart, signals_held, wait_readable

log = logging.getLogger(__name__)

# How long a child gets to end after SIGTERM before it is killed.
TERMINATE_GRACE = 2.0
# How long a killed child may take to go (one in uninterruptible sleep may
# take a moment) before it is given up.
KILL_WAIT = 2.0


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

    running = {}  # pid -> (index, pidfd)
    failed = []
    try:
        for index, target in enumerate(targets):
            kwargs = {name: values[index] for name, values in columns.items()}
            # Held until the child is known: a signal then raises where the
            # child is already in `running`, never in the at-fork callbacks.
            with signals_held():
                pid = fork_apart()
                if pid == 0:
                    _run_child(target, kwargs, [fd for _, fd in running.values()])
                # Not yet reaped: its pidfd names it for sure, and is
                # readable once it can be reaped.
                try:
                    fd = os.pidfd_open(pid)
                except OSError:
                    os.kill(pid, signal.SIGKILL)
                    os.waitpid(pid, 0)
                    raise
                running[pid] = (index, fd)
        deadline = None if timeout is None else time.monotonic() + timeout
        while running:
            left = None if deadline is None else deadline - time.monotonic()
            if left is not None and left <= 0:
                late = ", ".join(_label(columns, i) for i, _ in sorted(running.values()))
                raise TimeoutError(f"pcall timed out after {timeout} seconds waiting for: {late}")
            ended = set(wait_readable([fd for _, fd in running.values()], left))
            for pid, (index, fd) in list(running.items()):
                if fd in ended:
                    with signals_held():
                        status = os.waitpid(pid, 0)[1]
                        del running[pid]
                        os.close(fd)
                    if os.waitstatus_to_exitcode(status) != 0:
                        failed.append(index)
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


def _run_child(target, kwargs, siblings):
    # The child never returns into the caller's stack: no atexit hooks, no
    # server loop, no event loop of the parent run here.  Nor does it keep
    # the pidfds of the children forked before it.
    code = 1
    try:
        for fd in siblings:
            os.close(fd)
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
    """Ends the children still running: SIGTERM, a grace, then SIGKILL; each
    is reaped and its pidfd closed."""
    if not running:
        return
    for _, fd in running.values():
        _signal(fd, signal.SIGTERM)
    deadline = time.monotonic() + TERMINATE_GRACE
    try:
        while running and time.monotonic() < deadline:
            ended = set(wait_readable([fd for _, fd in running.values()], deadline - time.monotonic()))
            _reap(running, ended)
    finally:
        with signals_held():
            for _, fd in running.values():
                _signal(fd, signal.SIGKILL)
            deadline = time.monotonic() + KILL_WAIT
            while running and time.monotonic() < deadline:
                _reap(
                    running,
                    set(wait_readable([fd for _, fd in running.values()], deadline - time.monotonic())),
                )
            if running:
                log.warning(
                    "Parallel call(s) did not end after SIGKILL and were given up: pid(s) %s",
                    ", ".join(str(pid) for pid in running),
                )
                for _, fd in running.values():
                    os.close(fd)
                running.clear()


def _reap(running, ended):
    for pid, (_, fd) in list(running.items()):
        if fd not in ended:
            continue
        try:
            done = os.waitpid(pid, os.WNOHANG)[0]
        except ChildProcessError:
            done = pid
        if done:
            del running[pid]
            os.close(fd)


def _signal(pidfd, signum):
    try:
        signal.pidfd_send_signal(pidfd, signum)
    except ProcessLookupError:
        pass  # ended already, not yet reaped
