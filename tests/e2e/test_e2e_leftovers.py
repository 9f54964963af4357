"""Processes that the run's cleaners, its bring-up worker, the orchestrator
or the readiness clean start and leave running are ended by the run (a
plain child, one double-forked into a session of its own, one that ignores
SIGTERM, one left by a worker that timed out), each device's named in one
warning with their pids and command lines.  After the run no process
carrying its environment is alive.  For `bremlo clean` and for `purvane`."""

import json
import os
import re
import zipfile

import pytest
from signalled import HERE, TESTS, run_through
from test_e2e_hardening_signals import flag, write_testbed
from wholerun import ORCHESTRATORS, example

DEVICES = ["dev1", "dev2"]


def write_clean_file(tmp_path, settings):
    lines = "".join(f"    {key}: {value}\n" for key, value in settings.items())
    text = (
        f"cleaners:\n  LeavesHelpers:\n    module: e2e_cleaners\n    devices: {json.dumps(DEVICES)}\n{lines}"
    )
    text += "devices:\n" + "".join(f"  {name}: {{}}\n" for name in DEVICES)
    path = tmp_path / "leaves.yaml"
    path.write_text(text)
    return str(path)


def ended_warnings(output):
    """Device name -> the "pid (command)" texts its warning names."""
    found = {}
    for device, items in re.findall(
        r"Ending processes that the cleaner of device '([^']+)' left running: (.*)", output
    ):
        assert device not in found, f"two warnings for {device}"
        found[device] = items
    return found


@pytest.mark.parametrize(
    "program, helpers",
    [("bremlo", "popen,secretive"), ("bremlo", "escapee,stubborn"), ("purvane", "popen,escapee")],
)
def test_what_cleaners_leave_running_is_ended_and_named(run, tmp_path, program, helpers):
    markers = tmp_path / "markers"
    markers.mkdir()
    args = [
        flag(program, "testbed_file"), write_testbed(tmp_path, DEVICES),
        flag(program, "clean_file"), write_clean_file(tmp_path, {"helpers": helpers}),
        flag(program, "no_mail"),
    ]  # fmt: skip
    attempt = run_through(
        run, program, args, legacy=program == "purvane", PYTHONPATH=HERE, E2E_MARKERS=str(markers)
    )
    assert attempt.proc.returncode == 0, attempt.output[-3000:]
    assert attempt.left == [], attempt.output[-3000:]
    warnings = ended_warnings(attempt.output)
    assert set(warnings) == set(DEVICES), attempt.output[-3000:]
    for device in DEVICES:
        marker = json.loads((markers / f"{device}.json").read_text())
        # The worker stays in the run's (the terminal's) process group.
        assert marker["group"] == attempt.proc.pid
        for pid in marker["helpers"]:
            assert f"{pid} (" in warnings[device]
    if "popen" in helpers:
        assert all("(sleep 600)" in items for items in warnings.values())
    if "secretive" in helpers:
        assert "--password *** --token=*** https://user:***@example.invalid/x" in warnings["dev1"]
        assert (
            "hunter2" not in attempt.output and "tok3n" not in attempt.output and "pa55" not in attempt.output
        )


def test_what_a_timed_out_cleaner_left_is_ended_by_the_run(run, tmp_path):
    # The worker is killed at its time-out, before it could end its helper;
    # the run adopts the helper and still tells whose it was.
    markers = tmp_path / "markers"
    markers.mkdir()
    args = [
        "--testbed-file", write_testbed(tmp_path, DEVICES),
        "--clean-file", write_clean_file(tmp_path, {"helpers": "popen", "hang": "true", "timeout": 2}),
        "--no-mail",
    ]  # fmt: skip
    attempt = run_through(run, "bremlo", args, PYTHONPATH=HERE, E2E_MARKERS=str(markers))
    assert attempt.proc.returncode == 1, attempt.output[-3000:]
    assert "timed out after 2 seconds" in attempt.output
    assert attempt.left == [], attempt.output[-3000:]
    warnings = ended_warnings(attempt.output)
    assert set(warnings) == set(DEVICES), attempt.output[-3000:]
    assert len(attempt.zips()) == 1


def test_what_the_orchestrator_and_the_readiness_clean_leave_is_ended(run, tmp_path):
    helpers = tmp_path / "helpers"
    helpers.mkdir()
    args = [
        "-logical_testbed_file=" + example("logical_testbed.yaml"),
        "--clean-file", example("clean-bringup.yaml"),
        "--orchestrator", "e2e_orchestrators.LeavesHelpers",
        "--no-mail",
        "-tb_yaml_output_file_name", str(tmp_path / "actual.yaml"),
    ]  # fmt: skip
    path = os.pathsep.join([HERE, TESTS, ORCHESTRATORS])
    attempt = run_through(run, "bremlo", args, PYTHONPATH=path, E2E_HELPERS=str(helpers))
    assert attempt.proc.returncode == 0, attempt.output[-3000:]
    assert attempt.left == [], attempt.output[-3000:]
    pids = {path.name: path.read_text() for path in helpers.iterdir()}
    assert set(pids) == {"launch", "readiness-sim-R1", "readiness-sim-R2"}
    ended = " ".join(re.findall(r"Ending processes left running in the run: (.*)", attempt.output))
    for pid in pids.values():
        assert f"{pid} (sleep 600)" in ended, attempt.output[-3000:]
    # Ended before the archive: the warning is in the archived log.
    with zipfile.ZipFile(attempt.zips()[0]) as archive:
        (log,) = [name for name in archive.namelist() if name.endswith("Purvane.log")]
        assert b"Ending processes left running in the run" in archive.read(log)
