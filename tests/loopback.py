"""Loopback parties for tests: an SMTP sink and an HTTP server on 127.0.0.1.

Each runs in a child process of its own (never a thread of the test process,
which forks clean workers) and records what it receives as JSON files in a
folder, written before it answers, so a test can read them as soon as the
client call returns.

The fixtures reach every test through the plugin entry in tests/conftest.py.
"""

import base64
import email.parser
import email.policy
import json
import os
import random
import socket
import subprocess
import sys
import threading
import time

import pytest

HOST = "127.0.0.1"


def port_zero_range():
    with open("/proc/sys/net/ipv4/ip_local_port_range") as fh:
        return [int(word) for word in fh.read().split()]


def free_port():
    """A free port below the range the system hands out for port 0, so that
    no neighbouring test binding port 0 can take it before the party it is
    meant for does."""
    lowest = port_zero_range()[0]
    for port in random.sample(range(max(1024, lowest - 8192), lowest), 200):
        with socket.socket() as s:
            try:
                s.bind(("127.0.0.1", port))
            except OSError:
                continue
            return port
    raise AssertionError("no free port below the port-0 range")


class _Child:
    def __init__(self, kind, folder, *options):
        self.folder = str(folder)
        os.makedirs(self.folder, exist_ok=True)
        self._proc = subprocess.Popen(
            [sys.executable, os.path.abspath(__file__), kind, self.folder, *options],
            stdout=subprocess.PIPE,
            text=True,
        )
        line = self._proc.stdout.readline()
        if not line.startswith("port "):
            self.stop()
            raise RuntimeError(f"loopback {kind} server did not start")
        self.port = int(line.split()[1])

    def stop(self):
        if self._proc.poll() is None:
            self._proc.terminate()
            try:
                self._proc.wait(10)
            except subprocess.TimeoutExpired:
                self._proc.kill()
                self._proc.wait()
        self._proc.stdout.close()

    def _records(self, prefix):
        names = sorted(
            (n for n in os.listdir(self.folder) if n.startswith(prefix) and n.endswith(".json")),
            key=lambda n: int(n[len(prefix) : -5]),
        )
        out = []
        for name in names:
            with open(os.path.join(self.folder, name)) as fh:
                out.append(json.load(fh))
        return out


class SmtpSink(_Child):
    """Accepts every message; ``messages()`` gives mail_from, rcpt_to, data (text).
    With ``trickle`` (seconds) it sends its replies one byte at a time."""

    def __init__(self, folder, trickle=None):
        super().__init__("smtp", folder, *([str(trickle)] if trickle else []))

    @property
    def env(self):
        return {"BREMLO_SMTP_HOST": HOST, "BREMLO_SMTP_PORT": str(self.port)}

    def messages(self):
        return self._records("mail-")

    def forget(self):
        """Drop the messages received so far."""
        for name in os.listdir(self.folder):
            if name.startswith("mail-") and name.endswith(".json"):
                os.unlink(os.path.join(self.folder, name))


class Request:
    def __init__(self, record):
        self.method = record["method"]
        self.path = record["path"]
        self.headers = {k.lower(): v for k, v in record["headers"]}
        self.body = base64.b64decode(record["body"])

    def form(self):
        """Multipart form parts in order: (name, filename or None, bytes)."""
        head = b"Content-Type: " + self.headers["content-type"].encode() + b"\r\n\r\n"
        msg = email.parser.BytesParser(policy=email.policy.HTTP).parsebytes(head + self.body)
        parts = []
        for part in msg.iter_parts():
            name = part.get_param("name", header="content-disposition")
            parts.append((name, part.get_filename(), part.get_payload(decode=True)))
        return parts


class HttpServer(_Child):
    """Answers each request with the next reply of ``reply(...)`` (the last
    one repeats); ``requests()`` gives what arrived."""

    def __init__(self, folder):
        super().__init__("http", folder)
        self.url = f"http://{HOST}:{self.port}/"
        self.reply({"status": 200, "body": ""})

    def reply(self, *replies):
        """Each reply: status, body (text), delay (seconds), content_type,
        location (a Location header), trickle (seconds between the bytes of
        the answer, sent one at a time), repeat (the body sent that many
        times over), endless (the body sent over and over as the chunks of a
        chunked reply that never ends)."""
        path = os.path.join(self.folder, "replies.json")
        with open(path + ".tmp", "w") as fh:
            json.dump(list(replies), fh)
        os.replace(path + ".tmp", path)

    def requests(self):
        return [Request(r) for r in self._records("request-")]

    def body_bytes_sent(self, bound=10):
        """Bytes of each reply's body written to the connection, in order,
        once every request so far has been answered (waiting up to ``bound``
        seconds for the server to notice a client that stopped reading)."""
        end = time.monotonic() + bound
        while len(self._records("sent-")) < len(self.requests()) and time.monotonic() < end:
            time.sleep(0.05)
        return [record["sent"] for record in self._records("sent-")]


@pytest.fixture
def smtp_sink(tmp_path, monkeypatch):
    sink = SmtpSink(tmp_path / "smtp-sink")
    for key, value in sink.env.items():
        monkeypatch.setenv(key, value)
    yield sink
    sink.stop()


@pytest.fixture
def http_server(tmp_path):
    server = HttpServer(tmp_path / "http-server")
    yield server
    server.stop()


# ------------------------------------------------------------ child side --


def _write_record(folder, prefix, counter, record):
    path = os.path.join(folder, f"{prefix}{counter}.json")
    with open(path + ".tmp", "w") as fh:
        json.dump(record, fh)
    os.replace(path + ".tmp", path)


def _trickle(wfile, data, gap):
    for i in range(len(data)):
        wfile.write(data[i : i + 1])
        wfile.flush()
        time.sleep(gap)


def _serve_smtp(folder, trickle=None):
    import socketserver

    count = [0]
    lock = threading.Lock()

    class Handler(socketserver.StreamRequestHandler):
        def say(self, line):
            if trickle:
                _trickle(self.wfile, line.encode() + b"\r\n", float(trickle))
                return
            self.wfile.write(line.encode() + b"\r\n")
            self.wfile.flush()

        def handle(self):
            self.say("220 loopback sink")
            mail_from, rcpt_to = None, []
            while True:
                raw = self.rfile.readline()
                if not raw:
                    return
                line = raw.decode("utf-8", "replace").rstrip("\r\n")
                verb = line[:4].upper()
                if verb in ("EHLO", "HELO"):
                    self.say("250 loopback")
                elif verb == "MAIL":
                    mail_from, rcpt_to = line.split(":", 1)[1].strip(), []
                    self.say("250 ok")
                elif verb == "RCPT":
                    rcpt_to.append(line.split(":", 1)[1].strip())
                    self.say("250 ok")
                elif verb == "DATA":
                    self.say("354 go ahead")
                    lines = []
                    while True:
                        data = self.rfile.readline()
                        if not data or data == b".\r\n":
                            break
                        lines.append(data[1:] if data.startswith(b"..") else data)
                    with lock:
                        count[0] += 1
                        n = count[0]
                    text = b"".join(lines).decode("utf-8", "replace")
                    _write_record(
                        folder, "mail-", n, {"mail_from": mail_from, "rcpt_to": rcpt_to, "data": text}
                    )
                    self.say("250 queued")
                elif verb == "QUIT":
                    self.say("221 bye")
                    return
                else:
                    self.say("250 ok")

    socketserver.ThreadingTCPServer.allow_reuse_address = True
    server = socketserver.ThreadingTCPServer((HOST, 0), Handler)
    server.daemon_threads = True
    print("port", server.server_address[1], flush=True)
    server.serve_forever()


def _serve_http(folder):
    from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

    count = [0]
    lock = threading.Lock()

    class Handler(BaseHTTPRequestHandler):
        def log_message(self, *args):
            pass

        def _answer(self):
            length = int(self.headers.get("Content-Length") or 0)
            body = self.rfile.read(length) if length else b""
            with lock:
                count[0] += 1
                n = count[0]
            record = {
                "method": self.command,
                "path": self.path,
                "headers": list(self.headers.items()),
                "body": base64.b64encode(body).decode(),
            }
            _write_record(folder, "request-", n, record)
            with open(os.path.join(folder, "replies.json")) as fh:
                replies = json.load(fh)
            reply = replies[min(n, len(replies)) - 1]
            time.sleep(reply.get("delay", 0))
            payload = reply.get("body", "").encode()
            repeat = reply.get("repeat", 1)
            sent = 0  # bytes of the body written to the connection
            if reply.get("endless"):
                self.protocol_version = "HTTP/1.1"  # chunked bodies need it
            try:
                self.send_response(reply.get("status", 200))
                self.send_header("Content-Type", reply.get("content_type", "application/json"))
                if reply.get("endless"):
                    self.send_header("Transfer-Encoding", "chunked")
                    self.send_header("Connection", "close")
                else:
                    self.send_header("Content-Length", str(len(payload) * repeat))
                if "location" in reply:
                    self.send_header("Location", reply["location"])
                if "trickle" in reply:
                    head, self._headers_buffer = b"".join(self._headers_buffer) + b"\r\n", []
                    _trickle(self.wfile, head + payload, reply["trickle"])
                    return
                self.end_headers()
                if reply.get("endless"):
                    chunk = b"%x\r\n%s\r\n" % (len(payload), payload)
                    while True:
                        self.wfile.write(chunk)
                        sent += len(chunk)
                for _ in range(repeat):
                    self.wfile.write(payload)
                    sent += len(payload)
            except OSError:
                pass  # the client gave up reading
            finally:
                _write_record(folder, "sent-", n, {"sent": sent})

        do_POST = do_GET = do_PUT = _answer

    server = ThreadingHTTPServer((HOST, 0), Handler)
    server.daemon_threads = True
    print("port", server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    kind, target, *options = sys.argv[1:]
    {"smtp": _serve_smtp, "http": _serve_http}[kind](target, *options)
