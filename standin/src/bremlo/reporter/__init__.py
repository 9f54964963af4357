"""The framework's report server, client and read-back view.

The server runs as a process of its own (its module run as a script)
on a Unix socket in a directory only the user can reach; clients speak JSON
lines to it, one request and one reply at a time.
"""

from bremlo.reporter.client import ReportClient, ReportError
from bremlo.reporter.explorer import Explorer
from bremlo.reporter.process import ReportServer

__all__ = ["Explorer", "ReportClient", "ReportError", "ReportServer"]
