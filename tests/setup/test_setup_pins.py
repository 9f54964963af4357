"""requirements.txt pins every package set-up installs: a fresh set-up
installs exactly those versions, and nothing else but the project's own."""

import os
import re
import subprocess

import pytest
from setup_runs import STEP_TIMEOUT, script_env, venv_python

OWN = {"bremlo-purvane", "bremlo-framework-standin"}


def parsed(line):
    """(name, version) of a pin or of a line of pip freeze (whose version is
    None for a package installed from a file: the project's own)."""
    name = re.match(r"[A-Za-z0-9._-]+", line).group()
    _, pinned, version = line.partition("==")
    return re.sub(r"[-_.]+", "-", name).lower(), version.strip() if pinned else None


def pip(venv, *args):
    return subprocess.run(
        [venv_python(venv), "-m", "pip", "--disable-pip-version-check", *args],
        env=script_env(),
        capture_output=True,
        text=True,
        timeout=STEP_TIMEOUT,
        check=False,
    )


@pytest.mark.heavy
def test_a_fresh_set_up_installs_exactly_the_pinned_versions(set_up):
    checkout, venv = set_up
    with open(os.path.join(checkout, "requirements.txt")) as fh:
        pins = {parsed(line) for line in fh if not line.startswith("#") and line.strip()}
    freeze = pip(venv, "freeze", "--all")
    assert freeze.returncode == 0, freeze.stderr
    installed = {parsed(line) for line in freeze.stdout.splitlines()}
    assert {name for name, _ in installed} >= OWN, freeze.stdout
    installed = {(name, version) for name, version in installed if name not in OWN}
    assert installed == pins, (sorted(installed - pins), sorted(pins - installed))
    # The pins hold what each of them needs.
    check = pip(venv, "check")
    assert check.returncode == 0, check.stdout
