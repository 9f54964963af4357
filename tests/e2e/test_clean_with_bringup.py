"""A whole `bremlo clean` run with bring-up through the example orchestrator:
exit status, the actual testbed file, the merged testbed (user values win),
the readiness clean, and no worker or router process left behind after a
normal end, a failed launch, and SIGTERM/SIGINT to the command during the
launch."""

import json
import os
import signal
import subprocess
import sys
import textwrap
import time

import pytest
import yaml

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
BIN = os.path.dirname(sys.executable)
EXAMPLES = os.path.join(ROOT, "examples")

# Orchestrators derived from the example; each writes its worker pid and
# router pids to $MARKER once its routers are up.
VARIANTS = textwrap.dedent(
    """
    import asyncio, json, os
    from sim_topology import SimTopology

    class Marking(SimTopology):
        async def _launch_topology(self):
            await super()._launch_topology()
            with open(os.environ["MARKER"] + ".tmp", "w") as fh:
                json.dump({"worker": os.getpid(), "routers": [r.pid for r in self.routers.values()]}, fh)
            os.replace(os.environ["MARKER"] + ".tmp", os.environ["MARKER"])

    class Failing(Marking):
        async def _launch_topology(self):
            await super()._launch_topology()
            raise RuntimeError("backend lost the topology")

    class Slow(Marking):
        async def _launch_topology(self):
            await super()._launch_topology()
            await asyncio.sleep(60)
    """
)


@pytest.fixture
def run(tmp_path):
    (tmp_path / "variants.py").write_text(VARIANTS)
    with open(os.path.join(EXAMPLES, "logical_testbed.yaml")) as fh:
        logical = yaml.safe_load(fh)
    # A user value that differs from what the orchestrator reports.
    logical["devices"]["R2"]["connections"] = {"cli": {"protocol": "user-proto"}}
    (tmp_path / "logical.yaml").write_text(yaml.safe_dump(logical))
    marker = tmp_path / "marker.json"
    out = tmp_path / "testbed.actual.yaml"

    def start(orchestrator):
        env = dict(os.environ, MARKER=str(marker))
        paths = [str(tmp_path), os.path.join(EXAMPLES, "orchestrator"), env.get("PYTHONPATH")]
        env["PYTHONPATH"] = os.pathsep.join(filter(None, paths))
        words = [
            os.path.join(BIN, "bremlo"), "clean",
            f"-logical_testbed_file={tmp_path / 'logical.yaml'}",
            "--clean-file", os.path.join(EXAMPLES, "clean-bringup.yaml"),
            "--orchestrator", f"variants.{orchestrator}",
            f"-tb_yaml_output_file_name={out}",
            "--runinfo-dir", str(tmp_path / "runinfo"), "--archive-dir", str(tmp_path / "archive"),
            "--no-mail", "--no-upload",
        ]  # fmt: skip
        return subprocess.Popen(
            words, cwd=ROOT, env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True
        )

    def pids():
        data = json.loads(marker.read_text())
        return [data["worker"], *data["routers"]]

    def wait_for_marker(process):
        deadline = time.monotonic() + 60
        while not marker.exists():
            assert process.poll() is None and time.monotonic() < deadline, process.stdout.read()
            time.sleep(0.05)

    return start, pids, wait_for_marker, out


def gone(pid, within=10):
    deadline = time.monotonic() + within
    while time.monotonic() < deadline:
        try:
            os.kill(pid, 0)
        except ProcessLookupError:
            return True
        try:
            with open(f"/proc/{pid}/stat") as fh:  # a zombie has ended too
                if fh.read().rsplit(")", 1)[1].split()[0] == "Z":
                    return True
        except FileNotFoundError:
            return True
        time.sleep(0.05)
    return False


def test_normal_run_cleans_the_merged_testbed_and_tears_down(run):
    start, pids, _, out = run
    process = start("Marking")
    output, _ = process.communicate(timeout=240)
    assert process.returncode == 0, output
    actual = yaml.safe_load(out.read_text())
    devices = actual["devices"]
    assert {name: d["alias"] for name, d in devices.items()} == {"sim-R1": "R1", "sim-R2": "R2"}
    assert devices["sim-R1"]["custom"] == {"role": "core"}
    assert devices["sim-R2"]["connections"]["cli"]["protocol"] == "user-proto"
    assert devices["sim-R2"]["connections"]["cli"]["ip"] == "127.0.0.1"
    assert all(d["auto_bringup"]["expected_version"] == "SimOS" for d in devices.values())
    assert actual["testbed"]["alias"] == "sim-lab"
    assert "Router sim-R1 is ready" in output and "Clean finished!" in output
    assert all(gone(pid) for pid in pids())


@pytest.mark.parametrize(
    "orchestrator, signum",
    [("Failing", None), ("Slow", signal.SIGTERM), ("Slow", signal.SIGINT)],
)
def test_failed_or_interrupted_launch_leaves_no_process(run, orchestrator, signum):
    start, pids, wait_for_marker, out = run
    process = start(orchestrator)
    if signum is not None:
        wait_for_marker(process)
        process.send_signal(signum)
    output, _ = process.communicate(timeout=240)
    assert process.returncode != 0, output
    assert not out.exists()
    assert all(gone(pid) for pid in pids()), output
