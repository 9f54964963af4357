"""Cleaners whose code, in the run's own process, changes what the process
does (its clean still sees its own children's exit statuses): at import (as E2E_AT_IMPORT asks, a comma-separated list) or in
their constructor.

- ``sigchld-ignored``: SIGCHLD set to be ignored;
- ``sigchld-blocked``: SIGCHLD blocked on the thread that imports it;
- ``stuck-shipper``: a log shipper of the module's own whose collector
  stops reading, so that its thread sits in the handler for good;
- ``thread``: a non-daemon thread that runs for E2E_THREAD_SECONDS (an
  hour when unset), named "user-pool";
- ``atexit-hang``: an exit handler that never returns.
"""

import atexit
import logging
import logging.handlers
import os
import signal
import socket
import subprocess
import threading
import time

from markers import write_marker

THREAD_NAME = "user-pool"


def _pool():
    seconds = float(os.environ.get("E2E_THREAD_SECONDS", "3600"))
    time.sleep(seconds)
    done = os.environ.get("E2E_THREAD_DONE")
    if done:
        write_marker(done, "done")


def _hang():
    while True:
        time.sleep(1)


class _SmallBuffers(logging.handlers.SocketHandler):
    def makeSocket(self, timeout=1):
        sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, 4096)
        sock.connect((self.host, self.port))
        return sock


def _stuck_shipper():
    """A log shipper (its logger's records go nowhere else) whose collector
    accepts its connection and never reads: the shipping thread sits in the
    handler's emit, holding its lock, until the program exits."""
    collector = socket.socket()
    collector.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    collector.bind(("127.0.0.1", 0))
    collector.listen()
    shipper = _SmallBuffers(*collector.getsockname())
    shipped = logging.getLogger("user_code_cleaners.shipped")
    shipped.propagate = False
    shipped.addHandler(shipper)
    accepted = []
    threading.Thread(target=lambda: accepted.append(collector.accept()[0]), daemon=True).start()
    # More than the two sockets' buffers take.
    threading.Thread(target=shipped.error, args=("x" * (4 << 20),), name="shipper", daemon=True).start()
    # Taken by it at once, and held for good; the run goes on regardless
    # after a bound.
    end = time.monotonic() + 60
    while time.monotonic() < end and shipper.lock.acquire(blocking=False):
        shipper.lock.release()
        time.sleep(0.01)
    # Set free as the program exits, before logging's own exit handler
    # waits for the lock.
    atexit.register(lambda: [conn.close() for conn in accepted])


def _do(what):
    if what == "sigchld-ignored":
        signal.signal(signal.SIGCHLD, signal.SIG_IGN)
    elif what == "sigchld-blocked":
        signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGCHLD})
    elif what == "stuck-shipper":
        _stuck_shipper()
    elif what == "thread":
        threading.Thread(target=_pool, name=THREAD_NAME).start()
    elif what == "atexit-hang":
        atexit.register(_hang)
    else:
        raise ValueError(f"unknown user code {what!r}")


for _what in filter(None, os.environ.get("E2E_AT_IMPORT", "").split(",")):
    _do(_what)


class Vanishes:
    """Its worker ends with status 3 in the middle of its clean, without a
    result."""

    def __init__(self, **settings):
        self.settings = settings

    def clean(self, device):
        os._exit(3)


class Quick:
    """Passes at once, once it has seen a child's exit status as it was;
    its constructor does what ``does`` names (if any)."""

    def __init__(self, does=None, **settings):
        if does:
            _do(does)

    def clean(self, device):
        status = subprocess.run(["sh", "-c", "exit 3"], check=False).returncode
        if status != 3:
            raise RuntimeError(f"a child that exited with status 3 was seen as {status}")
