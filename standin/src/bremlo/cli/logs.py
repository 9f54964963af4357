"""`bremlo logs view`: serves a run directory's logs over HTTP."""

import argparse
import functools
import http.server
import signal
import sys

from bremlo.cli.base import Command


class _QuietHandler(http.server.SimpleHTTPRequestHandler):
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

    handler = _QuietHandler if args.quiet else http.server.SimpleHTTPRequestHandler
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
