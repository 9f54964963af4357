"""Import objects by dotted name."""

import importlib


def import_from_name(dotted):
    """The object named by ``dotted``: module prefix imported, then attributes.

    The longest importable module prefix is imported.  No importable prefix
    raises ImportError; a missing attribute raises AttributeError.
    """
    parts = dotted.split(".")
    if not dotted or not all(parts):
        raise ImportError(f"invalid dotted name: {dotted!r}")
    module = None
    for size in range(len(parts), 0, -1):
        name = ".".join(parts[:size])
        try:
            module = importlib.import_module(name)
        except ModuleNotFoundError as exc:
            # Only a missing prefix means "try a shorter one"; a module that
            # fails inside its own imports is a real error.
            if exc.name is not None and not (name == exc.name or name.startswith(exc.name + ".")):
                raise
            continue
        break
    if module is None:
        raise ImportError(f"No module named {parts[0]!r}", name=parts[0])
    obj = module
    for attr in parts[size:]:
        obj = getattr(obj, attr)
    return obj
