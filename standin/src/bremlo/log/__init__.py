"""The framework's logging: its managed console and task-log handlers."""

import logging
import os
import sys
import types

from bremlo.log.ostrel import ScreenHandler

TASKLOG_FORMAT = "%(asctime)s: %(levelname)s: %(name)s: %(message)s"
# Text UTF-8 cannot hold (the undecodable bytes of a path or an argument)
# is written escaped: a record is never lost to it.
_ESCAPE = "backslashreplace"


class TaskLogHandler(logging.Handler):
    """Writes the run's task log to the file it is pointed at.

    Records are dropped until ``changeFile`` names a file.  In forked mode a
    forked process writes to a file of its own, named by
    ``forked_log_pattern`` from the parent's file and the child's pid.
    """

    def __init__(self):
        super().__init__()
        self.setFormatter(logging.Formatter(TASKLOG_FORMAT))
        self.forked_log_pattern = "{parent}:pid-{pid}"
        self.forkRegistered = False
        self._forked = False
        self._path = None
        self._stream = None
        self._owner_pid = os.getpid()
        # The failure that stopped the writing (a full disk), or None.
        self.write_error = None

    @property
    def logfile(self):
        return self._path

    def changeFile(self, path):
        self.acquire()
        try:
            self._close_stream()
            self._stream = open(path, "a", encoding="utf-8", errors=_ESCAPE)  # noqa: SIM115 - kept open until changed
            self._path = path
            self._owner_pid = os.getpid()
            self.write_error = None
        finally:
            self.release()

    def enableForked(self):
        self._forked = True
        self.forkRegistered = True

    def disableForked(self):
        self._forked = False
        self.forkRegistered = False

    def _close_stream(self):
        if self._stream is not None:
            try:
                self._stream.close()
            finally:
                self._stream = None

    def _switch_if_forked(self):
        pid = os.getpid()
        if pid == self._owner_pid:
            return
        if self._forked and self._path is not None:
            # First record of a forked process: its own file, once.
            parent = self._path
            if self._stream is not None:
                # Closing the inherited object only; the parent keeps its own.
                try:
                    self._stream.close()
                except OSError:
                    pass
            self._path = self.forked_log_pattern.format(parent=parent, pid=pid)
            self.write_error = None
            self._stream = open(self._path, "a", encoding="utf-8", errors=_ESCAPE)  # noqa: SIM115
        self._owner_pid = pid

    def emit(self, record):
        try:
            self._switch_if_forked()
            if self._stream is None or self.write_error is not None:
                return
            self._stream.write(self.format(record) + "\n")
            self._stream.flush()
        except OSError as exc:
            self._stop_writing(exc)
        except Exception:  # noqa: BLE001 - logging reports its own failures
            self.handleError(record)

    def _stop_writing(self, exc):
        """A file that cannot be written (a full disk) is given up at its
        first failure and said so once; the other handlers go on."""
        self.write_error = exc
        stream, self._stream = self._stream, None
        if stream is not None:
            try:
                stream.close()
            except OSError:
                pass  # what was buffered cannot be written either
        try:
            sys.stderr.write(f"Logging to {self._path} stopped: {exc}\n")
            sys.stderr.flush()
        except Exception:  # noqa: BLE001, S110 - nowhere left to say it
            pass

    def close(self):
        self.acquire()
        try:
            self._close_stream()
        finally:
            self.release()
        super().close()


managed_handlers = types.SimpleNamespace(
    screen=ScreenHandler(sys.stdout),
    tasklog=TaskLogHandler(),
)
