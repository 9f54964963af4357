"""What a whole run tells is true: a device selection that names no device
is refused, a results upload that cannot carry results fails the run,
undecodable text in paths, arguments and the environment is written escaped
(log, report, environment record, mail), and the live log viewer is the
running installation's own and said only where it listens.  For `bremlo
clean` and `purvane`."""

import contextlib
import glob
import json
import os
import socket
import subprocess
import threading

import pytest
from loopback import free_port
from wholerun import (
    BIN,
    ROOT,
    RUN_TIMEOUT,
    ended_output,
    example,
    flag,
    mail_headers,
    start_in_session,
    wait_for_file,
    write_clean_file,
)

HERE = os.path.dirname(os.path.abspath(__file__))


def clean_args(program, *extra):
    return [
        flag(program, "testbed_file"), example("testbed.yaml"),
        flag(program, "clean_file"), example("clean.yaml"),
        *extra,
    ]  # fmt: skip


def run_dirs(result):
    return glob.glob(os.path.join(result.runinfo, "Purvane_*"))


# --------------------------------------------------------- empty selection --


@pytest.mark.parametrize(
    "program, devices",
    [
        ("bremlo", []),
        ("bremlo", [""]),
        ("bremlo", [","]),
        ("bremlo", ["[]"]),
        ("bremlo", ["[[], []]"]),
        ("purvane", []),
    ],
    ids=["no-names", "empty-text", "comma", "empty-list", "empty-groups", "purvane-no-names"],
)
def test_a_selection_naming_no_device_is_refused_before_the_run(run, program, devices):
    option = flag(program, "clean_devices")
    args = clean_args(program, flag(program, "no_mail"), option, *devices)
    result = run(*args, program=program, legacy=program == "purvane")
    assert result.returncode == 1, result.output
    assert f"argument {option}: names no device" in result.output
    assert "Clean finished!" not in result.output
    assert run_dirs(result) == []


# ----------------------------------------------- results upload, no run dir --


@pytest.mark.parametrize(
    "no_run_dir", [["--no-logdir"], ["--runinfo-dir", ""]], ids=["no-logdir", "empty-runinfo"]
)
def test_results_upload_without_a_run_directory_fails_the_run(run, sink, http_server, no_run_dir):
    cmd, runinfo, _ = run.command(
        "bremlo",
        *clean_args("bremlo"),
        "--result-postback-url", http_server.url,
        "--result-postback-token", "T0k",
        "--result-id", "R42",
    )  # fmt: skip
    # An empty run-information folder is the one the run is given last.
    cmd += no_run_dir
    proc = subprocess.run(
        cmd, cwd=ROOT, env=run.env(), stdin=subprocess.DEVNULL, capture_output=True, text=True,
        timeout=RUN_TIMEOUT, check=False,
    )  # fmt: skip
    run.ended(runinfo, proc.returncode)
    output = proc.stdout + proc.stderr
    assert proc.returncode == 1, output
    assert "Clean finished!" in output
    assert "Zandery upload for result R42 skipped: no run directory, so no results to upload." in output
    assert "Zandery upload succeeded" not in output
    assert http_server.requests() == []
    (message,) = sink.messages()
    assert mail_headers(message)["subject"] == "bremlo Report -- Error"


# ---------------------------------------------------------- undecodable text --

LATIN1_DIR = b"caf\xe9"
LATIN1_VALUE = b"x\xffy"


@pytest.mark.parametrize("program", ["bremlo", "purvane"])
def test_undecodable_paths_and_environment_are_written_escaped(run, sink, tmp_path, program):
    folder = os.path.join(os.fsencode(tmp_path), LATIN1_DIR)
    os.mkdir(folder)
    clean = os.fsdecode(os.path.join(folder, b"clean.yaml"))
    with open(example("clean.yaml"), "rb") as src, open(clean, "wb") as dst:
        dst.write(src.read())
    args = [flag(program, "testbed_file"), example("testbed.yaml"), flag(program, "clean_file"), clean]
    result = run(*args, program=program, legacy=program == "purvane", ODD_VALUE=os.fsdecode(LATIN1_VALUE))
    assert result.returncode == 0, result.output
    assert "Logging error" not in result.output
    escaped = "caf\\udce9"
    assert result.device_results() == {"uut": "passed", "edge2": "passed"}
    assert escaped in json.loads(result.read("report.json"))["suite"]["cli"]
    assert f"{escaped}/clean.yaml" in result.read("report.txt")
    assert f"{escaped}/clean.yaml" in result.read("Purvane.log")
    assert "ODD_VALUE=x\\udcffy" in result.read("env.txt")
    (message,) = sink.messages()
    assert mail_headers(message)["subject"] == f"{program} Report"


def test_undecodable_device_name_keeps_its_record_report_and_mail(run, sink):
    device = os.fsdecode(b"edg\xe92")
    result = run(*clean_args("bremlo", "--clean-devices", "edge1", device))
    assert result.returncode == 1, result.output  # the device is not in the testbed
    assert "Logging error" not in result.output
    verdict = "Device edg\\udce92 failed to clean: it is named for cleaning but is not in the testbed"
    assert verdict in result.read("Purvane.log")
    assert result.device_results() == {"uut": "passed", "edg\\udce92": "failed"}
    assert "Device edg\\udce92: FAILED" in result.read("report.txt")
    (message,) = sink.messages()
    assert mail_headers(message)["subject"] == "bremlo Report -- Error"
    assert "edg\\udce92" in message["data"]


# ----------------------------------------------------------------- viewer --

SAID = "Live log viewer of this run: "
NOT_STARTED = "The live log viewer could not be started ("


class ProbeRun:
    """A run whose clean is ViewerProbe's (e2e_cleaners), with its own files
    and markers under ``folder``; ``hold`` keeps its clean, and so its
    viewer, going until that file exists."""

    def __init__(self, run, folder, program, *extra, hold=None):
        folder.mkdir()
        self.markers = folder / "markers"
        self.markers.mkdir()
        settings = {"hold": hold} if hold else {}
        clean = write_clean_file(folder, "ViewerProbe", ["uut"], **settings)
        self.run = run
        self.cmd, self.runinfo, _ = run.command(
            program,
            flag(program, "testbed_file"), example("testbed.yaml"),
            flag(program, "clean_file"), clean,
            flag(program, "watchdeck"), flag(program, "no_mail"), *extra,
            legacy=program == "purvane",
        )  # fmt: skip
        self.env = run.env(PYTHONPATH=HERE, E2E_MARKERS=str(self.markers), E2E_RUNINFO=self.runinfo)

    def finish(self):
        """Runs the command to its end; its exit status and output."""
        proc = self.run.finish(self.cmd, self.runinfo, self.env, capture_output=True, text=True)
        return proc.returncode, proc.stdout + proc.stderr

    def probe(self):
        with open(self.markers / "edge1.json") as fh:  # uut is its alias
            return json.load(fh)


def lines_with(output, text):
    return [line for line in output.splitlines() if text in line]


@pytest.mark.parametrize("program", ["bremlo", "purvane"])
def test_viewer_of_a_command_run_by_path_is_the_installations_own(run, tmp_path, program):
    # As the README shows it: the command by its path, its folder not on the
    # search path, where another installation's `bremlo` stands instead.
    other = tmp_path / "other-bin"
    other.mkdir()
    started = tmp_path / "other-bremlo-started"
    (other / "bremlo").write_text(f"#!/bin/sh\ntouch {started}\n")
    (other / "bremlo").chmod(0o755)
    probe_run = ProbeRun(run, tmp_path / "probe", program)
    probe_run.env["PATH"] = os.pathsep.join([str(other), "/usr/bin", "/bin"])
    assert os.path.dirname(probe_run.cmd[0]) == BIN
    returncode, output = probe_run.finish()
    assert returncode == 0, output
    said = lines_with(output, SAID)
    assert len(said) == 1, output
    probe = probe_run.probe()
    assert said[0].endswith(probe["address"])
    assert SAID in probe["served"] and probe["own"]
    assert not started.exists()


@contextlib.contextmanager
def port_held_by_a_listener(run, tmp_path):
    with socket.create_server(("127.0.0.1", 0)) as other:
        yield other.getsockname()[1]


@contextlib.contextmanager
def port_held_by_a_run(run, tmp_path):
    """A port on which another run's viewer serves that run while the body
    runs."""
    port = free_port()
    release = tmp_path / "release-first-run"
    first = ProbeRun(run, tmp_path / "first", "bremlo", "--watchdeck-port", str(port), hold=str(release))
    log = open(tmp_path / "first-run.out", "w+")  # noqa: SIM115 - ended_output closes it
    proc = start_in_session(first.cmd, first.env, stdout=log)
    run.track(first.runinfo, proc)
    try:
        probe = wait_for_file(first.markers / "edge1.json", proc)
        assert probe["own"], probe  # the first run's viewer has the port
        yield port
    finally:
        release.touch()
        try:
            proc.wait(timeout=RUN_TIMEOUT)
        except subprocess.TimeoutExpired:
            pass
        output = ended_output(proc, log)
    assert proc.returncode == 0, output
    assert len(lines_with(output, SAID)) == 1, output


@pytest.mark.parametrize("held_by", [port_held_by_a_listener, port_held_by_a_run], ids=["listener", "run"])
def test_a_viewer_port_held_elsewhere_is_one_warning_and_never_said(run, tmp_path, held_by):
    # The address the run says is where its own viewer listens, or none at
    # all: never another program's socket, nor another run's viewer.
    with held_by(run, tmp_path) as port:
        second = ProbeRun(run, tmp_path / "second", "bremlo", "--watchdeck-port", str(port))
        returncode, output = second.finish()
    assert returncode == 0, output
    assert lines_with(output, SAID) == [], output
    (warning,) = lines_with(output, NOT_STARTED)
    assert "Address already in use" in warning and warning.endswith("); the clean goes on without it.")
    assert "Traceback" not in output
    assert second.probe()["address"] is None


def has_ipv6():
    try:
        socket.create_server(("::1", 0), family=socket.AF_INET6).close()
    except OSError:
        return False
    return True


@contextlib.contextmanager
def impostor_on_ipv6(port):
    """Another program answering on [::1]:``port`` (the run binds an IPv4
    address of the same name): every request gets its own page."""
    with socket.create_server(("::1", port), family=socket.AF_INET6) as sock:
        sock.settimeout(0.1)
        done = threading.Event()

        def answer():
            while not done.is_set():
                try:
                    peer, _ = sock.accept()
                except TimeoutError:
                    continue
                with peer:
                    peer.sendall(b"HTTP/1.0 200 OK\r\nContent-Length: 8\r\n\r\nimpostor")

        thread = threading.Thread(target=answer)
        thread.start()
        try:
            yield
        finally:
            done.set()
            thread.join()


V6 = pytest.mark.skipif(not has_ipv6(), reason="this host's loopback has no IPv6")


@pytest.mark.parametrize(
    "options, address",
    [
        # A name is said by the address bound, never by the name, which may
        # lead elsewhere first (localhost as ::1).
        (["--watchdeck-host", "localhost", "--watchdeck-port", "PORT"], "http://127.0.0.1:PORT/"),
        # Every address: said by the loopback one, which opens.
        (["--watchdeck-host", ""], "http://127.0.0.1:"),
        pytest.param(["--watchdeck-host", "::1"], "http://[::1]:", marks=V6),
        pytest.param(["--watchdeck-host", "::"], "http://[::1]:", marks=V6),
        # Values that begin with a dash reach the viewer as values.
        (["--watchdeck-host=127.0.0.1", "--watchdeck-callback-token=-Xk9_dashtoken"], "http://127.0.0.1:"),
        (
            [
                "--watchdeck-host=127.0.0.1",
                "--watchdeck-callback-token=--help",
                "--watchdeck-callback-url=--help",
            ],
            "http://127.0.0.1:",
        ),
    ],
    ids=["localhost", "every-address", "ipv6", "every-ipv6-address", "dash-token", "help-token"],
)
def test_the_said_address_leads_to_the_runs_own_viewer(run, tmp_path, options, address):
    port = str(free_port())
    options = [port if word == "PORT" else word for word in options]
    address = address.replace("PORT", port)
    probe_run = ProbeRun(run, tmp_path / "probe", "bremlo", *options)
    with impostor_on_ipv6(int(port)) if "localhost" in options and has_ipv6() else contextlib.nullcontext():
        returncode, output = probe_run.finish()
    assert returncode == 0, output
    (said,) = lines_with(output, SAID)
    probe = probe_run.probe()
    assert probe["address"].startswith(address) and said.endswith(probe["address"])
    assert probe["own"], (probe, output)
    assert NOT_STARTED not in output and "Traceback" not in output and "usage:" not in output
    assert "dashtoken" not in output
