"""Import a plug-in submodule only once it has been built and installed."""

import importlib
import importlib.util


def import_if_present(name):
    """Import module ``name`` when it exists; None when it is not installed.

    Errors raised while importing an installed module propagate, so a broken
    build is never mistaken for a missing one.
    """
    try:
        spec = importlib.util.find_spec(name)
    except ModuleNotFoundError:
        return None
    if spec is None:
        return None
    return importlib.import_module(name)
