"""``ReportClient``: sends records to the report server.

In forked mode a process forked from the connecting one opens a connection
of its own on first use, so concurrent children never share a socket and
each child's records land in its own sections.  A forked process keeps no
copy of the connections it inherits: the server sees a connection end when
the process that opened it ends, whatever that process forked.
"""

import json
import os
import socket
import time
import weakref

from bremlo.log.utils import as_logged
from bremlo.results.result import TestResult
from bremlo.utils.lifetime import on_fork_child

# The longest request the report server takes (its MAX_RECORD): longer texts
# are cut to fit, their length noted, so that a device's very long error
# still reaches the report.
MAX_RECORD = 16 << 20
# Texts are never cut shorter than this to make a request fit.
_MIN_CUT = 1024
# The most of the secrets' encoded texts that one add_secrets request holds:
# such a request is never cut.
_SECRETS_PART = MAX_RECORD // 4
# A longer secret goes in pieces of this many characters (at most 12 bytes
# each once encoded).
_SECRETS_PIECE = _SECRETS_PART // 12
# Seconds the report server has to take a request and answer it.  A server
# that is stopped or hangs must not hold the run, which writes its report
# with interrupts held: the request fails instead, and so does every later
# one on that connection, whose answers could no longer be told apart.
REQUEST_TIMEOUT = 120.0


class ReportError(Exception):
    """The report server refused a request or could not be reached.

    ``errno`` is the error number of a failed file operation in the server
    (a full disk, say), or None."""

    def __init__(self, *args, errno=None):
        super().__init__(*args)
        self.errno = errno


def _encode(value):
    if isinstance(value, TestResult):
        return {"result": str(value), "reason": _encode(value.reason), "data": _encode(value.data)}
    if value is None or isinstance(value, (bool, int, float, str)):
        return value
    if isinstance(value, dict):
        return {str(k): _encode(v) for k, v in value.items()}
    if isinstance(value, (list, tuple, set, frozenset)):
        return [_encode(v) for v in value]
    return str(value)


def _map_texts(value, change):
    """``value`` (as _encode gives it) with ``change`` applied to each text."""
    if isinstance(value, str):
        return change(value)
    if isinstance(value, dict):
        return {key: _map_texts(item, change) for key, item in value.items()}
    if isinstance(value, list):
        return [_map_texts(item, change) for item in value]
    return value


def _cut_texts(value, limit):
    """``value`` (as _encode gives it) with each text longer than ``limit``
    cut, its whole length noted."""

    def cut(text):
        return text if len(text) <= limit else f"{text[:limit]}\n[... cut: {len(text)} characters in all]"

    return _map_texts(value, cut)


def _request_line(op, kw):
    kw = _encode(kw)
    line = json.dumps({"op": op, "kw": kw}).encode() + b"\n"
    limit = MAX_RECORD // 2
    if len(line) <= limit:
        # No text in it is longer than the first cut (a text takes at least
        # as many bytes as it has characters): it goes as it is, and the
        # server masks it as it writes the report.
        return line
    # A text that may be cut is masked first, as the log would show it:
    # half a secret is no longer found.  The server masks the others as it
    # writes the report.
    kw = _map_texts(kw, lambda text: as_logged(text) if len(text) > _MIN_CUT else text)
    # Texts that cannot fit are cut before anything is encoded; the rest
    # only when the request still does not fit (escapes lengthen a text).
    line = json.dumps({"op": op, "kw": _cut_texts(kw, limit)}).encode() + b"\n"
    while len(line) > MAX_RECORD:
        limit //= 2
        if limit < _MIN_CUT:
            raise ReportError(f"{op}: a request of {len(line)} bytes does not fit the report server's bound")
        line = json.dumps({"op": op, "kw": _cut_texts(kw, limit)}).encode() + b"\n"
    return line


class _Connection:
    def __init__(self, path):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        try:
            self.sock.connect(path)
        except BaseException:
            self.sock.close()
            raise
        self.pending = bytearray()  # what came after the last reply line
        self.unanswered = None  # the request that was not answered in time

    def request(self, op, kw):
        if self.unanswered is not None:
            raise ReportError(f"{op}: the report server did not answer {self.unanswered} in time")
        line = _request_line(op, kw)
        end = time.monotonic() + REQUEST_TIMEOUT
        try:
            self.sock.settimeout(REQUEST_TIMEOUT)
            self.sock.sendall(line)
            reply = self._reply_line(end)
        except TimeoutError:
            self.unanswered = op
            raise ReportError(
                f"the report server did not answer {op} within {REQUEST_TIMEOUT:g} seconds"
            ) from None
        if not reply:
            raise ReportError(f"report server closed the connection during {op}")
        reply = json.loads(reply)
        if not reply.get("ok"):
            raise ReportError(f"{op}: {reply.get('error')}", errno=reply.get("errno"))
        return reply.get("value")

    def _reply_line(self, end):
        """The reply's line, read by ``end`` (a monotonic time) however the
        server sends it: a time-out per read would let a server that sends a
        long reply slowly hold the request for ever.  Empty when the server
        closed the connection first."""
        looked = 0
        while (cut := self.pending.find(b"\n", looked)) < 0:
            looked = len(self.pending)
            left = end - time.monotonic()
            if left <= 0:
                raise TimeoutError
            self.sock.settimeout(left)
            chunk = self.sock.recv(1 << 16)
            if not chunk:
                return b""
            self.pending += chunk
        line = bytes(self.pending[: cut + 1])
        del self.pending[: cut + 1]
        return line

    def close(self):
        self.sock.close()


_clients = weakref.WeakSet()


def _drop_inherited_connections():
    for client in list(_clients):
        client._drop_inherited()


on_fork_child(_drop_inherited_connections)


class ReportClient:
    def __init__(self, socketpath):
        self.socketpath = socketpath
        self._conn = None
        self._owner = None
        self._forked = False
        self._child_conn = None
        self._child_pid = None
        _clients.add(self)

    def _drop_inherited(self):
        # Closes this process's copies only; their owners keep theirs.
        pid = os.getpid()
        if self._owner != pid and self._conn is not None:
            conn, self._conn = self._conn, None
            conn.close()
        if self._child_pid != pid and self._child_conn is not None:
            conn, self._child_conn, self._child_pid = self._child_conn, None, None
            conn.close()

    def connect(self):
        if self._conn is not None:
            raise ReportError("report client is already connected")
        self._conn = _Connection(self.socketpath)
        self._owner = os.getpid()

    def enable_forked(self):
        self._forked = True

    def disable_forked(self):
        self._forked = False

    @property
    def connected(self):
        if self._owner is not None and self._owner != os.getpid():
            return self._conn is not None or self._forked  # a forked process connects on first use
        return self._conn is not None

    def close(self):
        if os.getpid() == self._owner:
            conn, self._conn = self._conn, None
            if conn is not None:
                conn.close()
        elif self._child_pid == os.getpid() and self._child_conn is not None:
            self._child_conn.close()
            self._child_conn = None

    def _connection(self):
        pid = os.getpid()
        if pid == self._owner:
            if self._conn is None:
                raise ReportError("report client is closed")
            return self._conn
        if self._owner is None:
            raise ReportError("report client is not connected")
        if not self._forked:
            raise ReportError(f"report client used from forked process {pid} outside forked mode")
        if self._child_pid != pid:
            # Never write to the inherited socket: the parent owns it.
            self._child_conn = _Connection(self.socketpath)
            self._child_pid = pid
        return self._child_conn

    def _request(self, op, **kw):
        return self._connection().request(op, kw)

    def start_testsuite(self, **kw):
        self._request("start_testsuite", **kw)

    def stop_testsuite(self):
        self._request("stop_testsuite")

    def start_plugin(self, **kw):
        self._request("start_plugin", **kw)

    def stop_plugin(self):
        self._request("stop_plugin")

    def start_section(self, type=None, id=None, cleaner=None, logfile=None, description=None, **kw):
        kw.update(type=type, id=id, cleaner=cleaner, logfile=logfile)
        if description is not None:
            kw["description"] = description
        self._request("start_section", **kw)

    def stop_section(self, result=None, device_clean=None, **kw):
        kw["result"] = result
        if device_clean is not None:
            kw["device_clean"] = device_clean
        self._request("stop_section", **kw)

    def add_detail(self, detail):
        self._request("add_detail", detail=detail)

    def add_extra(self, **kw):
        self._request("add_extra", **kw)

    def add_secrets(self, texts):
        """Texts the server masks in the report files it writes, sent in as
        many requests as they need, however many and long they are (a lab
        may have a long password per device).  A text too long for one
        request goes in pieces: wherever it shows, its pieces cover it."""
        part, size = [], 0
        for whole in texts:
            # Pieces of about one length: a short last piece would mask
            # whatever it happens to match.
            count = -(-len(whole) // _SECRETS_PIECE)
            for k in range(count):
                text = whole[k * len(whole) // count : (k + 1) * len(whole) // count]
                length = len(json.dumps(text)) + 2
                if part and size + length > _SECRETS_PART:
                    self._request("add_secrets", texts=part)
                    part, size = [], 0
                part.append(text)
                size += length
        if part:
            self._request("add_secrets", texts=part)

    def settle_section(self, id=None, result=None, reason=None):
        """The run's verdict on a section whose process ended with it open."""
        self._request("settle_section", id=id, result=result, reason=reason)

    def generate_report(self):
        return self._request("generate_report")

    def tree(self):
        """The records stored so far, as plain data."""
        return self._request("tree")
