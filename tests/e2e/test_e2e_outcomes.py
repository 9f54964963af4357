"""What a whole run tells is true: a device selection that names no device
is refused, a results upload that cannot carry results fails the run,
undecodable text in paths, arguments and the environment is written escaped
(log, report, environment record, mail), and the live log viewer is the
running installation's own.  For `bremlo clean` and `purvane`."""

import glob
import json
import os
import subprocess

import pytest
from wholerun import BIN, ROOT, RUN_TIMEOUT, example, flag, mail_headers

HERE = os.path.dirname(os.path.abspath(__file__))


def clean_args(program, *extra):
    return [
        flag(program, "testbed_file"), example("testbed.yaml"),
        flag(program, "clean_file"), example("clean.yaml"),
        *extra,
    ]  # fmt: skip


def run_dirs(result):
    return glob.glob(os.path.join(result.runinfo, "Purvane_*"))


# --------------------------------------------------------- empty selection --


@pytest.mark.parametrize(
    "program, devices",
    [
        ("bremlo", []),
        ("bremlo", [""]),
        ("bremlo", [","]),
        ("bremlo", ["[]"]),
        ("bremlo", ["[[], []]"]),
        ("purvane", []),
    ],
    ids=["no-names", "empty-text", "comma", "empty-list", "empty-groups", "purvane-no-names"],
)
def test_a_selection_naming_no_device_is_refused_before_the_run(run, program, devices):
    option = flag(program, "clean_devices")
    args = clean_args(program, flag(program, "no_mail"), option, *devices)
    result = run(*args, program=program, legacy=program == "purvane")
    assert result.returncode == 1, result.output
    assert f"argument {option}: names no device" in result.output
    assert "Clean finished!" not in result.output
    assert run_dirs(result) == []


# ----------------------------------------------- results upload, no run dir --


@pytest.mark.parametrize(
    "no_run_dir", [["--no-logdir"], ["--runinfo-dir", ""]], ids=["no-logdir", "empty-runinfo"]
)
def test_results_upload_without_a_run_directory_fails_the_run(run, sink, http_server, no_run_dir):
    cmd, runinfo, _ = run.command(
        "bremlo",
        *clean_args("bremlo"),
        "--result-postback-url", http_server.url,
        "--result-postback-token", "T0k",
        "--result-id", "R42",
    )  # fmt: skip
    # An empty run-information folder is the one the run is given last.
    cmd += no_run_dir
    proc = subprocess.run(
        cmd, cwd=ROOT, env=run.env(), stdin=subprocess.DEVNULL, capture_output=True, text=True,
        timeout=RUN_TIMEOUT, check=False,
    )  # fmt: skip
    run.ended(runinfo, proc.returncode)
    output = proc.stdout + proc.stderr
    assert proc.returncode == 1, output
    assert "Clean finished!" in output
    assert "Zandery upload for result R42 skipped: no run directory, so no results to upload." in output
    assert "Zandery upload succeeded" not in output
    assert http_server.requests() == []
    (message,) = sink.messages()
    assert mail_headers(message)["subject"] == "bremlo Report -- Error"


# ---------------------------------------------------------- undecodable text --

LATIN1_DIR = b"caf\xe9"
LATIN1_VALUE = b"x\xffy"


@pytest.mark.parametrize("program", ["bremlo", "purvane"])
def test_undecodable_paths_and_environment_are_written_escaped(run, sink, tmp_path, program):
    folder = os.path.join(os.fsencode(tmp_path), LATIN1_DIR)
    os.mkdir(folder)
    clean = os.fsdecode(os.path.join(folder, b"clean.yaml"))
    with open(example("clean.yaml"), "rb") as src, open(clean, "wb") as dst:
        dst.write(src.read())
    args = [flag(program, "testbed_file"), example("testbed.yaml"), flag(program, "clean_file"), clean]
    result = run(*args, program=program, legacy=program == "purvane", ODD_VALUE=os.fsdecode(LATIN1_VALUE))
    assert result.returncode == 0, result.output
    assert "Logging error" not in result.output
    escaped = "caf\\udce9"
    assert result.device_results() == {"uut": "passed", "edge2": "passed"}
    assert escaped in json.loads(result.read("report.json"))["suite"]["cli"]
    assert f"{escaped}/clean.yaml" in result.read("report.txt")
    assert f"{escaped}/clean.yaml" in result.read("Purvane.log")
    assert "ODD_VALUE=x\\udcffy" in result.read("env.txt")
    (message,) = sink.messages()
    assert mail_headers(message)["subject"] == f"{program} Report"


def test_undecodable_device_name_keeps_its_record_report_and_mail(run, sink):
    device = os.fsdecode(b"edg\xe92")
    result = run(*clean_args("bremlo", "--clean-devices", "edge1", device))
    assert result.returncode == 1, result.output  # the device is not in the testbed
    assert "Logging error" not in result.output
    warning = "Device 'edg\\udce92' is named for cleaning but is not in the testbed; skipping it."
    assert warning in result.read("Purvane.log")
    assert result.device_results() == {"uut": "passed", "edg\\udce92": "failed"}
    assert "Device edg\\udce92: FAILED" in result.read("report.txt")
    (message,) = sink.messages()
    assert mail_headers(message)["subject"] == "bremlo Report -- Error"
    assert "edg\\udce92" in message["data"]


# ----------------------------------------------------------------- viewer --

PROBE_CLEAN_FILE = """\
cleaners:
  ViewerProbe:
    module: e2e_cleaners
    devices: [uut]
devices:
  uut: {}
"""


@pytest.mark.parametrize("program", ["bremlo", "purvane"])
def test_viewer_of_a_command_run_by_path_is_the_installations_own(run, tmp_path, program):
    # As the README shows it: the command by its path, its folder not on the
    # search path, where another installation's `bremlo` stands instead.
    other = tmp_path / "other-bin"
    other.mkdir()
    started = tmp_path / "other-bremlo-started"
    (other / "bremlo").write_text(f"#!/bin/sh\ntouch {started}\n")
    (other / "bremlo").chmod(0o755)
    markers = tmp_path / "markers"
    markers.mkdir()
    clean = tmp_path / "probe.yaml"
    clean.write_text(PROBE_CLEAN_FILE)
    cmd, runinfo, _ = run.command(
        program,
        flag(program, "testbed_file"), example("testbed.yaml"),
        flag(program, "clean_file"), str(clean),
        flag(program, "watchdeck"), flag(program, "no_mail"),
        legacy=program == "purvane",
    )  # fmt: skip
    env = run.env(PYTHONPATH=HERE, E2E_MARKERS=str(markers), E2E_RUNINFO=runinfo)
    env["PATH"] = os.pathsep.join([str(other), "/usr/bin", "/bin"])
    assert os.path.dirname(cmd[0]) == BIN
    proc = subprocess.run(
        cmd, cwd=ROOT, env=env, stdin=subprocess.DEVNULL, capture_output=True, text=True,
        timeout=RUN_TIMEOUT, check=False,
    )  # fmt: skip
    run.ended(runinfo, proc.returncode)
    output = proc.stdout + proc.stderr
    assert proc.returncode == 0, output
    said = [line for line in output.splitlines() if "Live log viewer of this run: " in line]
    assert len(said) == 1, output
    with open(markers / "edge1.json") as fh:  # uut is its alias
        probe = json.load(fh)
    assert said[0].endswith(probe["address"])
    assert "Live log viewer of this run: " in probe["served"]
    assert not started.exists()
