import os
import sys

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
EXAMPLES = os.path.join(ROOT, "examples")


@pytest.fixture
def examples_dir():
    return EXAMPLES


def pytest_configure(config):
    # Keep tests away from the home folder and the interpreter prefix.
    os.environ.setdefault("BREMLO_SMTP_HOST", "127.0.0.1")
    os.environ.setdefault("NO_PROXY", "127.0.0.1,localhost")
    sys.dont_write_bytecode = True


@pytest.fixture
def run_reporter(tmp_path):
    """A started run reporter on a real report server, stopped afterwards."""
    from bremlo.purvane.reporter import PurvaneReporter

    reporter = PurvaneReporter(str(tmp_path), str(tmp_path / "Purvane.log"))
    reporter.start()
    yield reporter
    if reporter.server is not None and reporter.server._proc is not None:
        reporter.stop()
