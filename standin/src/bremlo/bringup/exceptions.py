"""Exceptions of the bring-up manager and its workers."""

import traceback


class BringupError(Exception):
    """A bring-up failure as shown to the user."""


class FailedToCreateBringupWorker(Exception):
    """The bring-up worker could not be started."""


class TopologyTerminatedDueToSignal(Exception):
    """The topology was taken down because the worker received a signal."""


class BringupExceptionWithTraceback(Exception):
    """Carries an exception of the worker together with its traceback text."""

    def __init__(self, exc):
        super().__init__(exc)
        self.exc = exc
        self.tb = "".join(traceback.format_tb(getattr(exc, "__traceback__", None)))

    def get_user_exception(self):
        """A new raisable exception naming the original; its cause is the original."""
        exc = self.exc
        error = BringupError(f"{type(exc).__name__}: {exc}\n{self.tb}")
        error.__cause__ = exc
        return error
