"""The caller's Python and pip settings cannot make set-up install the
dependencies elsewhere, or take them as installed when the venv cannot
import them.

Each run here is offline, with a checkout whose requirements are one made-up
package: set-up installs it, then stops at the stand-in's build, which needs
the real dependencies; by then the venv shows what set-up did."""

import os
import zipfile

import pytest
from setup_runs import (
    clone,
    make_venv,
    make_wheel,
    offline_env,
    pip_works,
    script,
    script_env,
    venv_site,
    with_suite_packages,
)

PIN = "fake-dep==1.0"


@pytest.fixture(scope="module")
def fake_deps_checkout(tmp_path_factory):
    checkout = clone(tmp_path_factory.mktemp("fake deps") / "checkout")
    with open(os.path.join(checkout, "requirements.txt"), "w") as fh:
        fh.write(f"# A made-up dependency\n{PIN}\n")
    return checkout


def copy_on_pythonpath(tmp_path, wheel):
    # A copy of the dependency that only the caller's PYTHONPATH shows.
    copy = tmp_path / "copy"
    with zipfile.ZipFile(wheel) as archive:
        archive.extractall(copy)
    return {"PYTHONPATH": copy}


def other_pip_on_pythonpath(tmp_path, wheel):
    # Another Python's pip: it imports, but does not run under 3.13.
    pip = tmp_path / "other" / "pip"
    pip.mkdir(parents=True)
    (pip / "__init__.py").write_text("")
    (pip / "__main__.py").write_text(
        "raise AttributeError(\"module 'pkgutil' has no attribute 'ImpImporter'\")\n"
    )
    return {"PYTHONPATH": pip.parent}


def pip_target(tmp_path, wheel):
    return {"PIP_TARGET": tmp_path / "target"}


def pip_prefix(tmp_path, wheel):
    return {"PIP_PREFIX": tmp_path / "prefix"}


def pip_user(tmp_path, wheel):
    return {"PIP_USER": "1", "PYTHONUSERBASE": tmp_path / "user"}


def python_home(tmp_path, wheel):
    return {"PYTHONHOME": tmp_path / "nowhere"}


@pytest.mark.parametrize(
    "setting", [copy_on_pythonpath, other_pip_on_pythonpath, pip_target, pip_prefix, pip_user, python_home]
)
def test_the_callers_settings_do_not_send_the_dependencies_out_of_the_venv(
    fake_deps_checkout, tmp_path, start, setting
):
    wheels, venv = tmp_path / "wheels", tmp_path / "venv"
    wheel = make_wheel(wheels, "fake-dep", "1.0")
    env = offline_env(find_links=wheels, BREMLO_VENV=venv)
    env.update({key: str(value) for key, value in setting(tmp_path, wheel).items()})

    run = start(script(fake_deps_checkout, "bootstrap.sh"), env=env)
    run.wait()
    assert os.path.exists(os.path.join(venv_site(venv), "fake_dep_stub.py")), run.output
    assert (venv / ".requirements.installed").exists(), run.output
    assert pip_works(venv), run.output
    for elsewhere in ("target", "prefix", "user"):
        assert not (tmp_path / elsewhere).exists(), elsewhere


def installs_elsewhere(tmp_path, wheels):
    # A pip configuration file, which set-up leaves as it is, sends
    # installs to another folder.
    make_wheel(wheels, "fake-dep", "1.0")
    config = tmp_path / "pip.conf"
    config.write_text(f"[install]\ntarget = {tmp_path / 'target'}\n")
    return {"PIP_CONFIG_FILE": config}


def does_not_import(tmp_path, wheels):
    make_wheel(
        wheels, "fake-dep", "1.0", {"fake_dep_stub.py": "raise ImportError('built for another machine')\n"}
    )
    return {}


@pytest.mark.parametrize("fault", [installs_elsewhere, does_not_import])
def test_dependencies_the_venv_cannot_import_are_not_taken_as_installed(
    fake_deps_checkout, tmp_path, start, fault
):
    wheels, venv = tmp_path / "wheels", tmp_path / "venv"
    env = offline_env(find_links=wheels, BREMLO_VENV=venv)
    env.update({key: str(value) for key, value in fault(tmp_path, wheels).items()})

    run = start(script(fake_deps_checkout, "bootstrap.sh"), env=env)
    assert run.wait() != 0, run.output
    assert "The dependencies did not install" in run.output and PIN in run.output, run.output
    assert not (venv / ".requirements.installed").exists(), run.output
    assert "Installing the framework stand-in" not in run.output, run.output


def test_a_built_package_sent_elsewhere_is_not_taken_as_installed(checkout, tmp_path, start):
    venv = with_suite_packages(make_venv(tmp_path / "venv"), checkout)
    config = tmp_path / "pip.conf"
    config.write_text(f"[install]\ntarget = {tmp_path / 'target'}\n")
    env = script_env(BREMLO_VENV=venv, PIP_CONFIG_FILE=config)

    run = start(script(checkout, "bootstrap.sh"), env=env)
    assert run.wait() != 0, run.output
    assert f"could not install the framework stand-in into {venv}" in run.output, run.output
    assert "Building the plug-in modules" not in run.output, run.output


@pytest.mark.parametrize("section", ["install", "global"])
def test_a_pip_setting_for_per_user_installs_is_named_with_its_file(
    fake_deps_checkout, tmp_path, start, section
):
    wheels, venv = tmp_path / "wheels", tmp_path / "venv"
    make_wheel(wheels, "fake-dep", "1.0")
    config = tmp_path / "pip.conf"
    config.write_text(f"[{section}]\nuser = true\n")
    env = offline_env(find_links=wheels, BREMLO_VENV=venv)
    env["PIP_CONFIG_FILE"] = str(config)

    run = start(script(fake_deps_checkout, "bootstrap.sh"), env=env)
    assert run.wait() != 0, run.output
    assert f"the pip configuration file {config} sets user = true in its [{section}] section" in run.output, (
        run.output
    )
