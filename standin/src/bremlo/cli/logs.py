"""`bremlo logs view`: serves a run directory's logs over HTTP."""

import argparse
import contextlib
import fcntl
import functools
import http.server
import io
import ipaddress
import logging
import os
import signal
import socket
import socketserver
import stat
import struct
import sys
import termios
import threading
import time

from bremlo.cli.base import Command

logger = logging.getLogger(__name__)

# A listening socket made by whoever started the viewer (the run binds it
# before it says where the viewer is): its descriptor number.
SOCKET_FD_ENV = "BREMLO_VIEWER_SOCKET_FD"
# A pipe on which the viewer tells its starter, with one byte, that it
# serves: its descriptor number.  A viewer that ends before closes it unsaid.
READY_FD_ENV = "BREMLO_VIEWER_READY_FD"
# The callback token, when the starter hands it over here rather than on the
# command line, which every user of the machine can read.
CALLBACK_TOKEN_ENV = "BREMLO_VIEWER_CALLBACK_TOKEN"
# A peer that has not sent its whole request within this many seconds of
# connecting, or that takes nothing of the reply for as long, is closed.
IDLE_TIMEOUT = 5.0
# How often a reply that waits on its peer looks whether the peer took any.
_PROGRESS_CHECK = 1.0
# Connections of the run's own user served at once; one more is told 503.
MAX_CONNECTIONS = 64
LISTEN_BACKLOG = 128
_DRAINED_READS = 16
_STOP_SIGNALS = (signal.SIGTERM, signal.SIGINT)

# The kernel's tables of TCP sockets, with the uid owning each.
_SOCKET_TABLES = ("/proc/net/tcp", "/proc/net/tcp6")
# States of a peer's socket that its process still holds connected:
# established, or half-closed by it after its request (FIN_WAIT1/2).
_CONNECTED = frozenset({b"01", b"04", b"05"})


def _plain_ip(ip):
    """An IPv4 address that an IPv6 socket shows mapped, as itself."""
    return (ip.ipv4_mapped or ip) if ip.version == 6 else ip


def _ip(text):
    return _plain_ip(ipaddress.ip_address(text.split("%", 1)[0]))


def _table_address(field):
    """(ip, port) of an address in a socket table ("0100007F:1F90"): each
    32-bit word of the address as the kernel holds it, in this machine's
    byte order."""
    host, port = field.split(b":")
    raw = b"".join(struct.pack("=I", int(host[i : i + 8], 16)) for i in range(0, len(host), 8))
    return _plain_ip(ipaddress.ip_address(raw)), int(port, 16)


def _peer_entry(peer, local):
    """The fields of the kernel's table line of the other end of a
    connection from ``peer`` to ``local`` (each (host, port, ...)), when
    that end is a socket of this machine that a process still holds; None
    otherwise."""
    wanted = ((_ip(peer[0]), peer[1]), (_ip(local[0]), local[1]))
    # Lines of other ports are passed over before any address is parsed.
    ports = (b":%04X" % peer[1], b":%04X" % local[1])
    for table in _SOCKET_TABLES:
        try:
            with open(table, "rb") as fh:
                next(fh, None)
                for line in fh:
                    fields = line.split()
                    if len(fields) < 10 or not (
                        fields[1].endswith(ports[0]) and fields[2].endswith(ports[1])
                    ):
                        continue
                    if fields[3] not in _CONNECTED or fields[9] == b"0":
                        continue
                    if (_table_address(fields[1]), _table_address(fields[2])) == wanted:
                        return fields
        except (OSError, ValueError):
            continue
    return None


def peer_uid(peer, local):
    """The uid owning the other end of a connection from ``peer`` to
    ``local``, when that end is a socket of this machine; None otherwise.
    Only a socket that a process still holds counts: one closed already (no
    inode) shows no owner, or root's."""
    fields = _peer_entry(peer, local)
    return None if fields is None else int(fields[7])


def peer_unread(peer, local):
    """How many bytes the other end of a connection from ``peer`` to
    ``local`` holds received and not yet read by its process; None when
    that end is no socket of this machine."""
    fields = _peer_entry(peer, local)
    return None if fields is None else int(fields[4].split(b":")[1], 16)


def listening_socket(host, port):
    """A socket listening on ``host`` (a name, an IPv4 or IPv6 address) and
    ``port`` (0: one the system picks).  A name with addresses of both
    kinds gets its IPv4 one, as it always had; an empty host is every
    address."""
    found = socket.getaddrinfo(host or None, port, type=socket.SOCK_STREAM, flags=socket.AI_PASSIVE)
    family, kind, proto, _, address = min(found, key=lambda info: info[0] != socket.AF_INET)
    sock = socket.socket(family, kind, proto)
    try:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        sock.bind(address)
        sock.listen(LISTEN_BACKLOG)
    except BaseException:
        sock.close()
        raise
    return sock


def _handed_socket():
    """The listening socket handed over by the viewer's starter, or None."""
    fd = os.environ.pop(SOCKET_FD_ENV, None)
    if fd is None:
        return None
    sock = socket.socket(fileno=int(fd))
    sock.set_inheritable(False)  # nothing the viewer starts takes it along
    if not sock.getsockopt(socket.SOL_SOCKET, socket.SO_ACCEPTCONN):
        sock.close()
        raise OSError(f"descriptor {fd} handed to the viewer is not a listening socket")
    return sock


def _allowed(uid):
    return uid is not None and uid in (0, os.geteuid())


class _ViewerServer(socketserver.ThreadingMixIn, socketserver.TCPServer):
    """Serves only the run's own user and root: the run directory may be
    private to its user, and the viewer reads it with that user's rights.
    Any other peer, a user of this machine or one it cannot name, gets 403
    as soon as it connects, before anything of its request is read, so that
    no peer holds the viewer.  The owner's connections are served each in
    a thread of its own, at most MAX_CONNECTIONS at once."""

    daemon_threads = True
    block_on_close = False  # an idle connection never holds the viewer's end

    def __init__(self, listener, handler, quiet):
        # The listening socket is made already: no socket of the server's own.
        socketserver.BaseServer.__init__(self, listener.getsockname(), handler)
        self.socket = listener
        self.address_family = listener.family
        self.quiet = quiet
        self._slots = threading.BoundedSemaphore(MAX_CONNECTIONS)

    def process_request(self, request, client_address):
        try:
            uid = peer_uid(client_address, request.getsockname())
        except OSError as exc:  # the peer is gone already
            logger.debug("Connection from %s ended at once: %s", client_address, exc)
            uid = None
        if not _allowed(uid):
            self._refuse(
                request, client_address, 403, "Forbidden", "Only the run's own user may read this run"
            )
        elif not self._slots.acquire(blocking=False):
            self._refuse(request, client_address, 503, "Service Unavailable", "The viewer is busy; try again")
        else:
            # The thread starts with the stop signals blocked, so that they
            # reach the main thread, which alone can end the viewer.
            previous = signal.pthread_sigmask(signal.SIG_BLOCK, _STOP_SIGNALS)
            try:
                super().process_request(request, client_address)
            except BaseException:
                self._slots.release()
                raise
            finally:
                signal.pthread_sigmask(signal.SIG_SETMASK, previous)

    def process_request_thread(self, request, client_address):
        try:
            super().process_request_thread(request, client_address)
        finally:
            self._slots.release()

    def _refuse(self, request, client_address, code, reason, text):
        """Answers ``code`` and closes, in the accepting thread: the reply is
        small enough for any socket's buffer, so nothing here waits on the
        peer."""
        body = f"{code} {text}\n".encode()
        head = (
            f"HTTP/1.0 {code} {reason}\r\nContent-Type: text/plain; charset=utf-8\r\n"
            f"Content-Length: {len(body)}\r\nConnection: close\r\n\r\n"
        ).encode()
        try:
            request.setblocking(False)
            request.send(head + body)
            request.shutdown(socket.SHUT_WR)
            # What the peer sent already (a request, at most a few) is
            # taken, so that the close ends the connection plainly rather
            # than resetting it.
            for _ in range(_DRAINED_READS):
                if not request.recv(65536):
                    break
        except (BlockingIOError, InterruptedError):
            pass
        except OSError as exc:
            logger.debug("Connection from %s ended early: %s", client_address, exc)
        finally:
            request.close()
        if not self.quiet:
            print(f"{client_address[0]} - - refused: {code} {text}", file=sys.stderr, flush=True)

    def handle_error(self, request, client_address):
        exc = sys.exception()
        if isinstance(exc, (ConnectionError, TimeoutError)):
            # A peer that reset or dropped its connection, or stopped reading.
            logger.debug("Connection from %s ended early: %s", client_address, exc)
            return
        super().handle_error(request, client_address)


class _RequestReader(io.RawIOBase):
    """The connection's reading side, bounded by one deadline over the whole
    request: a peer that sends a byte now and then is closed all the same."""

    def __init__(self, sock):
        self._sock = sock
        self._deadline = time.monotonic() + IDLE_TIMEOUT

    def readable(self):
        return True

    def readinto(self, buffer):
        left = self._deadline - time.monotonic()
        if left <= 0:
            raise TimeoutError("the request took too long")
        self._sock.settimeout(left)
        return self._sock.recv_into(buffer)


class _ReplyWriter(io.BufferedIOBase):
    """The connection's writing side, closed only when the peer takes
    nothing of the reply for IDLE_TIMEOUT: a slow reader that keeps taking
    bytes is served to the end.  What this side can send shows that only
    coarsely (the peer's kernel reopens its window after a large read), so
    a send that waits looks at the peer's own side, which is of this machine
    (the viewer serves no other): the bytes handed over, less those this
    side still holds and those the peer holds unread, are the bytes it
    took."""

    def __init__(self, sock, peer):
        self._sock = sock
        self._peer = peer
        self._handed = 0
        self._taken = None  # as last seen while a send waited

    def writable(self):
        return True

    def fileno(self):
        return self._sock.fileno()

    def write(self, data):
        view = memoryview(data).cast("B")
        self._sock.settimeout(_PROGRESS_CHECK)
        progress = time.monotonic()
        while view:
            try:
                sent = self._sock.send(view)
            except TimeoutError:
                taken = self._peer_taken()
                if self._taken is not None and taken > self._taken:
                    progress = time.monotonic()
                elif time.monotonic() - progress >= IDLE_TIMEOUT:
                    raise TimeoutError("the peer took nothing of the reply for too long") from None
                self._taken = taken
                continue
            self._handed += sent
            self._taken = None
            view = view[sent:]
            progress = time.monotonic()
        return len(data)

    def _peer_taken(self):
        held = struct.unpack("i", fcntl.ioctl(self._sock.fileno(), termios.TIOCOUTQ, b"\0" * 4))[0]
        unread = peer_unread(self._peer, self._sock.getsockname()) or 0
        return self._handed - held - unread


class _LogHandler(http.server.SimpleHTTPRequestHandler):
    # Bounds the request's reading; the reply's writing has its own bound.
    timeout = IDLE_TIMEOUT

    def setup(self):
        super().setup()
        self.rfile.close()
        self.rfile = io.BufferedReader(_RequestReader(self.connection))
        self.wfile = _ReplyWriter(self.connection, self.client_address)

    def parse_request(self):
        parsed = super().parse_request()  # the request line and headers read
        self.connection.settimeout(self.timeout)
        return parsed

    def send_head(self):
        # Only what a file or a folder holds is served: anything else (a
        # named pipe, a socket, a device) is refused unopened, since opening
        # it may wait without end or do more than read.
        try:
            mode = os.stat(self.translate_path(self.path)).st_mode
        except (OSError, ValueError):
            mode = None  # the base answers what is missing
        if mode is not None and not (stat.S_ISREG(mode) or stat.S_ISDIR(mode)):
            self.send_error(http.HTTPStatus.FORBIDDEN, "Only files and folders are served")
            return None
        return super().send_head()


class _QuietHandler(_LogHandler):
    def log_message(self, format, *args):
        pass


def _terminate(signum, frame):
    # One request to end is enough: another while the viewer ends (its run
    # ending too) must not cut the exit short with a traceback.
    signal.signal(signal.SIGTERM, signal.SIG_IGN)
    raise SystemExit(0)


def _tell_ready():
    """Tells the viewer's starter, when it asked, that the viewer serves."""
    fd = os.environ.pop(READY_FD_ENV, None)
    if fd is None:
        return
    try:
        os.write(int(fd), b"1")
    except (OSError, ValueError):
        pass  # the starter is gone, or handed no pipe: nobody waits
    finally:
        with contextlib.suppress(OSError, ValueError):
            os.close(int(fd))


def view(argv):
    parser = argparse.ArgumentParser(prog="bremlo logs view")
    parser.add_argument("directory")
    parser.add_argument("--watchdeck", action="store_true")
    parser.add_argument("--host", default="localhost")
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--callback-url")
    parser.add_argument("--callback-token")
    parser.add_argument("--no-browser", action="store_true")
    parser.add_argument("-q", "--quiet", action="store_true")
    args = parser.parse_args(argv)
    # A token handed in the environment leaves it, so that nothing the viewer
    # starts holds it; the callback itself is not made here.
    os.environ.pop(CALLBACK_TOKEN_ENV, None)

    handler = _QuietHandler if args.quiet else _LogHandler
    handler = functools.partial(handler, directory=args.directory)
    signal.signal(signal.SIGTERM, _terminate)
    # Whatever mask it was started with (a caller's, which survives exec):
    # the stop signals are how it is ended.
    signal.pthread_sigmask(signal.SIG_UNBLOCK, _STOP_SIGNALS)
    try:
        listener = _handed_socket() or listening_socket(args.host, args.port)
    except (OSError, ValueError, OverflowError) as exc:
        print(f"bremlo logs view: cannot listen on {args.host} port {args.port}: {exc}", file=sys.stderr)
        return 1
    server = _ViewerServer(listener, handler, args.quiet)
    try:
        if not args.quiet:
            host, port = server.server_address[:2]
            name = f"[{host}]" if ":" in host else host
            print(f"Serving {args.directory} on http://{name}:{port}/", flush=True)
        _tell_ready()
        server.serve_forever()
    except KeyboardInterrupt:
        pass
    finally:
        server.server_close()
    return 0


class LogsCommand(Command):
    """Log tools."""

    name = "logs"
    help = "log tools (view: serve a run directory's logs)"
    usage = "{prog} view DIR [--host HOST] [--port PORT] [-q]"
    description = "Log tools"

    def run(self, *args):
        argv = sys.argv[2:]
        if not argv or argv[0] != "view":
            self.parser.print_usage()
            return 2
        return view(argv[1:])
