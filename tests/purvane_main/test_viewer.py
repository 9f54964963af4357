"""The live log viewer: its command line, and the real `bremlo logs view`."""

import os
import signal
import sys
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


BASE = ["bremlo", "logs", "view", RUN, "--watchdeck", "--host", "HOST"]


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


def test_host_left_unset_fails_the_start(pm):
    obj = viewer_owner(pm, watchdeck_host=None)
    with pytest.raises(TypeError):
        obj.start_watchdeck()
    assert not hasattr(obj, "watchdeck_process")


def listening_port(pid, bound=60):
    """The loopback TCP port that process `pid` listens on, once it does."""
    end = time.monotonic() + bound
    while time.monotonic() < end:
        sockets = set()
        for fd in os.listdir(f"/proc/{pid}/fd"):
            try:
                target = os.readlink(f"/proc/{pid}/fd/{fd}")
            except OSError:
                continue
            if target.startswith("socket:["):
                sockets.add(target[len("socket:[") : -1])
        with open(f"/proc/{pid}/net/tcp") as fh:
            for line in list(fh)[1:]:
                fields = line.split()
                if fields[3] == "0A" and fields[9] in sockets:  # listening
                    return int(fields[1].split(":")[1], 16)
        time.sleep(0.05)
    raise AssertionError(f"process {pid} listens on no port")


def test_real_viewer_serves_run_directory_until_terminated(pm, tmp_path, monkeypatch):
    bindir = os.path.dirname(sys.executable)
    monkeypatch.setenv("PATH", bindir + os.pathsep + os.environ.get("PATH", ""))
    (tmp_path / "Purvane.log").write_text("hello from the run\n")
    # port 0: the viewer takes a free one, read back from its own socket
    obj = viewer_owner(
        pm,
        runinfo_dir=str(tmp_path),
        watchdeck_host="127.0.0.1",
        watchdeck_port="0",
        watchdeck_callback_token="never-printed",
    )
    obj.start_watchdeck()
    process = obj.watchdeck_process
    try:
        port = listening_port(process.pid)
        body = None
        for _ in range(200):
            try:
                with urllib.request.urlopen(f"http://127.0.0.1:{port}/Purvane.log", timeout=5) as reply:
                    body = reply.read().decode()
                break
            except OSError:
                time.sleep(0.05)
        assert body == "hello from the run\n"
    finally:
        obj.stop_watchdeck()
    assert process.wait(timeout=30) == 0
    obj.stop_watchdeck()  # already ended: no error
