"""The live log viewer: its command line, and the real `bremlo logs view`."""

import contextlib
import encodings.idna
import multiprocessing
import os
import select
import shutil
import signal
import socket
import stat
import struct
import subprocess
import sys
import tempfile
import time
import urllib.request

import pytest
from bremlo.cli.logs import CALLBACK_TOKEN_ENV, IDLE_TIMEOUT, MAX_CONNECTIONS, READY_FD_ENV, SOCKET_FD_ENV
from loopback import free_port

RUN = "/r/Purvane_2024Jan05_13:07:09.123456"


def viewer_owner(pm, **attrs):
    obj = object.__new__(pm.PurvaneMain)
    obj.__dict__.update(
        {
            "watchdeck": True,
            "runinfo_dir": RUN,
            "watchdeck_host": "localhost",
            "watchdeck_port": "",
            "watchdeck_callback_url": None,
            "watchdeck_callback_token": None,
        }
        | attrs
    )
    return obj


class Handed:
    """What the run handed the viewer as its socket, seen as it started."""

    def __init__(self, kwargs):
        fd = int(kwargs["env"][SOCKET_FD_ENV])
        self.passed = sorted(kwargs["pass_fds"]) == sorted([fd, int(kwargs["env"][READY_FD_ENV])])
        self.token = kwargs["env"].get(CALLBACK_TOKEN_ENV)
        with socket.socket(fileno=os.dup(fd)) as sock:
            self.listening = sock.getsockopt(socket.SOL_SOCKET, socket.SO_ACCEPTCONN) == 1
            self.address = sock.getsockname()


@pytest.fixture
def popen(pm, monkeypatch):
    started = []

    class FakePopen:
        def __init__(self, argv, **kwargs):
            started.append(argv)
            self.handed = Handed(kwargs)
            self.signals = []
            os.write(int(kwargs["env"][READY_FD_ENV]), b"1")  # serving at once

        def terminate(self):
            self.signals.append(signal.SIGTERM)

    fake_subprocess = type("S", (), {"Popen": FakePopen})
    monkeypatch.setattr(pm, "subprocess", fake_subprocess)
    return started


# The framework command of this installation, whatever the search path holds.
BREMLO = os.path.join(os.path.dirname(sys.executable), "bremlo")
BASE = [BREMLO, "logs", "view", RUN, "--watchdeck", "--host=localhost"]


def said_port(caplog):
    (said,) = [r.getMessage() for r in caplog.records if "Live log viewer of this run: " in r.getMessage()]
    assert said.startswith("Live log viewer of this run: http://127.0.0.1:")
    return int(said.rstrip("/").rsplit(":", 1)[1])


@pytest.mark.parametrize(
    "attrs, rest",
    [
        ({}, [RUN, "--watchdeck", "--host=localhost", "-q"]),
        ({"watchdeck_port": "0"}, [RUN, "--watchdeck", "--host=localhost", "--port=0", "-q"]),
        (
            {"watchdeck_callback_url": "http://cb"},
            [RUN, "--watchdeck", "--host=localhost", "--callback-url=http://cb", "--no-browser", "-q"],
        ),
        # The token travels in the viewer's environment, never on its
        # command line, which every user can read.
        ({"watchdeck_callback_token": "-Xk9 tok"}, [RUN, "--watchdeck", "--host=localhost", "-q"]),
        (
            {"watchdeck_port": "0", "watchdeck_callback_url": "u", "watchdeck_callback_token": "t"},
            [RUN, "--watchdeck", "--host=localhost", "--port=0", "--callback-url=u", "--no-browser", "-q"],
        ),
        # Values that begin with a dash stay values.
        (
            {"runinfo_dir": "-r/Purvane_1", "watchdeck_callback_url": "--help"},
            [
                "./-r/Purvane_1",
                "--watchdeck",
                "--host=localhost",
                "--callback-url=--help",
                "--no-browser",
                "-q",
            ],
        ),
    ],
)
def test_viewer_command_line(pm, popen, caplog, attrs, rest):
    obj = viewer_owner(pm, **attrs)
    with caplog.at_level("DEBUG"):
        obj.start_watchdeck()
    assert popen == [[BREMLO, "logs", "view", *rest]]
    run = attrs.get("runinfo_dir", RUN)
    assert [r.getMessage() for r in caplog.records if r.name == "root"] == ["runinfo_dir: " + run]
    handed = obj.watchdeck_process.handed
    assert handed.token == attrs.get("watchdeck_callback_token")
    assert "tok" not in caplog.text
    # The viewer was handed a socket listening where the run says it is,
    # by its number, and the run kept no copy of it.
    assert handed.passed and handed.listening
    assert handed.address[:2] == ("127.0.0.1", said_port(caplog))
    with pytest.raises(ConnectionRefusedError):
        socket.create_connection(handed.address[:2], timeout=10).close()
    obj.stop_watchdeck()
    assert obj.watchdeck_process.signals == [signal.SIGTERM]


@pytest.mark.parametrize("attrs", [{"watchdeck": False}, {"runinfo_dir": None}, {"runinfo_dir": ""}])
def test_no_viewer_without_request_or_run_directory(pm, popen, attrs):
    obj = viewer_owner(pm, **attrs)
    obj.start_watchdeck()
    assert popen == [] and obj.watchdeck_process is None
    obj.stop_watchdeck()


def refuse_to_start(argv, **kwargs):
    raise FileNotFoundError(2, "No such file or directory", argv[0])


def never_started(argv, **kwargs):
    raise AssertionError("a viewer was started")


@pytest.mark.parametrize(
    "attrs, popen_fn, reason",
    [
        ({"watchdeck_host": None}, never_started, "expected str"),
        ({}, refuse_to_start, "No such file or directory"),
        ({"watchdeck_port": "web"}, never_started, "the port 'web' is not a port number (0 to 65535)"),
        ({"watchdeck_port": "65536"}, never_started, "the port '65536' is not a port number (0 to 65535)"),
        ({"watchdeck_port": "HELD"}, never_started, "Address already in use"),
    ],
)
def test_viewer_that_cannot_start_is_a_warning(pm, logs, monkeypatch, attrs, popen_fn, reason):
    # The viewer only shows the clean: the clean goes on without it, and no
    # address is said.
    monkeypatch.setattr(pm, "subprocess", type("S", (), {"Popen": staticmethod(popen_fn)}))
    with socket.create_server(("127.0.0.1", 0)) as other:
        if attrs.get("watchdeck_port") == "HELD":
            attrs = attrs | {"watchdeck_port": str(other.getsockname()[1])}
        obj = viewer_owner(pm, **attrs)
        obj.start_watchdeck()
    assert obj.watchdeck_process is None
    (warning,) = logs.messages("WARNING")
    assert warning.startswith("The live log viewer could not be started (")
    assert reason in warning and warning.endswith("); the clean goes on without it.")
    assert not [m for m in logs.messages("INFO") if "Live log viewer of this run" in m]
    obj.stop_watchdeck()


def test_without_a_command_beside_the_interpreter_the_interpreter_runs_it(pm, popen, monkeypatch, tmp_path):
    # An interpreter outside a virtual environment has no console script
    # beside it: the interpreter itself runs the installed command.
    interpreter = sys.executable
    monkeypatch.setattr(sys, "executable", str(tmp_path / "python"))
    viewer_owner(pm).start_watchdeck()
    ((program, safe_path, run, code, *rest),) = popen
    assert (program, safe_path, run) == (str(tmp_path / "python"), "-P", "-c")
    assert rest == BASE[1:] + ["-q"]
    # That vector, run by the real interpreter, is the framework's command.
    listing = subprocess.run(
        [interpreter, "-P", "-c", code], capture_output=True, text=True, timeout=60, check=False
    )
    assert listing.returncode == 0 and "logs" in listing.stdout


def listening_ports(pid):
    """The TCP ports on which the sockets that process ``pid`` holds listen."""
    inodes = set()
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            target = os.readlink(f"/proc/{pid}/fd/{fd}")
        except FileNotFoundError:
            continue  # closed since the listing (the viewer is starting up)
        if target.startswith("socket:["):
            inodes.add(target[len("socket:[") : -1])
    ports = set()
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        with open(table) as fh:
            for line in list(fh)[1:]:
                fields = line.split()
                if fields[3] == "0A" and fields[9] in inodes:  # listening
                    ports.add(int(fields[1].rsplit(":", 1)[1], 16))
    return ports


@pytest.fixture
def other_bremlo(tmp_path, monkeypatch):
    """The search path holds only another installation's `bremlo`, which
    leaves a marker when started."""
    folder = tmp_path / "other-bin"
    folder.mkdir()
    marker = tmp_path / "other-bremlo-started"
    script = folder / "bremlo"
    script.write_text(f"#!/bin/sh\ntouch {marker}\n")
    script.chmod(0o755)
    monkeypatch.setenv("PATH", str(folder))
    return marker


@pytest.mark.parametrize("port_given", [True, False])
def test_real_viewer_serves_run_directory_until_terminated(pm, tmp_path, logs, other_bremlo, port_given):
    run = tmp_path / "run"
    run.mkdir()
    (run / "Purvane.log").write_text("hello from the run\n")
    obj = viewer_owner(
        pm,
        runinfo_dir=str(run),
        watchdeck_host="127.0.0.1",
        watchdeck_port=str(free_port()) if port_given else "",
        watchdeck_callback_token="never-printed",
    )
    obj.start_watchdeck()
    process = obj.watchdeck_process
    try:
        # Its address is said once, also when the viewer was given no port.
        (said,) = [m for m in logs.messages("INFO") if m.startswith("Live log viewer of this run: ")]
        address = said.rsplit(" ", 1)[1]
        if port_given:
            assert address == f"http://127.0.0.1:{obj.watchdeck_port}/"
        # The viewer's own socket, listening from the moment it is said.
        assert int(address.rstrip("/").rsplit(":", 1)[1]) in listening_ports(process.pid)
        with open(f"/proc/{process.pid}/cmdline", "rb") as fh:
            assert b"never-printed" not in fh.read()
        body = None
        deadline = time.monotonic() + 30
        while body is None and time.monotonic() < deadline:
            try:
                with urllib.request.urlopen(address + "Purvane.log", timeout=5) as reply:
                    body = reply.read().decode()
            except OSError:
                time.sleep(0.05)
        assert body == "hello from the run\n"
    finally:
        obj.stop_watchdeck()
    assert process.wait(timeout=30) == 0
    obj.stop_watchdeck()  # already ended: no error
    assert not other_bremlo.exists()


def test_a_viewer_that_ends_before_it_serves_is_one_warning_and_never_said(pm, tmp_path, logs, monkeypatch):
    # The viewer's interpreter ends as it starts (a broken installation).
    (tmp_path / "sitecustomize.py").write_text(
        "import os, sys\nif sys.argv[1:3] == ['logs', 'view']:\n    os._exit(3)\n"
    )
    monkeypatch.setenv("PYTHONPATH", str(tmp_path))
    run = tmp_path / "run"
    run.mkdir()
    obj = viewer_owner(pm, runinfo_dir=str(run), watchdeck_host="127.0.0.1")
    obj.start_watchdeck()
    assert obj.watchdeck_process is None
    assert logs.messages("WARNING") == [
        "The live log viewer could not be started (it ended before it served, with exit status 3);"
        " the clean goes on without it."
    ]
    assert not [m for m in logs.messages("INFO") if "Live log viewer of this run" in m]
    obj.stop_watchdeck()


# An exit that takes a while (exit handlers of the interpreter): the viewer
# marks when it has begun.
SLOW_EXIT = """\
import atexit
import os
import time


def _slow_exit():
    open(os.environ["VIEWER_EXITING"], "w").close()
    time.sleep(1)


atexit.register(_slow_exit)
"""


def test_a_second_stop_request_while_the_viewer_ends_is_ignored(tmp_path):
    # The run asks its viewer to stop, and the viewer is asked once more when
    # the run itself ends (it ends with its run): that one must not cut the
    # exit short with a traceback on the run's console.
    (tmp_path / "sitecustomize.py").write_text(SLOW_EXIT)
    exiting = tmp_path / "exiting"
    env = dict(os.environ, PYTHONPATH=str(tmp_path), VIEWER_EXITING=str(exiting))
    viewer = subprocess.Popen(
        [BREMLO, "logs", "view", str(tmp_path), "--host", "127.0.0.1"],
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
        env=env,
    )
    try:
        assert select.select([viewer.stdout], [], [], 30)[0]
        assert viewer.stdout.readline().startswith("Serving ")
        viewer.send_signal(signal.SIGTERM)
        end = time.monotonic() + 30
        while not exiting.exists():
            assert time.monotonic() < end, "the viewer never began its exit"
            time.sleep(0.01)
        viewer.send_signal(signal.SIGTERM)
        _, err = viewer.communicate(timeout=30)
    finally:
        if viewer.poll() is None:
            viewer.kill()
            viewer.communicate()
    assert (viewer.returncode, err) == (0, "")


# A test of who may read through the viewer runs as several users.  The
# children that change user load nothing afterwards: the interpreter's files
# may be root's alone (host names go through the idna codec).
encodings.idna  # noqa: B018 - loaded here, before any child changes user
as_root_only = pytest.mark.skipif(os.geteuid() != 0, reason="reading as other users needs root")
NOBODY = 65534
fork = multiprocessing.get_context("fork")


def become(uid):
    os.setgroups([])
    os.setgid(uid)
    os.setuid(uid)


def fetch_in_child(uid, port, path, half_close, answers):
    # A bare request: the interpreter's own files (codecs loaded on first
    # use) are root's alone.
    become(uid)
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=10) as sock:
            sock.sendall(f"GET /{path} HTTP/1.0\r\n\r\n".encode())
            if half_close:
                sock.shutdown(socket.SHUT_WR)
            answers.put(int(sock.makefile("rb").readline().split()[1]))
    except (OSError, IndexError) as exc:
        answers.put(repr(exc))


def status_as(uid, port, path, half_close=False):
    """The HTTP status a process of ``uid`` gets for ``path`` (its side of
    the connection shut once the request is sent, with ``half_close``); it
    waits (bounded) for the viewer to answer."""
    end = time.monotonic() + 30
    while True:
        answers = fork.Queue()
        child = fork.Process(target=fetch_in_child, args=(uid, port, path, half_close, answers))
        child.start()
        child.join(30)
        if child.is_alive():
            child.kill()
            child.join()
        answer = answers.get(timeout=5) if child.exitcode == 0 else f"exit {child.exitcode}"
        if isinstance(answer, int) or time.monotonic() > end:
            return answer
        time.sleep(0.05)


@as_root_only
def test_viewer_of_the_run_refuses_other_local_users(pm, tmp_path):
    # A private run directory (0700, root's): another user reads nothing of
    # it through the viewer that the run starts.
    run = tmp_path / "run"
    run.mkdir(mode=0o700)
    (run / "Purvane.log").write_text("the run's log\n")
    (run / "env.txt").write_text("Environment variables:\n")
    port = free_port()
    obj = viewer_owner(pm, runinfo_dir=str(run), watchdeck_host="localhost", watchdeck_port=str(port))
    obj.start_watchdeck()
    try:
        for path in ("Purvane.log", "env.txt", ""):
            assert status_as(0, port, path) == 200, path
            assert status_as(NOBODY, port, path) == 403, path
    finally:
        obj.stop_watchdeck()
        obj.watchdeck_process.wait(timeout=30)


def serve_in_child(uid, directory, port):
    from bremlo.cli.logs import view

    become(uid)
    sys.exit(view([directory, "--watchdeck", "--host", "localhost", "--port", str(port), "-q"]))


@pytest.fixture
def shared_run():
    """A run directory every user may read, so that a viewer of any user
    serves it; only the viewer's check keeps others out."""
    folder = tempfile.mkdtemp(prefix="viewer-run-")
    os.chmod(folder, 0o755)
    with open(os.path.join(folder, "Purvane.log"), "w") as fh:
        fh.write("the run's log\n")
    yield folder
    shutil.rmtree(folder, ignore_errors=True)


@as_root_only
@pytest.mark.parametrize(
    "reader, status",
    [(NOBODY, 200), (0, 200), (NOBODY - 1, 403)],
    ids=["the-run-user", "root", "another-user"],
)
def test_viewer_of_a_user_serves_that_user_and_root_only(shared_run, reader, status):
    port = free_port()
    viewer = fork.Process(target=serve_in_child, args=(NOBODY, shared_run, port))
    viewer.start()
    try:
        assert status_as(reader, port, "Purvane.log") == status
    finally:
        viewer.terminate()
        viewer.join(30)
        if viewer.is_alive():
            viewer.kill()
            viewer.join()


# --- serving: many peers at once, idle and vanishing ones ------------------


def first_line_status(sock):
    """The status of the reply on ``sock``; None when it closed unanswered."""
    line = sock.makefile("rb").readline()
    return int(line.split()[1]) if line else None


def ask(port, request=b"GET /Purvane.log HTTP/1.0\r\n\r\n", half_close=False):
    """The status this process gets for ``request``."""
    with socket.create_connection(("127.0.0.1", port), timeout=10) as sock:
        sock.sendall(request)
        if half_close:
            sock.shutdown(socket.SHUT_WR)
        return first_line_status(sock)


def wait_ended(process, bound=30):
    """Waits for the viewer's end on its pidfd; kills it past ``bound``."""
    pidfd = os.pidfd_open(process.pid)
    try:
        ended = select.select([pidfd], [], [], bound)[0]
    finally:
        os.close(pidfd)
    if not ended:
        process.kill()
    return process.wait()


class Viewer:
    """The run's viewer: its port, what it wrote on the run's console, and
    the run directory it serves."""

    def __init__(self, port, console, run):
        self.port = port
        self.console = console
        self.run = run


@contextlib.contextmanager
def console_to(path):
    """Standard error of this process (the run's console, which the viewer
    inherits) goes to ``path`` meanwhile."""
    saved = os.dup(2)
    try:
        with open(path, "wb") as fh:
            os.dup2(fh.fileno(), 2)
        yield
    finally:
        os.dup2(saved, 2)
        os.close(saved)


@pytest.fixture
def viewer(pm, tmp_path, logs):
    """The run's viewer of a private run directory, asked for no port, once
    it answers the run's own user; big.bin is larger than what the sockets
    of a connection hold."""
    run = tmp_path / "run"
    run.mkdir(mode=0o700)
    (run / "Purvane.log").write_text("the run's log\n")
    (run / "big.bin").write_bytes(os.urandom(16 << 20))
    console = tmp_path / "console"
    obj = viewer_owner(pm, runinfo_dir=str(run), watchdeck_host="127.0.0.1")
    with console_to(console):
        obj.start_watchdeck()
    try:
        (said,) = [m for m in logs.messages("INFO") if m.startswith("Live log viewer of this run: ")]
        port = int(said.rstrip("/").rsplit(":", 1)[1])
        end = time.monotonic() + 30
        while True:
            try:
                assert ask(port) == 200
                break
            except OSError:
                assert time.monotonic() < end, "the viewer never answered"
                time.sleep(0.05)
        yield Viewer(port, console, run)
    finally:
        obj.stop_watchdeck()
        wait_ended(obj.watchdeck_process)


@pytest.mark.long(5)
def test_an_idle_connection_neither_holds_the_owner_nor_stays_open(viewer):
    # A browser's preconnect: connected, never a request.
    with socket.create_connection(("127.0.0.1", viewer.port), timeout=30) as idle:
        assert ask(viewer.port) == 200
        started = time.monotonic()
        assert idle.recv(1) == b""  # closed by the viewer
    assert time.monotonic() - started < IDLE_TIMEOUT + 10


@pytest.mark.long(5)
def test_a_request_sent_a_byte_at_a_time_is_closed_at_its_deadline(viewer):
    # Each byte comes well within the time-out; the request as a whole never does.
    with socket.create_connection(("127.0.0.1", viewer.port), timeout=30) as slow:
        started = time.monotonic()
        closed = False
        for byte in b"GET / HTTP/1.0\r\nX-Padding: " + b"x" * 60:
            if select.select([slow], [], [], 1.0)[0]:
                closed = slow.recv(1) == b""
                break
            try:
                slow.send(bytes([byte]))
            except OSError:
                closed = True
                break
        assert closed, "the viewer kept the connection open"
    assert time.monotonic() - started < IDLE_TIMEOUT + 3


def asking(port, path):
    """A connection that has asked for ``path``."""
    sock = socket.create_connection(("127.0.0.1", port), timeout=30)
    sock.sendall(f"GET /{path} HTTP/1.0\r\n\r\n".encode())
    return sock


def viewer_end_state(port, client):
    """The TCP state of the viewer's end of ``client``'s connection ("01":
    established), None once it is gone."""
    local, remote = f":{port:04X}", f":{client.getsockname()[1]:04X}"
    with open("/proc/net/tcp") as fh:
        for fields in (line.split() for line in fh):
            if fields[1].endswith(local) and fields[2].endswith(remote):
                return fields[3]
    return None


def drained(sock):
    """The bytes left of the reply, up to the viewer's close."""
    total = 0
    with contextlib.suppress(ConnectionResetError):
        while chunk := sock.recv(1 << 20):
            total += len(chunk)
    return total


@pytest.mark.long(11)
def test_a_slow_reader_is_served_to_the_end_and_a_stalled_one_is_closed(viewer):
    # Both fill what the sockets hold at once; from then on the one takes
    # 1 KiB every 100 ms (each 64 KiB of the file takes longer than the
    # time-out), the other nothing.
    size = (viewer.run / "big.bin").stat().st_size
    with asking(viewer.port, "big.bin") as slow, asking(viewer.port, "big.bin") as stalled:
        taken = len(slow.recv(1024))
        assert stalled.recv(12) == b"HTTP/1.0 200"
        end = time.monotonic() + 60
        while viewer_end_state(viewer.port, stalled) == "01":
            assert time.monotonic() < end, "the stalled reader was never closed"
            taken += len(slow.recv(1024))
            time.sleep(0.1)
        # The slow one, stalled at the viewer as long, goes on for longer
        # than the time-out.
        end = time.monotonic() + IDLE_TIMEOUT + 1
        while time.monotonic() < end:
            taken += len(slow.recv(1024))
            time.sleep(0.1)
        assert viewer_end_state(viewer.port, slow) == "01"
        assert taken + drained(slow) > size  # with the head
        assert drained(stalled) < size


@pytest.mark.parametrize("kind", ["fifo", "socket", "device"])
def test_only_files_and_folders_are_served(viewer, kind):
    # Refused at once and never opened: opening a named pipe waits for a
    # writer, a device may do more than read.
    special = viewer.run / "special"
    if kind == "fifo":
        os.mkfifo(special)
    elif kind == "socket":
        os.mknod(special, stat.S_IFSOCK | 0o600)
    else:
        special.symlink_to("/dev/zero")
    assert ask(viewer.port, b"GET /special HTTP/1.0\r\n\r\n") == 403
    assert ask(viewer.port, b"GET / HTTP/1.0\r\n\r\n") == 200  # the folder lists it


def test_connections_beyond_the_bound_are_told_busy_until_one_ends(viewer):
    with contextlib.ExitStack() as held:
        idle = [
            held.enter_context(socket.create_connection(("127.0.0.1", viewer.port), timeout=10))
            for _ in range(MAX_CONNECTIONS)
        ]
        # Accepted in order: by then every connection before it is served.
        assert ask(viewer.port) == 503
        idle.pop().close()
        end = time.monotonic() + 30
        while (status := ask(viewer.port)) != 200 and time.monotonic() < end:
            time.sleep(0.05)
        assert status == 200


def reset(sock):
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    sock.close()


def reset_before_the_request(port):
    reset(socket.create_connection(("127.0.0.1", port), timeout=10))


def reset_during_the_reply(port):
    sock = socket.create_connection(("127.0.0.1", port), timeout=10)
    sock.sendall(b"GET /big.bin HTTP/1.0\r\n\r\n")
    assert sock.recv(64).startswith(b"HTTP/1.0 200")
    reset(sock)


@pytest.mark.parametrize("peer", [reset_before_the_request, reset_during_the_reply])
def test_a_peer_that_resets_costs_the_console_nothing(peer, viewer):
    for _ in range(5):
        peer(viewer.port)
    assert ask(viewer.port) == 200
    assert viewer.console.read_text() == ""


@pytest.mark.parametrize(
    "reader, status",
    [(None, 200), pytest.param(NOBODY, 403, marks=as_root_only)],
    ids=["the-run-user", "another-user"],
)
def test_a_request_half_closed_once_sent_is_judged_by_its_user(viewer, reader, status):
    # HTTP/1.0 clients may shut their side once the request is sent.
    if reader is None:
        assert ask(viewer.port, half_close=True) == status
    else:
        assert status_as(reader, viewer.port, "Purvane.log", half_close=True) == status


def hold_idle_connections(uid, port, count, opened, release, answers):
    become(uid)
    try:
        peers = [socket.create_connection(("127.0.0.1", port), timeout=10) for _ in range(count)]
        opened.set()
        release.wait(60)
        answers.put([first_line_status(peer) for peer in peers])
    except OSError as exc:
        opened.set()
        answers.put(repr(exc))


@as_root_only
def test_idle_connections_of_another_user_never_hold_the_owner(viewer):
    count = 50
    opened, release, answers = fork.Event(), fork.Event(), fork.Queue()
    holder = fork.Process(
        target=hold_idle_connections, args=(NOBODY, viewer.port, count, opened, release, answers)
    )
    holder.start()
    try:
        assert opened.wait(30)
        # Their connections stay open, silent, while the owner asks.
        assert ask(viewer.port) == 200
    finally:
        release.set()
        statuses = answers.get(timeout=60)
        holder.join(30)
        if holder.is_alive():
            holder.kill()
            holder.join()
    # Each was told 403 though it never sent a request.
    assert statuses == [403] * count
