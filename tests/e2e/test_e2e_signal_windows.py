"""A signal in the narrow windows of a run, aimed at each: while the
bring-up worker starts, while the run waits on the worker's launch, and
inside the interpreter's at-fork callbacks of the forks that the run and the
bring-up worker make (device workers, launchers, the log viewer, the
readiness clean).  Each run ends promptly, never loses the interrupt, and
leaves nothing behind.  For `bremlo clean` and for `purvane`."""

import json
import os
import signal
import sys
import time

import pytest
from signalled import END_BOUND, HERE, TESTS, Try
from wholerun import ORCHESTRATORS, example, flag, write_clean_file, write_testbed

PATH = os.pathsep.join([HERE, TESTS, ORCHESTRATORS])


def marker_written(path):
    return lambda attempt: os.path.exists(path)


def bringup_args(tmp_path, program, orchestrator):
    return [
        "-logical_testbed_file=" + example("logical_testbed.yaml"),
        flag(program, "clean_file"), example("clean-bringup.yaml"),
        flag(program, "orchestrator"), f"e2e_orchestrators.{orchestrator}",
        flag(program, "no_mail"),
        "-tb_yaml_output_file_name", str(tmp_path / "actual.yaml"),
    ]  # fmt: skip


def check_ended(attempt, status):
    """The run ended (not hung), with `status`, leaving no process."""
    assert not attempt.hung, attempt.output[-3000:]
    assert attempt.proc.returncode == status, attempt.output[-3000:]
    assert attempt.left == [], attempt.output[-3000:]


def check_interrupted(attempt):
    """Ended as an interrupt while the run is being built ends: it leaves
    main, and the command says so in one line, with no traceback."""
    check_ended(attempt, -signal.SIGINT)
    assert attempt.output.rstrip().splitlines()[-1] == "Interrupted.", attempt.output[-3000:]
    assert "Traceback" not in attempt.output and "KeyboardInterrupt" not in attempt.output, attempt.output[
        -3000:
    ]


@pytest.mark.parametrize(
    "program, signum",
    [
        ("bremlo", signal.SIGINT),
        ("bremlo", signal.SIGTERM),
        ("bremlo", signal.SIGHUP),
        ("purvane", signal.SIGINT),
    ],
)
def test_signal_while_the_bringup_worker_starts(run, tmp_path, program, signum):
    starting = str(tmp_path / "starting")
    attempt = Try(
        run, program, bringup_args(tmp_path, program, "SlowStart"), legacy=program == "purvane",
        PYTHONPATH=PATH, E2E_STARTING=starting,
    )  # fmt: skip
    try:
        assert attempt.wait_for(marker_written(starting)), attempt.finish().output
        attempt.send(signum)
        attempt.finish()
    finally:
        attempt.close()
    check_interrupted(attempt)


@pytest.mark.parametrize(
    "module",
    [
        # Imported by the clean subcommand's own module as it starts.
        "bremlo.cli.base",
        # Imported by the markup module, which starts inside the loader's
        # start, inside the orchestrator's, inside the subcommand's.
        "bremlo.topology.loader.markup",
    ],
)
def test_ctrl_c_while_a_plug_in_module_starts_ends_as_an_interrupt(run, tmp_path, module):
    started = str(tmp_path / "starting")
    args = ["--testbed-file", example("testbed.yaml"), "--clean-file", example("clean.yaml"), "--no-mail"]
    prefix = [sys.executable, os.path.join(HERE, "stall_import.py"), module, started]
    attempt = Try(run, "bremlo", args, prefix=prefix)
    try:
        assert attempt.wait_for(marker_written(started)), attempt.finish().output
        attempt.send(signal.SIGINT, group=True)
        attempt.finish()
    finally:
        attempt.close()
    # Nothing says the installation is broken.
    check_interrupted(attempt)
    assert "ImportError" not in attempt.output and "initialization failed" not in attempt.output


@pytest.mark.parametrize(
    "program, signum", [("bremlo", signal.SIGINT), ("bremlo", signal.SIGHUP), ("purvane", signal.SIGTERM)]
)
def test_signal_during_the_launch_call_goes_straight_to_teardown(run, tmp_path, program, signum):
    # The worker is held inside a fork of its readiness clean when the run's
    # process (alone) is signalled; the run passes the interrupt on.
    stalled = str(tmp_path / "stalled")
    attempt = Try(
        run, program, bringup_args(tmp_path, program, "Example"), legacy=program == "purvane",
        PYTHONPATH=PATH, E2E_STALL_FORK=f"readiness:{stalled}",
    )  # fmt: skip
    try:
        assert attempt.wait_for(marker_written(stalled)), attempt.finish().output
        attempt.send(signum)
        attempt.finish(END_BOUND)
    finally:
        attempt.close()
    check_ended(attempt, 1)
    assert "Topology has been torn down." in attempt.output
    assert len(attempt.zips()) == 1


@pytest.mark.parametrize("signals", [pytest.param(1, marks=pytest.mark.long(35)), 2])
def test_signal_during_the_launch_with_a_hanging_teardown_ends_within_the_teardown_bound(
    run, tmp_path, signals
):
    # The worker tears down what the cut launch started and never finishes;
    # the run waits for it no longer than the worker's join and grace, and
    # a second signal ends it at once.
    from bremlo.bringup.manager import JOIN_TIMEOUT, TERMINATE_GRACE
    from bremlo.purvane.purvane_main import SAME_INTERRUPT

    launching = str(tmp_path / "launching")
    attempt = Try(
        run, "bremlo", bringup_args(tmp_path, "bremlo", "HangingTeardown"),
        PYTHONPATH=PATH, E2E_LAUNCHING=launching,
    )  # fmt: skip
    try:
        assert attempt.wait_for(marker_written(launching)), attempt.finish().output
        attempt.send(signal.SIGTERM)
        if signals == 2:
            assert attempt.wait_for(lambda a: a.line_time("interrupt again to end it at once") is not None)
            # A second interrupt, not the first one sent twice: past
            # SAME_INTERRUPT from when the run took the first (a loaded
            # machine may take it late), which its notice follows.
            taken = attempt.line_time("interrupt again to end it at once")
            time.sleep(max(0.0, taken + SAME_INTERRUPT - time.monotonic()))
            attempt.send(signal.SIGTERM)
        attempt.finish(END_BOUND if signals == 2 else JOIN_TIMEOUT + TERMINATE_GRACE + END_BOUND)
    finally:
        attempt.close()
    check_ended(attempt, 1)
    assert len(attempt.zips()) == 1
    if signals == 2:
        assert "Interrupted again: ended the bring-up worker" in attempt.output


@pytest.mark.parametrize(
    "program, fork, signum, devices",
    [
        ("bremlo", "launcher", signal.SIGHUP, 2),
        ("bremlo", "launcher", signal.SIGINT, 2),
        ("purvane", "launcher", signal.SIGTERM, 2),
        ("bremlo", "viewer", signal.SIGTERM, 2),
        ("bremlo", "launcher", signal.SIGINT, 64),
    ],
)
def test_signal_inside_a_fork_is_not_lost(run, tmp_path, program, fork, signum, devices):
    if devices > 2 and len(os.sched_getaffinity(0)) < 2:
        pytest.skip("a large batch is forked by launchers only on more than one core")
    names = [f"dev{i}" for i in range(devices)]
    stalled = str(tmp_path / "stalled")
    args = [
        flag(program, "testbed_file"), write_testbed(tmp_path, names),
        flag(program, "clean_file"), write_clean_file(tmp_path, "Sleepy", names),
        flag(program, "no_mail"),
    ]  # fmt: skip
    if fork == "viewer":
        args += [flag(program, "watchdeck"), flag(program, "watchdeck_host"), "127.0.0.1"]
    markers = tmp_path / "markers"
    markers.mkdir()
    attempt = Try(
        run, program, args, legacy=program == "purvane",
        PYTHONPATH=HERE, E2E_MARKERS=str(markers), E2E_STALL_FORK=f"{fork}:{stalled}",
    )  # fmt: skip
    try:
        assert attempt.wait_for(marker_written(stalled)), attempt.finish().output
        with open(stalled) as fh:
            assert json.load(fh)["pid"] == attempt.proc.pid  # held in the run's own process
        attempt.send(signum)
        attempt.finish()
    finally:
        attempt.close()
    # Without the interrupt the devices would pass and the run end with 0.
    check_ended(attempt, 1)
    assert len(attempt.zips()) == 1
