"""File access of the framework: locality tests and directory listings."""

import os
import re
import urllib.parse

# What urlsplit takes for a scheme, without the cost of a whole parse: a
# clean file names thousands of images.
_SCHEME = re.compile(r"[\x00- ]*([A-Za-z][A-Za-z0-9+.\-]*):")


def _scheme(location):
    text = os.fspath(location)
    if isinstance(text, bytes):
        return urllib.parse.urlparse(text).scheme.lower()
    found = _SCHEME.match(text.replace("\t", "").replace("\r", "").replace("\n", ""))
    return found.group(1).lower() if found else ""


class FileUtils:
    """Local file helpers; remote servers are not reachable from here.

    The testbed is kept for callers that hand it over; its credentials are
    never sent anywhere by this class.
    """

    def __init__(self, testbed=None, **kwargs):
        self.testbed = testbed

    @staticmethod
    def is_local(location):
        """True for a plain path and for a ``file:`` URL."""
        return _scheme(location) in ("", "file")

    def dir(self, location, **transfer_options):
        """Entries of a directory as ``file:`` URLs, in listing order."""
        if not self.is_local(location):
            raise ValueError(f"remote listing not supported: {location}")
        text = os.fspath(location)
        path = urllib.parse.unquote(urllib.parse.urlparse(text).path) if _scheme(text) else text
        return [
            urllib.parse.urlunsplit(("file", "", os.path.join(path, name), "", ""))
            for name in os.listdir(path)
        ]
