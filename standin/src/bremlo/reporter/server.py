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
import re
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
from bremlo.utils.secret_keys import masked_settings

SEND_TIMEOUT = 10.0
# Seconds the listener rests after running out of descriptors, at first and
# at most: connections that end meanwhile free some.
ACCEPT_BACKOFF = 0.05
ACCEPT_BACKOFF_MAX = 1.0
# Accept failures that a wait can mend: no descriptor or memory to be had.
_SHORT_OF = {errno.EMFILE, errno.ENFILE, errno.ENOBUFS, errno.ENOMEM}
# The longest request line taken: a longer one is refused, its bytes never
# kept (the client cuts long texts to fit, see client.py).
MAX_RECORD = 16 << 20
REPORT_JSON = "report.json"
REPORT_TXT = "report.txt"
_ESCAPE = "backslashreplace"


def _now():
    return datetime.datetime.now().isoformat(timespec="milliseconds")


# The password part of a URL ("http://user:***@proxy:3128"), up to the last
# "@" before the host.
_URL_PASSWORD = re.compile(r"(?i)\b([a-z][a-z0-9+.\-]*://[^\s:/@]*:)[^\s/]*@")
# Fields the report itself fills: a record's kind, a section's status, its
# times and process, never user text.
_OWN_FIELDS = frozenset({"type", "result", "started", "stopped", "pid"})


class Secrets:
    """The run's secrets, as the run sent them (each in every form it may
    take in text): masked in every text the report files hold."""

    def __init__(self):
        self.texts = set()
        self._masker = None

    def add(self, texts):
        new = {text for text in texts if isinstance(text, str) and text} - self.texts
        if new:
            self.texts |= new
            self._masker = None

    def text(self, text):
        if "://" in text:
            text = _URL_PASSWORD.sub(r"\g<1>***@", text)
        if self.texts:
            if self._masker is None:
                # The run's own matcher: one pass over a text finds every
                # secret, however many (a lab may have a password per
                # device); where some overlap, all they cover is masked.
                from bremlo.clean.traceback import _SecretMasker

                self._masker = _SecretMasker(self.texts)
            text = self._masker(text)
        return text

    def value(self, value):
        """User data with its texts masked; keys are names and stay."""
        if isinstance(value, str):
            return self.text(value)
        if isinstance(value, dict):
            return {key: self.value(item) for key, item in value.items()}
        if isinstance(value, list):
            return [self.value(item) for item in value]
        if isinstance(value, (int, float)) and not isinstance(value, bool):
            # A number that a secret shows in (a password of digits) is
            # masked as the text it prints as.
            shown = str(value)
            masked = self.text(shown)
            return value if masked == shown else masked
        return value

    def record(self, record):
        """A suite, plugin or section record: its own fields as they are,
        what users gave masked, its sections alike."""
        if not isinstance(record, dict):
            return self.value(record)
        out = {}
        for key, item in record.items():
            if key in _OWN_FIELDS:
                out[key] = item
            elif key == "sections" and isinstance(item, list):
                out[key] = [self.record(section) for section in item]
            else:
                out[key] = self.value(item)
        return out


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
        self.secrets = Secrets()
        # Sections made for verdicts whose own section never came (a worker
        # stopped before it reported), by id, with the list holding each.
        self.made = {}
        # The latest top-level section of each id.
        self.latest = {}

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
        self._make_settled_sections()  # in the task that ends, while it is open
        plugin["stopped"] = _now()

    def start_section(self, conn, **kw):
        made = self.made.pop(kw.get("id"), None) if not conn.stack else None
        if made is not None:
            # The worker's own section came after all: it takes the verdict
            # when its process's end is seen, in place of the one made.
            holder, stand_in = made
            holder.remove(stand_in)
            self.verdicts[stand_in["id"]] = (stand_in["result"], stand_in["reason"])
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
            self.latest[section.get("id")] = section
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
            # The report is archived and uploaded: a device's secret
            # settings never reach it in clear.
            kw["device_clean"] = masked_settings(kw["device_clean"])
        section.update(kw)
        section["stopped"] = _now()
        conn.stack.pop()
        if not conn.stack:
            # The run's verdict may have come before this end did.
            verdict = self.verdicts.pop(section.get("id"), None)
            if verdict is not None:
                self._judge_closed(section, *verdict)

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
        """The run's verdict on a section whose process ended: one left open
        (a worker stopped at its time-out) takes its result and reason, and
        so do the sections open inside it; one closed as passed by a worker
        that failed after its result (a non-zero exit, say) takes them too.
        One closed as failed keeps its own, and gets the run's reason as a
        detail."""
        lost = self.lost.pop(id, None)
        if lost is None:
            closed = self._closed_section(id)
            if closed is None:
                self.verdicts[id] = (result, reason)  # its end not seen yet
            else:
                self._judge_closed(closed, result, reason)
            return
        done = []
        for sections in lost:
            if not any(sections is other for other in done):
                done.append(sections)
                self._settle(sections, result, reason)

    def _judge_closed(self, section, result, reason):
        """The run's verdict on a closed top-level section: one closed as
        passed (or without a result) takes it; one closed as failed keeps
        its own and gets the run's reason as a detail."""
        if section["result"] in (None, "passed"):
            self._settle([section], result, reason)
        elif reason:
            section["details"].append(f"Failed to clean: {reason}.")

    def _closed_section(self, id):
        """The latest top-level section of that id, once it is closed."""
        found = self.latest.get(id)
        return None if found is None or found["stopped"] is None else found

    def _make_settled_sections(self):
        """A verdict on a device whose section never came (its worker was
        stopped before it reported, or never started) gets a section of its
        own, so that the report has every device the run judged."""
        for id, (result, reason) in list(self.verdicts.items()):
            if id in self.latest or not reason:
                continue  # still open (the end of its process settles it), or a result that stands
            plugin = self._open_plugin() or (self.plugins[-1] if self.plugins else None)
            holder = plugin["sections"] if plugin is not None else self.orphans
            now = _now()
            section = dict(
                type="Device",
                id=id,
                result=result,
                reason=reason,
                details=[f"Failed to clean: {reason}."],
                extras={},
                sections=[],
                pid=None,
                started=now,
                stopped=now,
            )
            holder.append(section)
            self.made[id] = (holder, section)
            self.latest[id] = section
            del self.verdicts[id]

    def tree(self, conn):
        self._make_settled_sections()
        return {"suite": self.suite, "plugins": self.plugins, "orphans": self.orphans}

    def add_secrets(self, conn, texts=()):
        """Texts to mask in the report files (the run's secrets)."""
        self.secrets.add(texts)

    # -- report files ----------------------------------------------------
    def generate_report(self, conn):
        if not self.runtimedir:
            raise ValueError("the report server has no run-time directory")
        path = os.path.join(self.runtimedir, REPORT_JSON)
        # Masked before anything is written: the run directory is served
        # and archived, and never holds a secret in clear.  Only what users
        # gave is masked, inside the structure, so the report keeps its keys
        # and statuses whatever the secrets are.
        self._make_settled_sections()  # verdicts without a section get one first
        tree = self.masked_tree()
        _write_atomic(path, json.dumps(_strict(tree), indent=2, default=str, allow_nan=False) + "\n")
        _write_atomic(os.path.join(self.runtimedir, REPORT_TXT), _report_text(tree))
        return path

    def masked_tree(self):
        return {
            "suite": self.secrets.record(self.suite),
            "plugins": [self.secrets.record(plugin) for plugin in self.plugins],
            "orphans": [self.secrets.record(section) for section in self.orphans],
        }


def _report_text(tree):
    """The report as a person reads it."""
    lines = []
    suite = tree["suite"] or {}
    lines.append(f"Suite {suite.get('id')} ({suite.get('type')})")
    for key in ("testbed", "user", "host", "cli", "started", "stopped"):
        if suite.get(key):
            lines.append(f"  {key}: {suite[key]}")
    for plugin in tree["plugins"]:
        lines.append(f"  Task {plugin.get('id')} {plugin.get('name')} ({plugin.get('type')})")
        _section_lines(lines, plugin["sections"], 2)
    if tree["orphans"]:
        lines.append("  Sections outside any task")
        _section_lines(lines, tree["orphans"], 2)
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
        # The start of the request line that has not ended yet; None while
        # the rest of a line too long to take is let go.
        self.buffer = bytearray()
        self.skipped = 0
        self.stack = []

    def lines(self, data):
        """The request lines that ``data`` ends: each a line's bytes, or the
        length of one longer than MAX_RECORD (not kept).  Only the new bytes
        are searched, so a long line costs time in proportion to its size."""
        out = []
        view = memoryview(data)
        start = 0
        while True:
            end = data.find(b"\n", start)
            piece = view[start : len(data) if end < 0 else end]
            if self.buffer is not None and len(self.buffer) + len(piece) > MAX_RECORD:
                self.skipped, self.buffer = len(self.buffer), None
            if self.buffer is None:
                self.skipped += len(piece)
            else:
                self.buffer += piece
            if end < 0:
                return out
            if self.buffer is None:
                out.append(self.skipped)
            else:
                out.append(bytes(self.buffer))
            self.buffer, self.skipped = bytearray(), 0
            start = end + 1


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
    "add_secrets",
    "generate_report",
    "tree",
}


def refuse_long(size):
    """The reply to a request line too long to take: nothing of it is
    known, not even what it asked."""
    return {"ok": False, "error": f"a request of {size} bytes is longer than the {MAX_RECORD} bytes taken"}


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
                for line in conn.lines(data):
                    answer = refuse_long(line) if isinstance(line, int) else handle(store, conn, line)
                    reply = json.dumps(answer, default=str).encode() + b"\n"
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
    release_held_signals()  # in case the run held them as it started this server (a mask survives exec)
    serve(sockpath, runtimedir, parent_pid, listen_fd)


if __name__ == "__main__":
    main()
