"""One verdict per device, whatever happens to it: the log, report.json,
report.txt, the mail and the exit status agree when a worker fails after
its result, when a clean never runs, when a cleaner cannot be built, when a
teardown fails, and when the run's own process is stopped and continued.

Every whole-command test is also held to that agreement by the runner
(wholerun.Launch.problems); the last tests here show what it catches."""

import json
import os
import re
import signal
import time

import pytest
from wholerun import (
    ORCHESTRATORS,
    RUN_TIMEOUT,
    Launch,
    ended_output,
    example,
    mail_headers,
    wait_until,
    write_clean_file,
    write_testbed,
)

HERE = os.path.dirname(os.path.abspath(__file__))


def write_clean(tmp_path, cleaners, module="verdict_cleaners"):
    """A clean file: ``cleaners`` maps a class of ``module`` to its devices
    (and, after them, its settings)."""
    text = "cleaners:\n"
    devices = []
    for cls, (names, *settings) in cleaners.items():
        text += f"  {cls}:\n    module: {module}\n    devices: {json.dumps(names)}\n"
        text += "".join(f"    {key}: {value}\n" for key, value in (settings[0] if settings else {}).items())
        devices += names
    text += "devices:\n" + "".join(f"  {name}: {{}}\n" for name in devices)
    path = tmp_path / "verdicts.yaml"
    path.write_text(text)
    return str(path)


def clean_run(run, tmp_path, cleaners, *extra, **env):
    devices = [name for names, *_ in cleaners.values() for name in names]
    markers = tmp_path / "markers"
    markers.mkdir(exist_ok=True)
    return run(
        "--testbed-file", write_testbed(tmp_path, devices), "--clean-file", write_clean(tmp_path, cleaners),
        *extra, PYTHONPATH=HERE, E2E_MARKERS=str(markers), **env,
    )  # fmt: skip


def sections(result):
    return {s["id"]: s for s in result.report()["plugins"][0]["sections"]}


def mail_row(text, device):
    """The result the mail's summary gives the device."""
    (row,) = re.findall(rf"Purvane\.{re.escape(device)}\.+ ([A-Z]+)", text)
    return row


# ------------------------------------------- failures after the clean result --

AFTER_RESULT = [
    ("ExitsAfterResult", "its worker exited with status 3 after a clean result"),
    ("LingersAfterResult", "its worker did not end within 2 seconds after its clean result"),
    ("ForksWithoutExec", "its worker sent 2 result messages"),
    ("Renames", "its cleaner changed the device's name to 'd00-renamed'"),
]


@pytest.mark.parametrize("cleaner, reason", AFTER_RESULT, ids=[cleaner for cleaner, _ in AFTER_RESULT])
def test_a_failure_found_after_the_result_fails_the_device_everywhere(run, sink, tmp_path, cleaner, reason):
    result = clean_run(run, tmp_path, {cleaner: (["d00"],), "Passes": (["d01"],)}, E2E_EXIT_AFTER_RESULT="2")
    assert result.returncode == 1, result.output
    log = result.read("Purvane.log")
    assert f"Device d00 failed to clean: {reason}\n" in log
    assert "without sending a clean result" not in log
    found = sections(result)
    assert (found["d00"]["result"], found["d00"]["reason"]) == ("failed", reason)
    assert found["d01"]["result"] == "passed"
    text = result.read("report.txt")
    assert f"    Device d00: FAILED cleaner {cleaner}\n" in text
    assert f"        Failed to clean: {reason}.\n" in text
    (message,) = sink.messages()
    assert mail_headers(message)["subject"] == "bremlo Report -- Error"
    assert (mail_row(message["data"], "d00"), mail_row(message["data"], "d01")) == ("FAILED", "PASSED")


# --------------------------------------------------------- cleans that never ran --


@pytest.mark.parametrize(
    "cleaner, returned",
    [("AsyncClean", "a coroutine"), ("GeneratorClean", "a generator"), ("AwaitableClean", "an awaitable")],
)
def test_a_clean_that_returns_without_running_fails_its_device(run, tmp_path, cleaner, returned):
    result = clean_run(run, tmp_path, {cleaner: (["d00"],), "Passes": (["d01"],)}, "--no-mail")
    assert result.returncode == 1, result.output
    said = (
        f"Cleaner '{cleaner}' did not clean device 'd00': its clean returned {returned}, which was never run"
    )
    assert said in result.read("Purvane.log")
    found = sections(result)
    assert found["d00"]["result"] == "failed"
    assert said in found["d00"]["details"][0]
    assert found["d01"]["result"] == "passed"
    # what it returned was not run, and leaves no warning behind
    assert os.listdir(tmp_path / "markers") == []
    assert "never awaited" not in result.output
    assert "RuntimeWarning" not in result.output


# ---------------------------------------------- devices that were never cleaned --


def test_a_cleaner_that_cannot_be_built_leaves_every_device_reported(run, tmp_path):
    result = clean_run(run, tmp_path, {"CannotBeBuilt": (["d00"],), "Passes": (["d01", "d02"],)}, "--no-mail")
    assert result.returncode == 1, result.output
    log = result.read("Purvane.log")
    assert "ERROR: bremlo.purvane.engine: Cleaner CannotBeBuilt could not be created\n" in log
    assert "ValueError: no licence for this cleaner" in log
    own = "its cleaner CannotBeBuilt could not be created: ValueError: no licence for this cleaner"
    others = "the run's cleaner CannotBeBuilt could not be created"
    found = sections(result)
    assert {device: s["result"] for device, s in found.items()} == {
        d: "failed" for d in ("d00", "d01", "d02")
    }
    assert found["d00"]["reason"] == f"Not cleaned: {own}."
    assert found["d01"]["reason"] == found["d02"]["reason"] == f"Not cleaned: {others}."
    assert f"Device d00 failed to clean: {own}\n" in log
    assert "Starting to clean device" not in log  # nothing was cleaned


@pytest.mark.parametrize(
    "value, shown",
    [('"5"', "'5'"), ("1e+300", "'1e+300'"), ("true", "True"), ("-3", "-3"), (".nan", "nan")],
)
def test_a_timeout_that_is_not_seconds_is_refused_as_the_clean_files_load(run, tmp_path, value, shown):
    result = clean_run(run, tmp_path, {"Passes": (["d00"], {"timeout": value})}, "--no-mail")
    assert result.returncode == 1, result.output
    said = f"Cleaner 'Passes' has a 'timeout' of {shown}: it must be a positive number of seconds"
    assert said in result.output
    assert "Starting to clean device" not in result.output
    assert "unsupported operand" not in result.output


# ------------------------------------------------------------ failed teardowns --


@pytest.mark.parametrize(
    "orchestrator, size, what",
    [
        ("TeardownRaises", 0, "RuntimeError: routers would not stop\n"),
        ("TeardownRaises", 200_000, "... (cut; the message has "),
        ("TeardownCrashes", 0, "The bring-up worker was killed by SIGSEGV during its topology teardown"),
        ("TeardownKilled", 0, "The bring-up worker was killed by SIGKILL during its topology teardown"),
    ],
    ids=["raises", "raises-at-length", "segfault", "killed"],
)
def test_a_failed_teardown_is_logged_once_fails_the_run_and_is_mailed(run, sink, orchestrator, size, what):
    result = run(
        "-logical_testbed_file=" + example("logical_testbed.yaml"),
        "--clean-file", example("clean-bringup.yaml"),
        "--orchestrator", f"verdict_orchestrators.{orchestrator}",
        PYTHONPATH=os.pathsep.join([ORCHESTRATORS, HERE]), E2E_TEARDOWN_MESSAGE_SIZE=str(size),
    )  # fmt: skip
    assert result.returncode == 1, result.output[-3000:]
    log = result.read("Purvane.log")
    failures = [line for line in log.splitlines() if "Topology teardown failed: " in line]
    assert len(failures) == 1, failures
    assert what in log
    assert (sections(result)["R1"]["result"], sections(result)["R2"]["result"]) == ("passed", "passed")
    # a long message is cut wherever the run shows it
    assert len(log) < 40_000 and len(result.output) < 40_000
    (message,) = sink.messages()
    assert mail_headers(message)["subject"] == "bremlo Report -- Error"
    assert "Topology teardown failed: " in message["data"]
    assert len(message["data"]) < 40_000


# ---------------------------------------------- the run's own process stopped --


@pytest.mark.long(5)
def test_results_that_came_while_the_run_was_stopped_are_in_time(run, tmp_path):
    # Each device cleans for 2 s of its 4 s; the run is stopped meanwhile and
    # continued past the time-outs.
    devices = ["d00", "d01", "d02"]
    markers = tmp_path / "markers"
    markers.mkdir()
    clean = write_clean_file(tmp_path, "Sleepy", devices, seconds=2, timeout=4)
    proc, out = run.start(
        "--testbed-file", write_testbed(tmp_path, devices), "--clean-file", clean, "--no-mail",
        PYTHONPATH=HERE, E2E_MARKERS=str(markers),
    )  # fmt: skip
    try:
        under_way = lambda: len(list(markers.glob("*.json"))) >= len(devices)  # noqa: E731
        wait_until(under_way, proc, "the clean got under way", step=0.02)
        os.kill(proc.pid, signal.SIGSTOP)
        time.sleep(5)
        os.kill(proc.pid, signal.SIGCONT)
        proc.wait(RUN_TIMEOUT)
    finally:
        # Whatever cut the test short, the run is not left stopped.
        output = ended_output(proc, out)
    assert proc.returncode == 0, output[-3000:]
    assert "timed out" not in output
    assert output.count("passed the clean") == len(devices)


# ------------------------------------------------------ the runner's own check --


def _run_dir(tmp_path, log, report=None, text=None, clean_config=None):
    runinfo = tmp_path / "runinfo"
    run_dir = runinfo / "Purvane_x"
    run_dir.mkdir(parents=True)
    stamp = "2026-01-01 10:00:00,000"
    (run_dir / "Purvane.log").write_text("".join(f"{stamp}: {line}\n" for line in log))
    if report is not None:
        (run_dir / "report.json").write_text(report)
    if text is not None:
        (run_dir / "report.txt").write_text(text)
    if clean_config is not None:
        (run_dir / "clean_config.yaml").write_text(clean_config)
    return str(runinfo)


PASSED_LOG = ["INFO: bremlo.purvane.engine: Device d00 passed the clean"]
FAILED_LOG = ["ERROR: bremlo.purvane.engine: Device d00 failed to clean: its worker exited with status 3"]
CONFIG = "cleaners:\n  Passes:\n    devices: [d00]\n"


def _report(result="passed", nan=False):
    section = {"type": "Device", "id": "d00", "result": result}
    text = json.dumps({"plugins": [{"sections": [section]}], "orphans": []})
    return text.replace('"passed"', "NaN") if nan else text


def _text(result="PASSED"):
    return f"Suite Purvane (CleanSuite)\n  Task Standalone-1 Purvane (Standalone)\n    Device d00: {result} cleaner Passes\n"


@pytest.mark.parametrize(
    "code, log, report, text, config, problem",
    [
        (0, PASSED_LOG, _report(), _text(), CONFIG, None),
        (
            1,
            FAILED_LOG,
            _report(),
            _text(),
            CONFIG,
            "report.json says passed for device d00, the log says failed",
        ),
        (1, FAILED_LOG, _report("failed"), _text(), CONFIG, "report.txt says passed for device d00"),
        (0, PASSED_LOG, _report(nan=True), _text(), CONFIG, "report.json is not a strict JSON report"),
        (0, PASSED_LOG, _report(), "", CONFIG, "device d00 is in report.txt 0 times"),
        (
            1,
            [],
            _report("failed").replace("d00", "d01"),
            _text("FAILED"),
            CONFIG,
            "device d00 is in report.json 0",
        ),
        (0, [], _report(), _text(), CONFIG, "report.json passes device d00, but the log gives it no verdict"),
        (1, [], _report("errored"), _text("ERRORED"), CONFIG, "the log gives device d00 no verdict"),
        (
            0,
            FAILED_LOG,
            _report("failed"),
            _text("FAILED"),
            CONFIG,
            "exit status 0, but the report does not pass",
        ),
        (
            0,
            [*PASSED_LOG, "ERROR: bremlo.purvane.purvane_main: Purvane has failed at an early stage (main)."],
            _report(),
            _text(),
            CONFIG,
            "exit status 0, but a phase of the run failed",
        ),
        (None, PASSED_LOG, _report(), _text(), CONFIG, "exit status never reached the runner"),
    ],
    ids=[
        "agreeing",
        "log-fails-report-passes",
        "text-disagrees-with-json",
        "not-strict-json",
        "missing-from-text",
        "named-device-missing",
        "pass-without-verdict",
        "no-verdict",
        "status-0-with-a-failure",
        "status-0-with-a-failed-phase",
        "status-unknown",
    ],
)
def test_the_runner_finds_where_a_run_disagrees_with_itself(
    tmp_path, code, log, report, text, config, problem
):
    runinfo = _run_dir(tmp_path, log, report, text, config)
    launch = Launch(["bremlo", "clean", "--clean-file", "c.yaml"], runinfo)
    launch.returncode = code
    problems = launch.problems()
    if problem is None:
        assert problems == []
    else:
        assert any(problem in found for found in problems), problems


def test_a_cleaner_runs_in_its_devices_worker(run, tmp_path):
    # The process that runs the clean is the worker the engine forked: the
    # one whose parent forked it as the device's worker, and the one whose
    # pid the failure it sends names.
    markers = tmp_path / "markers"
    markers.mkdir()
    result = run(
        "--testbed-file", write_testbed(tmp_path, ["d00"]),
        "--clean-file", write_clean_file(tmp_path, "ReportsItsProcess", ["d00"]),
        "--no-mail", PYTHONPATH=HERE, E2E_MARKERS=str(markers),
    )  # fmt: skip
    assert result.returncode == 1, result.output
    marker = json.loads((markers / "d00.json").read_text())
    assert marker["worker"] == "PurvaneWorker"
    assert marker["forked_by"] == marker["parent"]
    (section,) = result.report()["plugins"][0]["sections"]
    assert section["result"] == "failed"
    assert f"      pid = {marker['pid']}\n" in section["reason"]
    assert f"      pid = {marker['pid']}\n" in section["details"][0]
