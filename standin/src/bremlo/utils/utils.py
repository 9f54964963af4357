"""General helpers of the framework."""

import datetime
import getpass
import platform
import socket
import types


def chainget(mapping, path):
    """Index ``mapping`` step by step along ``path`` (dotted text or list of keys)."""
    keys = path.split(".") if isinstance(path, str) else list(path)
    value = mapping
    for key in keys:
        value = value[key]
    return value


def chainattrget(obj, path):
    """Follow a dotted attribute chain, stepping into mappings by key."""
    keys = path.split(".") if isinstance(path, str) else list(path)
    value = obj
    for key in keys:
        if isinstance(value, dict):
            value = value[key]
        else:
            value = getattr(value, key)
    return value


def get_time():
    """The current local time, microseconds included."""
    return datetime.datetime.now()


def get_runtime_env():
    """A small record of where the run happens."""
    try:
        user = getpass.getuser()
    except Exception:  # noqa: BLE001 - a user without a name is still a run
        user = "unknown"
    return types.SimpleNamespace(
        host=types.SimpleNamespace(name=socket.gethostname()),
        user=user,
        python=platform.python_version(),
    )
