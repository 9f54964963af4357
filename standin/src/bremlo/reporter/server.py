"""The report server process: ``python server.py SOCKET RUNTIMEDIR PARENT_PID FD``,
where FD is the socket SOCKET, bound and listening, that the run hands over.

One thread, one selector: requests are handled one at a time, so the record
tree needs no lock.  Each connection has its own stack of open sections.
The process ends on SIGTERM or when the process that started it is gone.
"""

import datetime
import errno
import json
import math
import os
import resource
import selectors
import signal
import socket
import struct
import sys
import time

# Started from its file without the site set-up (see process.py): the
# framework's own folder is put on the path for the one helper it shares.
sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))
from bremlo.utils.lifetime import end_with_parent, release_held_signals

SEND_TIMEOUT = 10.0
# Seconds the listener rests after running out of descriptors, at first and
# at most: connections that end meanwhile free some.
ACCEPT_BACKOFF = 0.05
ACCEPT_BACKOFF_MAX = 1.0
# Accept failures that a wait can mend: no descriptor or memory to be had.
_SHORT_OF = {errno.EMFILE, errno.ENFILE, errno.ENOBUFS, errno.ENOMEM}
REPORT_JSON = "report.json"
REPORT_TXT = "report.txt"
_ESCAPE = "backslashreplace"


_SECRET_KEY_WORDS = ("password", "secret", "token")


def _now():
    return datetime.datetime.now().isoformat(timespec="milliseconds")


def _without_secrets(value):
    """A device's clean data as the report keeps it: secret settings read "***".

    The report is archived and uploaded, so passwords and tokens of a device's
    clean data must not reach it in clear.
    """
    if isinstance(value, dict):
        return {
            key: "***"
            if item is not None and any(w in str(key).lower() for w in _SECRET_KEY_WORDS)
            else _without_secrets(item)
            for key, item in value.items()
        }
    if isinstance(value, list):
        return [_without_secrets(item) for item in value]
    return value


class Store:
    """The record tree: one suite, its plugins, their sections."""

    def __init__(self, runtimedir):
        self.runtimedir = runtimedir or None
        self.suite = None
        self.plugins = []
        self.orphans = []
        # Sections whose process ended with them open, by section id, and
        # the run's verdicts on such sections that came before that end was
        # seen: the run knows why a worker ended (a time-out), this store
        # only that it did.
        self.lost = {}
        self.verdicts = {}

    # -- records ---------------------------------------------------------
    def _open_plugin(self):
        for plugin in reversed(self.plugins):
            if plugin["stopped"] is None:
                return plugin
        return None

    def start_testsuite(self, conn, **kw):
        self.suite = dict(kw, started=_now(), stopped=None)

    def stop_testsuite(self, conn):
        if self.suite is None:
            raise ValueError("no test suite is open")
        self.suite["stopped"] = _now()

    def start_plugin(self, conn, **kw):
        self.plugins.append(dict(kw, started=_now(), stopped=None, sections=[]))

    def stop_plugin(self, conn):
        plugin = self._open_plugin()
        if plugin is None:
            raise ValueError("no plugin is open")
        self._add_unmet_verdicts(plugin)
        plugin["stopped"] = _now()

    def start_section(self, conn, **kw):
        section = dict(kw)
        section.update(
            result=None,
            reason=None,
            details=[],
            extras={},
            sections=[],
            pid=conn.peer_pid,
            started=_now(),
            stopped=None,
        )
        if conn.stack:
            parent = conn.stack[-1]["sections"]
        else:
            plugin = self._open_plugin()
            parent = plugin["sections"] if plugin is not None else self.orphans
        parent.append(section)
        conn.stack.append(section)

    def _current(self, conn):
        if not conn.stack:
            raise ValueError("no section is open on this connection")
        return conn.stack[-1]

    def stop_section(self, conn, result=None, **kw):
        section = self._current(conn)
        if isinstance(result, dict) and "result" in result:
            section["result"] = result["result"]
            section["reason"] = result.get("reason")
            if result.get("data") is not None:
                section["data"] = result["data"]
        else:
            section["result"] = None if result is None else str(result)
        if "device_clean" in kw:
            kw["device_clean"] = _without_secrets(kw["device_clean"])
        section.update(kw)
        section["stopped"] = _now()
        conn.stack.pop()

    def add_detail(self, conn, detail=None):
        self._current(conn)["details"].append(detail)

    def add_extra(self, conn, **kw):
        self._current(conn)["extras"].update(kw)

    def connection_lost(self, conn):
        sections, conn.stack = conn.stack, []
        verdict = next(
            (self.verdicts.pop(s.get("id")) for s in sections if s.get("id") in self.verdicts), None
        )
        for section in reversed(sections):
            section["result"] = "errored"
            section["reason"] = "the reporting process ended with the section open"
            section["stopped"] = _now()
            if verdict is None:
                self.lost.setdefault(section.get("id"), []).append(sections)
        if verdict is not None:
            self._settle(sections, *verdict)

    @staticmethod
    def _settle(sections, result, reason):
        for section in sections:
            section["result"], section["reason"] = result, reason
        # A verdict without a reason (a result that stands) adds no word.
        if sections and reason:
            sections[0]["details"].append(f"Failed to clean: {reason}.")

    def settle_section(self, conn, id=None, result=None, reason=None):
        """The run's verdict on a section left open by a process that ended
        (a worker stopped at its time-out): its result and reason, and
        those of the sections open inside it."""
        lost = self.lost.pop(id, None)
        if lost is None:
            self.verdicts[id] = (result, reason)  # its end not seen yet
            return
        done = []
        for sections in lost:
            if not any(sections is other for other in done):
                done.append(sections)
                self._settle(sections, result, reason)

    def _add_unmet_verdicts(self, plugin):
        """A device whose worker ended before it opened its section (one
        stopped as it started) gets one when its task ends, with the run's
        verdict."""
        ids = {section.get("id") for section in plugin["sections"]}
        for id, (result, reason) in list(self.verdicts.items()):
            if id in ids or not reason:
                continue
            del self.verdicts[id]
            now = _now()
            section = dict(type="Device", id=id, details=[], extras={}, sections=[], pid=None)
            section.update(started=now, stopped=now)
            plugin["sections"].append(section)
            self._settle([section], result, reason)

    def tree(self, conn):
        return {"suite": self.suite, "plugins": self.plugins, "orphans": self.orphans}

    # -- report files ----------------------------------------------------
    def generate_report(self, conn):
        if not self.runtimedir:
            raise ValueError("the report server has no run-time directory")
        path = os.path.join(self.runtimedir, REPORT_JSON)
        tree = _strict(self.tree(conn))
        _write_atomic(path, json.dumps(tree, indent=2, default=str, allow_nan=False) + "\n")
        _write_atomic(os.path.join(self.runtimedir, REPORT_TXT), self.text())
        return path

    def text(self):
        """The report as a person reads it."""
        lines = []
        suite = self.suite or {}
        lines.append(f"Suite {suite.get('id')} ({suite.get('type')})")
        for key in ("testbed", "user", "host", "cli", "started", "stopped"):
            if suite.get(key):
                lines.append(f"  {key}: {suite[key]}")
        for plugin in self.plugins:
            lines.append(f"  Task {plugin.get('id')} {plugin.get('name')} ({plugin.get('type')})")
            _section_lines(lines, plugin["sections"], 2)
        if self.orphans:
            lines.append("  Sections outside any task")
            _section_lines(lines, self.orphans, 2)
        return "\n".join(lines) + "\n"


def _section_lines(lines, sections, depth):
    pad = "  " * depth
    for s in sections:
        result = (s.get("result") or "not finished").upper()
        cleaner = f" cleaner {s['cleaner']}" if s.get("cleaner") else ""
        lines.append(f"{pad}{s.get('type')} {s.get('id')}: {result}{cleaner}")
        for detail in s.get("details", ()):
            lines.extend((pad + "    " + line).rstrip() for line in str(detail).splitlines())
        _section_lines(lines, s.get("sections", ()), depth + 1)


def _strict(value):
    """The report as strict JSON holds it: a number that is not finite (a
    clean setting of .nan or .inf) as its text, and text that UTF-8 cannot
    hold (undecodable bytes of a path or an argument) escaped."""
    if isinstance(value, float) and not math.isfinite(value):
        return str(value)
    if isinstance(value, str):
        return value.encode("utf-8", _ESCAPE).decode("utf-8")
    if isinstance(value, dict):
        return {_strict(key): _strict(item) for key, item in value.items()}
    if isinstance(value, list):
        return [_strict(item) for item in value]
    return value


def _write_atomic(path, text):
    tmp = f"{path}.{os.getpid()}.tmp"
    try:
        with open(tmp, "w", encoding="utf-8", errors=_ESCAPE) as fh:
            fh.write(text)
        os.replace(tmp, path)
    except BaseException:
        # A half-written file (a full disk) must not stay in the run
        # directory, where it would be archived.
        try:
            os.unlink(tmp)
        except OSError:
            pass
        raise


class Connection:
    def __init__(self, sock, peer_pid):
        self.sock = sock
        self.peer_pid = peer_pid
        self.buffer = b""
        self.stack = []


def _peer(sock):
    """(pid, uid) of the connected process."""
    creds = sock.getsockopt(socket.SOL_SOCKET, socket.SO_PEERCRED, struct.calcsize("3i"))
    pid, uid, _gid = struct.unpack("3i", creds)
    return pid, uid


OPS = {
    "start_testsuite",
    "stop_testsuite",
    "start_plugin",
    "stop_plugin",
    "start_section",
    "stop_section",
    "add_detail",
    "add_extra",
    "settle_section",
    "generate_report",
    "tree",
}


def handle(store, conn, line):
    try:
        request = json.loads(line)
        op = request["op"]
        if op not in OPS:
            raise ValueError(f"unknown request {op!r}")
        value = getattr(store, op)(conn, **(request.get("kw") or {}))
        return {"ok": True, "value": value}
    except Exception as exc:  # noqa: BLE001 - every failed request is answered, the server stays up
        reply = {"ok": False, "error": f"{type(exc).__name__}: {exc}"}
        if isinstance(exc, OSError) and exc.errno is not None:
            reply["errno"] = exc.errno  # so the caller can tell a full disk
        return reply


def serve(sockpath, runtimedir, parent_pid, listen_fd):
    store = Store(runtimedir)
    # Bound and listening already: the run made it before starting this
    # server, and its clients may be queued on it.
    listener = socket.socket(fileno=listen_fd)
    sel = selectors.DefaultSelector()
    sel.register(listener, selectors.EVENT_READ, None)
    # While short of descriptors the listener is off the selector (it would
    # wake the loop at once, again and again) until this time.
    resume_at = None
    backoff = ACCEPT_BACKOFF

    def drop(conn):
        sel.unregister(conn.sock)
        conn.sock.close()
        store.connection_lost(conn)

    try:
        while True:
            timeout = 1.0
            if resume_at is not None:
                wait = resume_at - time.monotonic()
                if wait <= 0:
                    sel.register(listener, selectors.EVENT_READ, None)
                    resume_at = None
                else:
                    timeout = min(timeout, wait)
            for key, _ in sel.select(timeout=timeout):
                if key.data is None:
                    try:
                        sock, _ = listener.accept()
                    except OSError as exc:
                        if exc.errno in _SHORT_OF:
                            sel.unregister(listener)
                            resume_at = time.monotonic() + backoff
                            backoff = min(backoff * 2, ACCEPT_BACKOFF_MAX)
                        # Otherwise the peer gave up before it was accepted.
                        continue
                    backoff = ACCEPT_BACKOFF
                    pid, uid = _peer(sock)
                    if uid != os.getuid():
                        sock.close()
                        continue
                    sock.settimeout(SEND_TIMEOUT)
                    sel.register(sock, selectors.EVENT_READ, Connection(sock, pid))
                    continue
                conn = key.data
                try:
                    data = conn.sock.recv(65536)
                except OSError:
                    data = b""
                if not data:
                    drop(conn)
                    continue
                conn.buffer += data
                while b"\n" in conn.buffer:
                    line, conn.buffer = conn.buffer.split(b"\n", 1)
                    reply = json.dumps(handle(store, conn, line), default=str).encode() + b"\n"
                    try:
                        conn.sock.sendall(reply)
                    except OSError:
                        drop(conn)
                        break
            if os.getppid() != parent_pid:
                return
    finally:
        listener.close()
        _remove_socket(sockpath)


def _remove_socket(sockpath):
    try:
        os.unlink(sockpath)
        # The folder was made for this server alone.
        os.rmdir(os.path.dirname(sockpath))
    except OSError:
        pass


def _raise_descriptor_limit():
    """The soft descriptor limit raised to the hard one: every device worker
    of the run holds a connection here."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft != hard:
        try:
            resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
        except (ValueError, OSError):
            pass  # the kernel's own ceiling is lower: the soft limit stands


def main(argv=None):
    argv = sys.argv[1:] if argv is None else argv
    _raise_descriptor_limit()
    sockpath, runtimedir, parent_pid, listen_fd = argv[0], argv[1], int(argv[2]), int(argv[3])
    # SIGTERM when the run's process goes, however it ends; the serve loop
    # watches the parent too.
    if not end_with_parent(parent_pid):
        # The run is gone before this server started; its socket goes too.
        _remove_socket(sockpath)
        return
    # The run decides when its report server stops: the server runs in a
    # session of its own, away from signals meant for the run's process
    # group (a terminal's Ctrl-C, a closed terminal, a job's cancel).
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    release_held_signals()  # held by the run while it started this server
    serve(sockpath, runtimedir, parent_pid, listen_fd)


if __name__ == "__main__":
    main()
