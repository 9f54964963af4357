"""Processes that the run's cleaners, its bring-up worker, the orchestrator
or the readiness clean start and leave running are ended by the run (a
plain child, one double-forked into a session of its own, one that ignores
SIGTERM, one left by a worker that timed out), each device's named in one
warning with their pids and command lines.  After the run no process
carrying its environment is alive.  For `bremlo clean` and for `purvane`.
The run ends only its own: what a program that embeds it starts meanwhile
is left running and unreaped.  The orphans that the run adopts are reaped
as they end, also where the run is PID 1 of a PID namespace.  A stop
signal leaves every device with a verdict, whatever its processes do."""

import json
import os
import re
import shutil
import signal
import subprocess
import sys
import time
import zipfile

import pytest
from bremlo.purvane.purvane_main import SAME_INTERRUPT
from bremlo.purvane.worker import LEFTOVER_GRACE
from bremlo.utils.launchers import TERMINATE_GRACE
from markers import markers_in, read_marker
from signalled import HERE, TESTS, Try, run_through
from wholerun import (
    ORCHESTRATORS,
    ROOT,
    RUN_TIMEOUT,
    Run,
    alive,
    children,
    example,
    flag,
    wait_gone,
    write_clean_file,
    write_testbed,
)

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
@pytest.mark.long(3)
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


@pytest.mark.parametrize(
    "hang",
    [
        pytest.param(False, id="worker-ends-them"),
        pytest.param(True, id="run-ends-them", marks=pytest.mark.long(12)),
    ],
)
def test_command_lines_that_are_not_utf8_are_named_escaped(run, tmp_path, hang):
    # Ended by the worker after its result, or (the worker timed out) by
    # the run before its archive.  The time-out leaves the worker time to
    # write which helpers it started, however loaded the machine.
    settings = {"helpers": "undecodable,accented", **({"hang": "true", "timeout": 10} if hang else {})}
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


def test_a_cleaner_that_breaks_its_workers_log_still_has_its_helpers_ended_and_named(run, tmp_path):
    # What a cleaner leaves is ended by the launcher of its worker, whose
    # log the cleaner cannot touch.
    attempt, markers = clean_leaving_helpers(run, tmp_path, {"helpers": "popen", "failing_warnings": "true"})
    assert attempt.proc.returncode == 0, attempt.output[-3000:]
    assert attempt.left == [], attempt.output[-3000:]
    warnings = ended_warnings(attempt.output)
    assert set(warnings) == set(DEVICES), attempt.output[-3000:]
    for device in DEVICES:
        [helper] = json.loads((markers / f"{device}.json").read_text())["helpers"]
        assert f"{helper} (sleep 600)" in warnings[device]


@pytest.mark.parametrize(
    "orchestrator, left",
    [
        ("LeavesHelpers", {"launch", "readiness-sim-R1", "readiness-sim-R2"}),
        # Lab elements with an environment of their own (none of the run's
        # marks): a plain child, one in a session of its own, a daemon.
        ("LeavesElementsOfTheirOwn", {"plain", "session", "daemon"}),
    ],
)
def test_what_the_orchestrator_and_the_readiness_clean_leave_is_ended(run, tmp_path, orchestrator, left):
    helpers = tmp_path / "helpers"
    helpers.mkdir()
    attempt = bringup(run, tmp_path, f"e2e_orchestrators.{orchestrator}", E2E_HELPERS=str(helpers))
    assert attempt.proc.returncode == 0, attempt.output[-3000:]
    assert attempt.left == [], attempt.output[-3000:]
    pids = {os.path.basename(path): read_marker(path) for path in markers_in(helpers)}
    assert set(pids) == left
    assert wait_gone([int(pid) for pid in pids.values()]) == []
    # In one warning, by the bring-up worker's keeper.
    (ended,) = re.findall(r"Ending processes left running in the run: (.*)", attempt.output)
    for pid in pids.values():
        assert f"{pid} (sleep 600)" in ended, attempt.output[-3000:]
    # Ended before the archive: the warning is in the archived log.
    with zipfile.ZipFile(attempt.zips()[0]) as archive:
        (log,) = [name for name in archive.namelist() if name.endswith("Purvane.log")]
        assert b"Ending processes left running in the run" in archive.read(log)


def unnamed_warnings(output):
    """The "pid (command)" texts of the warnings that name no device."""
    return " ".join(re.findall(r"Ending processes left running in the run: (.*)", output))


@pytest.mark.parametrize(
    "settings, named",
    [
        # Still under its worker when the clean is over: the worker hands
        # it over as its device's.
        ({"helpers": "envless"}, True),
        # Its worker killed: ended all the same, of no device known.
        ({"helpers": "envless", "killed": "true"}, False),
        # Daemonised at once, away from the worker: ended once the workers
        # are done, of no device known.
        ({"helpers": "envless_daemon"}, False),
    ],
    ids=["plain-child", "worker-killed", "daemonised"],
)
def test_what_a_cleaner_starts_with_an_environment_of_its_own_is_ended(run, tmp_path, settings, named):
    attempt, markers = clean_leaving_helpers(run, tmp_path, settings)
    killed = "killed" in settings
    assert attempt.proc.returncode == (1 if killed else 0), attempt.output[-3000:]
    helpers = {
        device: json.loads((markers / f"{device}.json").read_text())["helpers"][0] for device in DEVICES
    }
    assert wait_gone(list(helpers.values())) == [], attempt.output[-3000:]
    warnings = ended_warnings(attempt.output)
    for device, helper in helpers.items():
        said = warnings.get(device, "") if named else unnamed_warnings(attempt.output)
        assert f"{helper} (sleep 600)" in said, attempt.output[-3000:]
        if killed:
            assert f"Device {device} failed to clean: its worker was killed by SIGKILL" in attempt.output


@pytest.mark.parametrize("skip_teardown", [False, pytest.param(True, marks=pytest.mark.long(12))])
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


@pytest.mark.parametrize(
    "where", ["main-thread", "worker-thread", "pool-thread", "asyncio-executor", "worker-thread,reaping"]
)
def test_what_an_embedding_program_starts_meanwhile_stays_its_own(run, tmp_path, where):
    # The program starts a child, a child that exits with status 7 and a
    # double-forked daemon while the clean runs; the run's own cleaners
    # leave double-forked helpers.  The run is started from the program's
    # main thread, a thread of its own or a thread pool's; the program may
    # reap every child of its process as it ends.  In a child process, with
    # a time bound.
    markers = tmp_path / "markers"
    markers.mkdir()
    testbed = write_testbed(tmp_path, DEVICES)
    clean = write_clean_file(tmp_path, "LeavesHelpers", DEVICES, helpers="escapee", released="true")
    cmd, runinfo, archive = run.command(
        "bremlo", "--testbed-file", testbed, "--clean-file", clean, "--no-mail"
    )
    driver = [sys.executable, os.path.join(HERE, "embedder.py"), where, str(len(DEVICES)), *cmd[1:]]
    proc = subprocess.run(
        driver,
        cwd=ROOT,
        env=run.env(PYTHONPATH=HERE, E2E_MARKERS=str(markers)),
        stdin=subprocess.DEVNULL,
        stdout=subprocess.PIPE,
        stderr=subprocess.STDOUT,
        text=True,
        timeout=RUN_TIMEOUT,
    )
    output = proc.stdout
    outcome = json.loads(output.strip().splitlines()[-1])
    run.ended(runinfo, outcome["status"])
    # What the program's own waits received beyond its own children: only
    # helpers that the run forked from its process (a launcher, the report
    # server), never a worker or what a cleaner started.
    others, forked = outcome.pop("others"), outcome.pop("run's children")
    assert set(others) <= set(forked), output[-3000:]
    if not where.endswith("reaping"):
        assert others == []
    # Never made a child subreaper; its children not signalled, not reaped,
    # their statuses its own to collect.
    assert outcome == {
        "status": 0,
        "subreaper": 0,
        "sleeper": None,
        "ended": [["exits", 7]],
        "daemon": True,
    }, output[-3000:]
    assert "Ending processes left running in the run" not in output, output[-3000:]
    # The run's own leftovers are ended all the same, named by their device.
    warnings = ended_warnings(output)
    for device in DEVICES:
        marker = json.loads((markers / f"{device}.json").read_text())
        [helper] = marker["helpers"]
        assert f"{helper} (" in warnings[device] and not alive(helper)
        assert not {marker["pid"], helper} & set(forked)
    assert set(Run(proc, output, runinfo, archive).device_results().values()) == {"passed"}


def test_cleaners_that_leave_copies_of_themselves_keep_their_pass_at_a_low_descriptor_limit(run, tmp_path):
    # Each cleaner double-forks a copy of its own process (no exec) and
    # passes: the copy is ended in its device's name, and ending it changes
    # nothing of its worker's end.
    devices = [f"dev{i:02d}" for i in range(20)]
    markers = tmp_path / "markers"
    markers.mkdir()
    args = [
        "--testbed-file", write_testbed(tmp_path, devices),
        "--clean-file", write_clean_file(tmp_path, "LeavesHelpers", devices, helpers="escapee"),
        "--no-mail",
    ]  # fmt: skip
    attempt = run_through(
        run, "bremlo", args, prefix=["prlimit", "--nofile=256:256"], PYTHONPATH=HERE, E2E_MARKERS=str(markers)
    )
    assert attempt.proc.returncode == 0, attempt.output[-3000:]
    warnings = ended_warnings(attempt.output)
    for device in devices:
        assert f"Device {device} passed the clean" in attempt.output
        [helper] = json.loads((markers / f"{device}.json").read_text())["helpers"]
        assert f"{helper} (" in warnings[device]
    assert attempt.left == [], attempt.output[-3000:]


def stopped_attempt(run, tmp_path, signals, devices=DEVICES, **settings):
    """A clean of `devices` by LeavesHelpers with `settings`, sent `signals`
    (to the run's own process) once every device's clean is under way.
    Each signal after the first comes well past SAME_INTERRUPT, so that the
    run counts it as a new one, yet well inside LEFTOVER_GRACE: a worker
    takes SIGTERM itself and gives a cleaner's process that ignores it that
    long before SIGKILL, and the run must still be waiting for it then."""
    markers = tmp_path / "markers"
    markers.mkdir()
    args = [
        "--testbed-file", write_testbed(tmp_path, devices),
        "--clean-file", write_clean_file(tmp_path, "LeavesHelpers", devices, hang="true", **settings),
        "--no-mail",
    ]  # fmt: skip
    attempt = Try(run, "bremlo", args, PYTHONPATH=HERE, E2E_MARKERS=str(markers))
    try:
        assert attempt.wait_for(lambda _: len(list(markers.glob("*.json"))) == len(devices))
        first, *others = signals
        attempt.send(first)
        for signum in others:
            time.sleep((SAME_INTERRUPT + LEFTOVER_GRACE) / 2)
            os.kill(attempt.proc.pid, signum)
        attempt.finish()
    finally:
        attempt.close()
    return attempt, markers


def assert_stopped_verdicts(attempt, devices=DEVICES):
    """Every device failed, stopped by the interrupt, in the log and both
    report files; the run failed and left nothing."""
    output = attempt.output
    assert attempt.proc.returncode == 1, output[-3000:]
    assert attempt.left == [], output[-3000:]
    for device in devices:
        assert f"Device {device} failed to clean: stopped by the run's interrupt" in output
    done = Run(attempt.proc, output, attempt.runinfo, attempt.archive)
    sections = {s["id"]: s for s in done.report()["plugins"][0]["sections"]}
    assert sorted(sections) == sorted(devices)
    for name, section in sections.items():
        assert section["result"] == "failed", name
        assert section["reason"].startswith("stopped by the run's interrupt"), section
    text = done.read("report.txt")
    assert "NOT FINISHED" not in text
    assert text.count("Failed to clean: stopped by the run's interrupt") == len(devices)


# Enough devices for launchers to fork the workers (on two cores or more):
# a launcher stopped takes its workers along at once, and what their
# cleaners left comes to the run's own process.
MANY = [f"dev{i:02d}" for i in range(70)]


@pytest.mark.parametrize(
    "signum, devices",
    [(signal.SIGINT, DEVICES), (signal.SIGTERM, DEVICES), (signal.SIGHUP, DEVICES), (signal.SIGTERM, MANY)],
    ids=["SIGINT", "SIGTERM", "SIGHUP", "SIGTERM-launchers"],
)
def test_a_stop_signal_leaves_every_device_a_verdict_and_names_its_daemon(run, tmp_path, signum, devices):
    attempt, markers = stopped_attempt(run, tmp_path, [signum], devices, helpers="escapee")
    assert_stopped_verdicts(attempt, devices)
    # A process the cleaner left, holding the worker's pipes, does not make
    # the run wait out the grace it gives a stopped worker before SIGKILL.
    assert attempt.took < TERMINATE_GRACE, attempt.output[-3000:]
    warnings = ended_warnings(attempt.output)
    for device in devices:
        [helper] = json.loads((markers / f"{device}.json").read_text())["helpers"]
        assert f"{helper} (" in warnings[device]
    assert "Ending processes left running in the run" not in attempt.output


@pytest.mark.parametrize("signals", [(signal.SIGINT, signal.SIGINT), (signal.SIGTERM, signal.SIGHUP)])
@pytest.mark.long(4)
def test_a_second_stop_signal_ends_workers_that_ignore_sigterm_with_their_verdicts(run, tmp_path, signals):
    # What their cleaners started with an environment of their own is
    # ended too, in their devices' names.
    attempt, markers = stopped_attempt(run, tmp_path, signals, helpers="envless", ignores_term="true")
    assert_stopped_verdicts(attempt)
    assert "Interrupted again: ended the workers of device(s) dev1, dev2 at once." in attempt.output
    assert "Ending processes left running in the run" not in attempt.output
    warnings = ended_warnings(attempt.output)
    for device in DEVICES:
        [helper] = json.loads((markers / f"{device}.json").read_text())["helpers"]
        assert f"{helper} (sleep 600)" in warnings[device]
        assert wait_gone([helper]) == []


def _command(pid):
    try:
        with open(f"/proc/{pid}/cmdline", "rb") as fh:
            return fh.read().replace(b"\0", b" ").decode(errors="replace").strip()
    except OSError:
        return "?"


def zombies_under(root):
    """'zombie pid under (parent command)' of the zombies among `root`'s
    descendants."""
    found, parents = [], [root]
    while parents:
        parent = parents.pop()
        for child in children(parent):
            parents.append(child)
            if not alive(child) and os.path.exists(f"/proc/{child}"):
                found.append(f"{child} under {parent} ({_command(parent)[:80]})")
    return found


def no_zombies_for_a_while(root, bound=10):
    """The zombies under `root`, once there are none (or after `bound`
    seconds): reaping takes a moment."""
    end = time.monotonic() + bound
    while (found := zombies_under(root)) and time.monotonic() < end:
        time.sleep(0.1)
    return found


def pid_namespace_prefix():
    """The command that runs another as PID 1 of a PID namespace of its own,
    or None where that is not allowed here."""
    unshare = shutil.which("unshare")
    if unshare is None:
        return None
    for prefix in (
        [unshare, "--pid", "--fork", "--mount-proc"],
        [unshare, "--user", "--map-root-user", "--pid", "--fork", "--mount-proc"],
    ):
        probe = subprocess.run([*prefix, "sh", "-c", "echo $$"], capture_output=True, text=True, check=False)
        if probe.returncode == 0 and probe.stdout.strip() == "1":
            return prefix
    return None


@pytest.mark.parametrize("as_pid_1", [False, True], ids=["plain", "pid-namespace"])
@pytest.mark.long(9)
def test_orphans_that_tools_daemonise_are_reaped_while_the_run_lasts(run, tmp_path, as_pid_1):
    prefix = pid_namespace_prefix() if as_pid_1 else []
    if prefix is None:
        pytest.skip("no PID namespace of its own may be made here (unshare --pid --fork --mount-proc)")
    # Group one's two devices each daemonise 20 short-lived processes and
    # hold; then group two's device does, its peers' workers gone.
    devices = ["dev1", "dev2", "dev3"]
    markers = tmp_path / "markers"
    markers.mkdir()
    clean = write_clean_file(tmp_path, "Daemonises", devices)
    args = [
        "--testbed-file", write_testbed(tmp_path, devices), "--clean-file", clean,
        "--clean-devices", "[[dev1, dev2], [dev3]]", "--no-mail",
    ]  # fmt: skip
    attempt = Try(run, "bremlo", args, prefix=prefix, PYTHONPATH=HERE, E2E_MARKERS=str(markers))
    try:
        for group in (["dev1", "dev2"], ["dev3"]):
            marked = [markers / f"{device}.json" for device in group]
            assert attempt.wait_for(lambda _, marked=marked: all(map(os.path.exists, marked))), attempt.output
            # While the workers (then the run's process, once the first
            # group's workers have gone) hold, none of the orphans is left
            # a zombie.
            assert no_zombies_for_a_while(attempt.proc.pid) == [], attempt.output[-3000:]
            for device in group:
                (markers / f"release-{device}").touch()
        attempt.finish()
    finally:
        attempt.close()
    assert attempt.proc.returncode == 0, attempt.output[-3000:]
    assert attempt.left == [], attempt.output[-3000:]


def test_orphans_that_the_orchestrator_leaves_are_reaped_by_the_run(run, tmp_path):
    # They are adopted by the run's own process; the orchestrator's teardown
    # holds the run while the test looks.
    helpers = tmp_path / "helpers"
    helpers.mkdir()
    args = [
        "-logical_testbed_file=" + example("logical_testbed.yaml"),
        "--clean-file", example("clean-bringup.yaml"),
        "--orchestrator", "e2e_orchestrators.DaemonisesOrphans",
        "--no-mail",
    ]  # fmt: skip
    path = os.pathsep.join([HERE, TESTS, ORCHESTRATORS])
    attempt = Try(run, "bremlo", args, PYTHONPATH=path, E2E_HELPERS=str(helpers))
    try:
        assert attempt.wait_for(lambda _: (helpers / "tearing-down").exists()), attempt.output[-3000:]
        assert no_zombies_for_a_while(attempt.proc.pid) == [], attempt.output[-3000:]
        (helpers / "release").touch()
        attempt.finish()
    finally:
        attempt.close()
    assert attempt.proc.returncode == 0, attempt.output[-3000:]
    assert attempt.left == [], attempt.output[-3000:]


def named_warnings(output):
    """Device name ("" for none) -> the "pid (command)" texts of every
    warning that names it."""
    found = {}
    for device, items in re.findall(
        r"Ending processes (?:that the cleaner of device '([^']+)' )?left running(?: in the run)?: (.*)",
        output,
    ):
        found[device] = f"{found.get(device, '')} {items}"
    return found


def test_a_leftover_that_forks_a_copy_at_each_signal_is_ended(run, tmp_path):
    # Each SIGTERM makes a new copy of the daemon: its copies are stopped
    # before they are killed, each named as its device's.
    attempt, markers = clean_leaving_helpers(run, tmp_path, {"helpers": "chain"})
    assert attempt.proc.returncode == 0, attempt.output[-3000:]
    warnings = named_warnings(attempt.output)
    for device in DEVICES:
        worker = json.loads((markers / f"{device}.json").read_text())["pid"]
        copies = [int(os.path.basename(path)) for path in markers_in(markers / f"chain-{worker}")]
        assert wait_gone(copies, bound=5) == [], (copies, attempt.output[-3000:])
        for pid in copies:
            assert f"{pid} (" in warnings.get(device, ""), (pid, attempt.output[-3000:])
    assert attempt.left == [], attempt.output[-3000:]


def test_leftover_graces_run_side_by_side_and_time_outs_hold(run, tmp_path):
    # Six devices each leave a process that ignores SIGTERM; a seventh hangs
    # past its time-out meanwhile.  One launcher watches them all.
    leaving = [f"dev{i}" for i in range(6)]
    clean = tmp_path / "clean.yaml"
    clean.write_text(
        json.dumps(
            {
                "cleaners": {
                    "LeavesHelpers": {"module": "e2e_cleaners", "devices": leaving, "helpers": "stubborn"},
                    "Hung": {"module": "e2e_cleaners", "devices": ["hung"], "timeout": 3},
                },
                "devices": {name: {} for name in [*leaving, "hung"]},
            }
        )
    )
    markers = tmp_path / "markers"
    markers.mkdir()
    args = [
        "--testbed-file",
        write_testbed(tmp_path, [*leaving, "hung"]),
        "--clean-file",
        str(clean),
        "--no-mail",
    ]
    attempt = run_through(run, "bremlo", args, PYTHONPATH=HERE, E2E_MARKERS=str(markers))
    assert attempt.proc.returncode == 1, attempt.output[-3000:]
    assert attempt.left == [], attempt.output[-3000:]
    finished = min(attempt.line_time(f"Finished cleaning device '{device}'") for device in leaving)
    passed = [attempt.line_time(f"Device {device} passed the clean") for device in leaving]
    assert None not in passed, attempt.output[-3000:]
    # About one grace for all (six one after another would take six).
    assert max(passed) - finished < 3 * LEFTOVER_GRACE, attempt.output[-3000:]
    # The time-out is enforced on time, whatever the others left.
    started = attempt.line_time("Starting to clean device 'hung'")
    timed_out = attempt.line_time("Device hung failed to clean: timed out after 3 seconds")
    assert timed_out is not None and timed_out - started < 3 + 3, attempt.output[-3000:]
