"""Console formatting of the framework."""

import logging
import os

_COLOURS = {
    logging.DEBUG: "\033[36m",
    logging.INFO: "\033[32m",
    logging.WARNING: "\033[33m",
    logging.ERROR: "\033[31m",
    logging.CRITICAL: "\033[1;31m",
}
_RESET = "\033[0m"


def colour_wanted(stream):
    """Colour only for a terminal, and never when NO_COLOR holds a value."""
    if os.environ.get("NO_COLOR"):
        return False
    try:
        return bool(stream.isatty())
    except (AttributeError, ValueError, OSError):
        # No isatty, or a closed stream: not a terminal.
        return False


class ColouredScreenFormatter(logging.Formatter):
    """The usual log line, its level name coloured by severity.

    Whether to colour depends on the stream, which only the handler knows:
    the console handler asks with ``colour``.  Without it the line is plain,
    so a log written to a file or a pipe never carries escape codes.
    """

    def __init__(self):
        super().__init__("%(asctime)s: %(levelname)s: %(message)s")

    def format(self, record, colour=False):
        text = super().format(record)
        code = _COLOURS.get(record.levelno) if colour else None
        if code is None:
            return text
        return text.replace(record.levelname, code + record.levelname + _RESET, 1)


class ScreenHandler(logging.StreamHandler):
    """The console handler: coloured lines on a terminal, plain text elsewhere."""

    def format(self, record):
        formatter = self.formatter
        if isinstance(formatter, ColouredScreenFormatter):
            return formatter.format(record, colour=colour_wanted(self.stream))
        return super().format(record)
