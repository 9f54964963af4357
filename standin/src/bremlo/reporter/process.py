"""``ReportServer``: starts and stops the report server process."""

import logging
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile

from bremlo.utils.lifetime import open_pidfd, record_self, run_environ, signals_held, wait_ended

SERVER_SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "server.py")
SOCKET_NAME = "report.sock"
# sun_path holds 108 bytes including the terminating NUL.
MAX_SOCKET_PATH = 107
LISTEN_BACKLOG = 256
STOP_TIMEOUT = 5.0


def _socket_dir():
    """A fresh 0700 directory whose socket path fits in sun_path."""
    for parent in (None, "/tmp"):
        folder = tempfile.mkdtemp(prefix="bremlo-rs-", dir=parent)
        path = os.path.join(folder, SOCKET_NAME)
        if len(os.fsencode(path)) < MAX_SOCKET_PATH:
            os.chmod(folder, 0o700)
            return folder, path
        os.rmdir(folder)
    raise OSError("no temporary directory short enough for the report server socket")


class ReportServer:
    """Handle on one report server process; nothing runs until ``start_server``."""

    def __init__(self, runtimedir=None):
        self.runtimedir = runtimedir
        self._socketpath = None
        self._socketdir = None
        self._proc = None

    def start_server(self):
        if self._proc is not None:
            raise RuntimeError("report server is already running")
        folder, path = _socket_dir()
        runtimedir = os.path.abspath(self.runtimedir) if self.runtimedir else ""
        listener = None
        try:
            # The socket is made here and handed to the server: clients
            # queue on it from now on, so nothing waits for the server's own
            # start-up, and a server that dies closes the last copy of it
            # (its clients then hear so at once).
            listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            listener.bind(path)
            os.chmod(path, 0o600)
            listener.listen(LISTEN_BACKLOG)
            # The server needs the standard library alone: started from its
            # file without the site set-up, it is ready in half the time
            # that importing the framework package first would take.
            # Held until the handle is kept, so an interrupt never leaves a
            # server that nothing stops; the server lets them in again.
            with signals_held():
                proc = subprocess.Popen(
                    [
                        sys.executable,
                        "-S",
                        "-P",
                        SERVER_SCRIPT,
                        path,
                        runtimedir,
                        str(os.getpid()),
                        str(listener.fileno()),
                    ],
                    stdin=subprocess.DEVNULL,
                    stdout=subprocess.DEVNULL,
                    close_fds=True,
                    pass_fds=(listener.fileno(),),
                    # Signals meant for the whole run (its process group's)
                    # do not reach it: the run stops it once it has asked
                    # for its report.
                    start_new_session=True,
                    # One of the run's own processes: it carries the run's
                    # mark and is known as started here before it runs.
                    env=run_environ(),
                    preexec_fn=record_self,
                )
                self._proc, self._socketdir = proc, folder
        except BaseException:
            if self._proc is None:
                shutil.rmtree(folder, ignore_errors=True)
            else:
                self.stop_server()
            raise
        finally:
            if listener is not None:
                listener.close()
        self._socketpath = path

    def stop_server(self):
        proc, self._proc = self._proc, None
        if proc is not None and proc.poll() is not None and proc.returncode > 0:
            # A server that failed (its traceback is on stderr): its clients
            # heard only that the connection was refused or closed.
            logging.getLogger(__name__).error("The report server had exited with status %s", proc.returncode)
        elif proc is not None and proc.poll() is None:
            # Its pidfd, opened before it can have been reaped, tells its end.
            try:
                pidfd = open_pidfd(proc.pid)
            except OSError:
                pidfd = None  # no descriptor to be had: the process's own wait
            try:
                proc.send_signal(signal.SIGTERM)
                if pidfd is not None:
                    ended = wait_ended(pidfd, STOP_TIMEOUT)
                else:
                    try:
                        proc.wait(STOP_TIMEOUT)
                        ended = True
                    except subprocess.TimeoutExpired:
                        ended = False
                if not ended:
                    proc.kill()
                proc.wait()
            finally:
                if pidfd is not None:
                    os.close(pidfd)
        if self._socketdir:
            shutil.rmtree(self._socketdir, ignore_errors=True)
            self._socketdir = None

    @property
    def running(self):
        return self._proc is not None and self._proc.poll() is None
