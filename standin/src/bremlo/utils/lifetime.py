"""A helper process that must not outlive the run that started it."""

import os
import signal

_PR_SET_PDEATHSIG = 1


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
