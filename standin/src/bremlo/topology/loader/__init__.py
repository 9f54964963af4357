"""Testbed loading: a YAML file, or a mapping, to a Testbed object."""

import logging
import os
import urllib.parse
from collections.abc import Mapping

from bremlo.topology import Testbed
from bremlo.utils.yaml.loader import parse_yaml, read_source

log = logging.getLogger("bremlo.topology.loader")


def load(source):
    """Load a testbed from a file path or a mapping; None gives None."""
    if source is None:
        return None
    if isinstance(source, Testbed):
        return source
    if isinstance(source, dict):
        log.debug("Loading testbed from a mapping")
        return Testbed(source)
    path = os.fspath(source)
    log.debug("Loading testbed file %s", path)
    raw = parse_yaml(read_source(path), path)
    if raw is None:
        raw = {}
    if not isinstance(raw, dict):
        raise ValueError(f"testbed file {path} does not hold a mapping")  # noqa: TRY004 - bad file content, not a bad argument
    _check_devices(raw, path)
    name = os.path.basename(urllib.parse.urlparse(path).path) if "://" in path else os.path.basename(path)
    return Testbed(raw, default_name=os.path.splitext(name)[0])


def _shape(value):
    name = type(value).__name__
    return f"{'an' if name[:1] in 'aeiou' else 'a'} {name}"


def _check_devices(raw, path):
    """A devices section or entry of the wrong shape fails with the error
    the testbed model would raise, its message naming the file and key."""
    devices = raw.get("devices")
    if devices is None:
        return
    if not isinstance(devices, Mapping):
        raise AttributeError(  # noqa: TRY004 - the type the testbed model raises, which callers catch
            f"{path}: section 'devices' is {_shape(devices)}; expected a mapping of device names to their settings"
        )
    for name, entry in devices.items():
        if entry is None or isinstance(entry, Mapping):
            continue
        try:
            dict(entry)
        except (TypeError, ValueError) as exc:
            raise type(exc)(
                f"{path}: device '{name}' in section 'devices' is {_shape(entry)}; "
                "expected a mapping of the device's settings"
            ) from None
