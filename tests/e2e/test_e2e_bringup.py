"""Runs with a topology brought up by the example orchestrator, through the
whole `bremlo clean` command: the actual testbed with the user's testbeds
merged in, the readiness clean, the clean of the logical names, and no
router or worker left behind after a normal end, a failed launch or a
signal during launch.  Also the merged help of a bring-up clean file."""

import glob
import json
import os
import re
import signal
import stat
import subprocess
import sys
import textwrap

import pytest
import yaml
from wholerun import (
    ORCHESTRATORS,
    ROOT,
    RUN_TIMEOUT,
    Run,
    alive,
    ended_output,
    example,
    wait_for_file,
    wait_gone,
)

TESTS = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

# The user's static testbed: its values win over the orchestrator's and over
# the logical testbed's for the same actual device.
STATIC = {
    "devices": {
        "sim-R1": {"type": "static-router", "custom": {"role": "edge", "site": "lab-a"}},
        # a device of the lab outside the topology: kept, but no router to ready
        "edge9": {"os": "simos", "type": "router"},
    }
}

BRINGUP_CLEAN = textwrap.dedent(
    """
    bringup:
      Marking:
        module: sim_variants
    cleaners:
      DeviceClean:
        module: fendra.clean
        devices: [R1]
    devices:
      R1:
        images: [examples/images/n9k-system.bin]
    """
)


@pytest.fixture
def bringup(tmp_path):
    (tmp_path / "static.yaml").write_text(yaml.safe_dump(STATIC))
    marker = tmp_path / "marker.json"
    env = {"PYTHONPATH": os.pathsep.join([ORCHESTRATORS, TESTS]), "SIM_MARKER": str(marker)}
    return tmp_path, marker, env


def bringup_args(tmp_path, orchestrator):
    return [
        "-logical_testbed_file=" + example("logical_testbed.yaml"),
        "--clean-file", example("clean-bringup.yaml"),
        "--orchestrator", f"sim_variants.{orchestrator}",
        "--no-mail",
        "-tb_yaml_output_file_name", str(tmp_path / "actual.yaml"),
    ]  # fmt: skip


def processes(marker):
    return [marker["worker"], *marker["routers"]]


def test_bring_up_merges_testbeds_cleans_logical_names_and_tears_down(run, bringup):
    tmp_path, marker_path, env = bringup
    args = bringup_args(tmp_path, "Marking")
    result = run(*args, "--testbed-file", str(tmp_path / "static.yaml"), **env)
    assert result.returncode == 0, result.output
    marker = json.loads(marker_path.read_text())

    actual = yaml.safe_load((tmp_path / "actual.yaml").read_text())
    devices = actual["devices"]
    assert {name: d.get("alias") for name, d in devices.items()} == {
        "sim-R1": "R1",
        "sim-R2": "R2",
        "edge9": None,
    }
    # static over logical over the orchestrator's own values
    assert devices["sim-R1"]["type"] == "static-router"
    assert devices["sim-R1"]["custom"] == {"role": "edge", "site": "lab-a"}
    assert devices["sim-R1"]["os"] == "simos"
    assert devices["sim-R2"]["type"] == "router"
    assert actual["testbed"]["alias"] == "sim-lab"
    assert actual["topology"]["sim-R1"]["interfaces"]["eth0"]["alias"] == "Ethernet1"
    assert devices["edge9"] == STATIC["devices"]["edge9"]

    # the readiness clean reached each router, in its own forked child
    launch_logs = ""
    for path in glob.glob(os.path.join(result.run_dir, "Purvane.log_*")):
        with open(path) as fh:
            launch_logs += fh.read()
    for name in ("sim-R1", "sim-R2"):
        assert f"Router {name} is ready: {name} running SimOS" in launch_logs
        assert devices[name]["auto_bringup"]["expected_version"] == "SimOS"

    # the clean file names the logical devices; they are cleaned as such
    assert result.device_results() == {"R1": "passed", "R2": "passed"}
    assert "Topology has been torn down." in result.read("Purvane.log")
    assert wait_gone(processes(marker)) == []


# A program that runs the clean on a thread pool's thread: the bring-up
# framework is first loaded there, off the main thread.
ON_A_POOL_THREAD = """
import concurrent.futures
import sys
from bremlo.cli.main import main
sys.argv = ["bremlo", *sys.argv[1:]]
with concurrent.futures.ThreadPoolExecutor(1) as pool:
    sys.exit(pool.submit(main).result())
"""


def test_bring_up_run_from_a_pool_thread_keeps_the_worker_console(run, bringup):
    tmp_path, marker_path, env = bringup
    cmd, runinfo, archive = run.command("bremlo", *bringup_args(tmp_path, "ConsoleOnSignal"))
    proc = subprocess.run(
        [sys.executable, "-c", ON_A_POOL_THREAD, *cmd[1:]], cwd=ROOT, env=run.env(**env),
        stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
        timeout=RUN_TIMEOUT, check=False,
    )  # fmt: skip
    run.ended(runinfo, proc.returncode)
    result = Run(proc, proc.stdout, runinfo, archive)
    assert proc.returncode == 0, result.output[-3000:]
    assert result.device_results() == {"R1": "passed", "R2": "passed"}
    assert "Topology has been torn down." in result.read("Purvane.log")
    marker = json.loads(marker_path.read_text())
    # SIGUSR1 to the worker's pid opened its console (bound, not left at
    # its default, which ends the worker).
    assert marker["usr1"] == [True, ["Signal recieved : entering python shell."]]
    assert wait_gone(processes(marker)) == []


def test_failed_launch_tears_down_and_fails_the_run(run, bringup):
    tmp_path, marker_path, env = bringup
    result = run(*bringup_args(tmp_path, "Failing"), **env)
    assert result.returncode == 1, result.output
    assert "backend lost the topology" in result.output
    assert "Topology has been torn down." in result.output
    assert not (tmp_path / "actual.yaml").exists()
    marker = json.loads(marker_path.read_text())
    assert wait_gone(processes(marker)) == []


@pytest.mark.parametrize("orchestrator", ["FailingTeardownToo", "PlainFailingTeardownToo"])
def test_a_failed_launch_whose_teardown_fails_too_tells_both_errors(run, bringup, orchestrator):
    tmp_path, marker_path, env = bringup
    result = run(*bringup_args(tmp_path, orchestrator), **env)
    assert result.returncode == 1, result.output
    told = (
        "Topology teardown failed: The launch failed (RuntimeError: backend lost the topology), and the "
        "teardown that followed it ran but failed: RuntimeError: the lab refused the teardown; the topology "
        "may still be up."
    )
    assert result.output.count(told) == 1, result.output[-3000:]
    assert "never torn down" not in result.output
    assert wait_gone(processes(json.loads(marker_path.read_text()))) == []


def test_lab_elements_forked_by_the_orchestrator_end_with_its_teardown(run, bringup):
    # The elements inherit the worker's signal handling; the teardown's
    # SIGTERM must still end them, or its join() holds the run for ever.
    tmp_path, marker_path, env = bringup
    try:
        result = run(*bringup_args(tmp_path, "ForkedElements"), timeout=60, **env)
        assert result.returncode == 0, result.output
        assert result.device_results() == {"R1": "passed", "R2": "passed"}
        assert "Topology has been torn down." in result.output
        assert "SIGNAL RECEIVED" not in result.output
        assert wait_gone(processes(json.loads(marker_path.read_text()))) == []
    finally:
        # a run that hung leaves its worker and elements: they go with the test
        for pid in processes(json.loads(marker_path.read_text())) if marker_path.exists() else []:
            if alive(pid):
                os.kill(pid, signal.SIGKILL)


@pytest.mark.parametrize(
    "signum, group",
    [(signal.SIGINT, True), (signal.SIGTERM, True), (signal.SIGINT, False), (signal.SIGTERM, False)],
    ids=["SIGINT-group", "SIGTERM-group", "SIGINT-run-only", "SIGTERM-run-only"],
)
def test_signal_during_launch_ends_the_run_and_its_topology(run, bringup, signum, group):
    tmp_path, marker_path, env = bringup
    proc, log = run.start(*bringup_args(tmp_path, "Slow"), **env)
    try:
        marker = wait_for_file(str(marker_path), proc)
        if group:
            os.killpg(proc.pid, signum)
        else:  # the worker is left to the run to stop
            os.kill(proc.pid, signum)
        proc.wait(RUN_TIMEOUT)
        # the worker may outlive the run's own process for its teardown
        left = wait_gone(processes(marker))
    finally:
        output = ended_output(proc, log)
    assert proc.returncode != 0, output
    assert left == [], output
    assert "Topology has been torn down." in output
    assert not (tmp_path / "actual.yaml").exists()
    if signum == signal.SIGINT:
        # an interrupted launch is a failed phase; the run still ends in order
        assert proc.returncode == 1
        assert glob.glob(os.path.join(run.tmp, "run*", "archive", "*", "Purvane_*.zip"))


def test_skip_teardown_option_keeps_the_topology_for_the_run(run, bringup):
    tmp_path, marker_path, env = bringup
    result = run(*bringup_args(tmp_path, "Marking"), "-skip_teardown", **env)
    assert result.returncode == 0, result.output
    assert "Tearing down topology..." not in result.output
    # the simulated routers still end with their worker once the run is over
    assert wait_gone(processes(json.loads(marker_path.read_text()))) == []


STOPPED = (
    "The bring-up worker was still tearing the topology down 2 seconds after the interrupt and was "
    "stopped: it was killed by SIGKILL; the topology may still be up."
)


@pytest.mark.parametrize(
    "orchestrator, when, told",
    [
        ("SlowWithSlowTeardown", "launch", STOPPED),
        ("SlowTeardown", "teardown", STOPPED),
        (
            "SlowWithFailingTeardown",
            "launch",
            "The bring-up worker ended with status 1 after the interrupt: its teardown failed; "
            "the topology may still be up.",
        ),
    ],
)
@pytest.mark.long(4)
def test_a_teardown_cut_off_or_failed_on_the_interrupt_road_is_told(
    run, bringup, sink, orchestrator, when, told
):
    # Ctrl-C during the launch or the teardown; the manager's waits for
    # its worker are cut to 2 seconds each.
    tmp_path, marker_path, env = bringup
    tearing = tmp_path / "tearing"
    args = [arg for arg in bringup_args(tmp_path, orchestrator) if arg != "--no-mail"]
    proc, log = run.start(*args, **env, SIM_JOIN_TIMEOUT="2", SIM_TEARING=str(tearing))
    try:
        marker = wait_for_file(str(marker_path), proc)
        if when == "teardown":
            wait_for_file(str(tearing), proc)
        os.kill(proc.pid, signal.SIGINT)
        proc.wait(RUN_TIMEOUT)
        left = wait_gone(processes(marker))
    finally:
        output = ended_output(proc, log)
    assert proc.returncode == 1, output
    assert output.count(f"Topology teardown failed: {told}") == 1, output[-3000:]
    (message,) = sink.messages()
    assert told in message["data"]
    assert left == [], output


def test_a_worker_that_crashes_mid_launch_is_told_and_what_it_started_is_ended(run, bringup, sink):
    tmp_path, marker_path, env = bringup
    args = [arg for arg in bringup_args(tmp_path, "CrashesMidLaunch") if arg != "--no-mail"]
    result = run(*args, **env)
    assert result.returncode == 1, result.output
    marker = json.loads(marker_path.read_text())
    # The call finds the connection refused, reset or closed, as the crash falls.
    lost = r"Lost the connection to the bring-up worker during launch \(\w+\): the bring-up worker was killed by SIGSEGV\."
    assert re.search(lost, result.output), result.output[-3000:]
    told = (
        "Topology teardown failed: The bring-up worker was killed by SIGSEGV during its launch; what it had "
        "started was never torn down and may still be up."
    )
    assert result.output.count(told) == 1, result.output[-3000:]
    (message,) = sink.messages()
    assert told.split(": ", 1)[1] in message["data"]
    # Its routers, left running, are ended by the worker's keeper.
    for router in marker["routers"]:
        assert f"{router} (" in result.output.split("Ending processes left running in the run: ", 1)[1]
    assert wait_gone(processes(marker)) == []


@pytest.mark.parametrize("flag", ["--help", "-help"])
def test_help_with_a_bringup_section_launches_nothing(run, bringup, flag):
    tmp_path, marker_path, env = bringup
    (tmp_path / "clean.yaml").write_text(BRINGUP_CLEAN)
    result = run("--clean-file", str(tmp_path / "clean.yaml"), flag, **env)
    assert result.returncode == 0, result.output
    assert "A tool to perform dynamic topology bringup and/or physical device clean." in result.output
    # the orchestrator worker's options, collected through the manager
    assert "-logical_testbed_file FILE" in result.output
    assert "-tb_yaml_output_file_name FILE" in result.output
    assert not marker_path.exists()
    assert not os.path.exists(result.runinfo) or os.listdir(result.runinfo) == []


@pytest.mark.parametrize(
    "orchestrator, reported",
    [
        ("LicenceExit", "SystemExit: fatal: no licence"),
        ("BadOptionExit", "SystemExit: 2"),
        ("WatchdogCancelled", "CancelledError"),
        ("GeneratorExited", "GeneratorExit"),
    ],
)
def test_launch_ended_by_exit_or_cancellation_is_torn_down_once(run, bringup, orchestrator, reported):
    tmp_path, marker_path, env = bringup
    args = bringup_args(tmp_path, "Marking")
    args[args.index("--orchestrator") + 1] = f"sim_launch_endings.{orchestrator}"
    try:
        result = run(*args, **env)
        marker = json.loads(marker_path.read_text())
        left = wait_gone([*processes(marker), marker["helper"]])
    finally:
        # the helper lives in a session of its own: never leave it behind
        if marker_path.exists():
            helper = json.loads(marker_path.read_text()).get("helper")
            if helper and alive(helper):
                os.kill(helper, signal.SIGKILL)
    assert result.returncode == 1, result.output
    assert reported in result.output
    assert result.output.count("Tearing down topology...") == 1, result.output
    assert "Topology has been torn down." in result.output
    assert left == [], result.output
    assert not (tmp_path / "actual.yaml").exists()


def process_umask():
    with open("/proc/self/status") as fh:
        return next(int(line.split()[1], 8) for line in fh if line.startswith("Umask:"))


@pytest.mark.parametrize(
    "secret, existing, expected_mode",
    [
        (True, (0o600, None), 0o600),
        (False, (0o640, (4321, 4322)), 0o640),
        (True, None, 0o600),
        (False, None, None),  # the default mode
    ],
    ids=["replaced-private", "replaced-with-owner", "new-with-password", "new-without-secret"],
)
def test_final_testbed_file_keeps_its_mode_and_is_private_when_new_with_secrets(
    run, bringup, secret, existing, expected_mode
):
    tmp_path, _, env = bringup
    static = {"devices": {"sim-R1": {"credentials": {"default": {"username": "lab", "password": "s3cret"}}}}}
    (tmp_path / "static.yaml").write_text(yaml.safe_dump(static if secret else {"devices": {"sim-R1": {}}}))
    target = tmp_path / "actual.yaml"
    if existing:
        mode, owner = existing
        target.write_text("old: content\n")
        os.chmod(target, mode)
        if owner:
            os.chown(target, *owner)
    result = run(*bringup_args(tmp_path, "Marking"), "--testbed-file", str(tmp_path / "static.yaml"), **env)
    assert result.returncode == 0, result.output

    status = os.stat(target)
    assert stat.S_IMODE(status.st_mode) == (expected_mode or 0o666 & ~process_umask())
    if existing and existing[1]:
        assert (status.st_uid, status.st_gid) == existing[1]
    actual = yaml.safe_load(target.read_text())
    assert actual["devices"]["sim-R1"]["alias"] == "R1"
    assert ("s3cret" in target.read_text()) == secret


def test_a_launch_that_brings_up_no_device_fails_its_devices_as_not_brought_up(run, bringup):
    tmp_path, _, env = bringup
    result = run(*bringup_args(tmp_path, "NothingLaunched"), **env)
    assert result.returncode == 1, result.output
    assert result.device_results() == {"R1": "failed", "R2": "failed"}
    assert "Device R1 failed to clean: the clean did not begin: the topology's launch brought up none of the " \
        "devices to clean: R1, R2" in result.read("Purvane.log")  # fmt: skip
    # The logical placeholders are not taken for devices of the lab.
    actual = yaml.safe_load((tmp_path / "actual.yaml").read_text())
    assert not actual.get("devices") and not actual.get("topology"), actual


def bringup_clean_file(tmp_path, entry):
    clean = yaml.safe_load(BRINGUP_CLEAN)
    clean["bringup"] = {"LevelNoting": entry}
    (tmp_path / "clean.yaml").write_text(yaml.safe_dump(clean))
    return [
        "-logical_testbed_file=" + example("logical_testbed.yaml"),
        "--clean-file",
        tmp_path / "clean.yaml",
    ]


@pytest.mark.parametrize(
    "log_level, option, level",
    [
        ("DEBUG", [], "10"),
        ("warning", [], "30"),
        ("debug", ["-bringup_log_level", "error"], "40"),
        (None, [], "20"),
    ],
)
def test_the_bringup_log_level_of_the_clean_file_is_used_unless_the_command_line_gives_one(
    run, bringup, log_level, option, level
):
    tmp_path, _, env = bringup
    entry = {"module": "sim_variants", **({"log_level": log_level} if log_level else {})}
    noted = tmp_path / "level"
    result = run(*bringup_clean_file(tmp_path, entry), *option, "--no-mail", SIM_LEVEL=str(noted), **env)
    assert result.returncode == 0, result.output
    assert noted.read_text() == level


@pytest.mark.parametrize(
    "entry, told",
    [
        (
            {"modul": "sim_variants"},
            "The bringup entry 'LevelNoting' of the clean files has no 'module' key naming the module of its "
            "orchestrator class (its keys: modul); give it, or name the orchestrator with --orchestrator",
        ),
        (
            {"module": "sim_variants", "log_level": "verbose"},
            "The bringup entry 'LevelNoting' of the clean files has log_level 'verbose': it must be one of debug, "
            "info, warning, error or critical",
        ),
        (
            {"module": "sim_variants", "log_level": 10},
            "The bringup entry 'LevelNoting' of the clean files has log_level 10: it must be one of",
        ),
    ],
    ids=["module-misspelt", "unknown-level", "level-number"],
)
def test_a_bringup_entry_that_cannot_be_used_is_refused_naming_what_is_wrong(run, bringup, entry, told):
    tmp_path, _, env = bringup
    result = run(*bringup_clean_file(tmp_path, entry), "--no-mail", **env)
    assert result.returncode == 1, result.output
    assert told in result.output
    assert "No bringup orchestrator was given" not in result.output
