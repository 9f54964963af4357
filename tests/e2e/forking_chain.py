"""A daemon that forks a copy of itself from its SIGTERM handler, holding
its stop signals across the fork, and ends the signalled copy: each SIGTERM
makes a new process.  Every copy writes its pid as a file in the folder
given as the argument.  The command returns once the first copy runs."""

import os
import signal
import sys
import time

from markers import write_marker

STOPS = {signal.SIGTERM, signal.SIGINT, signal.SIGHUP}
folder = sys.argv[1]


def note():
    write_marker(os.path.join(folder, str(os.getpid())))


def replace(signum, frame):
    signal.pthread_sigmask(signal.SIG_BLOCK, STOPS)
    if os.fork() == 0:
        note()
        signal.pthread_sigmask(signal.SIG_UNBLOCK, STOPS)
        return  # the copy goes on
    os._exit(0)


if os.fork():
    os._exit(0)
os.setsid()
if os.fork():
    os._exit(0)
signal.signal(signal.SIGTERM, replace)
note()
while True:
    time.sleep(1)
