"""Console formatting of the framework."""

import logging

_COLOURS = {
    logging.DEBUG: "\033[36m",
    logging.INFO: "\033[32m",
    logging.WARNING: "\033[33m",
    logging.ERROR: "\033[31m",
    logging.CRITICAL: "\033[1;31m",
}
_RESET = "\033[0m"


class ColouredScreenFormatter(logging.Formatter):
    """The usual log line, its level name coloured by severity."""

    def __init__(self):
        super().__init__("%(asctime)s: %(levelname)s: %(message)s")

    def format(self, record):
        text = super().format(record)
        colour = _COLOURS.get(record.levelno)
        if colour is None:
            return text
        return text.replace(record.levelname, colour + record.levelname + _RESET, 1)
