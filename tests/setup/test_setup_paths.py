"""Where the scripts read and write: path settings taken from the folder the
command was started in, a checkout that may be read-only, and paths with
blanks and letters outside ASCII.

The quick tests here stop a set-up once its C++ build has been configured
where it should be: the build itself takes minutes, and the whole runs are
the heavy tests."""

import glob
import os
import re
import shutil
import sys

import pytest
from setup_runs import (
    ONE_TEST,
    SETUP_TIMEOUT,
    can_unshare,
    clone,
    make_venv,
    read_only,
    run_to_end,
    script,
    script_env,
    venv_python,
    venv_site,
    with_suite_packages,
)

needs_unshare = pytest.mark.skipif(not can_unshare(), reason="needs root and unshare for a read-only mount")
SYSTEM_PATH = "/usr/local/bin:/usr/bin:/bin"


def configured(build_dir):
    return lambda: bool(glob.glob(os.path.join(build_dir, "**", "CMakeCache.txt"), recursive=True))


def installed(venv, stem):
    return glob.glob(os.path.join(venv_site(venv), f"{stem}-*.dist-info"))


@pytest.fixture
def deps_venv(tmp_path, checkout):
    return with_suite_packages(make_venv(tmp_path / "deps venv"), checkout)


@pytest.mark.skipif(
    any(shutil.which(tool, path=SYSTEM_PATH) for tool in ("clang-format", "ruff")),
    reason="the lint tools are on the system's path too",
)
def test_lint_takes_a_relative_venv_from_the_folder_it_was_started_in(checkout, tmp_path, start):
    elsewhere = tmp_path / "elsewhere"
    tools = elsewhere / "rel venv" / "bin"
    tools.mkdir(parents=True)
    for tool in ("clang-format", "ruff"):
        os.symlink(os.path.join(os.path.dirname(sys.executable), tool), tools / tool)
    env = script_env(BREMLO_VENV="rel venv", PATH=SYSTEM_PATH)
    run = start(script(checkout, "lint.sh"), cwd=elsewhere, env=env)
    assert run.wait() == 0, run.output


@needs_unshare
def test_set_up_of_a_read_only_checkout_builds_outside_it(checkout, deps_venv, start):
    run = start(read_only(checkout, *script(checkout, "bootstrap.sh")), env=script_env(BREMLO_VENV=deps_venv))
    run.wait_for(configured(os.path.join(deps_venv, "build")), "the plug-in build configured in the venv")
    assert installed(deps_venv, "bremlo_framework_standin"), run.output


@needs_unshare
def test_pip_installs_a_read_only_checkout(checkout, deps_venv, start):
    install = [
        venv_python(deps_venv),
        "-m",
        "pip",
        "install",
        "-v",
        "--no-deps",
        "--no-build-isolation",
        checkout,
    ]
    run = start(read_only(checkout, *install), env=script_env())
    written = re.compile(r"Build files have been written to: (.*)")
    run.wait_for(lambda: written.search(run.output), "the build configured")
    build_dir = written.search(run.output).group(1).strip()
    assert not os.path.realpath(build_dir).startswith(os.path.realpath(checkout) + os.sep), build_dir


def test_coverage_builds_in_a_checkout_whose_path_has_blanks(tmp_path, deps_venv, start):
    checkout = clone(tmp_path / "a check out")
    env = script_env(BREMLO_COVERAGE_VENV=deps_venv)
    run = start(script(checkout, "coverage.sh"), env=env)
    run.wait_for(
        configured(os.path.join(checkout, "build", "coverage", "cmake")), "the coverage build configured"
    )


@pytest.fixture(scope="module")
def set_up(tmp_path_factory):
    """A checkout at a path with a blank and a letter outside ASCII, set up
    with its venv outside it."""
    top = tmp_path_factory.mktemp("set-up")
    checkout = clone(top / "check out é")
    venv = str(top / "venv")
    bootstrap = script(checkout, "bootstrap.sh")
    status, output = run_to_end(
        bootstrap, cwd=top, env=script_env(BREMLO_VENV=venv), log=top / "bootstrap.log"
    )
    assert status == 0, output
    return checkout, venv


@pytest.mark.heavy
def test_the_scripts_take_relative_settings_from_the_folder_they_were_started_in(tmp_path, start):
    checkout = clone(tmp_path / "checkout")
    elsewhere = tmp_path / "elsewhere"
    elsewhere.mkdir()
    env = script_env(BREMLO_VENV="rel-venv", BREMLO_DEMO_DIR="rel-runs")

    demo = start(script(checkout, "demo.sh"), cwd=elsewhere, env=env, log="demo.log")
    assert demo.wait(SETUP_TIMEOUT) == 0, demo.output
    assert glob.glob(str(elsewhere / "rel-runs" / "clean" / "runinfo" / "Purvane_*" / "report.json")), (
        demo.output
    )
    assert glob.glob(str(elsewhere / "rel-runs" / "bringup" / "runinfo" / "Purvane_*" / "report.json"))
    tests = start(script(checkout, "test.sh") + ONE_TEST, cwd=elsewhere, env=env, log="tests.log")
    assert tests.wait(SETUP_TIMEOUT) == 0, tests.output
    assert "1 passed" in tests.output

    assert os.path.exists(elsewhere / "rel-venv" / "bin" / "bremlo")
    for name in ("rel-venv", "rel-runs", ".venv", "runs"):
        assert not os.path.exists(os.path.join(checkout, name)), name


@pytest.mark.heavy
@needs_unshare
def test_a_set_up_read_only_checkout_runs_the_examples_offline(set_up, tmp_path, start):
    checkout, venv = set_up
    env = script_env(BREMLO_VENV=venv, BREMLO_DEMO_DIR=tmp_path / "runs")
    # No network but loopback, which the examples use.
    offline = ["unshare", "-n", "sh", "-c", 'ip link set lo up && exec "$@"', "sh"]
    demo = start(read_only(checkout, *offline, *script(checkout, "demo.sh")), env=env)
    assert demo.wait(SETUP_TIMEOUT) == 0, demo.output
    assert "Installing" not in demo.output, demo.output


@pytest.mark.heavy
@needs_unshare
def test_a_read_only_checkout_installs_into_a_new_venv(set_up, tmp_path, start):
    checkout, _ = set_up
    venv = make_venv(tmp_path / "venv")
    install = start(
        read_only(checkout, venv_python(venv), "-m", "pip", "install", "-q", checkout), env=script_env()
    )
    assert install.wait(SETUP_TIMEOUT) == 0, install.output
    modules = glob.glob(os.path.join(venv_site(venv), "bremlo", "**", "*.so"), recursive=True)
    assert len(modules) == 12, modules


@pytest.mark.heavy
def test_coverage_reports_from_a_checkout_whose_path_has_blanks(tmp_path, start):
    checkout = clone(tmp_path / "a check out é")
    run = start(script(checkout, "coverage.sh") + ONE_TEST[2:], env=script_env())
    assert run.wait(SETUP_TIMEOUT) == 0, run.output
    with open(os.path.join(checkout, "build", "coverage", "report", "coverage.txt")) as fh:
        assert "src/clean/traceback" in fh.read()
