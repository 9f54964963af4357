"""The report server process: ``python server.py SOCKET RUNTIMEDIR PARENT_PID``.

One thread, one selector: requests are handled one at a time, so the record
tree needs no lock.  Each connection has its own stack of open sections.
The process ends on SIGTERM or when the process that started it is gone.
"""

import datetime
import json
import os
import selectors
import signal
import socket
import struct
import sys

# Started from its file without the site set-up (see process.py): the
# framework's own folder is put on the path for the one helper it shares.
sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))
from bremlo.utils.lifetime import end_with_parent, release_held_signals

SEND_TIMEOUT = 10.0
REPORT_JSON = "report.json"
REPORT_TXT = "report.txt"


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
        while conn.stack:
            section = conn.stack.pop()
            section["result"] = "errored"
            section["reason"] = "the reporting process ended with the section open"
            section["stopped"] = _now()

    def tree(self, conn):
        return {"suite": self.suite, "plugins": self.plugins, "orphans": self.orphans}

    # -- report files ----------------------------------------------------
    def generate_report(self, conn):
        if not self.runtimedir:
            raise ValueError("the report server has no run-time directory")
        path = os.path.join(self.runtimedir, REPORT_JSON)
        _write_atomic(path, json.dumps(self.tree(conn), indent=2, default=str) + "\n")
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


def _write_atomic(path, text):
    tmp = f"{path}.{os.getpid()}.tmp"
    try:
        with open(tmp, "w", encoding="utf-8") as fh:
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


def serve(sockpath, runtimedir, parent_pid):
    store = Store(runtimedir)
    listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    listener.bind(sockpath)
    os.chmod(sockpath, 0o600)
    listener.listen(256)
    sel = selectors.DefaultSelector()
    sel.register(listener, selectors.EVENT_READ, None)

    def drop(conn):
        sel.unregister(conn.sock)
        conn.sock.close()
        store.connection_lost(conn)

    try:
        while True:
            for key, _ in sel.select(timeout=1.0):
                if key.data is None:
                    sock, _ = listener.accept()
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
        try:
            os.unlink(sockpath)
            # The folder was made for this server alone.
            os.rmdir(os.path.dirname(sockpath))
        except OSError:
            pass


def main(argv=None):
    argv = sys.argv[1:] if argv is None else argv
    sockpath, runtimedir, parent_pid = argv[0], argv[1], int(argv[2])
    # SIGTERM when the run's process goes, however it ends; the serve loop
    # watches the parent too.
    if not end_with_parent(parent_pid):
        return
    # Ctrl-C in the terminal reaches the whole process group; the run decides
    # when its report server stops.
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    release_held_signals()  # held by the run while it started this server
    serve(sockpath, runtimedir, parent_pid)


if __name__ == "__main__":
    main()
