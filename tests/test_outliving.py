"""The suite's own check that no process a test started outlives the
session (outliving.py), run on a session of its own."""

import os
import subprocess
import sys
import time

import pytest
from forked import for_these_cores, run_in_child
from markers import read_marker, wait_for_marker, write_marker

HERE = os.path.dirname(os.path.abspath(__file__))

LEAKY = """
import os, signal, subprocess, sys, time

def test_forks_a_stray():
    if os.fork() == 0:
        signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGTERM, signal.SIGINT})
        os.setsid()
        # Nothing of the session's held: its end waits for none of it.
        null = os.open(os.devnull, os.O_RDWR)
        for fd in (0, 1, 2):
            os.dup2(null, fd)
        os.closerange(3, 1 << 16)
        time.sleep(600)
        os._exit(0)

def test_starts_a_stray_command():
    subprocess.Popen(
        [sys.executable, "-c", "import time; time.sleep(600)"],
        start_new_session=True, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
    )

def test_tidy():
    pass
"""


@pytest.mark.parametrize("workers", ["0", "2"])
def test_a_session_names_and_ends_the_processes_its_tests_left(tmp_path, workers):
    (tmp_path / "test_leaky.py").write_text(LEAKY)
    env = dict(os.environ, PYTHONPATH=HERE)
    env.pop("BREMLO_TEST_SESSION", None)  # a session of its own
    done = subprocess.run(
        [sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider", "-p", "outliving", "-n", workers],
        cwd=tmp_path,
        env=env,
        stdin=subprocess.DEVNULL,
        capture_output=True,
        text=True,
        timeout=120,
        check=False,
    )
    out = done.stdout
    assert done.returncode == 1, out + done.stderr
    assert "3 passed" in out
    told = out.split("processes started by tests outlived the session", 1)[1].splitlines()[1:]
    told = [line for line in told if line.startswith("pid ")]
    assert len(told) == 2, out
    assert any("test_leaky.py::test_forks_a_stray" in line for line in told), out
    assert any(
        "test_leaky.py::test_starts_a_stray_command" in line and "time.sleep(600)" in line for line in told
    )
    # Ended, so that none keeps the session's output open.
    pids = [int(line.split()[1]) for line in told]
    end = time.monotonic() + 30
    while any(map(_running, pids)) and time.monotonic() < end:
        time.sleep(0.05)
    assert not any(map(_running, pids))


def _running(pid):
    try:
        with open(f"/proc/{pid}/stat") as fh:
            return fh.read().rsplit(")", 1)[1].split()[0] not in ("Z", "X")
    except OSError:
        return False


def _hangs_with_processes_of_its_own(folder):
    """Leaves an orphan in a session of its own, starts a command in a
    session of its own, and hangs."""
    pid = os.fork()
    if pid == 0:
        os.setsid()
        if os.fork() == 0:
            write_marker(os.path.join(folder, "orphan"), str(os.getpid()))
            time.sleep(600)
        os._exit(0)
    os.waitpid(pid, 0)
    command = [sys.executable, "-c", "import os, time; os.setsid(); time.sleep(600)"]
    write_marker(
        os.path.join(folder, "command"), str(subprocess.Popen(command, stdin=subprocess.DEVNULL).pid)
    )
    wait_for_marker(os.path.join(folder, "orphan"))
    time.sleep(600)


def test_a_hung_forked_piece_is_ended_with_all_it_started(tmp_path):
    # A session of its own leaves the piece's process group, and an orphan
    # its tree: neither outlives the piece's time bound.
    with pytest.raises(AssertionError, match="child did not finish within"):
        run_in_child(_hangs_with_processes_of_its_own, str(tmp_path), patience=for_these_cores(15))
    started = [int(read_marker(tmp_path / name)) for name in ("orphan", "command")]
    end = time.monotonic() + 30
    while any(map(_running, started)) and time.monotonic() < end:
        time.sleep(0.05)
    assert not [pid for pid in started if _running(pid)]
