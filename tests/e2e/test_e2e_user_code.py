"""User code that runs in the run's own process (a cleaner module's import,
a cleaner's constructor) and changes that process: SIGCHLD ignored or
blocked, threads left running, an exit handler that never returns, a log
handler stuck in another thread, stop signals blocked on the main thread.
The run still waits for its own children, and the console commands still
exit with the run's status; a program that calls the run itself keeps its
own way out, and its other threads, writing while the run forks, hold
nothing up.  For `bremlo clean` and for `purvane`."""

import glob
import json
import os
import subprocess
import sys

import pytest
from wholerun import ORCHESTRATORS, ROOT, Run, example, flag, write_clean_file, write_testbed, zip_names

HERE = os.path.dirname(os.path.abspath(__file__))
MASKED = os.path.join(HERE, "masked.py")
DEVICES = ["dev1", "dev2", "dev3"]
# A run that hangs is ended at this bound, and its test fails.
BOUND = 90
THREAD_WARNING = "Exiting although user code left threads running: user-pool"
HANDLER_WARNING = "Exiting although an exit handler of user code has not returned"


def clean_file(tmp_path, devices, does=None):
    settings = {"does": does} if does else {}
    return write_clean_file(tmp_path, "Quick", devices, module="user_code_cleaners", **settings)


def clean_args(tmp_path, program, does=None, devices=DEVICES):
    return [
        flag(program, "testbed_file"), write_testbed(tmp_path, DEVICES),
        flag(program, "clean_file"), clean_file(tmp_path, devices, does),
        flag(program, "no_mail"),
    ]  # fmt: skip


@pytest.mark.parametrize(
    "program, where",
    [("bremlo", "import"), ("bremlo", "constructor"), ("purvane", "constructor")],
)
def test_sigchld_ignored_by_user_code_leaves_the_run_its_waits(run, tmp_path, program, where):
    env = {"PYTHONPATH": HERE}
    if where == "import":
        env["E2E_AT_IMPORT"] = "sigchld-ignored"
    does = "sigchld-ignored" if where == "constructor" else None
    result = run(*clean_args(tmp_path, program, does), program=program, legacy=program == "purvane",
                 timeout=BOUND, **env)  # fmt: skip
    assert result.returncode == 0, result.output[-3000:]
    assert result.device_results() == dict.fromkeys(DEVICES, "passed")
    assert "Clean finished!" in result.output


def bringup_args(tmp_path, orchestrator):
    """The options of a bring-up of the example topology by `orchestrator`,
    its devices cleaned as the example clean file says."""
    return [
        "-logical_testbed_file=" + example("logical_testbed.yaml"),
        "--clean-file", example("clean-bringup.yaml"),
        "--orchestrator", orchestrator,
        "-tb_yaml_output_file_name", str(tmp_path / "actual.yaml"),
    ]  # fmt: skip


@pytest.mark.parametrize("kind, where", [("clean", "parent"), ("clean", "import"), ("bringup", "parent")])
def test_sigchld_blocked_for_the_run_leaves_its_helpers_their_waits(run, tmp_path, kind, where):
    # Blocked by the parent before it started the command (the mask survives
    # exec), or by a cleaner's module on the run's own thread: the launchers
    # and the bring-up keeper still hear each child's end at once.
    env = {"PYTHONPATH": os.pathsep.join([HERE, ORCHESTRATORS])}
    if kind == "bringup":
        args = bringup_args(tmp_path, "sim_topology.SimTopology")
    else:
        # Workers that end without a result: only their ends tell.
        clean = write_clean_file(tmp_path, "Vanishes", DEVICES, module="user_code_cleaners")
        args = ["--testbed-file", write_testbed(tmp_path, DEVICES), "--clean-file", clean]
    if where == "import":
        env["E2E_AT_IMPORT"] = "sigchld-blocked"
    cmd, runinfo, archive = run.command("bremlo", *args, "--no-mail")
    if where == "parent":
        cmd = [sys.executable, MASKED, "SIGCHLD", *cmd]
    result = run.finish(cmd, runinfo, run.env(**env), timeout=BOUND)
    result = Run(result, result.stdout, runinfo, archive)
    output = result.output
    assert "did not end" not in output, output[-3000:]
    if kind == "bringup":
        assert result.returncode == 0, output[-3000:]
        assert "Topology has been torn down." in output
        return
    assert result.returncode == 1, output[-3000:]
    assert result.device_results() == dict.fromkeys(DEVICES, "failed")
    for name in DEVICES:
        reason = "its worker exited with status 3 without sending a clean result"
        assert f"Device {name} failed to clean: {reason}" in output, output[-3000:]


# What a program of its own does with the clean: calls the subcommand, says
# what it returned, and leaves with a status of its own.
EMBEDDING = """
import logging
import sys
from bremlo.purvane.cli.commands import RunPurvane
logging.getLogger().setLevel(logging.INFO)
sys.argv = ["bremlo", "clean", *sys.argv[1:]]
print("the run returned", RunPurvane().run(), flush=True)
logging.getLogger("embedder").info("The program goes on after the run")
sys.exit(5)
"""


def embedded(run, args, **env):
    runinfo, archive = run.folders()
    cmd = [sys.executable, "-c", EMBEDDING, *args, "--runinfo-dir", runinfo, "--archive-dir", archive]
    proc = subprocess.run(
        cmd, cwd=ROOT, env=run.env(**env), stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
        stderr=subprocess.STDOUT, text=True, timeout=BOUND, check=False,
    )  # fmt: skip
    return Run(proc, proc.stdout, runinfo, archive)


@pytest.mark.parametrize(
    "program, where, left, status",
    [
        ("bremlo", "import", "thread", 0),
        ("bremlo", "constructor", "thread", 1),
        ("bremlo", "import", "atexit-hang", 0),
        ("purvane", "constructor", "thread", 0),
        ("purvane", "import", "atexit-hang", 1),
        # Called by a program of its own, the run just returns: the thread
        # runs to its end, and the program exits as it chooses.
        ("embedded", "import", "thread", 0),
    ],
)
@pytest.mark.long(6)
def test_console_commands_exit_with_the_run_status_whatever_user_code_leaves(
    run, tmp_path, program, where, left, status
):
    # A run of status 1 names a device that the testbed lacks.
    devices = DEVICES + ["ghost"] if status else DEVICES
    done = tmp_path / "thread-done"
    env = {"PYTHONPATH": HERE, "E2E_THREAD_DONE": str(done)}
    if where == "import":
        env["E2E_AT_IMPORT"] = left
    if program == "embedded":
        env["E2E_THREAD_SECONDS"] = "8"
    does = left if where == "constructor" else None
    if program == "embedded":
        result = embedded(run, clean_args(tmp_path, "bremlo", does, devices), **env)
    else:
        args = clean_args(tmp_path, program, does, devices)
        result = run(*args, program=program, legacy=program == "purvane", timeout=BOUND, **env)
    output = result.output
    assert "Clean finished!" in result.read("Purvane.log"), output[-3000:]
    assert result.archive_zip()
    if program == "embedded":
        assert result.returncode == 5, output[-3000:]
        assert f"the run returned {status}" in output
        # The run's task log is its own: what the program logs later is not in it.
        assert "The program goes on after the run" not in result.read("Purvane.log")
        assert done.read_text() == "done"
        assert "Exiting although" not in output
        return
    assert result.returncode == status, output[-3000:]
    warning = THREAD_WARNING if left == "thread" else HANDLER_WARNING
    assert output.count("Exiting although") == 1 and warning in output, output[-3000:]
    assert not done.exists()


# Two cleans at once, each on a thread of its own, through the subcommand.
TWO_AT_ONCE = """
import json
import sys
import threading
from bremlo.purvane.cli.commands import RunPurvane
sys.argv = ["bremlo", "clean", *sys.argv[1:]]
statuses = []
start = threading.Barrier(2)
def clean():
    command = RunPurvane()
    start.wait()
    statuses.append(command.run())
threads = [threading.Thread(target=clean) for _ in range(2)]
for thread in threads:
    thread.start()
for thread in threads:
    thread.join()
print(json.dumps(sorted(statuses)), flush=True)
"""


def clean_in_program(run, tmp_path, program, cls, **settings):
    """A clean of DEVICES by `cls` of e2e_cleaners, with `settings`, run by
    a program of its own (`program`: the words that start it, before the
    clean's options); the finished Run."""
    markers = tmp_path / "markers"
    markers.mkdir()
    args = [
        "--testbed-file", write_testbed(tmp_path, DEVICES),
        "--clean-file", write_clean_file(tmp_path, cls, DEVICES, **settings),
        "--no-mail",
    ]  # fmt: skip
    runinfo, archive = run.folders()
    cmd = [*program, *args, "--runinfo-dir", runinfo, "--archive-dir", archive]
    proc = subprocess.run(
        cmd, cwd=ROOT, env=run.env(PYTHONPATH=HERE, E2E_MARKERS=str(markers)), stdin=subprocess.DEVNULL,
        stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, timeout=BOUND, check=False,
    )  # fmt: skip
    return Run(proc, proc.stdout, runinfo, archive)


def test_a_second_run_at_once_in_one_program_is_refused_and_the_first_is_whole(run, tmp_path):
    result = clean_in_program(run, tmp_path, [sys.executable, "-c", TWO_AT_ONCE], "Sleepy", seconds=1)
    output = result.output
    assert result.returncode == 0, output[-3000:]
    assert json.loads(output.strip().splitlines()[-1]) == [0, 1], output[-3000:]
    assert output.count("A clean run is already under way in this process; this one is refused") == 1
    # The first run is whole: one run directory, its report and archive.
    assert len(glob.glob(os.path.join(result.runinfo, "Purvane_*"))) == 1, output[-3000:]
    assert result.device_results() == dict.fromkeys(DEVICES, "passed")
    assert result.archive_zip()


@pytest.mark.parametrize("how", ["log", "print"])
def test_no_fork_of_the_run_keeps_a_lock_that_another_thread_of_the_program_holds(run, tmp_path, how):
    # A thread of the program writes at every fork of its process and holds
    # its stream's lock until the fork is made (see heartbeats.py): through
    # a handler of its own on the root logger, or to the standard output.
    program = [sys.executable, os.path.join(HERE, "heartbeats.py"), how, "clean"]
    result = clean_in_program(run, tmp_path, program, "Sleepy", seconds=0.1)
    output = result.output
    outcome = json.loads(output.strip().splitlines()[-1])
    # Every fork found the heartbeat holding its lock, or kept it out.
    assert outcome["forks"] and set(outcome["forks"]) <= {"held", "kept out"}, output[-3000:]
    assert outcome["status"] == 0, output[-3000:]
    assert result.device_results() == dict.fromkeys(DEVICES, "passed")


def test_a_log_handler_stuck_in_another_thread_holds_up_no_fork_of_the_run(run, tmp_path):
    # A cleaner's module ships records of its own (none of the run's)
    # through a handler that its thread sits in for good, its collector
    # having stopped reading.
    args = clean_args(tmp_path, "bremlo")
    result = run(*args, timeout=BOUND, PYTHONPATH=HERE, E2E_AT_IMPORT="stuck-shipper")
    assert result.returncode == 0, result.output[-3000:]
    assert result.device_results() == dict.fromkeys(DEVICES, "passed")
    assert result.archive_zip()


# A program whose main thread blocks SIGTERM and SIGINT for good and runs
# the clean; a thread started before sends the process a stop signal once
# COUNT files match PATTERN (the run is under way).
BLOCKS_STOP_SIGNALS = """
import glob
import logging
import os
import signal
import sys
import threading
import time
from bremlo.purvane.cli.commands import RunPurvane
logging.getLogger().setLevel(logging.INFO)
signum, pattern, count = signal.Signals[sys.argv[1]], sys.argv[2], int(sys.argv[3])
def signal_once_under_way():
    while len(glob.glob(pattern)) < count:
        time.sleep(0.05)
    os.kill(os.getpid(), signum)
threading.Thread(target=signal_once_under_way, daemon=True).start()
signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGTERM, signal.SIGINT})
sys.argv = ["bremlo", "clean", *sys.argv[4:]]
print("the run returned", RunPurvane().run(), flush=True)
"""


@pytest.mark.parametrize("signum, kind", [("SIGTERM", "clean"), ("SIGINT", "clean"), ("SIGTERM", "bringup")])
def test_a_stop_signal_another_thread_takes_ends_a_run_whose_main_thread_blocks_it(
    run, tmp_path, signum, kind
):
    if kind == "clean":
        # Once every device's clean is under way.
        pattern = os.path.join(tmp_path, "markers", "*.json")
        program = [sys.executable, "-c", BLOCKS_STOP_SIGNALS, signum, pattern, str(len(DEVICES))]
        result = clean_in_program(run, tmp_path, program, "Hung")
        assert "the run returned 1" in result.output, result.output[-3000:]
        sections = result.report()["plugins"][0]["sections"]
        assert sorted(section["id"] for section in sections) == DEVICES
        for section in sections:
            assert section["reason"].startswith("stopped by the run's interrupt"), section
        return
    # In the middle of the topology's launch, the run waiting on its call.
    launching = str(tmp_path / "launching")
    runinfo, archive = run.folders()
    cmd = [
        sys.executable, "-c", BLOCKS_STOP_SIGNALS, signum, launching, "1",
        *bringup_args(tmp_path, "e2e_orchestrators.WaitsInLaunch"),
        "--no-mail", "--runinfo-dir", runinfo, "--archive-dir", archive,
    ]  # fmt: skip
    env = run.env(PYTHONPATH=os.pathsep.join([HERE, ORCHESTRATORS]), E2E_LAUNCHING=launching)
    proc = subprocess.run(
        cmd, cwd=ROOT, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
        stderr=subprocess.STDOUT, text=True, timeout=BOUND, check=False,
    )  # fmt: skip
    assert "the run returned 1" in proc.stdout, proc.stdout[-3000:]
    log = Run(proc, proc.stdout, runinfo, archive).read("Purvane.log")
    assert "Topology has been torn down." in log, log[-3000:]


# What the outer run logs once the nested run is over: in its own log and
# archive, never in the nested run's log.
AFTER_NESTED = {
    "constructor": ["Device dev1 passed the clean"],
    "clean": ["Finished cleaning device 'dev1'", "Device dev1 passed the clean"],
    "launch": [
        "Topology has been launched.",
        "Device sim-R1 (R1) passed the clean",
        "Topology has been torn down.",
    ],
}


@pytest.mark.parametrize("where", ["constructor", "clean", "launch"])
def test_a_nested_run_points_the_task_log_back_at_the_run_that_started_it(run, tmp_path, where):
    inner = tmp_path / "inner"
    inner.mkdir()
    inner_args = [
        "--testbed-file", write_testbed(inner, ["inner1"]),
        "--clean-file", write_clean_file(inner, "Quick", ["inner1"], module="user_code_cleaners"),
        "--runinfo-dir", str(inner / "runinfo"), "--archive-dir", str(inner / "archive"), "--no-mail",
    ]  # fmt: skip
    env = {"PYTHONPATH": os.pathsep.join([HERE, ORCHESTRATORS]), "E2E_INNER_ARGS": json.dumps(inner_args)}
    if where == "launch":
        args = bringup_args(tmp_path, "nesting.NestsInLaunch")
    else:
        clean = write_clean_file(tmp_path, "Nests", ["dev1"], module="nesting", where=where)
        args = ["--testbed-file", write_testbed(tmp_path, ["dev1"]), "--clean-file", clean]
    result = run(*args, "--no-mail", timeout=BOUND, **env)
    assert result.returncode == 0, result.output[-3000:]
    (inner_dir,) = glob.glob(str(inner / "runinfo" / "Purvane_*"))
    with open(os.path.join(inner_dir, "Purvane.log"), encoding="utf-8") as fh:
        inner_log = fh.read()
    logs = {
        "log": result.read("Purvane.log"),
        "archive": zip_names(result.archive_zip())["Purvane.log"].decode(),
    }
    for line in AFTER_NESTED[where]:
        assert line not in inner_log, (line, inner_log[-3000:])
        for where_kept, text in logs.items():
            assert line in text, (line, where_kept)
    for text in (inner_log, *logs.values()):
        assert text.count("Clean finished!") == 1, text[-3000:]
