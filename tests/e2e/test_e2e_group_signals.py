"""Stop signals meant for the whole run: SIGTERM, SIGHUP and SIGINT sent to
its process group, `timeout`, and a terminal closed under it (foreground or
background job).  Each ends the run the way Ctrl-C does: the report lists
every device (one that passed before the signal stays passed, the others
fail with a reason), the mail goes out, the archive is whole, the exit
status is 1 and nothing the run started is left.  The run's helpers (report
server, log viewer, launchers, bring-up worker) are not ended by such a
signal; the run decides.  For `bremlo clean` and `purvane`, a plain clean
and a clean with bring-up."""

import glob
import json
import os
import signal
import subprocess
import sys
import time
import uuid
import zipfile

import pytest
from bremlo.utils.launchers import SPAWN_MIN
from signalled import END_BOUND, MARK_ENV, Try, sweep_marked
from wholerun import (
    ORCHESTRATORS,
    ROOT,
    RUN_TIMEOUT,
    alive,
    ended_output,
    example,
    flag,
    mail_headers,
    run_archives,
    wait_gone,
    wait_until,
    write_clean_file,
    write_testbed,
)

HERE = os.path.dirname(os.path.abspath(__file__))
HANGUP = os.path.join(HERE, "hangup.py")
MASKED = os.path.join(HERE, "masked.py")


class Scenario:
    """A clean whose `quick` devices pass at once and whose `hung` devices
    never finish, as a plain clean of a testbed or after the example
    topology's bring-up."""

    def __init__(self, tmp_path, program, kind, quick, hung, watchdeck=False):
        self.quick, self.hung = quick, hung
        self.markers = tmp_path / "markers"
        self.markers.mkdir()
        clean = tmp_path / "split-clean.yaml"
        clean.write_text(
            "cleaners:\n"
            f"  Sleepy:\n    module: e2e_cleaners\n    devices: {json.dumps(quick)}\n    seconds: 0\n"
            f"  Hung:\n    module: e2e_cleaners\n    devices: {json.dumps(hung)}\n"
            "devices:\n" + "".join(f"  {name}: {{}}\n" for name in quick + hung)
        )
        self.args = [flag(program, "clean_file"), str(clean)]
        path = [HERE]
        if kind == "bringup":
            self.args += [
                "-logical_testbed_file=" + example("logical_testbed.yaml"),
                flag(program, "orchestrator"), "sim_topology.SimTopology",
                "-tb_yaml_output_file_name", str(tmp_path / "actual.yaml"),
            ]  # fmt: skip
            path.append(ORCHESTRATORS)
        else:
            testbed = tmp_path / "testbed.yaml"
            testbed.write_text(
                "testbed:\n  name: group-lab\ndevices:\n"
                + "".join(f"  {name}: {{os: simos, type: router}}\n" for name in quick + hung)
            )
            self.args += [flag(program, "testbed_file"), str(testbed)]
        if watchdeck:
            self.args += [flag(program, "watchdeck"), flag(program, "watchdeck_host"), "127.0.0.1"]
        self.env = {"PYTHONPATH": os.pathsep.join(path), "E2E_MARKERS": str(self.markers)}

    def ready(self, running):
        """Every device has begun, and the quick ones' workers have ended;
        False while not yet (an error once the run has ended)."""
        found = {p.stem: json.loads(p.read_text()) for p in self.markers.glob("*.json")}
        if len(found) < len(self.quick) + len(self.hung):
            assert running(), "the run ended before its devices began"
            return False
        return not any(alive(marker["pid"]) for name, marker in found.items() if _role(name, self.quick))

    def wait_ready(self, running, bound=RUN_TIMEOUT):
        end = time.monotonic() + bound
        while not self.ready(running):
            assert time.monotonic() < end, "the devices did not begin"
            time.sleep(0.05)


def _role(name, names):
    """Whether a device (its name, or its actual name after a bring-up)
    is one of `names`."""
    return name in names or any(name.endswith("-" + n) for n in names)


def check_ended_like_ctrl_c(scenario, status, output, run_dir_parent, archive, sink, left):
    """What every such end gives: status 1, nothing left, the report listing
    every device once, the archive whole and the mail sent."""
    tail = output[-4000:]
    assert status == 1, tail
    assert left == [], tail
    (run_dir,) = [
        os.path.join(run_dir_parent, d) for d in os.listdir(run_dir_parent) if d.startswith("Purvane_")
    ]
    with open(os.path.join(run_dir, "report.json"), encoding="utf-8") as fh:
        sections = json.load(fh)["plugins"][0]["sections"]
    with open(os.path.join(run_dir, "report.txt"), encoding="utf-8") as fh:
        text = fh.read()
    assert len(sections) == len(scenario.quick) + len(scenario.hung), sections
    for section in sections:
        name = section["id"]
        if _role(name, scenario.quick):
            assert (section["result"], section["reason"]) == ("passed", None), section
            assert text.count(f"Device {name}: PASSED") == 1, text
        else:
            assert _role(name, scenario.hung), name
            assert section["result"] == "failed" and section["reason"], section
            assert text.count(f"Device {name}: FAILED") == 1, text
    (path,) = run_archives(archive)
    with zipfile.ZipFile(path) as zf:
        assert zf.testzip() is None
        assert {"report.json", "report.txt", "Purvane.log"} <= {os.path.basename(n) for n in zf.namelist()}
    (message,) = sink.messages()
    assert mail_headers(message)["subject"].endswith("Report -- Error")
    for section in sections:
        assert section["id"] in message["data"]
    return run_dir


def scenario_for(tmp_path, program, kind, **extra):
    """Three devices of which one passes; enough devices for launchers to
    fork them, half of which pass; or the example topology's two."""
    if kind == "clean":
        return Scenario(tmp_path, program, kind, ["d00"], ["d01", "d02"], **extra)
    if kind == "launchers":
        if len(os.sched_getaffinity(0)) < 2:
            pytest.skip("a large batch is forked by launchers only on more than one core")
        names = [f"d{i:02}" for i in range(SPAWN_MIN)]
        return Scenario(tmp_path, program, "clean", names[::2], names[1::2], **extra)
    return Scenario(tmp_path, program, kind, ["R1"], ["R2"], **extra)


@pytest.mark.parametrize(
    "program, kind, signum, to",
    [
        ("bremlo", "clean", signal.SIGTERM, "group"),
        ("bremlo", "clean", signal.SIGHUP, "group"),
        ("bremlo", "clean", signal.SIGINT, "group"),
        ("purvane", "clean", signal.SIGHUP, "group"),
        ("bremlo", "bringup", signal.SIGTERM, "group"),
        ("bremlo", "bringup", signal.SIGHUP, "group"),
        ("purvane", "bringup", signal.SIGINT, "group"),
        ("bremlo", "launchers", signal.SIGTERM, "group"),
        ("bremlo", "launchers", signal.SIGINT, "group"),
        # The run alone: the launchers stop their workers as the run asks.
        ("bremlo", "launchers", signal.SIGTERM, "run"),
        # The command's parent blocked SIGCHLD (the mask survives exec).
        ("bremlo", "clean", signal.SIGTERM, "group, SIGCHLD blocked"),
    ],
    ids=lambda value: getattr(value, "name", value),
)
def test_a_stop_signal_to_the_process_group_ends_the_run_as_ctrl_c_does(
    run, sink, tmp_path, program, kind, signum, to
):
    # The plain clean also has the log viewer up.
    scenario = scenario_for(tmp_path, program, kind, watchdeck=kind == "clean")
    masked = [sys.executable, MASKED, "SIGCHLD"] if to.endswith("SIGCHLD blocked") else []
    attempt = Try(run, program, scenario.args, legacy=program == "purvane", prefix=masked, **scenario.env)
    try:
        scenario.wait_ready(lambda: attempt.proc.poll() is None)
        attempt.send(signum, group=to != "run")
        attempt.finish(END_BOUND)
    finally:
        attempt.close()
    check_ended_like_ctrl_c(
        scenario,
        attempt.proc.returncode,
        attempt.output,
        attempt.runinfo,
        attempt.archive,
        sink,
        attempt.left,
    )
    # The report server was there until the run had its report.
    assert "Reporter could not" not in attempt.output
    if kind == "bringup":
        assert "Topology has been torn down." in attempt.output
    if kind == "launchers":
        parents = {json.loads(p.read_text())["parent"] for p in scenario.markers.glob("*.json")}
        assert attempt.proc.pid not in parents and len(parents) > 1
    if masked:
        # Each launcher heard its workers end on the signal.
        for name in scenario.hung:
            reason = "stopped by the run's interrupt before it sent a clean result (its worker was killed by SIGTERM)"
            assert f"Device {name} failed to clean: {reason}" in attempt.output, attempt.output[-3000:]


def drive(scenario, proc, pull, mark, bound):
    """Pulls the trigger once the scenario's devices are under way and
    waits up to ``bound`` for ``proc`` (started in a session of its own):
    what it printed, and what carried the run's mark and was left.  Also
    when the test fails early, nothing of the run outlives it."""
    try:
        scenario.wait_ready(lambda: proc.poll() is None)
        pull()
        output, _ = proc.communicate(timeout=bound)
    finally:
        if proc.poll() is None:
            os.killpg(proc.pid, signal.SIGKILL)
            proc.communicate()
        left = sweep_marked(mark)
    return output, left


@pytest.mark.parametrize("program, kind", [("bremlo", "clean"), ("purvane", "clean"), ("bremlo", "bringup")])
def test_timeout_ends_the_run_as_ctrl_c_does(run, sink, tmp_path, program, kind):
    scenario = scenario_for(tmp_path, program, kind)
    mark = uuid.uuid4().hex
    cmd, runinfo, archive = run.command(program, *scenario.args, legacy=program == "purvane")
    env = run.env(**scenario.env, **{MARK_ENV: mark})
    # The run's own status; `timeout` ends it when its time is up, which
    # SIGALRM brings forward to the moment the devices are under way.
    timeout = subprocess.Popen(
        ["timeout", "--preserve-status", "600", *cmd], cwd=ROOT, env=env, stdin=subprocess.DEVNULL,
        stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, errors="replace", start_new_session=True,
    )  # fmt: skip
    output, left = drive(scenario, timeout, lambda: timeout.send_signal(signal.SIGALRM), mark, END_BOUND)
    run.ended(runinfo, timeout.returncode)
    check_ended_like_ctrl_c(scenario, timeout.returncode, output, runinfo, archive, sink, left)
    assert "Reporter could not" not in output


@pytest.mark.parametrize(
    "program, kind, job",
    [
        ("bremlo", "clean", "fg"),
        ("bremlo", "clean", "bg"),
        ("purvane", "clean", "fg"),
        ("bremlo", "bringup", "fg"),
        ("purvane", "bringup", "bg"),
    ],
)
def test_a_closed_terminal_ends_the_run_as_ctrl_c_does(run, sink, tmp_path, program, kind, job):
    # The run is the terminal's foreground job, or a job started with `&`,
    # of a shell that passes the hang-up on; once the terminal is gone,
    # every write to it fails.
    scenario = scenario_for(tmp_path, program, kind)
    mark = uuid.uuid4().hex
    cmd, runinfo, archive = run.command(program, *scenario.args, legacy=program == "purvane")
    env = run.env(**scenario.env, **{MARK_ENV: mark})
    trigger, console = tmp_path / "hang-up", tmp_path / "console.out"
    harness = subprocess.Popen(
        [sys.executable, HANGUP, job, str(trigger), str(console), "--", *cmd], cwd=ROOT, env=env,
        stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, text=True, start_new_session=True,
    )  # fmt: skip
    said, left = drive(scenario, harness, trigger.touch, mark, RUN_TIMEOUT)
    ended = json.loads(said.splitlines()[-1])
    run.ended(runinfo, ended["status"])
    shown = console.read_text(errors="replace")
    run_dir = check_ended_like_ctrl_c(scenario, ended["status"], shown, runinfo, archive, sink, left)
    # The run went on without its console: its log has the rest.
    with open(os.path.join(run_dir, "Purvane.log"), encoding="utf-8") as fh:
        logged = fh.read()
    assert "Clean finished!" in logged and "Clean finished!" not in shown


def _stopped(pid):
    """Whether process ``pid`` is stopped (SIGSTOP)."""
    with open(f"/proc/{pid}/stat") as fh:
        return fh.read().rsplit(")", 1)[1].split()[0] == "T"


@pytest.mark.parametrize("signum", [signal.SIGINT, signal.SIGTERM], ids=lambda s: s.name)
def test_devices_whose_workers_end_on_the_groups_signal_first_are_told_as_interrupted(run, tmp_path, signum):
    # The signal reaches every worker with the run; each ends on it (status
    # 1 from its KeyboardInterrupt, or killed by SIGTERM) before the run asks
    # its launcher to stop them, as happens when the run is slow to act: the
    # run's own process is held stopped until the workers have gone.
    devices = ["d00", "d01", "d02", "d03"]
    markers = tmp_path / "markers"
    markers.mkdir()
    proc, out = run.start(
        "--testbed-file", write_testbed(tmp_path, devices),
        "--clean-file", write_clean_file(tmp_path, "Hung", devices), "--no-mail",
        PYTHONPATH=HERE, E2E_MARKERS=str(markers),
    )  # fmt: skip
    try:
        under_way = lambda: len(list(markers.glob("*.json"))) == len(devices)  # noqa: E731
        wait_until(under_way, proc, "every device's clean got under way")
        workers = [json.loads(p.read_text())["pid"] for p in markers.glob("*.json")]
        os.kill(proc.pid, signal.SIGSTOP)
        wait_until(lambda: _stopped(proc.pid), proc, "the run stopped")
        os.killpg(proc.pid, signum)
        assert wait_gone(workers) == []
        os.kill(proc.pid, signal.SIGCONT)
        proc.wait(RUN_TIMEOUT)
    finally:
        # Whatever cut the test short, the run is not left behind (stopped
        # or not).
        output = ended_output(proc, out)
    assert proc.returncode == 1, output[-3000:]
    (run_dir,) = glob.glob(os.path.join(run.tmp, f"run{run.count}", "runinfo", "Purvane_*"))
    with open(os.path.join(run_dir, "report.json"), encoding="utf-8") as fh:
        reasons = {s["id"]: s["reason"] for s in json.load(fh)["plugins"][0]["sections"]}
    assert sorted(reasons) == devices
    for device, reason in reasons.items():
        assert reason.startswith("stopped by the run's interrupt before it sent a clean result"), (
            device,
            reason,
        )
        assert f"Device {device} failed to clean: {reason}" in output
