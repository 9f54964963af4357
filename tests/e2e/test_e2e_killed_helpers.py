"""A helper of the run killed outright (SIGKILL: the OOM killer, an
operator's kill -9) while devices clean: what it kept is ended by the run
itself, from the records and marks it has, and the run says what ended."""

import json
import os
import re
import signal

import pytest
from markers import markers_in, read_marker
from signalled import HERE, TESTS, Try
from wholerun import ORCHESTRATORS, alive, example, wait_gone, wait_until, write_clean_file, write_testbed

# Two launchers fork a batch this large (one per eight devices).
DEVICES = [f"dev{i:02d}" for i in range(16)]


def parent_of(pid):
    with open(f"/proc/{pid}/stat") as fh:
        return int(fh.read().rsplit(")", 1)[1].split()[1])


def marks(markers, devices):
    return {device: json.loads((markers / f"{device}.json").read_text()) for device in devices}


def killed_while_held(attempt, markers, count, victim):
    """Once the `count` cleaners of the run `attempt` hold (each has left its
    marker), kills with SIGKILL the process that `victim()` names (its pid,
    or its pid and the pid of one that is to end with it), waits for that
    end, then releases the cleaners and finishes the run; the pid killed."""
    try:
        assert attempt.wait_for(lambda _: len(list(markers.glob("*.json"))) == count), attempt.output
        named = victim()
        killed, ends = named if isinstance(named, tuple) else (named, named)
        os.kill(killed, signal.SIGKILL)
        wait_until(lambda: not alive(ends), attempt.proc, f"the end of process {ends}")
        (markers / "release").touch()
        attempt.finish()
    finally:
        attempt.close()
    return killed


@pytest.mark.skipif(len(os.sched_getaffinity(0)) < 2, reason="a batch has one launcher on one core")
def test_what_the_devices_of_a_killed_launcher_left_is_ended_by_the_run(run, tmp_path):
    markers = tmp_path / "markers"
    markers.mkdir()
    clean = write_clean_file(tmp_path, "LeavesHelpers", DEVICES, helpers="popen", released="true")
    args = ["--testbed-file", write_testbed(tmp_path, DEVICES), "--clean-file", clean, "--no-mail"]
    attempt = Try(run, "bremlo", args, PYTHONPATH=HERE, E2E_MARKERS=str(markers))
    found = {}

    def launcher():
        found.update(marks(markers, DEVICES))
        return found[DEVICES[0]]["parent"]

    launcher = killed_while_held(attempt, markers, len(DEVICES), launcher)
    lost = {device for device, mark in found.items() if mark["parent"] == launcher}
    assert 0 < len(lost) < len(DEVICES)
    output = attempt.output
    assert attempt.proc.returncode == 1, output[-3000:]
    assert attempt.left == [], output[-3000:]
    for device in DEVICES:
        if device in lost:
            said = f"Device {device} failed to clean: its launcher (pid {launcher}) was killed by SIGKILL while it was cleaning"
        else:
            said = f"Device {device} passed the clean"
        assert said in output, (device, output[-3000:])
    # Each helper of the lost devices is named as its device's.
    warnings = dict(
        re.findall(r"Ending processes that the cleaner of device '([^']+)' left running: (.*)", output)
    )
    for device in lost:
        [helper] = found[device]["helpers"]
        assert f"{helper} (sleep 600)" in warnings.get(device, ""), (device, output[-3000:])


@pytest.mark.parametrize(
    "skip_teardown", [False, pytest.param(True, marks=pytest.mark.long(11))], ids=["torn-down", "kept-up"]
)
def test_what_a_killed_keeper_kept_is_ended_and_told(run, tmp_path, skip_teardown):
    # Lab elements with an environment of their own (none of the run's
    # marks): a plain child, one in a session of its own, a daemon.  The
    # keeper of the bring-up worker is killed while the devices clean.
    helpers, markers = tmp_path / "helpers", tmp_path / "markers"
    helpers.mkdir()
    markers.mkdir()
    clean = write_clean_file(tmp_path, "LeavesHelpers", ["R1", "R2"], helpers='""', released="true")
    args = [
        "-logical_testbed_file=" + example("logical_testbed.yaml"),
        "--clean-file", clean,
        "--orchestrator", "e2e_orchestrators.LeavesElementsOfTheirOwn",
        "--no-mail",
        *(["-skip_teardown"] * skip_teardown),
    ]  # fmt: skip
    path = os.pathsep.join([HERE, TESTS, ORCHESTRATORS])
    attempt = Try(run, "bremlo", args, PYTHONPATH=path, E2E_HELPERS=str(helpers), E2E_MARKERS=str(markers))
    elements = {}

    def keeper():
        elements.update({os.path.basename(path): int(read_marker(path)) for path in markers_in(helpers)})
        worker = parent_of(elements["plain"])
        assert parent_of(parent_of(worker)) == attempt.proc.pid
        # The worker hears its keeper has gone and ends (tearing down first
        # unless the topology is kept up).
        return parent_of(worker), worker

    keeper = killed_while_held(attempt, markers, 2, keeper)
    output = attempt.output
    assert "The bring-up worker was killed" not in output, output[-3000:]
    (told,) = re.findall(r"(?:WARNING: |Error: )(.*keeper \(pid \d+\) was killed by SIGKILL.*)", output)
    assert f"keeper (pid {keeper})" in told
    ended = " ".join(re.findall(r"Ending processes left running in the run: (.*)", output))
    if skip_teardown:
        assert attempt.proc.returncode == 0, output[-3000:]
        assert "Topology teardown failed" not in output and "Ending processes" not in output, output[-3000:]
        assert "kept up as -skip_teardown asks" in told
        # The kept topology outlives the run (ended by the test since).
        assert sorted(int(left.split(":")[0]) for left in attempt.left) == sorted(elements.values())
        return
    assert attempt.proc.returncode == 1, output[-3000:]
    assert "tore the topology down" in told, told
    assert attempt.left == [], output[-3000:]
    assert wait_gone(list(elements.values())) == []
    for pid in elements.values():
        assert f"{pid} (sleep 600)" in ended, output[-3000:]
