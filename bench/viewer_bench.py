"""Time the live log viewer takes to answer the run's own user while another
user of the machine holds idle connections to it.

Starts `bremlo logs view` on a run folder of root's, has uid 65534 open
``--idle`` connections to it that never send a request, and times
``--requests`` requests of root's (connect, request, whole reply) while
they are open; prints the median and the slowest.  Needs root.

    sudo .venv/bin/python bench/viewer_bench.py [--idle 50] [--requests 20]

Target: every request answered within 1 s.
"""

import argparse
import encodings.idna  # noqa: F401 - loaded before the holder changes user (its files may be root's alone)
import multiprocessing
import os
import re
import select
import socket
import statistics
import subprocess
import sys
import tempfile
import time

BIN = os.path.dirname(sys.executable)
OTHER_USER = 65534
START_BOUND = 30


def hold_idle(port, count, opened, release):
    os.setgroups([])
    os.setgid(OTHER_USER)
    os.setuid(OTHER_USER)
    peers = [socket.create_connection(("127.0.0.1", port), timeout=10) for _ in range(count)]
    opened.set()
    release.wait(600)
    for peer in peers:
        peer.close()


def timed_request(port):
    start = time.perf_counter()
    with socket.create_connection(("127.0.0.1", port), timeout=30) as sock:
        sock.sendall(b"GET /Purvane.log HTTP/1.0\r\n\r\n")
        reply = b""
        while chunk := sock.recv(65536):
            reply += chunk
    if not reply.startswith(b"HTTP/1.0 200"):
        raise RuntimeError(f"the owner got {reply[:40]!r}")
    return time.perf_counter() - start


def started_viewer(folder):
    """The viewer process and its port, from the line it prints once it
    listens."""
    viewer = subprocess.Popen(
        [os.path.join(BIN, "bremlo"), "logs", "view", folder, "--host", "127.0.0.1"],
        stdout=subprocess.PIPE,
        stderr=subprocess.DEVNULL,
        text=True,
    )
    ready, _, _ = select.select([viewer.stdout], [], [], START_BOUND)
    line = viewer.stdout.readline() if ready else ""
    found = re.search(r":(\d+)/$", line.strip())
    if not found:
        viewer.kill()
        viewer.wait()
        raise RuntimeError(f"the viewer did not say where it listens: {line!r}")
    return viewer, int(found.group(1))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--idle", type=int, default=50)
    parser.add_argument("--requests", type=int, default=20)
    args = parser.parse_args()
    if os.geteuid() != 0:
        sys.exit("viewer_bench: another user's connections need root")
    fork = multiprocessing.get_context("fork")
    with tempfile.TemporaryDirectory(prefix="viewer-bench-") as folder:
        os.chmod(folder, 0o700)
        with open(os.path.join(folder, "Purvane.log"), "w") as fh:
            fh.write("a line of the run's log\n" * 4096)
        viewer, port = started_viewer(folder)
        opened, release = fork.Event(), fork.Event()
        holder = fork.Process(target=hold_idle, args=(port, args.idle, opened, release))
        holder.start()
        try:
            if not opened.wait(60):
                raise RuntimeError("the other user's connections were not opened")
            times = [timed_request(port) for _ in range(args.requests)]
        finally:
            release.set()
            holder.join(30)
            if holder.is_alive():
                holder.kill()
                holder.join()
            viewer.terminate()
            viewer.wait()
    print(
        f"{args.idle} idle connections of uid {OTHER_USER}: owner answered in "
        f"median {statistics.median(times) * 1000:.1f} ms, slowest {max(times) * 1000:.1f} ms "
        f"({args.requests} requests; target 1000 ms)"
    )


if __name__ == "__main__":
    main()
