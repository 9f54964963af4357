"""A deadline over a whole exchange with a peer.

Socket time-outs bound each read, so a peer that trickles its answer a byte
at a time holds a client for ever.  The process's real-time timer raises a
time-out in the interrupted call when the deadline passes, and again every
second until the call has given up.  Outside the main thread no timer can be
used, and the per-read time-outs are all there is.
"""

import contextlib
import signal

# Seconds between two alarms after the deadline, while the call unwinds.
REPEAT = 1.0


@contextlib.contextmanager
def exchange_deadline(seconds, what):
    if seconds is None or not seconds > 0:
        yield
        return
    armed = [True]

    def on_alarm(signum, frame):
        if armed[0]:
            raise TimeoutError(f"{what} did not complete within {seconds} seconds")

    try:
        previous = signal.signal(signal.SIGALRM, on_alarm)
    except ValueError:  # not the main thread
        yield
        return
    timer = signal.setitimer(signal.ITIMER_REAL, seconds, REPEAT)
    try:
        yield
    finally:
        # An alarm on its way does nothing; the timer stops before the
        # handler goes, so no late alarm meets the default action.
        armed[0] = False
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, signal.SIG_DFL if previous is None else previous)
        if timer[0]:
            signal.setitimer(signal.ITIMER_REAL, *timer)
