"""A program that embeds the clean while a thread of its own writes
heartbeats: through a log handler of its own on the root logger (`log`), or
to its standard output (`print`).  Each write goes to a slow sink: the
buffered stream over it holds its lock until the sink lets the write go.
Whenever the program's process forks, an at-fork hook has the heartbeat
write and waits until it holds that lock, so that a fork of the run finds
a lock held by another thread at the instant of the fork unless the run
keeps that thread out.  It runs `bremlo clean` (``bremlo.cli.main.main``,
with the arguments it is given) on its main thread and prints, as JSON on
its last line, the run's status and, for each fork of its process, whether
the heartbeat held its lock then ("held") or could not take its handler's
lock, which the forking thread held ("kept out").

    python heartbeats.py log|print [clean options...]
"""

import io
import json
import logging
import os
import sys
import threading

BOUND = 60
HOST = os.getpid()


class Heart:
    """The heartbeat thread: one write each time it is told to."""

    def __init__(self, write):
        self.go = threading.Event()
        self.holding = threading.Event()
        self.release = threading.Event()
        self.thread = threading.Thread(target=self._beat, args=(write,), daemon=True)
        self.forks = []

    def _beat(self, write):
        while True:
            self.go.wait()
            self.go.clear()
            write()


class SlowSink(io.RawIOBase):
    """A file that the heartbeat's writes reach only once the fork under
    way has been made."""

    def __init__(self, heart, fd):
        self.heart, self.fd = heart, fd

    def writable(self):
        return True

    def fileno(self):
        return self.fd

    def write(self, data):
        if threading.current_thread() is self.heart.thread:
            self.heart.holding.set()
            self.heart.release.wait(BOUND)
        return os.write(self.fd, data)


def slow_stream(heart, fd):
    return io.TextIOWrapper(io.BufferedWriter(SlowSink(heart, fd)), encoding="utf-8", line_buffering=True)


def main():
    how, args = sys.argv[1], sys.argv[2:]
    handler = None

    def heartbeat():
        if handler is not None:
            logging.getLogger("heartbeat").info("beat")
        else:
            print("beat", flush=True)

    heart = Heart(heartbeat)
    if how == "log":
        handler = logging.StreamHandler(slow_stream(heart, os.dup(2)))
        logging.getLogger().addHandler(handler)
    else:
        # Before the framework's console handler takes the standard output.
        sys.stdout = slow_stream(heart, 1)
    logging.getLogger().setLevel(logging.INFO)

    def before_fork():
        if os.getpid() != HOST or threading.current_thread() is heart.thread:
            return
        if handler is not None and handler.lock._is_owned():
            heart.forks.append("kept out")
            return
        heart.holding.clear()
        heart.release.clear()
        heart.go.set()
        heart.forks.append("held" if heart.holding.wait(BOUND) else "not held")

    def after_fork():
        if os.getpid() == HOST:
            heart.release.set()

    os.register_at_fork(before=before_fork, after_in_parent=after_fork)
    heart.thread.start()
    sys.argv = ["bremlo", *args]
    from bremlo.cli.main import main as bremlo

    status = bremlo()
    print(json.dumps({"status": status, "forks": heart.forks}), file=sys.__stderr__, flush=True)


if __name__ == "__main__":
    main()
