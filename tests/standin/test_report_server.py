"""The report server stand-in: concurrent forked reporters, forked mode, server lifetime."""

import json
import multiprocessing
import os
import pathlib
import resource
import selectors
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

import pytest
from bremlo.reporter import ReportError

fork = multiprocessing.get_context("fork")


def report_device(client, barrier, name):
    # Every child opens its section before any child adds to it, so the
    # server sees interleaved requests from all of them.
    client.start_section(type="Device", id=name, cleaner="C", logfile=None)
    barrier.wait()
    for i in range(3):
        client.add_detail(detail=f"{name}-{i}")
    client.add_extra(owner=name)
    client.stop_section(result="passed", device_clean={"who": name})


def test_forked_children_report_into_their_own_sections(run_reporter):
    names = [f"R{i}" for i in range(6)]
    barrier = fork.Barrier(len(names))
    children = [fork.Process(target=report_device, args=(run_reporter.client, barrier, n)) for n in names]
    for child in children:
        child.start()
    for child in children:
        child.join()
    assert [c.exitcode for c in children] == [0] * len(names)

    [task] = run_reporter.details().tasks
    sections = {s.id: s for s in task.sections}
    assert sorted(sections) == names
    for name, section in sections.items():
        assert section.details == [f"{name}-0", f"{name}-1", f"{name}-2"]
        assert section.extras == {"owner": name}
        assert section.device_clean == {"who": name}
        assert section.result == "passed"


def child_uses_client(client, results):
    try:
        client.add_detail(detail="late")
        results.put("sent")
    except ReportError as exc:
        results.put(str(exc))


def test_child_outside_forked_mode_is_refused(run_reporter):
    run_reporter.client.disable_forked()
    results = fork.Queue()
    child = fork.Process(target=child_uses_client, args=(run_reporter.client, results))
    child.start()
    message = results.get(timeout=30)
    child.join()
    assert "outside forked mode" in message


def test_section_left_open_is_errored(run_reporter):
    child = fork.Process(
        target=lambda c: c.start_section(type="Device", id="R9"), args=(run_reporter.client,)
    )
    child.start()
    child.join()
    run_reporter.stop()
    report = json.loads(pathlib.Path(run_reporter.directory, "report.json").read_text())
    [section] = report["plugins"][0]["sections"]
    assert section["result"] == "errored"


def open_sections_and_end(client):
    client.start_section(type="Device", id="R9")
    client.start_section(type="Step", id="flash")


@pytest.mark.parametrize("verdict_first", [False, True], ids=["end-seen-first", "verdict-first"])
def test_run_verdict_on_a_section_left_open_replaces_the_error(run_reporter, verdict_first):
    # a worker stopped at its time-out: the run knows why, the server only that it ended
    client = run_reporter.client
    if verdict_first:
        client.settle_section(id="R9", result="failed", reason="timed out after 3 seconds")
    child = fork.Process(target=open_sections_and_end, args=(client,))
    child.start()
    child.join()
    if not verdict_first:
        client.tree()  # the server has seen the child's end before the verdict comes
        client.settle_section(id="R9", result="failed", reason="timed out after 3 seconds")
    run_reporter.stop()
    report = json.loads(pathlib.Path(run_reporter.directory, "report.json").read_text())
    [device] = report["plugins"][0]["sections"]
    [step] = device["sections"]
    for section in (device, step):
        assert (section["result"], section["reason"]) == ("failed", "timed out after 3 seconds")
    text = pathlib.Path(run_reporter.directory, "report.txt").read_text()
    assert "Device R9: FAILED\n        Failed to clean: timed out after 3 seconds.\n" in text


def close_section(client, result):
    client.start_section(type="Device", id="R9")
    client.stop_section(result={"result": result, "reason": f"its own {result}"})


@pytest.mark.parametrize("verdict_first", [False, True], ids=["end-seen-first", "verdict-first"])
@pytest.mark.parametrize(
    "closed_as, result, reason",
    [
        ("passed", "failed", "its worker exited with status 3 after a clean result"),
        ("failed", "failed", "its own failed"),
    ],
)
def test_run_verdict_on_a_closed_section_overrides_only_a_pass(
    run_reporter, closed_as, result, reason, verdict_first
):
    # a worker that closed its section and failed afterwards (a non-zero
    # exit); the run's verdict may reach the server before the worker's end
    client = run_reporter.client
    verdict = dict(id="R9", result="failed", reason="its worker exited with status 3 after a clean result")
    if verdict_first:
        client.settle_section(**verdict)
    child = fork.Process(target=close_section, args=(client, closed_as))
    child.start()
    child.join()
    if not verdict_first:
        client.settle_section(**verdict)
    run_reporter.stop()
    report = json.loads(pathlib.Path(run_reporter.directory, "report.json").read_text())
    [device] = report["plugins"][0]["sections"]
    assert (device["result"], device["reason"]) == (result, reason)
    assert device["details"] == ["Failed to clean: its worker exited with status 3 after a clean result."]


def open_section_late(client, go):
    go.wait()
    client.start_section(type="Device", id="R9")


@pytest.mark.parametrize("section_comes", [False, True], ids=["never", "after-the-tree-was-read"])
def test_a_verdict_whose_section_never_came_is_reported_once(run_reporter, section_comes):
    # a device whose worker was stopped before it reported, or never started
    client = run_reporter.client
    client.settle_section(id="R9", result="failed", reason="stopped by the run's interrupt")
    [task] = run_reporter.details().tasks
    assert [(s.id, s.result) for s in task.sections] == [("R9", "failed")]
    if section_comes:
        go = fork.Event()
        child = fork.Process(target=open_section_late, args=(client, go))
        child.start()
        go.set()
        child.join()
    run_reporter.stop()
    report = json.loads(pathlib.Path(run_reporter.directory, "report.json").read_text())
    [device] = report["plugins"][0]["sections"]
    assert (device["result"], device["reason"]) == ("failed", "stopped by the run's interrupt")
    text = pathlib.Path(run_reporter.directory, "report.txt").read_text()
    assert text.count("Device R9: FAILED") == 1


def open_and_pass(client):
    from bremlo.results.result import Passed

    client.start_section(type="Device", id="R8")
    client.stop_section(result=Passed)


def test_run_verdict_on_a_device_whose_worker_never_opened_its_section(run_reporter):
    # A worker stopped as it started: its device still has a section when the
    # task ends, with the run's verdict.  A verdict without a reason (a
    # result that stands) makes none.
    client = run_reporter.client
    child = fork.Process(target=open_and_pass, args=(client,))
    child.start()
    child.join()
    client.settle_section(id="R8", result="passed")
    client.settle_section(id="R9", result="failed", reason="stopped by the run's interrupt")
    run_reporter.stop()
    report = json.loads(pathlib.Path(run_reporter.directory, "report.json").read_text())
    sections = {s["id"]: (s["result"], s["reason"]) for s in report["plugins"][0]["sections"]}
    assert sections == {"R8": ("passed", None), "R9": ("failed", "stopped by the run's interrupt")}
    text = pathlib.Path(run_reporter.directory, "report.txt").read_text()
    assert "Device R8: PASSED\n" in text
    assert "Device R9: FAILED\n        Failed to clean: stopped by the run's interrupt.\n" in text


ORPHAN = """
import os, sys
from bremlo.reporter import ReportServer
server = ReportServer(runtimedir=sys.argv[1])
server.start_server()
print(server._socketpath, server._proc.pid, flush=True)
os._exit(0)
"""


def test_server_ends_when_its_parent_is_gone(tmp_path):
    out = subprocess.run(
        [sys.executable, "-c", ORPHAN, str(tmp_path)], capture_output=True, text=True, check=True
    )
    path, _pid = out.stdout.split()
    deadline = time.monotonic() + 30
    while os.path.exists(os.path.dirname(path)) and time.monotonic() < deadline:
        time.sleep(0.05)
    assert not os.path.exists(os.path.dirname(path))
    probe = socket.socket(socket.AF_UNIX)
    with pytest.raises(OSError):
        probe.connect(path)
    probe.close()


def test_server_stopped_when_no_descriptor_is_left_for_its_pidfd(tmp_path, monkeypatch):
    from bremlo.reporter import ReportServer
    from bremlo.reporter import process as process_module

    server = ReportServer(runtimedir=str(tmp_path))
    server.start_server()
    pid, folder = server._proc.pid, os.path.dirname(server._socketpath)

    def refused(pid):
        raise OSError(24, "Too many open files")

    monkeypatch.setattr(process_module, "open_pidfd", refused)
    server.stop_server()
    assert not os.path.exists(f"/proc/{pid}")
    assert not os.path.exists(folder)


def test_server_out_of_descriptors_waits_and_accepts_again(tmp_path):
    """Three times as many clients as the server's descriptor limit: it stays
    up, and serves each once earlier ones have gone."""
    from bremlo.reporter.process import SERVER_SCRIPT

    limit, count = 40, 120
    folder = tempfile.mkdtemp(prefix="bremlo-rs-")  # a socket path short enough
    path = os.path.join(folder, "report.sock")
    with socket.socket(socket.AF_UNIX) as listener:
        listener.bind(path)
        listener.listen(256)
        server = subprocess.Popen(
            [
                sys.executable,
                "-S",
                "-P",
                SERVER_SCRIPT,
                path,
                str(tmp_path),
                str(os.getpid()),
                str(listener.fileno()),
            ],
            stdin=subprocess.DEVNULL,
            stdout=subprocess.DEVNULL,
            pass_fds=(listener.fileno(),),
            preexec_fn=lambda: resource.setrlimit(resource.RLIMIT_NOFILE, (limit, limit)),
        )
    clients = []
    try:
        for _ in range(count):
            client = socket.socket(socket.AF_UNIX)
            clients.append(client)
            client.connect(path)
            client.sendall(b'{"op": "tree"}\n')
        served = 0
        with selectors.DefaultSelector() as waiting:
            for client in clients:
                waiting.register(client, selectors.EVENT_READ)
            deadline = time.monotonic() + 30
            while served < count and time.monotonic() < deadline:
                for key, _ in waiting.select(1.0):
                    reply = key.fileobj.recv(65536)
                    assert json.loads(reply)["ok"], reply
                    waiting.unregister(key.fileobj)
                    key.fileobj.close()
                    served += 1
        assert served == count
        assert server.poll() is None
    finally:
        for client in clients:
            client.close()
        server.kill()
        server.wait()
        shutil.rmtree(folder, ignore_errors=True)


def test_secret_clean_settings_do_not_reach_the_report(run_reporter):
    # The report is archived and uploaded with the run.
    client = run_reporter.client
    client.start_section(type="Device", id="R1", cleaner="C", logfile=None)
    clean = {
        "images": ["a.bin"],
        "enable_password": "en4ble",
        "login": {"Secret": "s3", "user": "admin", "api_token": None},
        "steps": [{"tftp_password": "t1"}],
    }
    client.stop_section(result="passed", device_clean=clean)
    [task] = run_reporter.details().tasks
    assert task.sections[0].device_clean == {
        "images": ["a.bin"],
        "enable_password": "***",
        "login": {"Secret": "***", "user": "admin", "api_token": None},
        "steps": [{"tftp_password": "***"}],
    }


def refuse_constant(name):
    raise ValueError(f"not strict JSON: {name}")


def test_report_files_are_strict_json_and_text_with_odd_values_escaped(run_reporter):
    # Clean data of .nan/.inf, and names with undecodable bytes (lone
    # surrogates), cost neither report file.
    device = os.fsdecode(b"edg\xe92")
    client = run_reporter.client
    client.start_section(type="Device", id=device, cleaner="C", logfile=None)
    clean = {"timeout": float("nan"), "limits": [float("inf"), float("-inf"), 1.5], "path": device}
    client.stop_section(result="passed", device_clean=clean)
    run_reporter.stop()
    folder = pathlib.Path(run_reporter.directory)
    text = (folder / "report.json").read_text(encoding="utf-8")
    report = json.loads(text, parse_constant=refuse_constant)
    [section] = report["plugins"][0]["sections"]
    assert section["id"] == "edg\\udce92"
    assert section["device_clean"] == {
        "timeout": "nan",
        "limits": ["inf", "-inf", 1.5],
        "path": "edg\\udce92",
    }
    assert "Device edg\\udce92: PASSED" in (folder / "report.txt").read_text(encoding="utf-8")


def test_request_longer_than_the_bound_is_refused_and_its_connection_goes_on(run_reporter):
    from bremlo.reporter.server import MAX_RECORD

    client = run_reporter.client
    client.start_section(type="Device", id="R1", cleaner="C", logfile=None)
    line = json.dumps({"op": "add_detail", "kw": {"detail": "x" * MAX_RECORD}}).encode() + b"\n"
    with socket.socket(socket.AF_UNIX) as raw:
        raw.connect(run_reporter.socketpath)
        raw.sendall(line + b'{"op": "tree"}\n')
        replies = raw.makefile("rb")
        refused = json.loads(replies.readline())
        assert not refused["ok"]
        assert refused["error"] == (
            f"a request of {len(line) - 1} bytes is longer than the {MAX_RECORD} bytes taken"
        )
        assert json.loads(replies.readline())["ok"]
    # the run's own connection never noticed
    client.add_detail(detail="still here")
    client.stop_section(result="passed")
    [task] = run_reporter.details().tasks
    assert [(s.id, s.details, s.result) for s in task.sections] == [("R1", ["still here"], "passed")]


def test_texts_too_long_for_one_request_are_cut_with_their_length(run_reporter):
    from bremlo.reporter.client import MAX_RECORD

    client = run_reporter.client
    client.start_section(type="Device", id="R1", cleaner="C", logfile=None)
    long_detail, long_reason = "d" * (MAX_RECORD + 1), "r" * (3 * MAX_RECORD)
    client.add_detail(detail=long_detail)
    client.stop_section(result={"result": "failed", "reason": long_reason, "data": "short"})
    [task] = run_reporter.details().tasks
    [section] = task.sections
    (detail,) = section.details
    for text, whole in ((detail, long_detail), (section.reason, long_reason)):
        head, note = text.rsplit("\n", 1)
        assert whole.startswith(head) and len(head) <= MAX_RECORD // 2
        assert note == f"[... cut: {len(whole)} characters in all]"
    assert (section.result, section.data) == ("failed", "short")


def test_report_masks_the_longest_of_the_secrets_found_at_a_place(run_reporter):
    client = run_reporter.client
    client.add_secrets(["abcd", "abcdef", "cdef-x", "a.b*c"])
    client.start_section(type="Device", id="R1", cleaner="C", logfile=None)
    client.add_secrets(["12345", "2.5"])
    client.add_detail(detail="1 abcdefg 2 abcdxy 3 cdef-x 4 a.b*c 5 aXbXc")
    client.stop_section(
        result={"result": "passed", "data": {"pin": 12345, "ratio": 2.5, "port": 7, "up": True}}
    )
    run_reporter.stop()
    report = json.loads(pathlib.Path(run_reporter.directory, "report.json").read_text())
    [section] = report["plugins"][0]["sections"]
    assert section["details"] == ["1 ***g 2 ***xy 3 *** 4 *** 5 aXbXc"]
    # a number that shows a secret is masked as its text; others stay numbers
    assert section["data"] == {"pin": "***", "ratio": "***", "port": 7, "up": True}


def test_a_server_that_does_not_answer_fails_the_request_in_time(run_reporter, monkeypatch):
    from bremlo.reporter import client as client_module

    monkeypatch.setattr(client_module, "REQUEST_TIMEOUT", 0.5)
    client = run_reporter.client
    server = run_reporter.server._proc.pid
    os.kill(server, signal.SIGSTOP)
    try:
        with pytest.raises(ReportError, match="did not answer tree within 0.5 seconds"):
            client.tree()
        # the connection is done with: a late answer must not be taken for
        # that of a later request
        with pytest.raises(ReportError, match="did not answer tree in time"):
            client.add_detail("later")
    finally:
        os.kill(server, signal.SIGCONT)
    # what cannot be sent any more fails the stop, which still ends the server
    with pytest.raises(ReportError, match="did not answer tree in time"):
        run_reporter.stop()
    assert run_reporter.server._proc is None


def test_a_reply_sent_slowly_fails_the_request_in_time(tmp_path, monkeypatch):
    # the bound is on the whole reply, not on each read of it
    import threading

    from bremlo.reporter import client as client_module

    monkeypatch.setattr(client_module, "REQUEST_TIMEOUT", 0.5)
    path = str(tmp_path / "slow.sock")
    listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    listener.bind(path)
    listener.listen(1)
    done = threading.Event()

    def trickle():
        peer, _ = listener.accept()
        with peer:
            peer.recv(1 << 16)
            end = time.monotonic() + 10  # then it closes: never a hang
            while not done.wait(0.05) and time.monotonic() < end:
                peer.sendall(b" ")

    server = threading.Thread(target=trickle, daemon=True)
    server.start()
    connection = client_module._Connection(path)
    try:
        start = time.monotonic()
        with pytest.raises(ReportError, match="did not answer tree within 0.5 seconds"):
            connection.request("tree", {})
        assert time.monotonic() - start < 5
    finally:
        done.set()
        connection.close()
        server.join(5)
        listener.close()
