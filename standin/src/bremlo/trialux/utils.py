"""Helpers of the section harness."""

import inspect


def getfullargspec(func):
    """The argument spec of ``func`` (its ``args`` list the named parameters)."""
    return inspect.getfullargspec(func)
