import datetime
import io
import os
import socket
import zipfile

import pytest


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


def test_failed_write_leaves_no_partial_archive(runner, run_dirs, populated, logs, monkeypatch):
    # Closing a half-written archive can fail as well (a full disk fails
    # both); the partial file still goes and the write's failure is reported.
    _, archive = run_dirs

    class Failing(zipfile.ZipFile):
        def write(self, *args, **kwargs):
            raise OSError("disk full")

        def close(self):
            was_open = self.fp is not None
            super().close()
            if was_open:
                raise OSError("cannot finish the archive")

    monkeypatch.setattr(zipfile, "ZipFile", Failing)
    assert runner.generate_archive_file() is None
    assert logs()[-1][1] == "Failed to create archive file: disk full"
    assert not [p for p in archive.rglob("*") if p.is_file()]
