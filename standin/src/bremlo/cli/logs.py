"""`bremlo logs view`: serves a run directory's logs over HTTP."""

import argparse
import functools
import http.server
import ipaddress
import os
import signal
import struct
import sys

from bremlo.cli.base import Command

# The kernel's tables of TCP sockets, with the uid owning each.
_SOCKET_TABLES = ("/proc/net/tcp", "/proc/net/tcp6")
_ESTABLISHED = b"01"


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


def peer_uid(peer, local):
    """The uid owning the other end of a connection from ``peer`` to
    ``local`` (each (host, port, ...)), when that end is a socket of this
    machine; None otherwise.  Only an established socket counts: one closed
    already shows no owner."""
    wanted = ((_ip(peer[0]), peer[1]), (_ip(local[0]), local[1]))
    for table in _SOCKET_TABLES:
        try:
            with open(table, "rb") as fh:
                next(fh, None)
                for line in fh:
                    fields = line.split()
                    if len(fields) < 8 or fields[3] != _ESTABLISHED:
                        continue
                    if (_table_address(fields[1]), _table_address(fields[2])) == wanted:
                        return int(fields[7])
        except (OSError, ValueError):
            continue
    return None


class _RunUserHandler(http.server.SimpleHTTPRequestHandler):
    """Serves only the run's own user and root: the run directory may be
    private to its user, and the viewer reads it with that user's rights.
    Any other peer, a user of this machine or one it cannot name, gets 403."""

    _allowed = None  # decided once per connection

    def parse_request(self):
        if not super().parse_request():
            return False
        if self._allowed is None:
            uid = peer_uid(self.client_address, self.connection.getsockname())
            self._allowed = uid is not None and uid in (0, os.geteuid())
        if not self._allowed:
            self.send_error(403, "Only the run's own user may read this run")
            return False
        return True


class _QuietHandler(_RunUserHandler):
    def log_message(self, format, *args):
        pass


def _terminate(signum, frame):
    raise SystemExit(0)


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

    handler = _QuietHandler if args.quiet else _RunUserHandler
    handler = functools.partial(handler, directory=args.directory)
    signal.signal(signal.SIGTERM, _terminate)
    server = http.server.HTTPServer((args.host, args.port), handler)
    try:
        if not args.quiet:
            host, port = server.server_address[:2]
            print(f"Serving {args.directory} on http://{host}:{port}/", flush=True)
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
