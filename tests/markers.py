"""Markers: small files that one process of a test writes for another to
read (a pid, a state, a record).  A marker is written whole, under a
temporary name beside it (starting with a dot) that is then renamed, so a
reader that finds one reads all of it; the temporaries are no markers.

Importable from the tests' processes and from the commands they start
(tests/e2e/wholerun.py puts this folder on their path)."""

import glob
import json
import os
import time

# Seconds a wait for a marker takes at most: only a run gone wrong is that
# slow, whatever the load.
MARKER_BOUND = 120


def write_marker(path, content=""):
    """Writes ``content`` to the marker ``path``, whole: text as it is,
    anything else as JSON."""
    path = os.fspath(path)
    folder, name = os.path.split(path)
    partial = os.path.join(folder, f".{name}.{os.getpid()}.partial")
    with open(partial, "w") as fh:
        fh.write(content if isinstance(content, str) else json.dumps(content))
    os.replace(partial, path)


def read_marker(path):
    """The text of the marker ``path``, or None while it is not written."""
    try:
        with open(path) as fh:
            return fh.read()
    except FileNotFoundError:
        return None


def markers_in(folder, pattern="*"):
    """The markers written in ``folder`` whose names match ``pattern``
    (paths, sorted): glob leaves out the temporaries of those being
    written, whose names start with a dot."""
    return sorted(glob.glob(os.path.join(os.fspath(folder), pattern)))


def wait_for_marker(path, bound=MARKER_BOUND, going=None, step=0.02):
    """The text of the marker ``path`` once it is written.  Fails (an
    AssertionError) past ``bound`` seconds, or once ``going()`` is false (the
    process meant to write it has ended, say)."""
    end = time.monotonic() + bound
    while True:
        text = read_marker(path)
        if text is not None:
            return text
        assert going is None or going(), f"{path} was never written: its writer ended"
        assert time.monotonic() < end, f"{path} was not written within {bound} s"
        time.sleep(step)


def wait_for_markers(folder, count, pattern="*", bound=MARKER_BOUND, going=None, step=0.02):
    """The paths of the markers in ``folder`` matching ``pattern`` once
    there are ``count`` of them (as wait_for_marker fails)."""
    end = time.monotonic() + bound
    while True:
        found = markers_in(folder, pattern)
        if len(found) >= count:
            return found
        assert going is None or going(), f"{len(found)} of {count} markers in {folder}: their writers ended"
        assert time.monotonic() < end, f"{len(found)} of {count} markers in {folder} within {bound} s"
        time.sleep(step)
