"""A simulated router: one local process answering a tiny command line on
127.0.0.1.

    python sim_router.py NAME

It prints "READY <port>" once it listens, then answers one command per line:
"hostname" (its name), "show version" and "quit".  It ends on SIGTERM, and
on its own when the process that started it goes away, so a topology never
outlives its orchestrator.  Ctrl-C at the terminal is left to the
orchestrator, which tears the topology down in order.
"""

import os
import selectors
import signal
import socket
import sys

VERSION = "SimOS 1.0"


def answer(name, command):
    if command == "hostname":
        return name
    if command == "show version":
        return f"{name} running {VERSION}"
    return f"% Unknown command: {command}"


def serve(name):
    parent = os.getppid()
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    listener = socket.create_server(("127.0.0.1", 0))
    selector = selectors.DefaultSelector()
    selector.register(listener, selectors.EVENT_READ)
    print(f"READY {listener.getsockname()[1]}", flush=True)
    buffers = {}
    while os.getppid() == parent:
        for key, _ in selector.select(timeout=0.5):
            if key.fileobj is listener:
                conn, _ = listener.accept()
                selector.register(conn, selectors.EVENT_READ)
                buffers[conn] = b""
                continue
            conn = key.fileobj
            data = conn.recv(4096)
            buffers[conn] += data
            lines = buffers[conn].split(b"\n")
            buffers[conn] = lines.pop()
            done = not data
            for line in lines:
                command = line.decode(errors="replace").strip()
                if command == "quit":
                    done = True
                    break
                conn.sendall(answer(name, command).encode() + b"\n")
            if done:
                selector.unregister(conn)
                buffers.pop(conn, None)
                conn.close()


if __name__ == "__main__":
    serve(sys.argv[1])
