"""File access of the framework: locality tests and directory listings."""

import os
import urllib.parse


def _scheme(location):
    return urllib.parse.urlparse(os.fspath(location)).scheme.lower()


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
