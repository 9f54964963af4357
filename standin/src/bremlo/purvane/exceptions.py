"""Exceptions of the clean engine."""

import traceback


class CleanExceptionWithTraceback(Exception):
    """A cleaner's failure on one device, reduced to texts.

    Built inside the ``except`` block; keeps the exception's class name, its
    text and the formatted traceback (``tb``), so it crosses the engine's
    queue even when the cleaner's own exception does not pickle.
    """

    def __init__(self, exc, device_name):
        if isinstance(exc, BaseException):
            exc_type = type(exc).__name__
            try:
                exc_text = str(exc)
            except Exception:  # noqa: BLE001 - the text of any exception, printable or not
                exc_text = f"<unprintable {exc_type}>"
            tb = "".join(traceback.format_exception(exc))
        else:
            exc_type, exc_text, tb = "", str(exc), ""
        self._set(device_name, exc_type, exc_text, tb)

    def _set(self, device_name, exc_type, exc_text, tb):
        self.device_name = device_name
        self.exc_type = exc_type
        self.exc_text = exc_text
        self.tb = tb
        Exception.__init__(self, self._message())

    def _message(self):
        what = f"{self.exc_type}: {self.exc_text}" if self.exc_type else self.exc_text
        return f"Clean of device '{self.device_name}' failed: {what}"

    @classmethod
    def _rebuild(cls, device_name, exc_type, exc_text, tb):
        obj = cls.__new__(cls)
        obj._set(device_name, exc_type, exc_text, tb)
        return obj

    def __reduce__(self):
        return (type(self)._rebuild, (self.device_name, self.exc_type, self.exc_text, self.tb))
