"""Log text helpers and the extendable help formatter."""

import argparse
import logging
from typing import ClassVar


def banner(text, width=80):
    """``text`` framed by rule lines, for section headings in the log."""
    rule = "+" + "-" * (width - 2) + "+"
    lines = [rule]
    for line in str(text).splitlines() or [""]:
        lines.append("|" + line.center(width - 2) + "|")
    lines.append(rule)
    return "\n".join(lines)


def as_logged(text):
    """``text`` as this process's log records show it: a run may install a
    record factory that masks its secrets there.  A text that is to be cut
    is taken through it first, since half a secret is no longer found."""
    record = logging.getLogRecordFactory()(__name__, logging.INFO, __file__, 0, text, (), None)
    return record.getMessage()


def reason_of(exc):
    """The text of ``exc`` as a reason in the log: str(exc), or the name of
    its class where that text is empty (a bare MemoryError)."""
    try:
        text = str(exc)
    except Exception:  # noqa: BLE001 - a text that cannot be had still names the exception
        text = ""
    return text or type(exc).__name__


def str_shortener(text, limit):
    """``text`` cut to at most ``limit`` characters, ending in "..." when cut."""
    text = str(text)
    if len(text) <= limit:
        return text
    if limit <= 3:
        return text[:limit]
    return text[: limit - 3] + "..."


class ExtendableFormatter(argparse.RawDescriptionHelpFormatter):
    """A help formatter to which other parsers add usage and help.

    ``usages`` are fragments appended, as they are, right after this
    parser's usage; ``helps`` are whole help texts shown after its help.
    Both lists belong to the class and are shared by every parser using it.
    Descriptions keep their own line breaks (they carry examples).
    """

    usages: ClassVar[list] = []
    helps: ClassVar[list] = []

    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)
        self._full_help = False

    def _format_usage(self, usage, actions, groups, prefix):
        text = super()._format_usage(usage, actions, groups, prefix)
        return text.rstrip("\n") + "".join(type(self).usages) + "\n\n"

    def add_text(self, text):
        if text and text is not argparse.SUPPRESS:
            self._full_help = True
        super().add_text(text)

    def start_section(self, heading):
        self._full_help = True
        super().start_section(heading)

    def format_help(self):
        text = super().format_help()
        if self._full_help and type(self).helps:
            text = text + "\n" + "".join(type(self).helps)
        return text
