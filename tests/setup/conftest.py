"""Fixtures of the set-up and packaging tests; the shared helpers are in
setup_runs.py (imported by name, since every test folder has a conftest of
its own)."""

import pytest
from setup_runs import Started, clone, run_to_end, script, script_env


@pytest.fixture(scope="session")
def checkout(tmp_path_factory):
    """One clone of this checkout for the tests that only read it, at a path
    with a blank and a letter outside ASCII."""
    return clone(tmp_path_factory.mktemp("setup") / "check out é")


@pytest.fixture
def start(tmp_path):
    """Starts commands (see setup_runs.Started); whatever is still running
    when the test ends is stopped, with all it started."""
    launched = []

    def start(cmd, *, cwd=None, env, log="output.log"):
        started = Started(cmd, cwd=cwd or tmp_path, env=env, log=tmp_path / log)
        launched.append(started)
        return started

    yield start
    for started in launched:
        started.stop()


@pytest.fixture(scope="session")
def set_up(tmp_path_factory):
    """A fresh set-up (heavy): a checkout at a path with a blank, a letter
    outside ASCII and the punctuation the build tools take, set up with its
    venv outside it (where the shell operators are not taken)."""
    top = tmp_path_factory.mktemp("set-up")
    checkout = clone(top / "check out é #&()!@%+,=~^")
    venv = str(top / "venv é #!@%+,=~^")
    bootstrap = script(checkout, "bootstrap.sh")
    status, output = run_to_end(
        bootstrap, cwd=top, env=script_env(BREMLO_VENV=venv), log=top / "bootstrap.log"
    )
    assert status == 0, output
    return checkout, venv
