"""Testbed loading: a YAML file, or a mapping, to a Testbed object."""

import logging
import os

from bremlo.topology import Testbed
from bremlo.utils.yaml.loader import yaml_load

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
    path = path.removeprefix("file://")
    log.debug("Loading testbed file %s", path)
    with open(path, encoding="utf-8") as fh:
        raw = yaml_load(fh)
    if raw is None:
        raw = {}
    if not isinstance(raw, dict):
        raise ValueError(f"testbed file {path} does not hold a mapping")  # noqa: TRY004 - bad file content, not a bad argument
    return Testbed(raw, default_name=os.path.splitext(os.path.basename(path))[0])
