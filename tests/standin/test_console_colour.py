"""Console lines are coloured only on a terminal, and NO_COLOR turns colour off."""

import io
import logging
import os
import pty
import select
import subprocess
import sys
import time

import pytest
from bremlo.log.ostrel import ColouredScreenFormatter, ScreenHandler


class Stream(io.StringIO):
    def __init__(self, terminal):
        super().__init__()
        self.terminal = terminal

    def isatty(self):
        return self.terminal


def emit(stream, level=logging.WARNING):
    handler = ScreenHandler(stream)
    handler.setFormatter(ColouredScreenFormatter())
    handler.emit(logging.LogRecord("t", level, __file__, 1, "disk low", None, None))
    return stream.getvalue()


@pytest.mark.parametrize(
    "stream, no_color, coloured",
    [
        (Stream(True), None, True),
        (Stream(True), "", True),
        (Stream(True), "1", False),
        (Stream(True), "false", False),
        (Stream(False), None, False),
        (io.StringIO(), None, False),
    ],
    ids=["terminal", "terminal-empty-no-color", "no-color", "no-color-any-value", "pipe", "file"],
)
def test_colour_follows_the_stream_and_no_color(monkeypatch, stream, no_color, coloured):
    if no_color is None:
        monkeypatch.delenv("NO_COLOR", raising=False)
    else:
        monkeypatch.setenv("NO_COLOR", no_color)
    text = emit(stream)
    assert ("\033[" in text) is coloured
    assert text.endswith(": disk low\n")
    plain = text.replace("\033[33m", "").replace("\033[0m", "")
    assert plain.split(": ", 1)[1] == "WARNING: disk low\n"


def test_closed_stream_is_no_terminal(monkeypatch):
    monkeypatch.delenv("NO_COLOR", raising=False)
    stream = Stream(True)

    def closed():
        raise ValueError("I/O operation on closed file")

    stream.isatty = closed
    assert "\033[" not in emit(stream)


def test_formatter_on_another_handler_writes_plain_text(monkeypatch):
    monkeypatch.delenv("NO_COLOR", raising=False)
    stream = Stream(True)
    handler = logging.StreamHandler(stream)
    handler.setFormatter(ColouredScreenFormatter())
    handler.emit(logging.LogRecord("t", logging.ERROR, __file__, 1, "x", None, None))
    assert "\033[" not in stream.getvalue()


def run_on(console, tmp_path, **env):
    """Output of a short failing `bremlo clean` whose console is a terminal or a pipe."""
    command = [os.path.join(os.path.dirname(sys.executable), "bremlo"), "clean"]
    command += ["--testbed-file", str(tmp_path / "missing.yaml"), "--clean-file", str(tmp_path / "c.yaml")]
    command += ["--runinfo-dir", str(tmp_path / "runs"), "--archive-dir", str(tmp_path / "archive")]
    command += ["--no-mail", "--no-upload"]
    environ = {k: v for k, v in os.environ.items() if k != "NO_COLOR"} | env
    if console == "pipe":
        done = subprocess.run(command, env=environ, capture_output=True, timeout=120, check=False)
        return done.stdout + done.stderr
    master, slave = pty.openpty()
    proc = subprocess.Popen(command, env=environ, stdout=slave, stderr=slave, stdin=subprocess.DEVNULL)
    os.close(slave)
    out, deadline = b"", time.monotonic() + 120
    try:
        while time.monotonic() < deadline:
            if select.select([master], [], [], 1.0)[0]:
                try:
                    chunk = os.read(master, 65536)
                except OSError:  # the child closed the terminal
                    break
                if not chunk:
                    break
                out += chunk
            elif proc.poll() is not None:
                break
    finally:
        os.close(master)
        if proc.poll() is None:
            proc.kill()
        proc.wait(timeout=30)
    return out


@pytest.mark.parametrize(
    "console, env, coloured",
    [("terminal", {}, True), ("terminal", {"NO_COLOR": "1"}, False), ("pipe", {}, False)],
)
def test_whole_command_colours_only_a_terminal(tmp_path, console, env, coloured):
    out = run_on(console, tmp_path, **env)
    assert b"ERROR" in out, out
    assert (b"\033[" in out) is coloured
