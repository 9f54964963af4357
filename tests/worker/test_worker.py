"""The device clean worker: construction in the engine's process, run in a real forked child."""

import json
import multiprocessing
import os
import queue
import re
import shutil
import signal
import subprocess
import sys
from types import SimpleNamespace

import pytest
from bremlo.purvane import worker as worker_module
from bremlo.purvane.exceptions import CleanExceptionWithTraceback
from bremlo.purvane.reporter import PurvaneDeviceReporter
from bremlo.purvane.worker import PurvaneSteps, PurvaneWorker
from bremlo.results.result import Passed
from bremlo.topology import Device
from forked import run_in_child as run_forked

fork = multiprocessing.get_context("fork")


@pytest.fixture(autouse=True)
def runner_process_kept():
    """run() called in the test runner's own process makes it a device's
    worker: the device's name in its environment.  Put back after each
    test, so that no later test's command inherits it."""
    name = os.environ.get("BREMLO_CLEAN_DEVICE")
    yield
    if name is None:
        os.environ.pop("BREMLO_CLEAN_DEVICE", None)
    else:
        os.environ["BREMLO_CLEAN_DEVICE"] = name


class DeviceOnly:
    def clean(self, device):
        pass


class AllThree:
    """Takes device, steps and reporter."""

    def clean(self, device, steps, reporter):
        pass


class CatchAll:
    def clean(self, device, **kwargs):
        pass


def make_worker(cleaner, reporter=None, device=None, debug_=False, queue=None):
    device = device or Device("R1", alias="core-1", clean={"images": ["a.bin"]})
    return PurvaneWorker(
        cleaner,
        device,
        reporter,
        "/run/Purvane.log",
        queue if queue is not None else fork.Queue(),
        60,
        debug_=debug_,
    )


@pytest.mark.parametrize(
    "cleaner, keys",
    [(DeviceOnly(), ["device"]), (AllThree(), ["device", "steps", "reporter"]), (CatchAll(), ["device"])],
)
def test_cleaner_gets_the_arguments_its_clean_names(cleaner, keys):
    run_reporter = SimpleNamespace(client=None)
    worker = make_worker(cleaner, reporter=run_reporter)
    assert list(worker._kwargs) == keys
    assert worker._target == cleaner.clean and worker._args == ()
    assert worker._kwargs["device"] is worker.device
    if "steps" in keys:
        assert type(worker._kwargs["steps"]) is PurvaneSteps and worker._kwargs["steps"].parent is worker
        assert worker._kwargs["reporter"] is worker.reporter
    assert isinstance(worker.reporter, PurvaneDeviceReporter)
    assert worker.reporter.section is worker and worker.reporter.parent is run_reporter


def test_construction_state():
    worker = make_worker(DeviceOnly())
    assert isinstance(worker, fork.Process)
    assert str(worker.uid) == "core-1" and worker.uid.parent is None
    assert (worker.logfile, worker.timeout, worker._debug) == ("/run/Purvane.log", 60, False)
    assert not hasattr(worker, "err")
    assert worker.result is Passed
    worker.result = "anything"
    assert worker.result == "anything"
    worker.result = None
    assert worker.result is Passed


def test_uid_takes_the_reporters_plugin_as_parent():
    worker = make_worker(DeviceOnly(), reporter=SimpleNamespace(plugin="Standalone-1"))
    assert str(worker.uid) == "Standalone-1.core-1"


# --- in a forked child, through the real report server ----------------------


class Returns:
    def clean(self, device):
        device.clean["flashed"] = True
        return "ignored"


class Raises:
    def clean(self, device, steps):
        with steps.start("copy image"):
            raise ValueError("image missing")


class Interrupted:
    def clean(self, device):
        raise KeyboardInterrupt


class Exits:
    def clean(self, device):
        sys.exit(0)


class Killed:
    def clean(self, device):
        os.kill(os.getpid(), signal.SIGKILL)


def run_in_child(worker):
    """Start the worker, wait for it and return every message it sent."""
    worker.start()
    worker.join()
    messages = []
    while True:
        try:
            messages.append(worker._queue.get(timeout=0.5))
        except queue.Empty:
            return messages


def device_section(reporter):
    [task] = reporter.details().tasks
    [section] = task.sections
    return section


def test_clean_that_returns_sends_clean_data_and_passes(run_reporter):
    worker = make_worker(Returns(), reporter=run_reporter)
    [(name, err, clean)] = run_in_child(worker)
    assert (name, err, clean) == ("R1", None, {"images": ["a.bin"], "flashed": True})
    assert worker.exitcode == 0
    section = device_section(run_reporter)
    assert (section.id, section.type, section.cleaner, section.result) == (
        "core-1",
        "Device",
        "Returns",
        "passed",
    )
    assert section.device_clean == {"images": ["a.bin"], "flashed": True}
    assert worker.result is Passed  # the parent's object never changes


def test_clean_that_raises_sends_the_error_and_fails_the_section(run_reporter):
    worker = make_worker(Raises(), reporter=run_reporter)
    [(name, err, clean)] = run_in_child(worker)
    assert name == "R1" and clean == {"images": ["a.bin"]}
    assert isinstance(err, CleanExceptionWithTraceback)
    assert "ValueError: image missing" in err.tb
    section = device_section(run_reporter)
    assert section.result == "failed"
    # The pid of the process the cleaner ran in, which reported the section.
    message = (
        "Caught error while attempting to clean device:\n"
        "  cleaner = Raises\n"
        "   device = R1\n"
        f"      pid = {section.pid}\n\n"
    )
    assert section.reason == message
    assert section.details == [message + err.tb]


@pytest.mark.parametrize("cleaner, exitcode", [(Interrupted(), 1), (Exits(), 0), (Killed(), -signal.SIGKILL)])
def test_cleaner_that_escapes_sends_no_message(run_reporter, cleaner, exitcode):
    worker = make_worker(cleaner, reporter=run_reporter)
    assert run_in_child(worker) == []
    assert worker.exitcode == exitcode
    assert device_section(run_reporter).result == "errored"


class DetailFails(PurvaneDeviceReporter):
    def add_detail(self, detail):
        raise RuntimeError("report server refused the detail")


class BrokenDevice(Device):
    def __str__(self):
        raise RuntimeError("no text form")


class CloneFails:
    def clone(self, **kwargs):
        raise RuntimeError("no clone")

    def __str__(self):
        return "failed"


@pytest.mark.parametrize(
    "patch, device",
    [
        (("PurvaneDeviceReporter", DetailFails), None),
        (("Failed", CloneFails()), None),
        (None, BrokenDevice("R1", clean={"images": ["a.bin"]})),
    ],
    ids=["detail", "result", "message"],
)
def test_failed_failure_report_still_sends_the_message(run_reporter, monkeypatch, patch, device):
    if patch:
        monkeypatch.setattr(worker_module, *patch)
    worker = make_worker(Raises(), reporter=run_reporter, device=device)
    [(name, err, _)] = run_in_child(worker)
    assert name == "R1" and "image missing" in err.tb
    assert worker.exitcode == 0
    assert device_section(run_reporter).result == "failed"


def test_reporter_start_failure_sends_nothing(run_reporter, monkeypatch):
    class StartFails(PurvaneDeviceReporter):
        def start(self):
            raise RuntimeError("cannot open section")

    monkeypatch.setattr(worker_module, "PurvaneDeviceReporter", StartFails)
    worker = make_worker(Returns(), reporter=run_reporter)
    assert run_in_child(worker) == []
    assert worker.exitcode == 1


def test_debug_mode_runs_the_debugger_on_the_failure(run_reporter, monkeypatch, tmp_path):
    marker = tmp_path / "post_mortem"

    def post_mortem(t):
        frames = []
        while t is not None:
            frames.append(t.tb_frame.f_code.co_name)
            t = t.tb_next
        marker.write_text(" ".join(frames))

    monkeypatch.setattr(worker_module, "post_mortem", post_mortem)
    worker = make_worker(Raises(), reporter=run_reporter, debug_=True)
    [(_, err, _)] = run_in_child(worker)
    assert err is not None
    assert marker.read_text().endswith("clean")
    assert device_section(run_reporter).result == "failed"


def test_worker_without_reporting_client_still_cleans():
    worker = make_worker(Returns(), reporter=None)
    [(name, err, _)] = run_in_child(worker)
    assert (name, err, worker.exitcode) == ("R1", None, 0)


class ListQueue(list):
    put = list.append


@pytest.mark.parametrize("cleaner", [Returns(), Raises()])
def test_run_logs_progress_and_puts_one_message(caplog, cleaner):
    # run() called in this process: the log records stay visible here.
    worker = make_worker(cleaner, queue=ListQueue())
    with caplog.at_level("INFO", logger="bremlo.purvane.worker"):
        assert worker.run() is None
    name = type(cleaner).__name__
    assert [r.getMessage() for r in caplog.records if r.name == "bremlo.purvane.worker"] == [
        f"Starting to clean device 'R1' using '{name}'",
        f"Finished cleaning device 'R1' using '{name}'.",
    ]
    [(device_name, err, clean)] = worker._queue
    assert device_name == "R1" and clean is worker.device.clean
    assert (err is None) == isinstance(cleaner, Returns)
    assert worker.err is err
    if err is not None:
        assert worker.result.reason.startswith(
            "Caught error while attempting to clean device:\n  cleaner = Raises\n"
        )
        assert worker.result.data == err.tb


def test_device_name_with_undecodable_bytes_is_reported(caplog):
    name = os.fsdecode(b"R\xe9")
    worker = make_worker(Raises(), queue=ListQueue(), device=Device(name, alias="core-1", clean={}))
    with caplog.at_level("INFO", logger="bremlo.purvane.worker"):
        worker.run()
    assert [r.getMessage() for r in caplog.records if r.name == "bremlo.purvane.worker"] == [
        f"Starting to clean device '{name}' using 'Raises'",
        f"Finished cleaning device '{name}' using 'Raises'.",
    ]
    [(device_name, err, _)] = worker._queue
    assert device_name == name and isinstance(err, CleanExceptionWithTraceback)
    assert f"device = {worker.device}" in worker.result.reason


def test_debugger_runs_before_the_message_is_put(monkeypatch):
    seen = []
    worker = make_worker(Raises(), queue=ListQueue(), debug_=True)
    monkeypatch.setattr(
        worker_module, "post_mortem", lambda t: seen.append((list(worker._queue), str(worker.result)))
    )
    monkeypatch.setattr(worker_module.sys, "stdin", worker_module.sys.stdin)  # run() replaces it
    worker.run()
    assert seen == [([], "failed")]
    assert len(worker._queue) == 1


def test_reporting_failure_is_logged(caplog, monkeypatch):
    monkeypatch.setattr(worker_module, "PurvaneDeviceReporter", DetailFails)
    worker = make_worker(Raises(), queue=ListQueue())
    worker.run()
    [record] = [r for r in caplog.records if r.levelname == "ERROR" and r.name == "bremlo.purvane.worker"]
    assert "add the failure detail" in record.getMessage() and "R1" in record.getMessage()
    assert "report server refused the detail" in record.exc_text
    assert len(worker._queue) == 1 and str(worker.result) == "failed"


def broken_wrapper(exc, name):
    raise RuntimeError("cannot wrap")


def broken_debugger(t):
    raise RuntimeError("debugger gone")


@pytest.mark.parametrize(
    "name, replacement, debug_",
    [("CleanExceptionWithTraceback", broken_wrapper, False), ("post_mortem", broken_debugger, True)],
)
def test_handler_failure_leaves_run_chained_to_the_cleaners_error(monkeypatch, name, replacement, debug_):
    monkeypatch.setattr(worker_module, name, replacement)
    monkeypatch.setattr(worker_module.sys, "stdin", worker_module.sys.stdin)  # debug mode replaces it
    worker = make_worker(Raises(), queue=ListQueue(), debug_=debug_)
    with pytest.raises(RuntimeError) as info:
        worker.run()
    assert isinstance(info.value.__context__, ValueError)
    assert str(info.value.__context__) == "image missing"
    assert worker._queue == []


# Grows the heap well past a few huge pages, has it mapped, and prints what
# changed: the bytes reported (with no time to do it, then with time), the
# huge-page and resident bytes before and after, whether the heap still
# reads as it was, the huge-page size, the private writable anonymous
# ranges and the range of a mapping kept in plain pages.
HEAP_MAPPING = """
import ctypes, json, mmap
import bremlo.purvane.worker as worker_module

def rollup():
    fields = {}
    with open("/proc/self/smaps_rollup") as fh:
        for line in fh:
            name, _, rest = line.partition(":")
            if rest.strip().endswith("kB"):
                fields[name] = int(rest.split()[0]) * 1024
    return fields

def private_ranges():
    found = []
    with open("/proc/self/maps") as fh:
        for line in fh:
            fields = line.split()
            if fields[1] == "rw-p" and fields[4] == "0" and (len(fields) == 5 or fields[5] == "[heap]"):
                found.append([int(edge, 16) for edge in fields[0].split("-")])
    return found

try:
    with open("/sys/kernel/mm/transparent_hugepage/hpage_pmd_size") as fh:
        huge = int(fh.read())
except OSError:
    huge = 0
heap = [{"name": f"dev{i:06d}", "values": list(range(8))} for i in range(150_000)]
# Made after the heap and so below it: met first.
plain = mmap.mmap(-1, 8 << 20, flags=mmap.MAP_PRIVATE | mmap.MAP_ANONYMOUS)
plain.madvise(mmap.MADV_NOHUGEPAGE)
plain.write(b"x" * (8 << 20))
at = ctypes.addressof(ctypes.c_char.from_buffer(plain))
untimed = worker_module._collapse_heap(0.0)
ranges, before = private_ranges(), rollup()
mapped = worker_module._collapse_heap(30.0)  # time enough, however loaded the machine
after = rollup()
intact = all(entry["name"] == f"dev{i:06d}" and entry["values"][7] == 7 for i, entry in enumerate(heap))
print(json.dumps({
    "untimed": untimed, "mapped": mapped, "intact": intact, "huge": huge, "ranges": ranges,
    "plain": [at, at + (8 << 20)], "huge_gain": after["AnonHugePages"] - before["AnonHugePages"],
    "rss_gain": after["Rss"] - before["Rss"],
}))
"""
MADV_COLLAPSE = 25
ASKED = re.compile(r"madvise\((0x[0-9a-f]+), (0x[0-9a-f]+|\d+), (0x[0-9a-f]+|\d+)\)\s+= (-?\d+)")


def _heap_mapped(tmp_path):
    """What HEAP_MAPPING printed, and what it asked the kernel to map with
    huge pages ((start, length, whether granted), as traced), or None where
    it cannot be traced here."""
    trace = tmp_path / "madvise.trace"
    command = [sys.executable, "-c", HEAP_MAPPING]
    strace = shutil.which("strace")
    if strace is not None:
        traced = [
            strace,
            "-qq",
            "-e",
            "signal=none",
            "-e",
            "trace=madvise",
            "-e",
            "raw=madvise",
            "-o",
            str(trace),
        ]
        done = subprocess.run(traced + command, capture_output=True, text=True, timeout=120, check=False)
        if done.returncode == 0:
            asked = [
                (int(start, 0), int(length, 0), int(result) == 0)
                for start, length, advice, result in ASKED.findall(trace.read_text())
                if int(advice, 0) == MADV_COLLAPSE
            ]
            return json.loads(done.stdout), asked
        # No tracing here (ptrace refused, say): the run alone.
    done = subprocess.run(command, capture_output=True, text=True, timeout=120, check=True)
    return json.loads(done.stdout), None


def test_heap_collapse_asks_for_what_is_there_and_no_more(tmp_path):
    # What the kernel grants depends on the huge pages it has free at that
    # moment; what is asked for, and what is told, is the collapse's own.
    seen, asked = _heap_mapped(tmp_path)
    assert seen["intact"]
    assert seen["untimed"] == 0, "mapped with no time to do it"
    mapped, huge = seen["mapped"], seen["huge"]
    assert seen["huge_gain"] >= mapped * 0.9
    # Only ranges nearly all in memory are mapped: the process hardly grows.
    assert seen["rss_gain"] <= max(mapped // 16, 1 << 20) + (1 << 20)
    try:
        with open("/sys/kernel/mm/transparent_hugepage/enabled") as fh:
            never = "[never]" in fh.read()
    except FileNotFoundError:
        never = True  # a kernel without huge pages
    if never:
        assert mapped == 0 and not asked
    if asked is None:
        return
    # Whole huge pages of the private anonymous memory, each told as mapped
    # exactly when the kernel granted it.
    for start, length, _ in asked:
        assert length == huge and start % huge == 0, (start, length)
        assert any(low <= start and start + length <= high for low, high in seen["ranges"]), start
    assert mapped == huge * sum(granted for _, _, granted in asked)
    low, high = seen["plain"]
    # A mapping kept in plain pages is refused at the first ask, and asked
    # no more; it stops nothing else being asked for.
    assert len([start for start, _, _ in asked if low <= start < high]) <= 1
    if not never and tuple(map(int, os.uname().release.split(".")[:2])) >= (6, 1):
        # Most of the heap (some 50 MB of arenas, beyond it) is asked for.
        heap = sum(length for start, length, _ in asked if not low <= start < high)
        assert heap >= 16 << 20, heap


def _leftovers_swept_short_of_descriptors():
    """Two processes left running, swept with a single descriptor to spare:
    one ends at SIGTERM, the other ignores it.  Those still there after."""
    import resource
    import subprocess

    # Each says when it has set up, so that the sweep finds them as they are.
    ready = "print('ready', flush=True); time.sleep(600)"
    ends = subprocess.Popen([sys.executable, "-c", f"import time; {ready}"], stdout=subprocess.PIPE)
    stays = subprocess.Popen(
        [
            sys.executable,
            "-c",
            f"import signal, time; signal.signal(signal.SIGTERM, signal.SIG_IGN); {ready}",
        ],
        stdout=subprocess.PIPE,
    )
    for proc in (ends, stays):
        proc.stdout.readline()
        proc.stdout.close()
    held = len(os.listdir("/proc/self/fd")) - 1
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (held + 1, hard))
    try:
        worker_module._end_leftovers([])
    finally:
        resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))
    left = []
    for proc in (ends, stays):
        if proc.poll() is None:
            left.append(proc.pid)
            proc.kill()
            proc.wait()
    return left


def test_leftovers_are_ended_when_only_one_pidfd_can_be_had():
    # The one that waits for a pidfd is still known as itself once one is free.
    assert run_forked(_leftovers_swept_short_of_descriptors, patience=60) == []
