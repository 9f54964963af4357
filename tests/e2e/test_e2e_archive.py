"""Whole-command runs whose run directory holds what a zip finds hard to
take, or that end while their archive is written: names that are not UTF-8
and times outside the years zip holds (with and without a results upload), a
folder removed while it is archived, a path too long to open, a file whose
reads fail, and a signal or SIGKILL while the archive is written (with and
without unnamed files)."""

import glob
import io
import os
import resource
import shutil
import signal
import time
import zipfile

import pytest
from archive_cleaners import ODD_NAMES, ODD_TIMES
from file_systems import refuse_unnamed_files, unnamed_files_refusable
from wholerun import (
    RUN_TIMEOUT,
    Run,
    kill_group,
    run_archives,
    start_in_session,
    write_clean_file,
    write_testbed,
)

HERE = os.path.dirname(os.path.abspath(__file__))
DEVICES = ["dev1"]


def clean_args(tmp_path, cls, **settings):
    clean = write_clean_file(tmp_path, cls, DEVICES, module="archive_cleaners", **settings)
    return ["--testbed-file", write_testbed(tmp_path, DEVICES), "--clean-file", clean, "--no-mail"]


def zip_entries(data):
    """Names (as bytes) and content of a zip that every member of reads back."""
    with zipfile.ZipFile(io.BytesIO(data)) as zf:
        assert zf.testzip() is None
        return {
            (i.filename.encode() if i.flag_bits & 0x800 else i.orig_filename.encode("cp437")): (
                zf.read(i),
                i.date_time,
            )
            for i in zf.infolist()
        }


# ------------------------------------------------------ names and times --


@pytest.mark.parametrize("upload", [False, True], ids=["no-upload", "results-upload"])
def test_names_and_times_zip_readers_refuse_leave_a_passing_run_passing(run, tmp_path, http_server, upload):
    args = clean_args(tmp_path, "OddEntries")
    if upload:
        args += [
            "--result-postback-token",
            "T0KEN",
            "--result-postback-url",
            http_server.url,
            "--result-id",
            "R-1",
        ]
    runinfo = str(run.tmp / f"run{run.count + 1}" / "runinfo")
    result = run(*args, PYTHONPATH=HERE, E2E_RUNINFO=runinfo)
    assert result.returncode == 0, result.output[-3000:]
    zips = [open(result.archive_zip(), "rb").read()]  # noqa: SIM115 - read whole at once
    if upload:
        (request,) = http_server.requests()
        (archive,) = [data for name, filename, data in request.form() if name == "archive"]
        zips.append(archive)
        assert "Zandery upload succeeded for result R-1." in result.read("Purvane.log")
    else:
        assert http_server.requests() == []
    for data in zips:
        entries = zip_entries(data)
        for raw in ODD_NAMES:
            assert entries[raw][0] == raw
        assert entries[b"clock-never-set.log"][1] == (1980, 1, 1, 0, 0, 0)
        assert entries[b"far-ahead.log"][1] == (2107, 12, 31, 23, 59, 58)
        assert {name.encode() for name in ODD_TIMES} | {b"Purvane.log"} <= set(entries)


# ------------------------------------------- what vanishes while archived --


class Started:
    """A run of the whole command in a session of its own, its output in a
    file; `archive` may name an archive folder shared with other runs."""

    def __init__(self, run, args, archive=None, preexec_fn=None):
        cmd, self.runinfo, self.archive = run.command("bremlo", *args)
        if archive is not None:
            cmd[-1] = self.archive = str(archive)
        env = run.env(PYTHONPATH=HERE, E2E_RUNINFO=self.runinfo)
        self.log = open(run.tmp / f"run{run.count}.out", "w+")  # noqa: SIM115 - closed by finish
        self.proc = start_in_session(cmd, env, stdout=self.log, preexec_fn=preexec_fn)
        run.track(self.runinfo, self.proc)

    def open_file(self, wanted, bound=RUN_TIMEOUT):
        """The first path of a file the run's own process has open that
        `wanted` takes, once there is one."""
        end = time.monotonic() + bound
        while True:
            for fd in glob.glob(f"/proc/{self.proc.pid}/fd/*"):
                try:
                    path = os.readlink(fd)
                except OSError:
                    continue
                if wanted(path):
                    return path
            assert self.proc.poll() is None, "the run ended first:\n" + self.output()[-3000:]
            assert time.monotonic() < end, "never opened"
            time.sleep(0.002)

    def output(self):
        self.log.seek(0)
        return self.log.read()

    def finish(self, bound=RUN_TIMEOUT):
        try:
            self.proc.wait(bound)
        finally:
            kill_group(self.proc)
            output = self.output()
            self.log.close()
        return Run(self.proc, output, self.runinfo, self.archive)


def test_what_vanishes_or_cannot_be_read_while_archived_is_left_out_with_a_warning(run, tmp_path):
    started = Started(run, clean_args(tmp_path, "Untidy"))
    # A tool tidies its scratch folder while the archive reads big.bin:
    # by then the whole run directory is listed.
    started.open_file(lambda path: path.endswith("/big.bin"))
    (run_dir,) = glob.glob(os.path.join(started.runinfo, "Purvane_*"))
    shutil.rmtree(os.path.join(run_dir, "scratch", "tmp"))
    result = started.finish()
    assert result.returncode == 0, result.output[-3000:]
    with zipfile.ZipFile(result.archive_zip()) as zf:
        assert zf.testzip() is None
        names = zf.namelist()
    assert {"Purvane.log", "big.bin", "scratch/", "scratch/part0.log", "deep/"} <= set(names)
    assert not [name for name in names if name.startswith("scratch/tmp") or "unreadable" in name]
    warnings = [
        line
        for line in result.read("Purvane.log").splitlines()
        if "Not archiving" in line and "[Errno" in line
    ]
    gone = os.path.join(run_dir, "scratch", "tmp")
    assert sum(f"Not archiving {gone}: [Errno 2] No such file or directory" in w for w in warnings) == 1
    assert sum(f"Not archiving {gone}/part" in w and "[Errno 2]" in w for w in warnings) == 20
    assert sum("[Errno 36] File name too long" in w for w in warnings) == 1
    assert sum(f"Not archiving {run_dir}/unreadable: [Errno 5]" in w for w in warnings) == 1
    assert len(warnings) == 23


# ---------------------------------------------- ended while it is archived --


def no_core_dump():
    resource.setrlimit(resource.RLIMIT_CORE, (0, 0))


def no_core_dump_nor_unnamed_files():
    no_core_dump()
    refuse_unnamed_files()


def files_in(folder):
    return sorted(
        os.path.relpath(os.path.join(d, f), folder) for d, _, files in os.walk(folder) for f in files
    )


@pytest.mark.parametrize(
    "signum", [signal.SIGQUIT, signal.SIGUSR2, signal.SIGALRM, signal.SIGKILL], ids=lambda s: s.name
)
def test_a_run_ended_while_its_archive_is_written_leaves_nothing_partial(run, tmp_path, signum):
    started = Started(run, clean_args(tmp_path, "Noisy"), preexec_fn=no_core_dump)
    started.open_file(lambda path: path.startswith(started.archive + os.sep))
    os.kill(started.proc.pid, signum)
    result = started.finish()
    assert result.returncode == -signum, result.output[-3000:]
    assert files_in(started.archive) == []


@pytest.mark.skipif(not unnamed_files_refusable(), reason="no filter for this machine's system calls")
def test_where_files_cannot_be_unnamed_the_next_run_removes_a_killed_runs_partial_archive(run, tmp_path):
    shared = tmp_path / "shared-archive"
    args = clean_args(tmp_path, "Noisy")
    killed = Started(run, args, archive=shared, preexec_fn=no_core_dump_nor_unnamed_files)
    # The archive's own file, not the folder it is written in (open too).
    partial = killed.open_file(lambda path: path.startswith(str(shared) + os.sep) and os.path.isfile(path))
    os.kill(killed.proc.pid, signal.SIGKILL)
    killed.finish()
    assert files_in(shared) == [os.path.relpath(partial, shared)]
    assert partial.endswith(".partial")
    result = Started(run, args, archive=shared).finish()
    assert result.returncode == 0, result.output[-3000:]
    (archived,) = run_archives(str(shared))
    assert files_in(shared) == [os.path.relpath(archived, shared)]
    assert f"Removed the partial archive of a run that ended: {partial}" in result.read("Purvane.log")
