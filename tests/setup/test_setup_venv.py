"""Set-up finds a virtual environment that an interruption left unfinished
and puts it right.  Each run here is offline: the pinned dependencies cannot
be had, so set-up stops at them, after it has dealt with the venv, which
keeps the runs short."""

import os
import signal
import subprocess
import time

import pytest
from setup_runs import (
    ONE_TEST,
    STEP_TIMEOUT,
    clone,
    make_venv,
    make_wheel,
    offline_env,
    pip_works,
    script,
    script_env,
    venv_python,
    venv_site,
)


def reached_dependencies(status, output):
    """The run got past the venv to the dependencies, which offline fail."""
    assert status != 0, output
    assert "Installing dependencies" in output, output
    assert "No module named pip" not in output, output


def no_pip(venv, wheels):
    make_venv(venv, pip=False)


def interpreter_gone(venv, wheels):
    # The interpreter the venv was made from is no longer where it was.
    make_venv(venv)
    bin_dir = os.path.join(venv, "bin")
    for name in ("python", "python3", "python3.13"):
        os.remove(os.path.join(bin_dir, name))
    os.symlink("/nonexistent/bin/python3.13", os.path.join(bin_dir, "python"))
    os.symlink("python", os.path.join(bin_dir, "python3"))
    os.symlink("python", os.path.join(bin_dir, "python3.13"))


def half_installed_pip(venv, wheels):
    make_venv(venv)
    site = venv_site(venv)
    (info,) = [name for name in os.listdir(site) if name.startswith("pip-") and name.endswith(".dist-info")]
    os.remove(os.path.join(site, info, "RECORD"))
    os.remove(os.path.join(site, "pip", "_internal", "cli", "main.py"))


def half_installed_package(venv, wheels):
    make_venv(venv)
    wheel = make_wheel(wheels, "scratch-tool", "1.4")
    install = [venv_python(venv), "-m", "pip", "install", "-q", "--no-index", wheel]
    subprocess.run(install, check=True, timeout=STEP_TIMEOUT, capture_output=True, env=offline_env())
    os.remove(os.path.join(venv_site(venv), "scratch_tool_stub.py"))


@pytest.mark.parametrize("damage", [no_pip, interpreter_gone, half_installed_pip, half_installed_package])
@pytest.mark.long(6)
def test_a_venv_left_unfinished_is_put_right(checkout, tmp_path, start, damage):
    venv, wheels = str(tmp_path / "venv"), str(tmp_path / "wheels")
    damage(venv, wheels)
    # Set-up's lock, which it makes before the venv: the venv is its own.
    open(os.path.join(venv, ".bremlo-setup.lock"), "w").close()

    run = start(script(checkout, "bootstrap.sh"), env=offline_env(find_links=wheels, BREMLO_VENV=venv))
    reached_dependencies(run.wait(), run.output)
    assert pip_works(venv)
    if damage is half_installed_package:
        assert os.path.exists(os.path.join(venv_site(venv), "scratch_tool_stub.py")), run.output


@pytest.mark.parametrize("delay", [0.0, 0.3, 0.8])
@pytest.mark.long(6)
def test_a_first_set_up_interrupted_as_the_venv_is_made_leaves_one_the_next_set_up_finishes(
    checkout, tmp_path, start, delay
):
    venv = tmp_path / "venv"
    env = offline_env(BREMLO_VENV=venv)
    first = start(script(checkout, "bootstrap.sh"), env=env, log="first.log")
    first.wait_for(lambda: os.path.lexists(venv / "bin" / "python"), "the venv's interpreter")
    time.sleep(delay)
    # Ctrl-C reaches the terminal's whole foreground group.
    os.killpg(first.proc.pid, signal.SIGINT)
    first.wait()

    again = start(script(checkout, "bootstrap.sh"), env=env, log="again.log")
    reached_dependencies(again.wait(), again.output)
    assert pip_works(venv)


@pytest.mark.heavy
def test_the_examples_and_the_tests_run_after_a_first_set_up_interrupted_as_pip_is_installed(tmp_path, start):
    checkout = clone(tmp_path / "checkout")
    venv = tmp_path / "venv"
    env = script_env(BREMLO_VENV=venv, BREMLO_DEMO_DIR=tmp_path / "runs")
    first = start(["bash", "scripts/demo.sh"], cwd=checkout, env=env, log="first.log")
    first.wait_for(lambda: os.path.lexists(venv / "bin" / "python"), "the venv's interpreter")
    time.sleep(0.3)
    os.killpg(first.proc.pid, signal.SIGINT)
    first.wait()

    demo = start(["bash", "scripts/demo.sh"], cwd=checkout, env=env, log="demo.log")
    assert demo.wait() == 0, demo.output
    tests = start(["bash", "scripts/test.sh", *ONE_TEST], cwd=checkout, env=env, log="tests.log")
    assert tests.wait() == 0, tests.output
