"""The example orchestrator through the bring-up manager: routers come up on
127.0.0.1, the actual testbed comes back merged, the readiness clean runs,
and no router or worker process is left behind (normal end, failed launch,
SIGTERM during launch).  Everything runs in forked children: the worker
installs signal handlers."""

import json
import os
import signal
import socket
import sys
import time

import pytest
import yaml
from forked import run_in_child

EXAMPLES = os.path.join(
    os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))), "examples"
)
ORCHESTRATORS = os.path.join(EXAMPLES, "orchestrator")
LOGICAL = os.path.join(EXAMPLES, "logical_testbed.yaml")

TESTS = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def _bring_up(tmp, orchestrator, kill_after_marker=False):
    """Body of the forked child: one BringUp run; returns what was seen."""
    sys.path[:0] = [ORCHESTRATORS, TESTS]
    os.environ["SIM_MARKER"] = os.path.join(tmp, "marker.json")
    out = os.path.join(tmp, "actual.yaml")
    sys.argv = ["bringup", "-logical_testbed_file", LOGICAL, "-tb_yaml_output_file_name", out]
    from bremlo.bringup.manager import BringUp

    if kill_after_marker:
        _signal_worker_when_marked(os.environ["SIM_MARKER"], signal.SIGTERM)
    seen = {}
    try:
        with BringUp(orchestrator=orchestrator) as bringup:
            seen["topology"] = bringup.topology_config
            seen["answers"] = {
                name: _ask(device["connections"]["cli"]["port"], "hostname")
                for name, device in bringup.topology_config["devices"].items()
            }
    except Exception as exc:  # noqa: BLE001 - the failure roads are what is checked
        seen["error"] = f"{type(exc).__name__}: {exc}"
    if os.path.exists(out):
        with open(out) as fh:
            seen["file"] = fh.read()
    else:
        seen["file"] = None
    return seen


def _signal_worker_when_marked(marker, signum):
    if os.fork() == 0:
        try:
            for _ in range(600):
                if os.path.exists(marker):
                    with open(marker) as fh:
                        os.kill(json.load(fh)["worker"], signum)
                    break
                time.sleep(0.05)
        finally:
            os._exit(0)


def _ask(port, command):
    with socket.create_connection(("127.0.0.1", port), timeout=10) as conn:
        conn.sendall(command.encode() + b"\nquit\n")
        return conn.makefile().readline().strip()


def gone(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return True
    return False


@pytest.fixture
def tmp(tmp_path):
    return str(tmp_path)


def test_example_brings_up_merges_cleans_and_tears_down(tmp):
    seen = run_in_child(_bring_up, tmp, "sim_variants.Marking")
    assert "error" not in seen, seen.get("error")
    devices = seen["topology"]["devices"]
    assert {name: d["alias"] for name, d in devices.items()} == {"sim-R1": "R1", "sim-R2": "R2"}
    assert seen["answers"] == {"sim-R1": "sim-R1", "sim-R2": "sim-R2"}
    # user content merged in, readiness clean recorded, the user's name as alias
    assert devices["sim-R1"]["custom"] == {"role": "core"}
    assert devices["sim-R1"]["auto_bringup"]["expected_version"] == "SimOS"
    assert seen["topology"]["testbed"]["alias"] == "sim-lab"
    assert seen["topology"]["topology"]["sim-R1"]["interfaces"]["eth0"]["alias"] == "Ethernet1"
    assert yaml.safe_load(seen["file"]) == seen["topology"]

    with open(os.path.join(tmp, "marker.json")) as fh:
        marker = json.load(fh)
    assert all(gone(pid) for pid in [marker["worker"], *marker["routers"]])
    for device in devices.values():
        with pytest.raises(ConnectionRefusedError):
            _ask(device["connections"]["cli"]["port"], "hostname")


@pytest.mark.parametrize(
    "orchestrator, kill, error",
    [
        ("sim_variants.Failing", False, "backend lost the topology"),
        ("sim_variants.Slow", True, "TopologyTerminatedDueToSignal"),
    ],
)
def test_failed_or_terminated_launch_leaves_no_process(tmp, orchestrator, kill, error):
    seen = run_in_child(_bring_up, tmp, orchestrator, kill)
    assert error in seen["error"]
    assert seen["file"] is None
    with open(os.path.join(tmp, "marker.json")) as fh:
        marker = json.load(fh)
    assert all(gone(pid) for pid in [marker["worker"], *marker["routers"]])
