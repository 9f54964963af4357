"""The clean engine: real forked workers, the real queue and the real report server."""

import contextlib
import json
import logging
import multiprocessing
import multiprocessing.connection
import os
import pathlib
import pickle
import re
import resource
import selectors
import signal
import sys
import threading
import time

import pytest
from bremlo import topology
from bremlo.purvane import engine as engine_module
from bremlo.purvane.engine import CleanFailedError, PurvaneEngine
from bremlo.purvane.exceptions import CleanExceptionWithTraceback
from bremlo.utils import launchers as launchers_module
from forked import end_everything_from, for_these_cores, run_in_child
from markers import markers_in, read_marker, wait_for_marker, wait_for_markers, write_marker


@pytest.fixture(autouse=True, params=["one-launcher", "launchers"])
def forking(request, monkeypatch):
    """Every case twice: a batch forked by one launcher (as small batches
    are), and spread over several (as large ones are), here from a batch of
    two devices up."""
    if request.param == "launchers":
        if len(os.sched_getaffinity(0)) < 2:
            pytest.skip("a batch is spread over launchers only where there are two cores or more")
        monkeypatch.setattr(launchers_module, "SPAWN_MIN", 2)
        monkeypatch.setattr(launchers_module, "SPAWN_SHARE", 1)
    return request.param


def make_testbed(*names):
    return topology.Testbed({"devices": {n: {"clean": {"images": [f"{n}.bin"]}} for n in names}})


class Passes:
    def __init__(self, marker_dir=None, **settings):
        self.marker_dir = marker_dir
        self.settings = settings

    def clean(self, device):
        device.clean["done"] = True
        if self.marker_dir:
            write_marker(os.path.join(self.marker_dir, device.name), str(os.getpid()))
        return object()  # the value is not part of the verdict


class Raises:
    def clean(self, device):
        raise RuntimeError("flash refused")


class Exits:
    def clean(self, device):
        sys.exit(0)


class KillsItself:
    def clean(self, device):
        os.kill(os.getpid(), signal.SIGKILL)


class Unpicklable:
    def clean(self, device):
        device.clean["handle"] = lambda: None


class Hangs:
    def __init__(self, **settings):
        self.settings = settings

    def clean(self, device):
        time.sleep(600)


CASES = {
    "ok": (Passes, None),
    "raises": (Raises, "RuntimeError: flash refused"),
    "exits": (Exits, "exited with status 0 without sending a clean result"),
    "killed": (KillsItself, "killed by SIGKILL"),
    "garbage": (Unpicklable, "exited with status 1 without sending a clean result"),
}


def test_each_device_is_judged_on_its_own(run_reporter):
    tb = make_testbed(*CASES)
    defs = [{"class": cls, "devices": [name]} for name, (cls, _) in CASES.items()]
    engine = PurvaneEngine.from_cleandefs(*defs, debug_=False, reporter=run_reporter)
    with pytest.raises(CleanFailedError) as info:
        engine.clean(devices=[list(tb.devices.values())])
    assert info.value.results == {
        name: "passed" if not reason else "failed" for name, (_, reason) in CASES.items()
    }
    for name, (_, reason) in CASES.items():
        if reason:
            assert reason in info.value.reasons[name]
    assert "ok" not in str(info.value) and "killed" in str(info.value)
    assert tb.devices["ok"].clean == {"images": ["ok.bin"], "done": True}

    # a worker that ended without its result left its section open: the
    # report gives the reason the log gives
    [task] = run_reporter.details().tasks
    recorded = {s.id: s.result for s in task.sections}
    assert recorded == {
        "ok": "passed",
        "raises": "failed",
        "exits": "failed",
        "killed": "failed",
        "garbage": "failed",
    }
    for section in task.sections:
        if section.id not in ("ok", "raises"):
            assert section.reason == info.value.reasons[section.id]


def test_hung_worker_is_stopped_after_its_timeout(run_reporter):
    tb = make_testbed("slow", "quick")
    engine = PurvaneEngine.from_cleandefs(
        {"class": Hangs, "devices": ["slow"], "timeout": 0.5},
        {"class": Passes, "devices": ["quick"]},
        reporter=run_reporter,
    )
    with pytest.raises(CleanFailedError) as info:
        engine.clean(devices=[list(tb.devices.values())])
    assert info.value.results == {"slow": "failed", "quick": "passed"}
    assert info.value.reasons["slow"] == "timed out after 0.5 seconds"
    # the report says so too, not that its reporting process ended
    run_reporter.stop()
    report = json.loads(pathlib.Path(run_reporter.directory, "report.json").read_text())
    sections = {s["id"]: s for s in report["plugins"][0]["sections"]}
    assert (sections["slow"]["result"], sections["slow"]["reason"]) == (
        "failed",
        "timed out after 0.5 seconds",
    )
    text = pathlib.Path(run_reporter.directory, "report.txt").read_text()
    assert (
        "Device slow: FAILED cleaner Hangs\n        Failed to clean: timed out after 0.5 seconds.\n" in text
    )


class Lingers:
    """Passes, then keeps its worker from ending for `seconds` (the worker
    waits for the thread at its exit)."""

    def __init__(self, seconds, **settings):
        self.seconds = seconds

    def clean(self, device):
        threading.Thread(target=time.sleep, args=(self.seconds,)).start()


def _clean_lingering(reporter, lingers, timeout):
    tb = make_testbed("late", "quick")
    engine = PurvaneEngine.from_cleandefs(
        {"class": Lingers, "devices": ["late"], "seconds": lingers, "timeout": timeout},
        {"class": Passes, "devices": ["quick"]},
        reporter=reporter,
    )
    try:
        return engine.clean(devices=[list(tb.devices.values())]), None
    except CleanFailedError as exc:
        return exc.results, exc.reasons


@pytest.mark.parametrize(
    "lingers, timeout, reason",
    [(2, 0.5, None), (600, 600, "its worker did not end within 1 seconds after its clean result")],
)
def test_a_worker_whose_result_came_has_a_bounded_while_to_end(
    run_reporter, monkeypatch, lingers, timeout, reason
):
    # Its time-out no longer counts once its result came.
    if reason:
        monkeypatch.setattr(launchers_module, "EXIT_AFTER_RESULT", 1)
    # In a child with a time bound: a worker kept waiting for must not hold
    # up the test runner.
    results, reasons = run_in_child(_clean_lingering, run_reporter, lingers, timeout, patience=60)
    if reason is None:
        assert (results, reasons) == ({"late": "passed", "quick": "passed"}, None)
        return
    assert results == {"late": "failed", "quick": "passed"}
    assert reasons["late"] == reason


class WaitsForPeer:
    """Passes only when its peer device is being cleaned at the same time."""

    def __init__(self, marker_dir):
        self.marker_dir = marker_dir

    def clean(self, device):
        pathlib.Path(self.marker_dir, device.name).touch()
        peer = os.path.join(self.marker_dir, "B" if device.name == "A" else "A")
        deadline = time.monotonic() + 30
        while not os.path.exists(peer):
            if time.monotonic() > deadline:
                raise RuntimeError("peer never ran alongside")
            time.sleep(0.01)


class NeedsEarlierGroup:
    def __init__(self, marker_dir):
        self.marker_dir = marker_dir

    def clean(self, device):
        if not os.path.exists(os.path.join(self.marker_dir, "A")):
            raise RuntimeError("group one has not run yet")


class DiesWhileSendingResult:
    """Its worker is killed in the middle of writing its result message,
    after `share` of the bytes got out."""

    def __init__(self, marker, share, **settings):
        self.marker, self.share = marker, share

    def clean(self, device):
        def send_part_then_die(conn, buf, write=os.write):
            write(conn.fileno(), bytes(buf[: int(len(buf) * self.share)]))
            pathlib.Path(self.marker).touch()
            os.kill(os.getpid(), signal.SIGKILL)

        multiprocessing.connection.Connection._send = send_part_then_die


class SendsAfterPeerDied:
    """Puts its result only once the other worker has died mid-message."""

    def __init__(self, marker, **settings):
        self.marker = marker

    def clean(self, device):
        deadline = time.monotonic() + 30
        while not os.path.exists(self.marker) and time.monotonic() < deadline:
            time.sleep(0.01)


def _clean_with_one_worker_dying(reporter, marker, share):
    tb = make_testbed("dies", "A", "B")
    engine = PurvaneEngine.from_cleandefs(
        {
            "class": DiesWhileSendingResult,
            "devices": ["dies"],
            "marker": marker,
            "share": share,
            "timeout": 20,
        },
        {"class": SendsAfterPeerDied, "devices": ["A", "B"], "marker": marker, "timeout": 20},
        reporter=reporter,
    )
    try:
        engine.clean(devices=[list(tb.devices.values())])
    except CleanFailedError as exc:
        return exc.results, exc.reasons
    return engine.results, engine.reasons


@pytest.mark.parametrize("share", [0, 0.5])
def test_worker_killed_while_sending_does_not_hold_up_the_others(run_reporter, tmp_path, share):
    # The engine runs in a child with a bound well above its own time-out:
    # should a dead worker block the others' results (or the engine's
    # reading) again, the test fails instead of hanging.
    results, reasons = run_in_child(
        _clean_with_one_worker_dying, run_reporter, str(tmp_path / "died"), share, patience=120
    )
    assert results == {"dies": "failed", "A": "passed", "B": "passed"}
    assert "killed by SIGKILL without sending a clean result" in reasons["dies"]


class LeavesAGrandchild:
    """Its worker forks a process that outlives it and keeps every
    descriptor the worker had, the worker's exit signal among them."""

    def __init__(self, pidfile):
        self.pidfile = pidfile

    def clean(self, device):
        pid = os.fork()
        if pid == 0:
            time.sleep(600)
            os._exit(0)
        write_marker(self.pidfile, str(pid))


def _clean_leaving_a_grandchild(reporter, pidfile, count):
    names = [f"R{i}" for i in range(count)]
    tb = make_testbed("lingers", *names)
    engine = PurvaneEngine.from_cleandefs(
        {"class": LeavesAGrandchild, "devices": ["lingers"], "pidfile": pidfile},
        {"class": Passes, "devices": names},
        reporter=reporter,
    )
    try:
        results = engine.clean(devices=[list(tb.devices.values())])
    finally:
        left = read_marker(pidfile)
        if left is not None:
            with contextlib.suppress(ProcessLookupError):  # the worker ends what it left
                os.kill(int(left), signal.SIGKILL)
    return results, {name: tb.devices[name].clean.get("done") for name in names}


def test_worker_is_judged_when_it_ends_though_a_process_it_left_runs_on(run_reporter, tmp_path):
    # Many workers in one batch, one of them leaving a process behind that
    # holds its exit signal open: each is judged on its own result, and the
    # batch ends long before the leftover process would (in 600 s).
    results, done = run_in_child(
        _clean_leaving_a_grandchild, run_reporter, str(tmp_path / "pid"), 40, patience=for_these_cores(50)
    )
    assert results == {"lingers": "passed", **{name: "passed" for name in done}}
    assert set(done.values()) == {True}
    [task] = run_reporter.details().tasks
    assert len(task.sections) == 41 and {s.result for s in task.sections} == {"passed"}


def _clean_counting_timed_looks(reporter, count_fd):
    """A clean of a device that takes a while, every wait of the run's
    process and of its launcher on a selector with a timeout under a
    second noted by a byte on ``count_fd``."""
    real = selectors.DefaultSelector

    class Counting(real):
        def select(self, timeout=None):
            if timeout is not None and 0 < timeout < 1:
                os.write(count_fd, b"x")
            return super().select(timeout)

    selectors.DefaultSelector = Counting
    tb = make_testbed("slow")
    engine = PurvaneEngine.from_cleandefs(
        {"class": Naps, "devices": ["slow"], "seconds": 1.5}, reporter=reporter
    )
    return engine.clean(devices=[list(tb.devices.values())])


def test_a_workers_end_is_waited_for_not_looked_for(run_reporter):
    # The run and the launcher sleep until something happens (a message,
    # an end, a deadline): no wait of theirs comes back on a timer.
    reader, writer = os.pipe()
    os.set_blocking(reader, False)
    try:
        results = run_in_child(_clean_counting_timed_looks, run_reporter, writer, patience=60)
        looks = os.read(reader, 4096) if results else b""
    except BlockingIOError:
        looks = b""
    finally:
        os.close(reader)
        os.close(writer)
    assert results == {"slow": "passed"}
    assert looks == b""


class CountsDescriptors:
    """Writes how many descriptors its process holds, then waits until each
    of its `peers` has written its own, so that all run at once."""

    def __init__(self, marker_dir, peers, **settings):
        self.marker_dir, self.peers = marker_dir, peers

    def clean(self, device):
        held = len(os.listdir("/proc/self/fd")) - 1
        write_marker(os.path.join(self.marker_dir, device.name), str(held))
        deadline = time.monotonic() + 30
        while len(markers_in(self.marker_dir)) < self.peers and time.monotonic() < deadline:
            time.sleep(0.01)


def test_a_worker_holds_none_of_its_siblings_descriptors(run_reporter, tmp_path):
    # Each worker would otherwise hold the pipes of every sibling forked
    # before it: the run's descriptors would grow with the square of its
    # workers.
    names = [f"D{i}" for i in range(24)]
    tb = make_testbed(*names)
    engine = PurvaneEngine.from_cleandefs(
        {"class": CountsDescriptors, "devices": names, "marker_dir": str(tmp_path), "peers": len(names)},
        reporter=run_reporter,
    )
    assert engine.clean(devices=[list(tb.devices.values())]) == dict.fromkeys(names, "passed")
    held = [int((tmp_path / name).read_text()) for name in names]
    assert max(held) - min(held) <= 2, held


def _clean_within_a_descriptor_limit(reporter, names, spare):
    # Room for the reserve and `spare` descriptors more: far fewer than
    # the workers of every device at once would hold.
    held = len(os.listdir("/proc/self/fd")) - 1
    limit = held + launchers_module.DESCRIPTOR_RESERVE + spare
    resource.setrlimit(resource.RLIMIT_NOFILE, (limit, resource.getrlimit(resource.RLIMIT_NOFILE)[1]))
    tb = make_testbed(*names)
    engine = PurvaneEngine.from_cleandefs({"class": Passes, "devices": names}, reporter=reporter)
    return engine.clean(devices=[list(tb.devices.values())])


def test_devices_beyond_the_descriptor_limit_wait_for_a_slot_and_pass(run_reporter):
    names = [f"D{i}" for i in range(40)]
    results = run_in_child(
        _clean_within_a_descriptor_limit, run_reporter, names, 12, patience=for_these_cores(60)
    )
    assert results == dict.fromkeys(names, "passed")
    [task] = run_reporter.details().tasks
    assert {s.id: s.result for s in task.sections} == results


class Naps:
    def __init__(self, seconds=0.2, **settings):
        self.seconds = seconds

    def clean(self, device):
        time.sleep(self.seconds)


def _clean_with_descriptors_short(reporter, names):
    # The slots are not what runs short: descriptors the process holds
    # beyond them are (here: no bound is computed at all).
    launchers_module.worker_slots = lambda launchers: None
    held = len(os.listdir("/proc/self/fd")) - 1
    resource.setrlimit(resource.RLIMIT_NOFILE, (held + 24, resource.getrlimit(resource.RLIMIT_NOFILE)[1]))
    tb = make_testbed(*names)
    engine = PurvaneEngine.from_cleandefs({"class": Naps, "devices": names}, reporter=reporter)
    try:
        return engine.clean(devices=[list(tb.devices.values())])
    except CleanFailedError as exc:
        return exc.reasons


def test_a_full_descriptor_table_makes_workers_wait_not_fail(run_reporter):
    names = [f"D{i}" for i in range(30)]
    results = run_in_child(_clean_with_descriptors_short, run_reporter, names, patience=for_these_cores(60))
    assert results == dict.fromkeys(names, "passed")


def test_groups_run_in_order_and_their_devices_together(run_reporter, tmp_path):
    tb = make_testbed("A", "B", "C")
    engine = PurvaneEngine.from_cleandefs(
        {"class": WaitsForPeer, "devices": ["A", "B"], "marker_dir": str(tmp_path)},
        {"class": NeedsEarlierGroup, "devices": ["C"], "marker_dir": str(tmp_path)},
        reporter=run_reporter,
    )
    groups = [[tb.devices["A"], tb.devices["B"]], [tb.devices["C"]]]
    assert engine.clean(devices=groups) == {"A": "passed", "B": "passed", "C": "passed"}


def test_device_listed_twice_is_cleaned_once_and_empty_groups_are_fine(run_reporter, tmp_path):
    tb = make_testbed("A")
    engine = PurvaneEngine.from_cleandefs(
        {"class": Passes, "devices": ["A"], "marker_dir": str(tmp_path)}, reporter=run_reporter
    )
    a = tb.devices["A"]
    assert engine.clean(devices=[[], [a, a]]) == {"A": "passed"}
    [task] = run_reporter.details().tasks
    assert [s.id for s in task.sections] == ["A"]
    assert engine.clean(devices=[]) == {}


def test_device_without_cleaner_fails(run_reporter):
    tb = make_testbed("A", "stray")
    engine = PurvaneEngine.from_cleandefs({"class": Passes, "devices": ["A"]}, reporter=run_reporter)
    with pytest.raises(CleanFailedError) as info:
        engine.clean(devices=[list(tb.devices.values())])
    assert info.value.results == {"A": "passed", "stray": "failed"}
    assert "no cleaner definition" in info.value.reasons["stray"]


def test_later_groups_still_run_after_a_failed_group(run_reporter):
    tb = make_testbed("bad", "good")
    engine = PurvaneEngine.from_cleandefs(
        {"class": Raises, "devices": ["bad"]}, {"class": Passes, "devices": ["good"]}, reporter=run_reporter
    )
    with pytest.raises(CleanFailedError) as info:
        engine.clean(devices=[[tb.devices["bad"]], [tb.devices["good"]]])
    assert info.value.results == {"bad": "failed", "good": "passed"}


def test_clean_testbed_cleans_devices_named_by_definitions(run_reporter, tmp_path):
    tb = make_testbed("A", "B", "unused")
    engine = PurvaneEngine.from_cleandefs(
        {
            "class": "test_engine.Passes",
            "module": "ignored",
            "devices": ["A", "B"],
            "marker_dir": str(tmp_path),
        },
        reporter=run_reporter,
    )
    assert engine.clean_testbed(tb) == {"A": "passed", "B": "passed"}
    assert sorted(os.listdir(tmp_path)) == ["A", "B"]


def _own_child_ended(signum, frame):
    pass


def _report_inherited(conn, fd):
    try:
        os.fstat(fd)
        kept = True
    except OSError:
        kept = False
    conn.send((signal.getsignal(signal.SIGCHLD) is _own_child_ended, kept))
    conn.close()


class ForksItsOwnChild:
    """Sets a SIGCHLD handler of its own and opens files (taking the lowest
    free numbers), then starts a multiprocessing child of its own: that
    child must find both as the cleaner left them."""

    def clean(self, device):
        signal.signal(signal.SIGCHLD, _own_child_ended)
        files = [open(os.devnull) for _ in range(4)]  # noqa: SIM115 - closed below
        try:
            receiver, sender = multiprocessing.get_context("fork").Pipe(duplex=False)
            child = multiprocessing.get_context("fork").Process(
                target=_report_inherited, args=(sender, files[0].fileno())
            )
            child.start()
            sender.close()
            handler_kept, file_kept = receiver.recv()
            child.join(30)
        finally:
            for fh in files:
                fh.close()
        if not (handler_kept and file_kept):
            raise RuntimeError(f"its child found handler kept={handler_kept}, file kept={file_kept}")


def test_a_cleaners_own_children_inherit_what_it_set(run_reporter):
    engine = PurvaneEngine.from_cleandefs(
        {"class": ForksItsOwnChild, "devices": ["A", "B"]}, reporter=run_reporter
    )
    assert engine.clean_testbed(make_testbed("A", "B")) == {"A": "passed", "B": "passed"}


class LeavesASleeperOrNot:
    """Ends at the same moment as the other device's worker; device
    ``leaves`` leaves a sleeper running, its pid in a marker."""

    def __init__(self, marker_dir, leaves, **settings):
        self.marker_dir, self.leaves = marker_dir, leaves

    def clean(self, device):
        import subprocess

        if device.name == self.leaves:
            sleeper = subprocess.Popen(["sleep", "600"], stdin=subprocess.DEVNULL)
            write_marker(os.path.join(self.marker_dir, "sleeper"), str(sleeper.pid))
        # Both end together: the later of two fixed moments a second apart.
        time.sleep(1 - time.time() % 1 + 0.5)


def test_what_a_worker_left_ends_before_its_verdict_when_workers_end_together(
    run_reporter, tmp_path, monkeypatch, forking
):
    if forking != "one-launcher":
        pytest.skip("both workers must be the same launcher's")
    # The launcher takes its time to look, so both workers have ended by then.
    drain = launchers_module.Keeper.drain

    def late_drain(self):
        time.sleep(0.3)
        drain(self)

    monkeypatch.setattr(launchers_module.Keeper, "drain", late_drain)
    alive_at_verdict = {}
    verdict = PurvaneEngine._verdict

    def noting(self, job):
        sleeper = int((tmp_path / "sleeper").read_text())
        alive_at_verdict[job.device.name] = os.path.exists(f"/proc/{sleeper}") and "Z" not in _state(sleeper)
        return verdict(self, job)

    monkeypatch.setattr(PurvaneEngine, "_verdict", noting)
    # Either may be reaped first: each in turn leaves the sleeper.
    for leaves in ("A", "B"):
        engine = PurvaneEngine.from_cleandefs(
            {
                "class": LeavesASleeperOrNot,
                "devices": ["A", "B"],
                "marker_dir": str(tmp_path),
                "leaves": leaves,
            },
            reporter=run_reporter,
        )
        assert engine.clean_testbed(make_testbed("A", "B")) == {"A": "passed", "B": "passed"}
        assert alive_at_verdict[leaves] is False, leaves


@pytest.mark.parametrize("others", [["B"], ["B", "broken"]], ids=["others-pass", "another-fails"])
def test_clean_testbed_fails_a_named_device_the_testbed_lacks(run_reporter, tmp_path, others):
    tb = make_testbed("B", "broken")
    engine = PurvaneEngine.from_cleandefs(
        {"class": Passes, "devices": ["typo", "B"], "marker_dir": str(tmp_path)},
        {"class": Raises, "devices": others[1:]},
        reporter=run_reporter,
    )
    with pytest.raises(CleanFailedError, match="typo") as info:
        engine.clean_testbed(tb)
    expected = {"B": "passed", "typo": "failed"}
    expected.update({name: "failed" for name in others[1:]})
    assert info.value.results == expected
    assert info.value.reasons["typo"] == "not in the testbed"
    assert os.listdir(tmp_path) == ["B"]  # the devices that exist are still cleaned


def test_clean_testbed_edges():
    assert PurvaneEngine.from_cleandefs().clean_testbed(None) == {}
    with pytest.raises(ValueError):
        PurvaneEngine.from_cleandefs({"class": Passes, "devices": ["A"]}).clean_testbed(None)


def test_update_testbed_merges_sections_and_skips_unknown_devices():
    tb = make_testbed("A")
    PurvaneEngine.update_testbed(tb, A={"images": ["new.bin"], "timeout": 5}, testbed={"x": 1}, nowhere={})
    assert tb.devices["A"].clean == {"images": ["new.bin"], "timeout": 5}
    PurvaneEngine.update_testbed(None, A={})


def test_clean_exception_pickles_even_when_the_cause_does_not():
    class Local(Exception):
        pass

    try:
        raise Local("cannot pickle me")
    except Local as exc:
        wrapped = CleanExceptionWithTraceback(exc, "R1")
    copy = pickle.loads(pickle.dumps(wrapped))
    assert (copy.device_name, copy.tb, str(copy)) == ("R1", wrapped.tb, str(wrapped))
    assert "Local: cannot pickle me" in copy.tb


class PassesOnceBegun(Passes):
    """Passes once the device ``after`` has begun its clean (its marker is
    written)."""

    def __init__(self, marker_dir, after, **settings):
        super().__init__(marker_dir, **settings)
        self.after = after

    def clean(self, device):
        deadline = time.monotonic() + 60
        while not os.path.exists(os.path.join(self.marker_dir, self.after)):
            if time.monotonic() > deadline:
                raise RuntimeError(f"{self.after} never began")
            time.sleep(0.01)
        return super().clean(device)


class MarksThenHangs:
    """Writes '<its pid (its worker's)> <its parent's pid> <the pid of the
    process that forked the worker>' to a marker, then hangs; with
    ``kill_parent`` it kills the process that forked its worker first."""

    def __init__(self, marker_dir, kill_parent=False, **settings):
        self.marker_dir, self.kill_parent = marker_dir, kill_parent

    def clean(self, device):
        forker = multiprocessing.parent_process().pid
        write_marker(os.path.join(self.marker_dir, device.name), f"{os.getpid()} {os.getppid()} {forker}")
        if self.kill_parent:
            os.kill(forker, signal.SIGKILL)
        time.sleep(600)


def _gone(pids, bound=20):
    end = time.monotonic() + bound
    while time.monotonic() < end:
        left = [pid for pid in pids if os.path.exists(f"/proc/{pid}") and "Z" not in _state(pid)]
        if not left:
            return []
        time.sleep(0.05)
    return left


def _state(pid):
    try:
        with open(f"/proc/{pid}/stat") as fh:
            return fh.read().rsplit(")", 1)[1].split()[0]
    except OSError:
        return "Z"


def _clean_with_a_launcher_killed(reporter, marker_dir):
    tb = make_testbed("doomed", "fine")
    engine = PurvaneEngine.from_cleandefs(
        {
            "class": MarksThenHangs,
            "devices": ["doomed"],
            "marker_dir": marker_dir,
            "kill_parent": True,
            "timeout": 60,
        },
        {"class": Passes, "devices": ["fine"]},
        reporter=reporter,
    )
    with pytest.raises(CleanFailedError) as info:
        engine.clean(devices=[list(tb.devices.values())])
    return info.value.results, info.value.reasons


def test_a_killed_launcher_takes_its_workers_along_and_fails_their_devices(run_reporter, tmp_path, forking):
    if forking != "launchers":
        pytest.skip("the other device's launcher must live on")
    results, reasons = run_in_child(_clean_with_a_launcher_killed, run_reporter, str(tmp_path), patience=50)
    assert results == {"doomed": "failed", "fine": "passed"}
    assert re.match(r"its launcher \(pid \d+\) was killed by SIGKILL ", reasons["doomed"]), reasons
    assert _gone(list(map(int, (tmp_path / "doomed").read_text().split()))) == []


def _clean_with_a_launcher_killed_before_it_wrote_its_worker(reporter, marker_dir):
    """As a launcher killed between the fork of a worker and its record of
    it in the run's ledger: no worker of it is written there."""
    from bremlo.utils import lifetime

    lifetime.begin_run()
    launchers_module.record_child = lambda pid, device: None
    results, reasons = _clean_with_a_launcher_killed(reporter, marker_dir)
    return results, reasons, [s.id for task in reporter.details().tasks for s in task.sections]


def test_a_device_whose_clean_began_under_a_killed_launcher_is_told_so_even_unrecorded(
    run_reporter, tmp_path, forking
):
    if forking != "launchers":
        pytest.skip("the other device's launcher must live on")
    results, reasons, sections = run_in_child(
        _clean_with_a_launcher_killed_before_it_wrote_its_worker, run_reporter, str(tmp_path), patience=50
    )
    assert results == {"doomed": "failed", "fine": "passed"}
    assert re.match(
        r"its launcher \(pid \d+\) was killed by SIGKILL while it was cleaning$", reasons["doomed"]
    )
    assert sorted(sections) == ["doomed", "fine"]


def _sigterm_interrupts():
    """SIGTERM raises KeyboardInterrupt, as the run's own process has it."""

    def interrupt(signum, frame):
        raise KeyboardInterrupt

    signal.signal(signal.SIGTERM, interrupt)


def _raised_by_clean(engine, testbed, with_message=True):
    """Cleans the testbed's devices as one group; what that raised ("Type:
    message", or the type's name alone), None when it returned."""
    try:
        engine.clean(devices=[list(testbed.devices.values())])
    except BaseException as exc:  # noqa: BLE001 - handed back to the test
        return f"{type(exc).__name__}: {exc}" if with_message else type(exc).__name__
    return None


def _hang_until_interrupted(reporter, marker_dir, names):
    _sigterm_interrupts()
    tb = make_testbed(*names)
    engine = PurvaneEngine.from_cleandefs(
        {"class": MarksThenHangs, "devices": names, "marker_dir": marker_dir, "timeout": 600},
        reporter=reporter,
    )
    try:
        engine.clean(devices=[list(tb.devices.values())])
    finally:
        os._exit(3)


def test_an_interrupted_batch_leaves_no_worker_behind(run_reporter, tmp_path):
    names = [f"H{i}" for i in range(4)]
    child = multiprocessing.get_context("fork").Process(
        target=_hang_until_interrupted, args=(run_reporter, str(tmp_path), names)
    )
    child.start()
    try:
        wait_for_markers(tmp_path, len(names), going=child.is_alive)
        marks = [tuple(map(int, (tmp_path / n).read_text().split())) for n in names]
        os.kill(child.pid, signal.SIGTERM)
        child.join(30)
        assert child.exitcode == 3
        assert _gone([pid for mark in marks for pid in mark if pid != child.pid]) == []
    finally:
        if child.is_alive():
            end_everything_from(child.pid)
            child.join()


def _interrupted_clean(reporter, marker_dir, debug):
    """A clean that the run's interrupt cuts short once "quick" has passed
    and "hung" hangs (and "later" too, unless it waits for its batch): what
    clean raised, and every device's verdict."""
    _sigterm_interrupts()
    marks = pathlib.Path(marker_dir)

    def interrupt_when_under_way():
        # The bound is only for a run gone wrong: on a loaded machine the
        # batches of one device each can take many seconds to get there.
        end = time.monotonic() + 120
        while time.monotonic() < end:
            begun = {"quick", "hung"} | (set() if debug else {"later"})
            if all(read_marker(marks / name) is not None for name in begun):
                pid = int(read_marker(marks / "quick"))
                if not os.path.exists(f"/proc/{pid}") or "Z" in _state(pid):
                    break
            time.sleep(0.02)
        os.kill(os.getpid(), signal.SIGTERM)

    tb = make_testbed("quick", "hung", "later")
    engine = PurvaneEngine.from_cleandefs(
        {"class": Passes, "devices": ["quick"], "marker_dir": marker_dir},
        {"class": MarksThenHangs, "devices": ["hung", "later"], "marker_dir": marker_dir, "timeout": 600},
        debug_=debug,
        reporter=reporter,
    )
    threading.Thread(target=interrupt_when_under_way, daemon=True).start()
    raised = _raised_by_clean(engine, tb, with_message=False)
    return raised, engine.results, engine.reasons


@pytest.mark.parametrize("debug", [False, True], ids=["one-batch", "batch-per-device"])
def test_an_interrupted_clean_gives_every_device_its_verdict(run_reporter, tmp_path, debug):
    # The device whose result came first keeps it; a running one is failed
    # as stopped, one whose batch never started as not started; the
    # interrupt goes on once all have their verdicts, in the report too.
    raised, results, reasons = run_in_child(
        _interrupted_clean, run_reporter, str(tmp_path), debug, patience=180
    )
    assert raised == "KeyboardInterrupt"
    assert results == {"quick": "passed", "hung": "failed", "later": "failed"}
    assert reasons["hung"].startswith("stopped by the run's interrupt before it sent a clean result")
    later = "the run was interrupted before its clean started" if debug else "stopped by the run's interrupt"
    assert reasons["later"].startswith(later)
    [task] = run_reporter.details().tasks
    recorded = {s.id: (s.result, s.reason) for s in task.sections}
    assert recorded["quick"] == ("passed", None)
    assert recorded["hung"] == ("failed", reasons["hung"])
    assert recorded["later"][0] == "failed" and later in recorded["later"][1]


def _interrupted_through_another_thread(reporter, marker_dir):
    """A clean whose interrupt another thread of the program takes (as the
    kernel does when the run's thread holds the stop signals back) while the
    run waits for a device that hangs: what clean raised, and how long after
    the signal."""
    _sigterm_interrupts()
    marks = pathlib.Path(marker_dir)
    sent = []

    def interrupt_when_under_way():
        with contextlib.suppress(AssertionError):  # sent all the same: the run then ends
            wait_for_marker(marks / "hung")
        time.sleep(0.2)  # the run is back in its wait
        sent.append(time.monotonic())
        signal.pthread_kill(threading.get_ident(), signal.SIGTERM)

    tb = make_testbed("hung")
    engine = PurvaneEngine.from_cleandefs(
        {"class": MarksThenHangs, "devices": ["hung"], "marker_dir": marker_dir, "timeout": 600},
        reporter=reporter,
    )
    threading.Thread(target=interrupt_when_under_way, daemon=True).start()
    raised = _raised_by_clean(engine, tb, with_message=False)
    return raised, time.monotonic() - sent[0], engine.reasons


def test_an_interrupt_that_another_thread_takes_ends_the_clean_at_once(run_reporter, tmp_path):
    raised, after, reasons = run_in_child(
        _interrupted_through_another_thread, run_reporter, str(tmp_path), patience=120
    )
    assert raised == "KeyboardInterrupt"
    assert reasons["hung"].startswith("stopped by the run's interrupt"), reasons
    # the stop takes the grace of the hung worker at most, never its time-out
    assert after < 30, after


def _interrupted_as_a_worker_is_reaped(reporter, marker_dir):
    """A clean whose interrupt lands just after the first worker (or
    launcher) to end has been reaped, before its exit status is kept: the
    narrowest place a stop signal can come."""
    _sigterm_interrupts()
    real_waitpid, fired = os.waitpid, []

    def waitpid(pid, options):
        done = real_waitpid(pid, options)
        if done[0] and not fired and os.getpid() == run:
            fired.append(done[0])
            os.kill(run, signal.SIGTERM)
        return done

    run = os.getpid()
    os.waitpid = waitpid
    tb = make_testbed("quick", "hung")
    # The quick device ends only once the other has begun, which the
    # interrupt then stops.
    engine = PurvaneEngine.from_cleandefs(
        {"class": PassesOnceBegun, "devices": ["quick"], "marker_dir": marker_dir, "after": "hung"},
        {"class": MarksThenHangs, "devices": ["hung"], "marker_dir": marker_dir, "timeout": 600},
        reporter=reporter,
    )
    raised = _raised_by_clean(engine, tb)
    return raised, bool(fired), engine.results, engine.reasons


def test_an_interrupt_as_a_launcher_is_reaped_loses_nothing(run_reporter, tmp_path, forking):
    # Had the signal's handler raised between the reaping and the keeping,
    # the launcher's exit would be lost: it would look alive for ever.
    if forking != "launchers":
        pytest.skip("the quick device's launcher must end before the other's")
    raised, fired, results, reasons = run_in_child(
        _interrupted_as_a_worker_is_reaped, run_reporter, str(tmp_path), patience=60
    )
    assert fired and raised == "KeyboardInterrupt: ", raised
    assert results == {"quick": "passed", "hung": "failed"}, reasons
    assert reasons["hung"].startswith("stopped by the run's interrupt")
    [task] = run_reporter.details().tasks
    assert sorted((s.id, s.result) for s in task.sections) == [("hung", "failed"), ("quick", "passed")]


class IgnoresTerm(MarksThenHangs):
    """Marks, then hangs with SIGTERM ignored: only SIGKILL ends it."""

    def clean(self, device):
        signal.signal(signal.SIGTERM, signal.SIG_IGN)
        super().clean(device)


def _interrupted_again_as_the_wait_begins(reporter, marker_dir):
    """A clean of two devices that ignore SIGTERM, which the run's
    interrupt cuts short, and a second interrupt as the engine begins to
    wait for their workers to stop: what clean raised, the verdicts, and
    the workers still running after it."""
    _sigterm_interrupts()
    marks = pathlib.Path(marker_dir)
    real_gather = launchers_module.Batch._gather

    def gather(batch, launchers, jobs, bound=None):
        if bound is not None and not getattr(gather, "fired", False):
            gather.fired = True
            os.kill(os.getpid(), signal.SIGTERM)
        return real_gather(batch, launchers, jobs, bound)

    def interrupt_when_under_way():
        with contextlib.suppress(AssertionError):  # sent all the same: the run then ends
            wait_for_markers(marks, 2)
        os.kill(os.getpid(), signal.SIGTERM)

    launchers_module.Batch._gather = gather
    tb = make_testbed("a", "b")
    engine = PurvaneEngine.from_cleandefs(
        {"class": IgnoresTerm, "devices": ["a", "b"], "marker_dir": marker_dir, "timeout": 600},
        reporter=reporter,
    )
    threading.Thread(target=interrupt_when_under_way, daemon=True).start()
    told = []
    handler = logging.Handler()
    handler.emit = lambda record: told.append(record.getMessage())
    launchers_module.logger.addHandler(handler)
    raised = _raised_by_clean(engine, tb, with_message=False)
    workers = [int((marks / name).read_text().split()[0]) for name in ("a", "b")]
    running = [pid for pid in workers if "Z" not in _state(pid)]
    return raised, engine.reasons, running, [line for line in told if line.startswith("Interrupted again")]


def test_a_second_interrupt_kills_every_worker_at_once(run_reporter, tmp_path, forking):
    raised, reasons, running, told = run_in_child(
        _interrupted_again_as_the_wait_begins, run_reporter, str(tmp_path), patience=180
    )
    assert raised == "KeyboardInterrupt"
    assert running == []
    assert told == ["Interrupted again: ended the workers of device(s) a, b at once."]
    assert sorted(reasons) == ["a", "b"]
    assert all(r.startswith("stopped by the run's interrupt") for r in reasons.values()), reasons
    assert all("killed by SIGKILL" in r for r in reasons.values()), reasons


def _clean_cut_short_by_an_error(reporter, marker_dir):
    """A clean that an error of the run's own cuts short once "quick" has
    passed and "hung" runs."""
    marks = pathlib.Path(marker_dir)
    real_verdict = engine_module.PurvaneEngine._verdict

    def verdict(engine, job):
        real_verdict(engine, job)
        if job.device.name == "quick":
            # Its pid is in the marker: the cut is made once the worker runs.
            wait_for_marker(marks / "hung")
            raise RuntimeError("selector broke")

    engine_module.PurvaneEngine._verdict = verdict
    tb = make_testbed("quick", "hung")
    engine = PurvaneEngine.from_cleandefs(
        {"class": Passes, "devices": ["quick"]},
        {"class": MarksThenHangs, "devices": ["hung"], "marker_dir": marker_dir, "timeout": 600},
        reporter=reporter,
    )
    raised = _raised_by_clean(engine, tb)
    return raised, engine.results, engine.reasons


def test_a_clean_cut_short_by_an_error_gives_each_device_one_verdict(run_reporter, tmp_path):
    # The device judged before the error keeps its verdict; the one still
    # running fails with the error, and its section takes the verdict the
    # log gives.  Its worker does not run on.
    raised, results, reasons = run_in_child(
        _clean_cut_short_by_an_error, run_reporter, str(tmp_path), patience=60
    )
    assert raised == "RuntimeError: selector broke"
    assert results == {"quick": "passed", "hung": "failed"}
    reason = "the clean was cut short: RuntimeError: selector broke"
    assert reasons == {"hung": reason}
    [task] = run_reporter.details().tasks
    assert sorted((s.id, s.result, s.reason) for s in task.sections) == [
        ("hung", "failed", reason),
        ("quick", "passed", None),
    ]
    assert _gone([int((tmp_path / "hung").read_text().split()[0])]) == []


def test_a_launcher_that_cannot_start_fails_its_share_only(run_reporter, monkeypatch, forking):
    if forking != "launchers":
        pytest.skip("the other device's launcher must start")
    real_fork, forks = os.fork, []

    def fork():
        forks.append(os.getpid())
        if len(forks) == 1:
            raise OSError(11, "Resource temporarily unavailable")
        return real_fork()

    monkeypatch.setattr(os, "fork", fork)
    tb = make_testbed("A", "B")
    engine = PurvaneEngine.from_cleandefs({"class": Passes, "devices": ["A", "B"]}, reporter=run_reporter)
    with pytest.raises(CleanFailedError) as info:
        engine.clean(devices=[list(tb.devices.values())])
    assert info.value.results == {"A": "failed", "B": "passed"}
    assert "could not start its worker: BlockingIOError" in info.value.reasons["A"]
    [task] = run_reporter.details().tasks
    assert {s.id: s.result for s in task.sections} == {"A": "failed", "B": "passed"}
