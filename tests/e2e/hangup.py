"""A terminal that closes under a running command, for whole-command tests:
``python hangup.py fg|bg TRIGGER CONSOLE -- COMMAND...``.

A session leader (standing in for the shell) gets a new pseudo-terminal as
its controlling terminal and runs COMMAND in a process group of its own,
the terminal's foreground group (``fg``) or a background job (``bg``).
What COMMAND writes to the terminal is copied to the file CONSOLE.  Once
the file TRIGGER exists (or RUN_TIMEOUT seconds have passed without it)
the terminal is closed: the leader gets SIGHUP, passes it on to the job as
an interactive shell does and ends by it (the kernel then hangs up the
foreground group too), and every later write of the command to the
terminal fails.

This process adopts the command (child subreaper) and prints, as its last
line, JSON with the command's pid and exit status (None: it did not end
within a bound, and was killed with its group).
"""

import ctypes
import json
import os
import select
import signal
import sys
import threading
import time

from wholerun import RUN_TIMEOUT

_PR_SET_CHILD_SUBREAPER = 36
# Seconds the command has to end once the terminal is closed.
END_BOUND = 60


def leader(slave, foreground, command, report):
    """The session leader: the shell of the closed terminal."""
    os.setsid()
    fd = os.open(os.ttyname(slave), os.O_RDWR)  # the first terminal it opens is its own
    for target in (0, 1, 2):
        os.dup2(fd, target)
    pid = os.fork()
    if pid == 0:
        os.setpgid(0, 0)
        if foreground:
            signal.signal(signal.SIGTTOU, signal.SIG_IGN)
            os.tcsetpgrp(0, os.getpgrp())
            signal.signal(signal.SIGTTOU, signal.SIG_DFL)
        os.execvp(command[0], command)
    try:
        os.setpgid(pid, pid)
    except OSError:
        pass
    os.write(report, str(pid).encode())
    os.close(report)

    def hangup(signum, frame):
        for sig in (signal.SIGHUP, signal.SIGCONT):
            try:
                os.killpg(pid, sig)
            except ProcessLookupError:
                pass
        signal.signal(signal.SIGHUP, signal.SIG_DFL)
        os.kill(os.getpid(), signal.SIGHUP)

    signal.signal(signal.SIGHUP, hangup)
    # Never reaps the command: it goes, with its status, to the subreaper.
    while True:
        signal.pause()


def main():
    mode, trigger, console, separator, *command = sys.argv[1:]
    assert separator == "--" and mode in ("fg", "bg")
    ctypes.CDLL(None, use_errno=True).prctl(_PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0)
    master, slave = os.openpty()
    reader, writer = os.pipe()
    shell = os.fork()
    if shell == 0:
        os.close(master)
        os.close(reader)
        try:
            leader(slave, mode == "fg", command, writer)
        finally:
            os._exit(127)
    os.close(slave)
    os.close(writer)
    with os.fdopen(reader) as fh:
        pid = int(fh.read())

    out = open(console, "wb")  # noqa: SIM115 - closed once the terminal is gone

    closing = threading.Event()

    def copy():
        # Never blocked in a read when the terminal closes: a read under way
        # would keep it open.
        while not closing.is_set():
            if not select.select([master], [], [], 0.05)[0]:
                continue
            try:
                data = os.read(master, 65536)
            except OSError:
                break  # every slave end gone
            if not data:
                break
            out.write(data)
            out.flush()

    copier = threading.Thread(target=copy, daemon=True)
    copier.start()
    # A test that never triggers the hang-up still gets its end: the
    # terminal is closed all the same once a whole run's bound has passed.
    triggered_by = time.monotonic() + RUN_TIMEOUT
    while not os.path.exists(trigger) and time.monotonic() < triggered_by:
        time.sleep(0.02)
    closing.set()
    copier.join()
    os.close(master)
    status = None
    end = time.monotonic() + END_BOUND
    while time.monotonic() < end:
        try:
            done, wait_status = os.waitpid(pid, os.WNOHANG)
        except ChildProcessError:
            done = 0  # still the shell's child, until the shell goes
        if done == pid:
            status = os.waitstatus_to_exitcode(wait_status)
            break
        time.sleep(0.05)
    if status is None:
        try:
            os.killpg(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
    # The shell, and anything else adopted meanwhile that has ended.
    while True:
        try:
            done, _ = os.waitpid(-1, os.WNOHANG)
        except ChildProcessError:
            break
        if not done:
            break
    out.close()
    print(json.dumps({"pid": pid, "status": status}), flush=True)


if __name__ == "__main__":
    main()
