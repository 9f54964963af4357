"""The wheel's dependencies are ranges, so that it installs beside other
packages: the lowest versions the plug-ins work with, and an upper bound only
where a known release breaks them (setuptools without pkg_resources)."""

import glob
import json
import os
import subprocess
import sys

import pytest
from setup_runs import (
    SETUP_TIMEOUT,
    STEP_TIMEOUT,
    clone,
    make_venv,
    make_wheel,
    offline_env,
    script_env,
    venv_python,
    venv_site,
)

LOWEST = {"requests": "2.31.0", "urllib3": "1.26.20", "PyYAML": "6.0.2", "setuptools": "66.1.0"}
# Releases newer than any there is: what the ranges let in.
NEWER = {"requests": "2.99.0", "urllib3": "2.99.0", "PyYAML": "6.99.0", "setuptools": "81.99.0"}


@pytest.mark.parametrize(
    "offered, allowed",
    [
        (NEWER, True),
        (LOWEST, True),
        ({**NEWER, "setuptools": "82.0.0"}, False),
        ({**LOWEST, "setuptools": "66.0.0"}, False),
        ({**LOWEST, "requests": "2.30.0"}, False),
        ({**LOWEST, "urllib3": "1.26.19"}, False),
        ({**LOWEST, "PyYAML": "6.0.1"}, False),
    ],
    ids=[
        "newer",
        "lowest",
        "setuptools-82",
        "setuptools-66.0",
        "requests-2.30",
        "urllib3-1.26.19",
        "PyYAML-6.0.1",
    ],
)
def test_the_package_installs_beside_the_versions_its_ranges_allow(checkout, tmp_path, offered, allowed):
    wheels = tmp_path / "wheels"
    for name, version in offered.items():
        make_wheel(wheels, name, version)
    report = tmp_path / "report.json"
    resolve = [
        sys.executable,
        "-m",
        "pip",
        "install",
        "--dry-run",
        "--ignore-installed",
        "--no-build-isolation",
    ]
    resolve += ["--report", str(report), checkout]
    result = subprocess.run(
        resolve,
        env=offline_env(find_links=wheels),
        capture_output=True,
        text=True,
        timeout=STEP_TIMEOUT,
        check=False,
    )
    if not allowed:
        assert result.returncode != 0, result.stdout
        assert "ResolutionImpossible" in result.stderr or "No matching distribution" in result.stderr, (
            result.stderr
        )
        return
    assert result.returncode == 0, result.stderr
    chosen = {
        item["metadata"]["name"]: item["metadata"]["version"]
        for item in json.loads(report.read_text())["install"]
    }
    assert chosen == {"bremlo-purvane": "1.0.0", **offered}


# The examples as scripts/demo.sh runs them: from the checkout, whose
# clean files name their images relative to it.
EXAMPLES = {
    "clean": ["--testbed-file", "examples/testbed.yaml", "--clean-file", "examples/clean.yaml"],
    "bring-up": [
        "-logical_testbed_file=examples/logical_testbed.yaml",
        "--clean-file",
        "examples/clean-bringup.yaml",
        "--orchestrator",
        "sim_topology.SimTopology",
        "-tb_yaml_output_file_name={out}/testbed.actual.yaml",
    ],
}


@pytest.fixture(scope="module")
def built(tmp_path_factory):
    """The wheel built from the sdist alone, and the stand-in's wheel."""
    top = tmp_path_factory.mktemp("wheel")
    checkout = clone(top / "checkout")
    dist = top / "dist"
    env = script_env()
    sdist = [
        sys.executable,
        "-c",
        "import sys; from scikit_build_core.build import build_sdist; build_sdist(sys.argv[1])",
    ]
    subprocess.run(
        [*sdist, dist], cwd=checkout, env=env, check=True, timeout=STEP_TIMEOUT, capture_output=True
    )
    (archive,) = glob.glob(str(dist / "*.tar.gz"))
    for source in (archive, os.path.join(checkout, "standin")):
        wheel = [sys.executable, "-m", "pip", "wheel", "-q", "--no-deps", "-w", dist, source]
        subprocess.run(wheel, env=env, check=True, timeout=SETUP_TIMEOUT, capture_output=True)
    (plugins,) = glob.glob(str(dist / "bremlo_purvane-*.whl"))
    (standin,) = glob.glob(str(dist / "bremlo_framework_standin-*.whl"))
    return checkout, plugins, standin


@pytest.mark.heavy
@pytest.mark.parametrize("beside", ["newest", "lowest"])
def test_the_wheel_runs_the_examples_beside_the_newest_and_the_lowest_allowed_versions(
    built, tmp_path, beside
):
    checkout, plugins, standin = built
    venv = make_venv(tmp_path / "venv")
    pins = [f"{name}=={version}" for name, version in LOWEST.items()]
    wanted = pins if beside == "lowest" else ["--upgrade", *LOWEST]
    install = [venv_python(venv), "-m", "pip", "install", "-q", plugins, standin, *wanted]
    subprocess.run(install, env=script_env(), check=True, timeout=SETUP_TIMEOUT, capture_output=True)
    if beside == "newest":
        # Newer than the pins set-up installs, which must not come back.
        freeze = subprocess.run(
            [venv_python(venv), "-m", "pip", "list", "--format=json"],
            capture_output=True,
            text=True,
            check=True,
            timeout=STEP_TIMEOUT,
        )
        versions = {item["name"].lower(): item["version"] for item in json.loads(freeze.stdout)}
        assert versions["setuptools"].split(".")[0] == "81", versions

    examples = os.path.join(checkout, "examples")
    env = script_env(PYTHONPATH=os.path.join(examples, "orchestrator"))
    for name, args in EXAMPLES.items():
        runs = tmp_path / name
        runs.mkdir()
        command = [os.path.join(venv, "bin", "bremlo"), "clean", *(a.format(out=runs) for a in args)]
        command += [
            "--runinfo-dir",
            runs / "runinfo",
            "--archive-dir",
            runs / "archive",
            "--no-mail",
            "--no-upload",
        ]
        result = subprocess.run(
            command, cwd=checkout, env=env, capture_output=True, text=True, timeout=STEP_TIMEOUT, check=False
        )
        assert result.returncode == 0, (name, result.stdout, result.stderr)

    uninstall = [venv_python(venv), "-m", "pip", "uninstall", "-y", "-q", "bremlo-purvane"]
    subprocess.run(uninstall, env=script_env(), check=True, timeout=STEP_TIMEOUT, capture_output=True)
    left = glob.glob(os.path.join(venv_site(venv), "bremlo", "**", "*.so"), recursive=True)
    assert not left, left
