"""The job runner's environment record (env.txt) and version check."""

import datetime
import os
import platform
import sys

MIN_VERSION = (25, 1)

# Environment variables whose names hold one of these never show their value.
# A name is matched anywhere, not word by word as a configuration key is:
# variables are written in capitals and often run words together
# (PGPASSWORD, GITHUBTOKEN).
_SECRET_WORDS = ("TOKEN", "PASSWORD", "PASSWD", "SECRET")
_MASK = "***"


def _version_tuple(text):
    parts = []
    for piece in str(text).split("."):
        digits = "".join(ch for ch in piece if ch.isdigit())
        if not digits:
            break
        parts.append(int(digits))
    return tuple(parts)


def check_bremlo_version():
    """Raise RuntimeError when the installed framework is too old to run."""
    import bremlo

    version = getattr(bremlo, "__version__", None)
    if not version:
        raise RuntimeError("bremlo version unknown")
    if _version_tuple(version) < MIN_VERSION:
        raise RuntimeError(
            "bremlo {} is older than the required {}".format(version, ".".join(map(str, MIN_VERSION)))
        )


def _is_secret(name):
    upper = name.upper()
    return any(word in upper for word in _SECRET_WORDS)


def write_runtime_values(fh, runtime_env):
    host = getattr(getattr(runtime_env, "host", None), "name", None) or platform.node()
    user = getattr(runtime_env, "user", None) or ""
    fh.write("Runtime values:\n")
    fh.write(f"  host: {host}\n")
    fh.write(f"  user: {user}\n")
    fh.write(f"  python: {platform.python_version()}\n")
    fh.write(f"  time: {datetime.datetime.now().isoformat()}\n\n")


def write_env_variables(fh):
    fh.write("Environment variables:\n")
    for name in sorted(os.environ):
        value = _MASK if _is_secret(name) else os.environ[name]
        fh.write(f"  {name}={value}\n")
    fh.write("\n")


def _metadata_fields(path):
    """Name and Version from the headers of a metadata file (they come
    before the first blank line; the body is never read)."""
    fields = {}
    try:
        with open(path, encoding="utf-8", errors="replace") as fh:
            for line in fh:
                if not line.strip():
                    break
                key, sep, value = line.partition(":")
                if sep and key in ("Name", "Version") and key not in fields:
                    fields[key] = value.strip()
    except OSError:
        pass
    return fields.get("Name"), fields.get("Version")


def _installed_distributions():
    """(name, version) of the distributions on sys.path, in path order."""
    for entry in sys.path:
        try:
            items = sorted(os.listdir(entry or "."))
        except OSError:
            continue
        for item in items:
            path = os.path.join(entry or ".", item)
            if item.endswith(".dist-info"):
                path = os.path.join(path, "METADATA")
            elif item.endswith(".egg-info"):
                if os.path.isdir(path):
                    path = os.path.join(path, "PKG-INFO")
            else:
                continue
            name, version = _metadata_fields(path)
            if name:
                yield name, version


def write_pip_pkgs(fh):
    fh.write("Installed packages:\n")
    names = {}
    for name, version in _installed_distributions():
        names.setdefault(name, version)
    for name in sorted(names, key=str.lower):
        fh.write(f"  {name}=={names[name]}\n")
    fh.write("\n")


def write_tcl_pkgs(fh):
    fh.write("Tcl packages: none recorded\n")
