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
from wholerun import ORCHESTRATORS, example, flag, write_clean_file, write_testbed

DEVICES = ["dev1", "dev2"]


def clean_leaving_helpers(run, tmp_path, settings, program="bremlo"):
    """A finished clean of DEVICES by LeavesHelpers with `settings`, and
    the folder of its markers."""
    markers = tmp_path / "markers"
    markers.mkdir()
    args = [
        flag(program, "testbed_file"), write_testbed(tmp_path, DEVICES),
        flag(program, "clean_file"), write_clean_file(tmp_path, "LeavesHelpers", DEVICES, **settings),
        flag(program, "no_mail"),
    ]  # fmt: skip
    attempt = run_through(
        run, program, args, legacy=program == "purvane", PYTHONPATH=HERE, E2E_MARKERS=str(markers)
    )
    return attempt, markers


def bringup(run, tmp_path, orchestrator, *extra, **env):
    """A finished run that brings the example topology up with `orchestrator`."""
    args = [
        "-logical_testbed_file=" + example("logical_testbed.yaml"),
        "--clean-file", example("clean-bringup.yaml"),
        "--orchestrator", orchestrator,
        "--no-mail",
        "-tb_yaml_output_file_name", str(tmp_path / "actual.yaml"),
        *extra,
    ]  # fmt: skip
    return run_through(run, "bremlo", args, PYTHONPATH=os.pathsep.join([HERE, TESTS, ORCHESTRATORS]), **env)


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
    "program, helpers, timeout",
    [
        ("bremlo", "popen,secretive", None),
        ("bremlo", "escapee,stubborn", None),
        ("purvane", "popen,escapee", None),
        # Ending a helper that ignores SIGTERM takes the worker past its
        # time-out after it sent its result: the device still passes.
        ("bremlo", "stubborn", 2),
    ],
)
def test_what_cleaners_leave_running_is_ended_and_named(run, tmp_path, program, helpers, timeout):
    settings = {"helpers": helpers, **({"timeout": timeout} if timeout else {})}
    attempt, markers = clean_leaving_helpers(run, tmp_path, settings, program)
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
    attempt, _ = clean_leaving_helpers(run, tmp_path, {"helpers": "popen", "hang": "true", "timeout": 2})
    assert attempt.proc.returncode == 1, attempt.output[-3000:]
    assert "timed out after 2 seconds" in attempt.output
    assert attempt.left == [], attempt.output[-3000:]
    warnings = ended_warnings(attempt.output)
    assert set(warnings) == set(DEVICES), attempt.output[-3000:]
    assert len(attempt.zips()) == 1


@pytest.mark.parametrize("hang", [False, True], ids=["worker-ends-them", "run-ends-them"])
def test_command_lines_that_are_not_utf8_are_named_escaped(run, tmp_path, hang):
    # Ended by the worker after its result, or (the worker timed out) by
    # the run before its archive.
    settings = {"helpers": "undecodable,accented", **({"hang": "true", "timeout": 2} if hang else {})}
    attempt, markers = clean_leaving_helpers(run, tmp_path, settings)
    assert attempt.proc.returncode == (1 if hang else 0), attempt.output[-3000:]
    assert attempt.left == [], attempt.output[-3000:]
    assert len(attempt.zips()) == 1, attempt.output[-3000:]
    warnings = ended_warnings(attempt.output)
    assert set(warnings) == set(DEVICES), attempt.output[-3000:]
    for device in DEVICES:
        undecodable, accented = json.loads((markers / f"{device}.json").read_text())["helpers"]
        assert f"{undecodable} (" in warnings[device] and "caf\\udce9.log)" in warnings[device]
        # Cut after a whole character.
        assert re.search(rf"{accented} \(.* x?(é|\\xe9)+\.\.\.\)", warnings[device]), warnings[device]


def test_a_warning_that_fails_neither_keeps_the_helpers_nor_fails_the_device(run, tmp_path):
    attempt, _ = clean_leaving_helpers(run, tmp_path, {"helpers": "popen", "failing_warnings": "true"})
    assert attempt.proc.returncode == 0, attempt.output[-3000:]
    assert attempt.left == [], attempt.output[-3000:]
    assert attempt.output.count("Could not end what the cleaner left running: the log takes no warnings") == 2
    # Ended by their workers: none was left for the run to end.
    assert "Ending processes" not in attempt.output


def test_what_the_orchestrator_and_the_readiness_clean_leave_is_ended(run, tmp_path):
    helpers = tmp_path / "helpers"
    helpers.mkdir()
    attempt = bringup(run, tmp_path, "e2e_orchestrators.LeavesHelpers", E2E_HELPERS=str(helpers))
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


@pytest.mark.parametrize("skip_teardown", [False, True])
def test_a_topology_kept_up_is_left_running(run, tmp_path, skip_teardown):
    attempt = bringup(
        run, tmp_path, "e2e_orchestrators.LastingRouters", *(["-skip_teardown"] * skip_teardown)
    )
    assert attempt.proc.returncode == 0, attempt.output[-3000:]
    assert "Ending processes" not in attempt.output
    if not skip_teardown:
        assert attempt.left == [], attempt.output[-3000:]
        return
    # The routers outlive the run (ended by run_through since).
    routers = re.findall(r"Router (sim-R\d) listening", attempt.output)
    assert len(attempt.left) == len(routers) == 2, attempt.left
    for name in routers:
        assert any(f"lasting_router.py {name}" in left for left in attempt.left), attempt.left
    (kept,) = re.findall(r"INFO: (.*left running as -skip_teardown asks.*)", attempt.output)
    for name in routers:
        assert f"lasting_router.py {name}" in kept
