"""Runs a command with signals blocked, as a parent that blocks them before
it executes the command hands them on (a signal mask survives exec).

    python masked.py SIGNAL[,SIGNAL...] COMMAND [ARGUMENTS...]
"""

import os
import signal
import sys

if __name__ == "__main__":
    names, *command = sys.argv[1:]
    signal.pthread_sigmask(signal.SIG_BLOCK, {signal.Signals[name] for name in names.split(",")})
    os.execv(command[0], command)
