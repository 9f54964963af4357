import importlib
import logging

import pytest
from loopback import http_server, smtp_sink  # noqa: F401  (fixtures)

MODULE = "bremlo.purvane.purvane_main"


@pytest.fixture
def pm():
    return importlib.import_module(MODULE)


@pytest.fixture
def run_dirs(tmp_path):
    run = tmp_path / "runinfo" / "Purvane_2024Jan05_13:07:09.123456"
    run.mkdir(parents=True)
    (run / "Purvane.log").write_text("log line\n")
    return run, tmp_path / "archive"


@pytest.fixture
def runner(pm, run_dirs):
    """A PurvaneMain with the attributes construction would give a run that
    has a run directory and an archive directory (the constructor itself is
    not run)."""
    run, archive = run_dirs
    obj = pm.PurvaneMain.__new__(pm.PurvaneMain)
    obj.__dict__.update(
        no_logdir=False,
        runinfo_dir=str(run),
        archive_dir=str(archive),
        no_archive_subdir=False,
        no_upload=False,
        no_mail=False,
        result_id=None,
        reporter=None,
        task_summary=None,
        task_details=None,
    )
    return obj


@pytest.fixture
def records(caplog):
    """The module logger's records as (level name, message)."""
    caplog.set_level(logging.DEBUG, logger=MODULE)

    def get():
        return [(r.levelname, r.getMessage()) for r in caplog.records if r.name == MODULE]

    return get
