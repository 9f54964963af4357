import datetime
import errno
import fcntl
import io
import os
import pathlib
import random
import re
import shutil
import signal
import socket
import stat
import string
import subprocess
import sys
import tempfile
import time
import zipfile
import zlib

import pytest
from file_systems import refuse_unnamed_files, unnamed_files_refusable
from forked import run_in_child


@pytest.fixture
def populated(run_dirs, monkeypatch):
    """A run directory holding regular files, a link to one, an empty
    subdirectory, and entries that are not regular files."""
    run, _ = run_dirs
    (run / "sub").mkdir()
    (run / "sub" / "clean_config.yaml").write_text("cleaners: {}\n")
    (run / "empty").mkdir()
    os.symlink(run / "Purvane.log", run / "log-link")
    os.symlink(run / "gone", run / "dangling")
    os.symlink("/dev/null", run / "device")
    sock = socket.socket(socket.AF_UNIX)
    with monkeypatch.context() as m:
        m.chdir(run)  # a relative name keeps the socket path short enough
        sock.bind("report.sock")
    yield run
    sock.close()


def names(zf):
    return sorted(zf.namelist())


def test_results_zip_holds_regular_files_uncompressed(runner, populated):
    zf = zipfile.ZipFile(io.BytesIO(runner.get_results_zipfile_content()))
    assert names(zf) == ["Purvane.log", "log-link", "sub/clean_config.yaml"]
    assert {i.compress_type for i in zf.infolist()} == {zipfile.ZIP_STORED}
    assert zf.read("log-link") == b"log line\n"


def test_archive_holds_directories_and_regular_files(runner, populated, logs):
    path = runner.generate_archive_file()
    assert os.path.isabs(path) and path.endswith(".zip")
    zf = zipfile.ZipFile(path)
    assert names(zf) == ["Purvane.log", "empty/", "log-link", "sub/", "sub/clean_config.yaml"]
    assert zf.getinfo("Purvane.log").compress_type == zipfile.ZIP_DEFLATED
    assert zf.read("log-link") == b"log line\n"
    skipped = " ".join(m for level, m in logs() if level == "DEBUG")
    for entry in ("dangling", "device", "report.sock"):
        assert entry in skipped


def test_archive_month_folder_and_name_share_one_clock_reading(pm, runner, monkeypatch):
    readings = iter(
        [datetime.datetime(2024, 1, 31, 23, 59, 59, 999999), datetime.datetime(2024, 2, 1, 0, 0, 0, 1)]
    )
    monkeypatch.setattr(pm, "get_time", lambda: next(readings))
    path = runner.generate_archive_file()
    assert path == os.path.join(runner.archive_dir, "24-01", "Purvane_2024Jan31_23:59:59.999999.zip")


def archive_beside(runner, unnamed):
    if not unnamed:
        refuse_unnamed_files()
    return runner.generate_archive_file()


@pytest.mark.parametrize("unnamed", [True, False], ids=["unnamed-file", "hidden-name"])
@pytest.mark.parametrize("taken", [1, 2])
def test_an_archive_of_the_same_name_is_kept_and_the_next_free_name_taken(
    pm, runner, run_dirs, monkeypatch, unnamed, taken
):
    # Two runs archiving at one instant (a coarse or frozen clock): neither
    # archive is lost.
    if not unnamed and not unnamed_files_refusable():
        pytest.skip("no filter for this machine's system calls")
    _, archive = run_dirs
    monkeypatch.setattr(pm, "get_time", lambda: datetime.datetime(2024, 1, 5, 13, 7, 9, 123456))
    runner.no_archive_subdir = True
    archive.mkdir()
    base = "Purvane_2024Jan05_13:07:09.123456"
    names = [f"{base}.zip"] + [f"{base}-{n}.zip" for n in range(1, taken)]
    for name in names:
        (archive / name).write_bytes(b"another run's archive")
    path = run_in_child(archive_beside, runner, unnamed, patience=60)
    assert path == str(archive / f"{base}-{taken}.zip")
    assert sorted(os.listdir(archive)) == sorted([*names, os.path.basename(path)])
    for name in names:
        assert (archive / name).read_bytes() == b"another run's archive"
    assert zipfile.ZipFile(path).namelist() == ["Purvane.log"]


def test_an_archive_that_takes_another_name_says_so(pm, runner, run_dirs, monkeypatch, logs):
    _, archive = run_dirs
    monkeypatch.setattr(pm, "get_time", lambda: datetime.datetime(2024, 1, 5, 13, 7, 9, 123456))
    runner.no_archive_subdir = True
    archive.mkdir()
    (archive / "Purvane_2024Jan05_13:07:09.123456.zip").write_bytes(b"another run's archive")
    path = runner.generate_archive_file()
    wanted = archive / "Purvane_2024Jan05_13:07:09.123456.zip"
    assert logs.messages("INFO") == [
        f"Archive {wanted} is taken by another run; this run's archive is {path}"
    ]


def test_archive_without_month_folder(runner):
    runner.no_archive_subdir = True
    path = runner.generate_archive_file()
    assert os.path.dirname(path) == runner.archive_dir
    assert os.path.basename(path).startswith("Purvane_")


@pytest.mark.parametrize(
    "attrs, archive, zipped",
    [
        ({"no_logdir": True}, False, False),
        ({"runinfo_dir": None}, False, False),
        ({"archive_dir": None}, False, True),
    ],
)
def test_no_run_directory_or_archive_directory(runner, attrs, archive, zipped):
    runner.__dict__.update(attrs)
    assert (runner.generate_archive_file() is not None) is archive
    assert (runner.get_results_zipfile_content() is not None) is zipped


def test_missing_run_directory(runner, run_dirs, logs):
    run, archive = run_dirs
    runner.runinfo_dir = str(run.parent / "no-such-run")
    assert runner.generate_archive_file() is None
    assert logs()[-1][0] == "INFO"
    assert logs()[-1][1].startswith("Failed to create archive file: ")
    assert not archive.exists()
    assert zipfile.ZipFile(io.BytesIO(runner.get_results_zipfile_content())).namelist() == []


def test_unwritable_archive_directory_is_logged(runner, run_dirs, logs):
    _, archive = run_dirs
    archive.write_text("a file where the directory should be")
    assert runner.generate_archive_file() is None
    assert logs()[-1][1].startswith("Failed to create archive file: ")


class _OutOfMemory:
    """A folder whose path cannot be had for want of memory, as in a run
    under a tight address-space limit: an error without text."""

    def __fspath__(self):
        raise MemoryError


def test_a_failure_without_text_is_named_by_its_type(runner, logs):
    runner.runinfo_dir = _OutOfMemory()
    assert runner.generate_archive_file() is None
    assert logs()[-1] == ("INFO", "Failed to create archive file: MemoryError")


def folders_down_to(root, length):
    """Folders one in another under `root` until the path is at least
    `length` bytes long, made through folder descriptors (no path that long
    can be named), with a file at the bottom.  Returns the first path of at
    least 4096 bytes on the way down."""
    name = "d" * 250
    os.makedirs(root, exist_ok=True)
    fd = os.open(root, os.O_RDONLY | os.O_DIRECTORY)
    path, first_too_long = str(root), None
    while len(path) < length:
        os.mkdir(name, dir_fd=fd)
        below = os.open(name, os.O_RDONLY | os.O_DIRECTORY, dir_fd=fd)
        os.close(fd)
        fd, path = below, f"{path}/{name}"
        if first_too_long is None and len(path) >= 4096:
            first_too_long = path
    os.close(os.open("bottom.log", os.O_CREAT | os.O_WRONLY, 0o644, dir_fd=fd))
    os.close(fd)
    return first_too_long


def test_entries_that_cannot_be_read_or_named_are_left_out_with_one_warning_each(runner, run_dirs, logs):
    run, archive = run_dirs
    (run / "kept.log").write_text("kept\n")
    os.symlink("/proc/self/mem", run / "unreadable")  # a regular file whose reads fail
    too_long = folders_down_to(run / "deep", 4096 + 600)
    path = runner.generate_archive_file()
    with zipfile.ZipFile(path) as zf:
        assert zf.testzip() is None
        names = zf.namelist()
    assert {"Purvane.log", "kept.log", "deep/"} <= set(names)
    assert not [n for n in names if "unreadable" in n or "bottom.log" in n]
    assert len(max(names, key=len)) < 4096
    assert logs.messages("WARNING") == [
        f"Not archiving {too_long}: [Errno 36] File name too long",
        f"Not archiving {run / 'unreadable'}: [Errno 5] Input/output error",
    ]
    # the results zip takes the same run directory
    results = zipfile.ZipFile(io.BytesIO(runner.get_results_zipfile_content()))
    assert sorted(results.namelist()) == ["Purvane.log", "kept.log"]
    assert logs.messages("WARNING")[2:] == [
        f"Not adding {too_long} to the results zip: [Errno 36] File name too long",
        f"Not adding {run / 'unreadable'} to the results zip: [Errno 5] Input/output error",
    ]
    assert [p.name for p in archive.rglob("*") if p.is_file()] == [os.path.basename(path)]


# Built into the archive's process: reads of a file whose name ends in
# ".fails" fail once they are past its first 300,000 bytes, as a disk's
# do at a bad sector.
FAILING_READS = r"""
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

ssize_t read(int fd, void* buf, size_t count) {
    static ssize_t (*real)(int, void*, size_t);
    if (!real) real = (ssize_t (*)(int, void*, size_t))dlsym(RTLD_NEXT, "read");
    char link[64], path[4096];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    ssize_t n = readlink(link, path, sizeof path - 1);
    if (n > 6 && strcmp((path[n] = 0, path + n - 6), ".fails") == 0 && lseek(fd, 0, SEEK_CUR) >= 300000) {
        errno = EIO;
        return -1;
    }
    return real(fd, buf, count);
}
"""

BOTH_ZIPS = """
import logging, sys
from bremlo.purvane.purvane_main import PurvaneMain
logging.basicConfig(level=logging.WARNING, format="%(levelname)s %(message)s")
runner = PurvaneMain.__new__(PurvaneMain)
runner.__dict__.update(no_logdir=False, runinfo_dir=sys.argv[1], archive_dir=sys.argv[2], no_archive_subdir=True)
path = runner.generate_archive_file()
with open(sys.argv[3], "wb") as fh:
    fh.write(runner.get_results_zipfile_content())
print(path)
"""


def test_a_member_whose_reads_fail_part_way_is_taken_back_out(runner, run_dirs, tmp_path):
    compiler = shutil.which("cc") or shutil.which("gcc")
    if compiler is None:
        pytest.skip("no C compiler to build the failing reads")
    (tmp_path / "reads.c").write_text(FAILING_READS)
    shim = tmp_path / "reads.so"
    subprocess.run([compiler, "-shared", "-fPIC", "-o", shim, tmp_path / "reads.c", "-ldl"], check=True)
    run, archive = run_dirs
    (run / "disk.fails").write_bytes(os.urandom(1 << 20))  # read as blocks of 128 KiB: the fourth fails
    (run / "kept.log").write_text("kept\n")
    done = subprocess.run(
        [sys.executable, "-c", BOTH_ZIPS, run, archive, tmp_path / "results.zip"],
        env={**os.environ, "LD_PRELOAD": str(shim)},
        capture_output=True,
        text=True,
        timeout=120,
        check=True,
    )
    path = done.stdout.strip()
    assert done.stderr.splitlines() == [
        f"WARNING Not archiving {run / 'disk.fails'}: [Errno 5] Input/output error",
        f"WARNING Not adding {run / 'disk.fails'} to the results zip: [Errno 5] Input/output error",
    ]
    for zipped in (path, tmp_path / "results.zip"):
        with zipfile.ZipFile(zipped) as zf:
            assert zf.testzip() is None
            assert sorted(zf.namelist()) == ["Purvane.log", "kept.log"]
    # nothing of the member is left between the others
    assert os.path.getsize(path) < 1000


@pytest.mark.parametrize(
    "raw, utf8",
    [
        (b"overlong-\xc0\xaf.log", False),
        (b"overlong-\xe0\x80\xaf.log", False),
        (b"surrogate-\xed\xa0\x80.log", False),
        (b"past-u10ffff-\xf4\x90\x80\x80.log", False),
        (b"lead-\xf5\x80\x80\x80.log", False),
        (b"cut-\xe2\x82.log", False),
        (b"latin1-caf\xe9.log", False),
        (b"euro-\xe2\x82\xac.log", True),
        (b"emoji-\xf0\x9f\x98\x80.log", True),
    ],
)
def test_names_are_flagged_as_utf8_only_when_they_are(runner, run_dirs, tmp_path, raw, utf8):
    run, _ = run_dirs
    (run / os.fsdecode(raw)).write_bytes(b"content")
    archive = runner.generate_archive_file()
    for zipped in (archive, io.BytesIO(runner.get_results_zipfile_content())):
        # every reader takes the whole zip, whatever the name
        with zipfile.ZipFile(zipped) as zf:
            assert zf.testzip() is None
            (info,) = [i for i in zf.infolist() if i.filename != "Purvane.log"]
            assert bool(info.flag_bits & 0x800) is utf8
            assert (info.filename.encode() if utf8 else info.orig_filename.encode("cp437")) == raw
            assert zf.read(info) == b"content"
    check_readers(archive, tmp_path, {"Purvane.log": b"log line\n"})


# ------------------------------------------------- the archive's deflate --

# The writer cuts members into blocks of this size, deflated side by side.
BLOCK = 128 << 10


def text_lines(size, seed):
    rng = random.Random(seed)
    words = "clean device image copied verified booted step passed failed console prompt".split()
    out = io.StringIO()
    while out.tell() < size:
        out.write(
            f"2024-01-05T13:07:{rng.randint(0, 59):02d} %PURVANE-INFO: {' '.join(rng.choices(words, k=6))}\n"
        )
    return out.getvalue().encode()[:size]


@pytest.fixture
def assorted(runner, run_dirs):
    """Members of 0 bytes, exactly one block and several blocks (text whose
    repeats reach back across block ends, and incompressible bytes), in
    nested folders, beside links that are skipped and names that are not
    ASCII."""
    run, _ = run_dirs
    repeat = os.urandom(20_000)
    files = {
        "empty": b"",
        "one-block.log": text_lines(BLOCK, 1),
        "several.log": text_lines(BLOCK, 2) + repeat * 10 + text_lines(2 * BLOCK + 123, 3),
        "noise.bin": os.urandom(2 * BLOCK + BLOCK // 2),
        "sub/deeper/café.txt": "naïve\n".encode(),
        "sub/one-byte": b"x",
    }
    for name, data in files.items():
        (run / name).parent.mkdir(parents=True, exist_ok=True)
        (run / name).write_bytes(data)
    (run / "sub" / "empty-dir").mkdir()
    os.symlink(run / "sub", run / "dir-link")
    os.symlink(run / "nowhere", run / "sub" / "dangling")
    os.utime(run / "one-block.log", (0, 315_532_800 + 86_400 * 400 + 7))  # a 1981 time stamp
    files["Purvane.log"] = b"log line\n"
    return run, files


def zipfile_reference(root, path):
    """The archive as the run wrote it with Python's zipfile: a top-down
    walk, directory entries (not links to them), then regular files."""
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as zf:
        for dirpath, dirnames, filenames in os.walk(root):
            for name in dirnames:
                full = os.path.join(dirpath, name)
                if not os.path.islink(full):
                    zf.write(full, os.path.relpath(full, root))
            for name in filenames:
                full = os.path.join(dirpath, name)
                if os.path.exists(full) and stat.S_ISREG(os.stat(full).st_mode):
                    zf.write(full, os.path.relpath(full, root))


def described(path):
    with zipfile.ZipFile(path) as zf:
        return [
            (i.filename, i.date_time, i.external_attr, i.file_size, i.CRC, i.compress_type)
            for i in zf.infolist()
        ]


def check_readers(path, tmp_path, files):
    """Every reader takes the archive whole, and gives back the content."""
    with zipfile.ZipFile(path) as zf:
        assert zf.testzip() is None
        for name, data in files.items():
            assert zf.read(name) == data, name
    if shutil.which("unzip"):
        done = subprocess.run(
            ["unzip", "-t", path], capture_output=True, text=True, errors="replace", check=False
        )
        assert done.returncode == 0 and "No errors detected" in done.stdout, done.stdout + done.stderr
    if shutil.which("bsdtar"):
        out = tmp_path / "bsdtar-out"
        out.mkdir()
        subprocess.run(["bsdtar", "-xf", path, "-C", str(out), *files], check=True)
        for name, data in files.items():
            assert (out / name).read_bytes() == data, name


def test_archive_holds_what_zipfile_would_and_reads_back_everywhere(runner, assorted, tmp_path, logs):
    run, files = assorted
    path = runner.generate_archive_file()
    zipfile_reference(run, tmp_path / "reference.zip")
    # the same entries in the same order, with the same names, times,
    # modes, sizes and checksums
    assert described(path) == described(tmp_path / "reference.zip")
    assert {i[5] for i in described(path) if not i[0].endswith("/")} == {zipfile.ZIP_DEFLATED}
    check_readers(path, tmp_path, files)
    skipped = [m for level, m in logs() if level == "DEBUG"]
    assert any("dir-link: link to a directory" in m for m in skipped)
    assert any("dangling: dangling link" in m for m in skipped)
    # no larger than one deflate stream over the whole member, give or
    # take: each block reaches back into the one before it
    sizes = {i.filename: i.compress_size for i in zipfile.ZipFile(path).infolist()}
    for name in ("several.log", "noise.bin"):
        whole = zlib.compressobj(6, zlib.DEFLATED, -15)
        single = len(whole.compress(files[name]) + whole.flush())
        assert sizes[name] <= single * 1.02 + 64, name


@pytest.fixture
def run_on_tmpfs(runner):
    """The run directory on a tmpfs, which holds any 64-bit time stamp."""
    if not os.path.isdir("/dev/shm"):
        pytest.skip("no tmpfs at /dev/shm")
    folder = pathlib.Path(tempfile.mkdtemp(dir="/dev/shm"))
    (folder / "Purvane.log").write_text("log line\n")
    runner.runinfo_dir = str(folder)
    yield folder
    shutil.rmtree(folder)


LAST = (2107, 12, 31, 23, 59, 58)


@pytest.mark.parametrize(
    "stamp, stored",
    [
        (0, (1980, 1, 1, 0, 0, 0)),
        (-(2**31), (1980, 1, 1, 0, 0, 0)),
        (2**33, LAST),
        (2**62, LAST),  # past what the calendar converts
    ],
)
def test_time_stamps_outside_the_zip_range_are_clamped(runner, run_on_tmpfs, stamp, stored):
    # zip holds the years 1980 to 2107; a file stamped outside them still
    # goes into both zips
    stamped = run_on_tmpfs / "stamped"
    stamped.write_text("stamped")
    os.utime(stamped, (0, stamp))
    if os.stat(stamped).st_mtime != stamp:
        pytest.skip("this file system does not hold the time stamp")
    for zipped in (runner.generate_archive_file(), io.BytesIO(runner.get_results_zipfile_content())):
        with zipfile.ZipFile(zipped) as zf:
            assert zf.getinfo("stamped").date_time == stored
            assert zf.read("stamped") == b"stamped"


def test_a_name_that_is_not_text_keeps_its_bytes(runner, run_dirs):
    run, _ = run_dirs
    name = os.fsdecode(b"raw-\xff\xfe.log")
    (run / name).write_bytes(b"bytes")
    with zipfile.ZipFile(runner.generate_archive_file()) as zf:
        (info,) = [i for i in zf.infolist() if i.filename != "Purvane.log"]
        assert info.orig_filename.encode("cp437") == b"raw-\xff\xfe.log"
        assert zf.read(info) == b"bytes"


@pytest.mark.long(6)
def test_a_folder_of_many_files_gets_the_zip64_end_record(runner, run_dirs, tmp_path):
    run, _ = run_dirs
    count = 65_600  # more entries than the plain end record can count
    (run / "logs").mkdir()
    for i in range(count):
        (run / "logs" / f"d{i}").write_bytes(f"device {i}\n".encode())
    path = runner.generate_archive_file()
    expected = ["Purvane.log"] + [f"logs/{name}" for name in os.listdir(run / "logs")]
    with zipfile.ZipFile(path) as zf:
        assert zf.namelist() == ["logs/"] + expected
        assert zf.read("logs/d65599") == b"device 65599\n"
    with open(path, "rb") as fh:
        assert b"PK\x06\x06" in fh.read()[-200:]
    check_readers(path, tmp_path, {"logs/d0": b"device 0\n", "logs/d31337": b"device 31337\n"})


@pytest.mark.long(30)
def test_a_member_over_4_gib_gets_zip64_sizes(runner, run_dirs):
    run, _ = run_dirs
    size = (4 << 30) + 5 * BLOCK + 3
    with open(run / "huge.bin", "wb") as fh:  # sparse: zeros cost no disk
        fh.truncate(size - 4)
        fh.seek(0, os.SEEK_END)
        fh.write(b"tail")
    path = runner.generate_archive_file()
    with zipfile.ZipFile(path) as zf:
        info = zf.getinfo("huge.bin")
        assert info.file_size == size
        assert info.compress_size < size // 500
        assert zf.testzip() is None
    if shutil.which("unzip"):
        listing = subprocess.run(["unzip", "-l", path], capture_output=True, text=True, check=True).stdout
        assert str(size) in listing


def test_a_full_disk_is_raised_and_leaves_no_partial_archive(archive_disk_full):
    done = archive_disk_full(lambda runner: runner.generate_archive_file())
    assert done["raised"][:2] == (errno.ENOSPC, "[Errno 28] No space left on device")
    assert not any(m.startswith("Failed to create archive file") for _, m in done["messages"])
    assert done["left"] == []


def interrupted_archive(runner):
    """In a child: Ctrl-C while the archive is deflated, with nothing
    holding it back."""

    def on_alarm(signum, frame):
        raise KeyboardInterrupt

    signal.signal(signal.SIGALRM, on_alarm)
    signal.setitimer(signal.ITIMER_REAL, 0.1)
    try:
        runner.generate_archive_file()
    except KeyboardInterrupt:
        return "interrupted"
    return "finished"


def test_an_interrupt_stops_the_deflate_and_leaves_no_partial_archive(runner, run_dirs):
    run, archive = run_dirs
    with open(run / "noise.bin", "wb") as fh:  # far longer to deflate than the alarm's wait
        fh.writelines(os.urandom(1 << 20) for _ in range(128))
    assert run_in_child(interrupted_archive, runner, patience=120) == "interrupted"
    assert not [p for p in archive.rglob("*") if p.is_file()]


# --------------------------------------------- partial archives of ended runs --


def this_process():
    """How this process names a partial archive it writes under a hidden
    name: its machine, boot, process namespace, pid and start time."""
    host = re.sub(r"[^A-Za-z0-9._-]", "_", socket.gethostname()) or "unknown"
    with open("/proc/sys/kernel/random/boot_id") as fh:
        boot = "".join(c for c in fh.read() if c in string.hexdigits)[:16]
    with open("/proc/self/stat") as fh:
        start = int(fh.read().rsplit(")", 1)[1].split()[19])
    return {
        "host": host,
        "boot": boot,
        "pidns": os.stat("/proc/self/ns/pid").st_ino,
        "pid": os.getpid(),
        "start": start,
    }


def partial_name(final, writer):
    mark = f"{writer['boot']}-{writer['pidns']}-{writer['pid']}-{writer['start']}@{writer['host']}"
    return f".{final}.{mark}.partial"


def test_the_next_archive_removes_partial_files_of_ended_runs_only(runner, run_dirs, logs):
    _, archive = run_dirs
    runner.no_archive_subdir = True
    archive.mkdir()
    me = this_process()
    gone_pid = subprocess.Popen(["true"])  # its pid no longer runs
    gone_pid.wait()
    final = "Purvane_2024Jan05_13:07:09.123456.zip"
    writers = {
        # removed: the writer no longer runs
        "ended": ({**me, "pid": gone_pid.pid}, True),
        "pid taken by another process": ({**me, "start": me["start"] + 1}, True),
        "machine restarted since": ({**me, "boot": "0" * 16, "pid": gone_pid.pid}, True),
        # kept: the writer runs, or cannot be told dead from here
        "running": (me, False),
        "other machine": ({**me, "host": "elsewhere", "pid": gone_pid.pid}, False),
        "other process namespace": ({**me, "pidns": me["pidns"] + 1, "pid": gone_pid.pid}, False),
        "held by its writer": ({**me, "pid": gone_pid.pid, "start": 7}, False),
    }
    for writer, _ in writers.values():
        (archive / partial_name(final, writer)).write_bytes(b"PK partial")
    others = [
        ".notes.partial",
        f".{final}.{os.getpid()}.tmp",
        f".{final}.x-y@{me['host']}.partial",
        "kept.zip",
    ]
    for name in others:
        (archive / name).write_bytes(b"not ours")
    with open(archive / partial_name(final, writers["held by its writer"][0]), "rb") as held:
        fcntl.flock(held, fcntl.LOCK_EX)
        path = runner.generate_archive_file()
    left = set(os.listdir(archive))
    assert left == {os.path.basename(path), *others} | {
        partial_name(final, writer) for writer, removed in writers.values() if not removed
    }
    assert sorted(logs.messages("INFO")) == sorted(
        f"Removed the partial archive of a run that ended: {archive / partial_name(final, writer)}"
        for writer, removed in writers.values()
        if removed
    )


def killed_while_archiving(runner, archive):
    """Forks a child that writes the archive where files cannot be unnamed,
    on one core, and kills it once its partial file is in `archive`; returns
    that file's name."""
    pid = os.fork()
    if pid == 0:
        try:
            os.sched_setaffinity(0, {min(os.sched_getaffinity(0))})
            refuse_unnamed_files()
            runner.generate_archive_file()
        finally:
            os._exit(0)
    ended = False
    try:
        end = time.monotonic() + 60
        while not (partials := [n for n in os.listdir(archive) if n.endswith(".partial")]):
            ended = os.waitpid(pid, os.WNOHANG)[0] == pid
            assert not ended, "the archive ended before it was seen"
            assert time.monotonic() < end, "no partial archive was written"
            time.sleep(0.002)
    finally:
        if not ended:
            os.kill(pid, signal.SIGKILL)
            os.waitpid(pid, 0)
    return partials


@pytest.mark.skipif(not unnamed_files_refusable(), reason="no filter for this machine's system calls")
def test_where_files_cannot_be_unnamed_a_killed_runs_partial_goes_with_the_next_archive(
    runner, run_dirs, logs
):
    run, archive = run_dirs
    runner.no_archive_subdir = True
    archive.mkdir()
    with open(run / "noise.bin", "wb") as fh:
        fh.writelines(os.urandom(1 << 20) for _ in range(64))
    (partial,) = killed_while_archiving(runner, archive)
    assert re.fullmatch(r"\.Purvane_.*\.zip\.[0-9a-f]+-\d+-\d+-\d+@.+\.partial", partial)
    path = runner.generate_archive_file()
    assert os.listdir(archive) == [os.path.basename(path)]
    assert logs.messages("INFO") == [f"Removed the partial archive of a run that ended: {archive / partial}"]
    with zipfile.ZipFile(path) as zf:
        assert zf.testzip() is None
