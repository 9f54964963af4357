"""Whole-command runs that are cut short or starved: special files named as
input, SIGTERM, SIGHUP and SIGKILL at several points of a run, Ctrl-C while
the archive is written, and a file-size limit reached mid-run (standing in
for a full disk).  Each holds for `bremlo clean` and for `purvane`."""

import glob
import json
import os
import resource
import shutil
import signal
import socket
import subprocess
import threading
import time
import zipfile

import pytest
from wholerun import (
    BIN,
    RUN_TIMEOUT,
    children,
    example,
    flag,
    kill_group,
    run_archives,
    start_in_session,
    wait_gone,
    write_clean_file,
    write_testbed,
    writing_into,
)

HERE = os.path.dirname(os.path.abspath(__file__))
PROGRAMS = ["bremlo", "purvane"]


def limited(size):
    """A preexec_fn that caps the size of any file the run writes."""

    def apply():
        resource.setrlimit(resource.RLIMIT_FSIZE, (size, size))

    return apply


class Started:
    """A run of the whole command in a session of its own."""

    def __init__(self, run, program, args, preexec_fn=None, capture=False, prefix=None):
        self.markers = run.tmp / f"markers{run.count + 1}"
        self.markers.mkdir()
        cmd, self.runinfo, self.archive = run.command(
            program, *args, "--no-mail", legacy=program == "purvane"
        )
        if prefix is not None:
            cmd = [*prefix(self.archive), *cmd]
        env = run.env(PYTHONPATH=HERE, E2E_MARKERS=str(self.markers), E2E_RUNINFO=self.runinfo)
        env["PATH"] = os.pathsep.join([BIN, env.get("PATH", "")])  # the log viewer's command
        # A pipe, not a file: a file-size limit must not cut the console.
        self.proc = start_in_session(cmd, env, preexec_fn=preexec_fn)
        run.track(self.runinfo, self.proc)
        # Drained aside: a worker left behind keeps the pipe open, and must
        # not keep the test from seeing the run's own end.
        self.chunks = []
        self.reader = threading.Thread(target=self._drain, daemon=True)
        self.reader.start()

    def _drain(self):
        for chunk in iter(lambda: self.proc.stdout.read(4096), ""):
            self.chunks.append(chunk)

    def marked(self, count, bound=RUN_TIMEOUT):
        """The markers of `count` devices, once all are there."""
        end = time.monotonic() + bound
        while len(found := sorted(self.markers.glob("*.json"))) < count:
            assert self.proc.poll() is None, self.finish()
            assert time.monotonic() < end, "no clean under way"
            time.sleep(0.05)
        return [json.loads(path.read_text()) for path in found]

    def children(self):
        """Pids of the run's own children (device workers, report server)."""
        return children(self.proc.pid)

    def finish(self, bound=RUN_TIMEOUT):
        """The run's output once its own process has ended."""
        hung = ""
        try:
            self.proc.wait(bound)
        except subprocess.TimeoutExpired:
            kill_group(self.proc)
            hung = "\n[the run hung and was killed]"
        self.reader.join(5)
        return "".join(self.chunks) + hung

    def close(self):
        kill_group(self.proc)
        self.reader.join(5)
        self.proc.stdout.close()

    def zips(self):
        return run_archives(self.archive)

    def archived(self):
        """Names in the run's one archive, which must read back whole."""
        (path,) = self.zips()
        with zipfile.ZipFile(path) as zf:
            assert zf.testzip() is None
            return {os.path.basename(name) for name in zf.namelist()}

    def leftovers(self):
        """Anything in the archive folder other than finished archives."""
        found = glob.glob(os.path.join(self.archive, "**", "*"), recursive=True)
        found += glob.glob(os.path.join(self.archive, "**", ".*"), recursive=True)
        return [p for p in found if os.path.isfile(p) and not p.endswith(".zip")]


@pytest.fixture
def clean_of(run, tmp_path):
    """Starts a clean of two devices by the given cleaner of e2e_cleaners."""
    devices = ["dev1", "dev2"]
    testbed = write_testbed(tmp_path, devices)

    def start(program, cls, *extra):
        args = [flag(program, "testbed_file"), testbed, flag(program, "clean_file")]
        return Started(run, program, [*args, write_clean_file(tmp_path, cls, devices), *extra]), devices

    return start


# ------------------------------------------------------------ special files --


def special_path(tmp_path, kind):
    if kind == "char-device":
        return "/dev/zero"
    path = tmp_path / f"special-{kind}"
    if kind == "fifo":
        os.mkfifo(path)
    elif kind == "directory":
        path.mkdir()
    elif kind == "socket":
        sock = socket.socket(socket.AF_UNIX)
        sock.bind(str(path))
        sock.close()
    return str(path)


@pytest.mark.parametrize(
    "program, option, kind",
    [
        ("bremlo", "clean_file", "char-device"),
        ("bremlo", "testbed_file", "fifo"),
        ("bremlo", "clean_file", "directory"),
        ("bremlo", "testbed_file", "socket"),
        ("purvane", "clean_file", "char-device"),
        ("purvane", "testbed_file", "fifo"),
    ],
)
def test_special_files_are_refused_before_anything_is_copied(run, tmp_path, program, option, kind):
    special = special_path(tmp_path, kind)
    files = {"testbed_file": example("testbed.yaml"), "clean_file": example("clean.yaml"), option: special}
    args = [
        flag(program, "testbed_file"),
        files["testbed_file"],
        flag(program, "clean_file"),
        files["clean_file"],
    ]
    # the limit keeps an endless copy from filling the disk
    started = Started(run, program, args, preexec_fn=limited(16 << 20))
    output = started.finish(bound=60)
    started.close()
    assert started.proc.returncode == 1, output
    assert f"Cannot use {flag(program, option)} '{special}'" in output
    assert "not a regular file" in output
    (run_dir,) = glob.glob(os.path.join(started.runinfo, "Purvane_*"))
    copies = {"testbed_file": "testbed.static.yaml", "clean_file": "testbed.clean.yaml"}
    assert copies[option] not in os.listdir(run_dir)


# ------------------------------------------------------------------ signals --


@pytest.mark.parametrize(
    "program, signum",
    [("bremlo", signal.SIGTERM), ("bremlo", signal.SIGHUP), ("purvane", signal.SIGTERM)],
    ids=["bremlo-SIGTERM", "bremlo-SIGHUP", "purvane-SIGTERM"],
)
def test_term_and_hangup_during_the_clean_take_the_interrupt_road(clean_of, program, signum):
    started, devices = clean_of(program, "Hung")
    try:
        markers = started.marked(len(devices))
        processes = started.children()
        os.kill(started.proc.pid, signum)  # the run alone, as a CI cancel does
        output = started.finish()
        left = wait_gone(processes + [m["pid"] for m in markers])
    finally:
        started.close()
    assert started.proc.returncode == 1, output
    assert left == [], output
    assert "Purvane.log" in started.archived()
    assert started.leftovers() == []


@pytest.mark.parametrize("program", PROGRAMS)
def test_a_killed_run_leaves_no_process_and_no_archive_under_its_name(clean_of, program):
    viewer = [flag(program, "watchdeck"), flag(program, "watchdeck_host"), "127.0.0.1"]
    started, devices = clean_of(program, "Hung", *viewer)
    try:
        markers = started.marked(len(devices))
        helpers = started.children()
        assert len(helpers) == 3  # the workers' launcher, the report server and the log viewer
        processes = helpers + [pid for helper in helpers for pid in children(helper)]
        assert {m["pid"] for m in markers} <= set(processes)
        os.kill(started.proc.pid, signal.SIGKILL)
        started.finish()
        left = wait_gone(processes + [m["pid"] for m in markers])
    finally:
        started.close()
    assert left == []
    assert started.zips() == []


@pytest.mark.parametrize(
    "program, signum",
    [("bremlo", signal.SIGINT), ("bremlo", signal.SIGTERM), ("purvane", signal.SIGINT)],
    ids=["bremlo-SIGINT", "bremlo-SIGTERM", "purvane-SIGINT"],
)
def test_interrupt_while_the_archive_is_written_still_leaves_it_whole(clean_of, program, signum):
    started, devices = clean_of(program, "Bulky")
    try:
        started.marked(len(devices))
        end = time.monotonic() + RUN_TIMEOUT
        while not writing_into(started.proc.pid, started.archive):
            assert started.proc.poll() is None and time.monotonic() < end, started.finish()
            time.sleep(0.005)
        os.kill(started.proc.pid, signum)
        output = started.finish()
    finally:
        started.close()
    assert started.proc.returncode == 1, output
    assert "Interrupted: the run archive is finished first." in output
    assert {"Purvane.log", "dev1.bulk", "dev2.bulk"} <= started.archived()
    assert started.leftovers() == []


# ---------------------------------------------------------------- full disk --


@pytest.mark.parametrize("program", PROGRAMS)
def test_a_full_disk_is_named_once_and_leaves_no_half_files(run, tmp_path, program):
    devices = [f"dev{i}" for i in range(1, 5)]
    testbed = write_testbed(tmp_path, devices)
    args = [
        flag(program, "testbed_file"),
        testbed,
        flag(program, "clean_file"),
        write_clean_file(tmp_path, "Chatty", devices),
    ]
    started = Started(run, program, args, preexec_fn=limited(256 << 10))
    output = started.finish()
    started.close()
    assert started.proc.returncode == 1, output[-3000:]
    assert "--- Logging error ---" not in output
    assert "Traceback" not in output
    # said at most once by each process that writes the log
    assert 1 <= output.count("Logging to ") <= len(devices) + 1, output[-3000:]
    # the console still gets the records after the log file stopped
    assert "Clean finished!" in output
    assert "Purvane has failed at an early stage" not in output
    last = [line for line in output.splitlines() if line.strip()][-1]
    assert "Disk full" in last, output[-3000:]
    (run_dir,) = glob.glob(os.path.join(started.runinfo, "Purvane_*"))
    assert [name for name in os.listdir(run_dir) if name.endswith(".tmp")] == []
    assert started.leftovers() == []
    for path in started.zips():
        with zipfile.ZipFile(path) as zf:
            assert not [name for name in zf.namelist() if name.endswith(".tmp")]


# ------------------------------------------------- full disk at the archive --

# The run in a mount namespace of its own, its archive folder a tmpfs of
# 64 KiB there; once the run has ended, the files left in that folder are
# counted (the folder goes with the namespace).
TMPFS_RUN = 'mkdir -p "$0" && mount -t tmpfs -o size=64k tmpfs "$0" || exit 99; "$@"; status=$?; echo "LEFT IN ARCHIVE FOLDER: $(find "$0" -type f | wc -l)"; exit $status'


def unshare_mount():
    """The prefix that gives a command a mount namespace of its own, or None
    where this host allows none."""
    if shutil.which("unshare") is None:
        return None
    words = ["unshare", "--mount", "--propagation", "private"]
    if os.geteuid() != 0:
        words[1:1] = ["--user", "--map-root-user"]
    probe = subprocess.run(
        [*words, "sh", "-c", 'mount -t tmpfs -o size=8k tmpfs "$0"', "/mnt"], capture_output=True, check=False
    )
    return words if probe.returncode == 0 else None


@pytest.mark.parametrize("program", PROGRAMS)
@pytest.mark.parametrize("limit", ["file-size-limit", "small-tmpfs"])
def test_a_full_disk_at_the_archive_fails_the_run_and_leaves_no_partial_archive(
    run, tmp_path, program, limit
):
    # Every file of the run fits; the archive of its two 160 KiB files of
    # noise does not.
    devices = ["dev1", "dev2"]
    args = [
        flag(program, "testbed_file"),
        write_testbed(tmp_path, devices),
        flag(program, "clean_file"),
        write_clean_file(tmp_path, "Bulky", devices, size_kib=160),
    ]
    if limit == "file-size-limit":
        started = Started(run, program, args, preexec_fn=limited(256 << 10))
        expected = "[Errno 27] File too large"
    else:
        unshare = unshare_mount()
        if unshare is None:
            pytest.skip("no mount namespace for a small tmpfs here")
        prefix = lambda folder: [*unshare, "sh", "-c", TMPFS_RUN, folder]  # noqa: E731
        started = Started(run, program, args, prefix=prefix)
        expected = "[Errno 28] No space left on device"
    output = started.finish()
    started.close()
    assert started.proc.returncode == 1, output[-3000:]
    assert "Failed to create archive file" not in output
    assert "Traceback" not in output
    lines = [line for line in output.splitlines() if line.strip() and not line.startswith("LEFT IN")]
    assert lines[-1].endswith(f"Disk full: the run could not write all of its files ({expected})."), output[
        -3000:
    ]
    assert sum("Disk full" in line for line in lines) == 1
    assert started.zips() == [] and started.leftovers() == []
    if limit == "small-tmpfs":
        assert "LEFT IN ARCHIVE FOLDER: 0" in output, output[-3000:]
