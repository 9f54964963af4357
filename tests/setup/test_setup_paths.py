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
import zipfile

import pytest
from setup_runs import (
    ONE_TEST,
    SETUP_TIMEOUT,
    can_unshare,
    clone,
    make_venv,
    offline_env,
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
@pytest.mark.long(8)
def test_set_up_of_a_read_only_checkout_builds_outside_it(checkout, deps_venv, start):
    run = start(read_only(checkout, *script(checkout, "bootstrap.sh")), env=script_env(BREMLO_VENV=deps_venv))
    run.wait_for(configured(os.path.join(deps_venv, "build")), "the plug-in build configured in the venv")
    assert installed(deps_venv, "bremlo_framework_standin"), run.output


@needs_unshare
@pytest.mark.long(8)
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


@pytest.mark.long(8)
def test_coverage_builds_in_a_checkout_whose_path_has_blanks(tmp_path, deps_venv, start):
    checkout = clone(tmp_path / "a check out")
    env = script_env(BREMLO_COVERAGE_VENV=deps_venv)
    run = start(script(checkout, "coverage.sh"), env=env)
    run.wait_for(
        configured(os.path.join(checkout, "build", "coverage", "cmake")), "the coverage build configured"
    )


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


@pytest.mark.parametrize(
    "where, char",
    [(where, char) for where in ("checkout", "venv") for char in ('"', "'", "$", "\\", ";", "[", "{", "\n")]
    # The venv holds the C++ build, whose path a shell reads.
    + [("venv", "&"), ("venv", "(")],
)
def test_set_up_refuses_at_once_a_path_the_build_tools_cannot_take(checkout, tmp_path, start, where, char):
    name = f"c{char}q"
    if where == "checkout":
        checkout = clone(tmp_path / name)
        made, env = os.path.join(checkout, ".venv"), offline_env()
    else:
        made = str(tmp_path / name)
        env = offline_env(BREMLO_VENV=made)
    run = start(script(checkout, "bootstrap.sh"), env=env)
    assert run.wait() != 0, run.output
    (line,) = run.output.splitlines()
    # A newline is shown as an escape, keeping the line one.
    shown, named = (repr(name)[1:-1], "\\n") if char == "\n" else (name, char)
    assert shown in line and f"holds {named}," in line, line
    assert not os.path.exists(made), run.output


def build_folders(venv):
    """{checkout: its build folder} of the plug-ins' builds in ``venv``."""
    folders = {}
    for record in glob.glob(os.path.join(glob.escape(venv), "build", "plugins", "*", "checkout")):
        with open(record) as fh:
            folders[fh.read().rstrip("\n")] = os.path.dirname(record)
    return folders


@pytest.mark.long(25)
def test_each_checkout_keeps_a_build_folder_of_its_own_and_one_of_a_checkout_gone_goes(
    tmp_path, deps_venv, start
):
    """Also: the stand-in's wheel, shared by the checkouts, is built again only
    when the stand-in's sources differ from those it was built from."""
    clones = [os.path.realpath(clone(tmp_path / name)) for name in ("one", "two")]
    gone = os.path.join(deps_venv, "build", "plugins", "0123456789abcdef")
    os.makedirs(os.path.join(gone, "cp313-cp313-linux_x86_64"))
    with open(os.path.join(gone, "checkout"), "w") as fh:
        fh.write(str(tmp_path / "removed") + "\n")
    shared = os.path.join(deps_venv, "build", "cp313-cp313-linux_x86_64")
    os.makedirs(shared)
    open(os.path.join(shared, "CMakeCache.txt"), "w").close()

    def set_up_until_configured(checkout):
        run = start(script(checkout, "bootstrap.sh"), env=script_env(BREMLO_VENV=deps_venv))

        def ready():
            if "Building the plug-in modules" not in run.output:
                return False
            folder = build_folders(deps_venv).get(checkout)
            return folder is not None and bool(
                glob.glob(os.path.join(glob.escape(folder), "*", "CMakeCache.txt"))
            )

        run.wait_for(ready, "the checkout's build configured")
        run.stop()
        return run.output

    def standin_wheel():
        (wheel,) = glob.glob(os.path.join(glob.escape(deps_venv), "build", "wheels", "standin", "*.whl"))
        with zipfile.ZipFile(wheel) as archive:
            return os.stat(wheel).st_mtime_ns, set(archive.namelist())

    set_up_until_configured(clones[0])
    built = standin_wheel()
    # The other checkout's stand-in is the same: its wheel is not built again.
    output = set_up_until_configured(clones[1])
    assert standin_wheel() == built and "Installing the framework stand-in" not in output, output
    # A file added to the stand-in ships; removed, it ships no more.
    extra = os.path.join(clones[1], "standin", "src", "bremlo", "extra_probe.py")
    with open(extra, "w") as fh:
        fh.write("PROBE = 1\n")
    set_up_until_configured(clones[1])
    assert "bremlo/extra_probe.py" in standin_wheel()[1]
    os.remove(extra)
    output = set_up_until_configured(clones[1])
    assert "bremlo/extra_probe.py" not in standin_wheel()[1], output
    assert "Installing the framework stand-in" in output, output

    folders = build_folders(deps_venv)
    assert sorted(folders) == sorted(clones), folders
    assert not os.path.exists(gone) and not os.path.exists(shared)
    for checkout, folder in folders.items():
        (cache,) = glob.glob(os.path.join(glob.escape(folder), "*", "CMakeCache.txt"))
        with open(cache) as fh:
            assert f"CMAKE_HOME_DIRECTORY:INTERNAL={checkout}\n" in fh.read()


def object_files(venv):
    found = glob.glob(os.path.join(glob.escape(venv), "build", "**", "*.o"), recursive=True)
    return {path: os.stat(path).st_mtime_ns for path in found}


@pytest.mark.heavy
def test_set_ups_switching_between_checkouts_that_share_a_venv_stay_incremental(tmp_path, deps_venv):
    one, two = (clone(tmp_path / name) for name in ("one", "two"))
    env = script_env(BREMLO_VENV=deps_venv)

    def set_up(checkout, log):
        status, output = run_to_end(
            script(checkout, "bootstrap.sh"), cwd=tmp_path, env=env, log=tmp_path / log
        )
        assert status == 0, output

    set_up(one, "one.log")
    set_up(two, "two.log")
    built = object_files(deps_venv)
    assert len(built) >= 24, built
    set_up(one, "one-again.log")
    set_up(two, "two-again.log")
    assert object_files(deps_venv) == built


def tree(folder):
    """{path: (mode, content or link target)} of everything under
    ``folder`` but git's own folder."""
    found = {}
    for top, dirs, files in os.walk(folder):
        dirs[:] = [name for name in dirs if name != ".git"]
        for name in dirs + files:
            path = os.path.join(top, name)
            mode = os.lstat(path).st_mode
            if os.path.islink(path):
                found[path] = (mode, os.readlink(path))
            elif os.path.isfile(path):
                with open(path, "rb") as fh:
                    found[path] = (mode, fh.read())
            else:
                found[path] = (mode, None)
    return found


def users_folder(tmp_path, checkout):
    folder = tmp_path / "mine"
    for name in (
        "build/plugins/keep/data.txt",
        "build/standin/keep.txt",
        "build/wheels/standin/own-1.0-py3-none-any.whl",
        "build/wheels/plugins/own-2.0-py3-none-any.whl",
        "build/cp313-release/CMakeCache.txt",
        "build/cp313-release/results.dat",
        "bin/activate",
    ):
        (folder / name).parent.mkdir(parents=True, exist_ok=True)
        (folder / name).write_text(f"the user's {name}\n")
    return folder, tmp_path, str(folder)


def the_checkout(tmp_path, checkout):
    return checkout, checkout, "."


def above_the_checkout(tmp_path, checkout):
    above = os.path.dirname(checkout)
    return above, checkout, os.path.relpath(above, checkout)


@pytest.mark.heavy
@pytest.mark.parametrize("folder", [users_folder, the_checkout, above_the_checkout])
def test_set_up_refuses_a_venv_folder_it_did_not_make_and_leaves_it_as_it_was(tmp_path, start, folder):
    checkout = clone(tmp_path / "above" / "checkout")
    watched, cwd, given = folder(tmp_path, checkout)
    before = tree(watched)
    run = start(script(checkout, "bootstrap.sh"), cwd=cwd, env=script_env(BREMLO_VENV=given))
    assert run.wait() != 0, run.output
    (line,) = run.output.splitlines()
    assert f"will not use {os.path.normpath(os.path.join(cwd, given))} as its" in line, line
    assert tree(watched) == before


def test_set_up_makes_its_venv_in_an_empty_folder(checkout, tmp_path, start):
    venv = tmp_path / "empty"
    venv.mkdir()
    run = start(script(checkout, "bootstrap.sh"), env=offline_env(BREMLO_VENV=venv))
    # Offline, it stops at the pinned dependencies, the venv made.
    assert run.wait() != 0 and "Installing dependencies" in run.output, run.output
    assert (venv / "pyvenv.cfg").exists()
