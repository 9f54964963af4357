"""Exception helpers of the clean framework."""

import traceback


def format_exception(etype, value, tb):
    """Text pieces of a formatted exception, to be joined with ''."""
    return traceback.format_exception(etype, value, tb)
