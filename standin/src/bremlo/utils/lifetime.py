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
def signals_held():
    """Holds the stop signals back while a child is started and its handle
    kept.  A signal handler raising in between would be lost where Python
    swallows it (the at-fork callbacks) or would leave a child that nobody
    stops; held, the signal is handled once the block is left, in the parent
    (the child starts with the signals it had before)."""
    previous = signal.pthread_sigmask(signal.SIG_BLOCK, HELD_SIGNALS)
    _held.append(previous)
    try:
        yield
    finally:
        if _held and _held[-1] is previous:
            _held.pop()
        # Handlers of signals that came meanwhile run here, in the caller.
        signal.pthread_sigmask(signal.SIG_SETMASK, previous)


def release_held_signals():
    """In a program started while its parent held the stop signals (the mask
    survives exec): lets them in again.  Call once its own handlers are set."""
    signal.pthread_sigmask(signal.SIG_UNBLOCK, HELD_SIGNALS)


def _release_in_child():
    # A forked child starts with the mask from before the outermost hold.
    if _held:
        mask = _held[0]
        _held.clear()
        signal.pthread_sigmask(signal.SIG_SETMASK, mask)


os.register_at_fork(after_in_child=_release_in_child)
