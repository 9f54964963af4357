"""Helpers of the section harness."""

import inspect
import types
import weakref

# Specs of plain functions (bound methods read their function's): a clean
# run asks once per device for the same few cleaners' methods.
_specs = weakref.WeakKeyDictionary()


def getfullargspec(func):
    """The argument spec of ``func`` (its ``args`` list the named parameters)."""
    target = func.__func__ if isinstance(func, types.MethodType) else func
    if not isinstance(target, types.FunctionType):
        return inspect.getfullargspec(func)
    spec = _specs.get(target)
    if spec is None:
        spec = _specs[target] = inspect.getfullargspec(target)
    return spec
