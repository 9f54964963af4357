"""Whole-command runs at the edges of the machine: far more devices than the
descriptor limit lets run at once, and devices past their time-out whose
cleaners ignore SIGTERM.  Both commands, `bremlo clean` and the one-dash
`purvane` (which pauses 10 s before its run, so it gets the fewest cases)."""

import json
import os
import re
import resource
import time

import pytest
from bremlo.utils.launchers import TERMINATE_GRACE
from wholerun import Run, flag, output_while_judged, start_in_session, wait_gone

HERE = os.path.dirname(os.path.abspath(__file__))
PURVANE_PAUSE = 10
SLOT_NOTICE = re.compile(
    r"(\d+) devices wait for a free slot: the descriptor limit allows (\d+) workers at a time"
)


def whole_run(run, program, count, cleaner, *extra, preexec_fn=None, **settings):
    """The command (with `extra` options) over `count` devices, each cleaned
    by `cleaner` of limit_cleaners with `settings`: (the finished run, its
    seconds)."""
    names = [f"d{i:04d}" for i in range(count)]
    testbed = run.tmp / "testbed.yaml"
    testbed.write_text(
        "testbed:\n  name: limits-lab\ndevices:\n"
        + "".join(f"  {name}: {{os: simos, type: router}}\n" for name in names)
    )
    clean = run.tmp / "clean.yaml"
    definition = {"module": "limit_cleaners", "devices": names, **settings}
    clean.write_text(json.dumps({"cleaners": {cleaner: definition}, "devices": {name: {} for name in names}}))
    markers = run.tmp / "markers"
    markers.mkdir(exist_ok=True)
    args = [flag(program, "testbed_file"), str(testbed), flag(program, "clean_file"), str(clean)]
    cmd, runinfo, archive = run.command(
        program, *args, flag(program, "no_mail"), *extra, legacy=program == "purvane"
    )
    start = time.monotonic()
    env = run.env(PYTHONPATH=HERE, E2E_MARKERS=str(markers), E2E_RUNINFO=runinfo)
    proc = start_in_session(cmd, env, preexec_fn=preexec_fn)
    run.track(runinfo, proc)
    output = output_while_judged(proc)
    return Run(proc, output, runinfo, archive), time.monotonic() - start


def descriptor_limit(soft, hard):
    """A preexec_fn that sets the run's descriptor limits; a hard limit of
    None keeps the hard limit as it is (it cannot be raised)."""

    def apply():
        resource.setrlimit(resource.RLIMIT_NOFILE, (soft, resource.getrlimit(resource.RLIMIT_NOFILE)[1]))
        if hard is not None:
            resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))

    return apply


# Under a tight address-space limit there is no room left for a thread's
# stack; a stack limit above the address space's makes that so whatever the
# run needs (a thread's stack is as large as the stack limit).
ADDRESS_SPACE = 512 << 20
THREAD_STACK = 1 << 30


def no_room_for_a_thread():
    resource.setrlimit(resource.RLIMIT_STACK, (THREAD_STACK, resource.getrlimit(resource.RLIMIT_STACK)[1]))
    resource.setrlimit(resource.RLIMIT_AS, (ADDRESS_SPACE, resource.getrlimit(resource.RLIMIT_AS)[1]))


def test_a_run_with_no_room_for_a_thread_exits_with_its_verdicts(run):
    for limit, wanted in ((resource.RLIMIT_STACK, THREAD_STACK), (resource.RLIMIT_AS, ADDRESS_SPACE)):
        hard = resource.getrlimit(limit)[1]
        if hard != resource.RLIM_INFINITY and hard < wanted:
            pytest.skip("the hard limits here are too low to set")
    done, _ = whole_run(run, "bremlo", 3, "Brief", preexec_fn=no_room_for_a_thread, seconds=0)
    output = done.output
    assert done.returncode == 0, output[-5000:]
    assert "Traceback" not in output, output[-5000:]
    assert set(done.device_results().values()) == {"passed"}
    assert done.archive_zip()
    # The exit's bound on what user code leaves could not start: one warning.
    [told] = [line for line in output.splitlines() if "Exiting without a bound" in line]
    assert ": WARNING: Exiting without a bound on what user code leaves running: " in told


# The cleaners that take the slots hold them until a device has waited for
# one, however fast the machine forks; then each cleans for a moment.
@pytest.mark.parametrize(
    "program, count, soft, hard, seconds",
    [
        ("bremlo", 600, 256, 256, 0.2),
        ("bremlo", 600, 256, None, 0.2),
        ("purvane", 600, 256, 256, 0.2),
        ("bremlo", 1500, 1024, 1024, 0.2),
    ],
    ids=[
        "bremlo-600-at-256/256",
        "bremlo-600-at-256/higher",
        "purvane-600-at-256/256",
        "bremlo-1500-at-1024/1024",
    ],
)
@pytest.mark.long(4)
def test_every_device_passes_within_the_descriptor_limit(run, program, count, soft, hard, seconds):
    if hard is None and resource.getrlimit(resource.RLIMIT_NOFILE)[1] <= soft:
        pytest.skip("the hard descriptor limit here is no higher than the soft limit to set")
    debug = [flag(program, "loglevel"), "DEBUG"]
    done, _ = whole_run(
        run, program, count, "Brief", *debug, preexec_fn=descriptor_limit(soft, hard), seconds=seconds
    )
    output = done.output
    assert done.returncode == 0, output[-5000:]
    assert "Traceback" not in output and "Too many open files" not in output, output[-5000:]
    results = done.device_results()
    assert len(results) == count and set(results.values()) == {"passed"}
    notices = SLOT_NOTICE.findall(output)
    if hard is not None:
        # Too many devices for the limit: said once, the others then wait.
        [(waiting, workers)] = notices
        assert int(waiting) + int(workers) == count and int(workers) < soft
        assert "waits for a free slot" in done.read("Purvane.log")
    assert done.archive_zip()


@pytest.mark.parametrize("program, count", [("bremlo", 10), ("purvane", 10), ("bremlo", 100)])
@pytest.mark.long(8)
def test_devices_that_ignore_sigterm_past_their_time_out_are_stopped_together(run, program, count):
    done, seconds = whole_run(run, program, count, "IgnoresTerm", timeout=3)
    output = done.output
    assert done.returncode == 1, output[-5000:]
    for i in range(count):
        assert f"Device d{i:04d} failed to clean: timed out after 3 seconds" in output
    # One device takes its 3 s time-out and the 5 s grace before SIGKILL;
    # served one after another, they would take that many times over
    # (however fast the machine starts them).
    if program == "purvane":
        seconds -= PURVANE_PAUSE
    assert seconds < count * (3 + TERMINATE_GRACE) / 2, output[-5000:]
    pids = [json.loads(path.read_text())["pid"] for path in (run.tmp / "markers").glob("*.json")]
    assert len(pids) == count
    assert wait_gone(pids, bound=5) == []
