"""The live log viewer: its command line, and the real `bremlo logs view`."""

import encodings.idna
import multiprocessing
import os
import random
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import urllib.request

import pytest

RUN = "/r/Purvane_2024Jan05_13:07:09.123456"


def viewer_owner(pm, **attrs):
    obj = object.__new__(pm.PurvaneMain)
    obj.__dict__.update(
        {
            "watchdeck": True,
            "runinfo_dir": RUN,
            "watchdeck_host": "HOST",
            "watchdeck_port": "",
            "watchdeck_callback_url": None,
            "watchdeck_callback_token": None,
        }
        | attrs
    )
    return obj


@pytest.fixture
def popen(pm, monkeypatch):
    started = []

    class FakePopen:
        def __init__(self, argv, **kwargs):
            started.append(argv)
            self.signals = []

        def terminate(self):
            self.signals.append(signal.SIGTERM)

    fake_subprocess = type("S", (), {"Popen": FakePopen})
    monkeypatch.setattr(pm, "subprocess", fake_subprocess)
    return started


# The framework command of this installation, whatever the search path holds.
BREMLO = os.path.join(os.path.dirname(sys.executable), "bremlo")
BASE = [BREMLO, "logs", "view", RUN, "--watchdeck", "--host", "HOST"]


@pytest.mark.parametrize(
    "attrs, tail",
    [
        ({}, ["-q"]),
        ({"watchdeck_port": "8080"}, ["--port", "8080", "-q"]),
        ({"watchdeck_callback_url": "http://cb"}, ["--callback-url", "http://cb", "--no-browser", "-q"]),
        ({"watchdeck_callback_token": "tok one"}, ["--callback-token", "tok one", "-q"]),
        (
            {"watchdeck_port": "1", "watchdeck_callback_url": "u", "watchdeck_callback_token": "t"},
            ["--port", "1", "--callback-url", "u", "--no-browser", "--callback-token", "t", "-q"],
        ),
    ],
)
def test_viewer_command_line(pm, popen, caplog, attrs, tail):
    obj = viewer_owner(pm, **attrs)
    with caplog.at_level("DEBUG"):
        obj.start_watchdeck()
    assert popen == [BASE + tail]
    assert [r.getMessage() for r in caplog.records if r.name == "root"] == ["runinfo_dir: " + RUN]
    assert "tok one" not in caplog.text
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


@pytest.mark.parametrize(
    "attrs, popen_fn, reason",
    [
        ({"watchdeck_host": None}, None, "expected str"),
        ({}, refuse_to_start, "No such file or directory"),
    ],
)
def test_viewer_that_cannot_start_is_a_warning(pm, logs, monkeypatch, attrs, popen_fn, reason):
    # The viewer only shows the clean: the clean goes on without it.
    if popen_fn is not None:
        monkeypatch.setattr(pm, "subprocess", type("S", (), {"Popen": staticmethod(popen_fn)}))
    obj = viewer_owner(pm, **attrs)
    obj.start_watchdeck()
    assert obj.watchdeck_process is None
    (warning,) = logs.messages("WARNING")
    assert warning.startswith("The live log viewer could not be started (")
    assert reason in warning and warning.endswith("); the clean goes on without it.")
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


def port_zero_range():
    with open("/proc/sys/net/ipv4/ip_local_port_range") as fh:
        return [int(word) for word in fh.read().split()]


def free_port():
    """A free port below the range the system hands out for port 0, so that
    no neighbouring test binding port 0 can take it before the viewer does."""
    lowest = port_zero_range()[0]
    for port in random.sample(range(max(1024, lowest - 8192), lowest), 200):
        with socket.socket() as s:
            try:
                s.bind(("127.0.0.1", port))
            except OSError:
                continue
            return port
    raise AssertionError("no free port below the port-0 range")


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
        else:
            # One the system never hands out on its own, so none can take it
            # before the viewer binds it.
            assert int(address.rstrip("/").rsplit(":", 1)[1]) < port_zero_range()[0]
        body = None
        for _ in range(200):
            try:
                with urllib.request.urlopen(address + "Purvane.log", timeout=5) as reply:
                    body = reply.read().decode()
                break
            except OSError:
                time.sleep(0.05)
        assert body == "hello from the run\n"
    finally:
        obj.stop_watchdeck()
    assert process.wait(timeout=30) == 0
    obj.stop_watchdeck()  # already ended: no error
    assert not other_bremlo.exists()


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


def fetch_in_child(uid, port, path, answers):
    # A bare request: the interpreter's own files (codecs loaded on first
    # use) are root's alone.
    become(uid)
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=10) as sock:
            sock.sendall(f"GET /{path} HTTP/1.0\r\n\r\n".encode())
            answers.put(int(sock.makefile("rb").readline().split()[1]))
    except OSError as exc:
        answers.put(repr(exc))


def status_as(uid, port, path):
    """The HTTP status a process of ``uid`` gets for ``path``; it waits
    (bounded) for the viewer to answer."""
    end = time.monotonic() + 30
    while True:
        answers = fork.Queue()
        child = fork.Process(target=fetch_in_child, args=(uid, port, path, answers))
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
