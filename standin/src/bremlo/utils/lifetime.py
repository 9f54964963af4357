"""A helper process that must not outlive the run that started it, and the
start of a child with nothing that could lose it or a signal on the way."""

import contextlib
import os
import signal

_PR_SET_PDEATHSIG = 1

# The signals that stop a run or a worker: held while a child starts.
HELD_SIGNALS = frozenset(
    {signal.SIGINT, signal.SIGTERM, signal.SIGHUP, signal.SIGQUIT, signal.SIGUSR1, signal.SIGUSR2}
)

# The masks in force before each open signals_held(), outermost first.
_held = []


def end_with_parent(parent, signum=signal.SIGTERM):
    """Asks for ``signum`` when the parent goes, however it ends.  Returns
    False when ``parent`` (its pid, known before this process started) is
    gone already, so the caller ends at once."""
    import ctypes  # only where a helper process starts

    try:
        ctypes.CDLL(None, use_errno=True).prctl(_PR_SET_PDEATHSIG, signum)
    except (OSError, AttributeError):
        pass  # no such call here: callers also watch their parent
    return os.getppid() == parent


@contextlib.contextmanager
def signals_held(child_holds=False):
    """Holds the stop signals back while a child is started and its handle
    kept.  A signal handler raising in between would be lost where Python
    swallows it (the at-fork callbacks) or would leave a child that nobody
    stops; held, the signal is handled once the block is left, in the parent
    (the child starts with the signals it had before).  With
    ``child_holds``, a child forked meanwhile starts with them still held,
    and lets them in itself (release_held_signals) once its own handlers
    are set."""
    previous = signal.pthread_sigmask(signal.SIG_BLOCK, HELD_SIGNALS)
    entry = (previous, child_holds)
    _held.append(entry)
    try:
        yield
    finally:
        if _held and _held[-1] is entry:
            _held.pop()
        # Handlers of signals that came meanwhile run here, in the caller.
        signal.pthread_sigmask(signal.SIG_SETMASK, previous)


def release_held_signals():
    """In a program started while its parent held the stop signals (the mask
    survives exec), or a child forked under signals_held(child_holds=True):
    lets them in again.  Call once its own handlers are set."""
    signal.pthread_sigmask(signal.SIG_UNBLOCK, HELD_SIGNALS)


def leave_stop_signals_to_parent():
    """In a helper process of the run: SIGINT, SIGTERM and SIGHUP meant for
    the whole run (a terminal's, a process group's) no longer end it; the
    run decides when it ends, and asks.  A process forked from it takes
    them again as it would have (only the ones that were not ignored are
    touched).  Call it from the main thread."""
    helper = os.getpid()
    for signum in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        previous = signal.getsignal(signum)
        if previous is signal.SIG_IGN:
            continue

        def handler(num, frame, previous=previous):
            if os.getpid() == helper:
                return
            # A child forked from the helper: the signal takes its own road.
            signal.signal(num, signal.SIG_DFL if previous is None else previous)
            if callable(previous):
                previous(num, frame)
            else:
                os.kill(os.getpid(), num)

        signal.signal(signum, handler)


def _release_in_child():
    # A forked child starts with the mask from before the outermost hold,
    # unless the innermost asks the child to let them in itself.
    if _held:
        mask, child_holds = _held[0][0], _held[-1][1]
        _held.clear()
        if not child_holds:
            signal.pthread_sigmask(signal.SIG_SETMASK, mask)


os.register_at_fork(after_in_child=_release_in_child)
