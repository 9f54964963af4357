"""Whole runs started in a folder of their own, given every path relative to
it, whose user code then moves to another folder: what the run reads and
writes stays where the command started."""

import contextlib
import os
import shutil
import subprocess
import textwrap

import pytest
import yaml
from file_systems import fifo_reader, null_device
from locked_folder import locked_folder
from wholerun import HERE, ORCHESTRATORS, example, zip_names

CLEAN = textwrap.dedent(
    """
    cleaners:
      {cls}:
        module: {module}
        devices: {devices}
    devices:
    """
)


@pytest.fixture
def start(tmp_path):
    """The folder the command starts in, holding the inputs, and the folder
    user code moves to (at another depth, so that no relative path names
    the same file from both)."""
    start, elsewhere = tmp_path / "start", tmp_path / "far" / "away"
    (start / "lab").mkdir(parents=True)
    (start / "out").mkdir()
    elsewhere.mkdir(parents=True)
    (start / "lab" / "testbed.yaml").write_text(
        "testbed:\n  name: lab\ndevices:\n  dev1: {os: simos, type: router}\n"
    )
    shutil.copy(example("logical_testbed.yaml"), start / "lab" / "logical.yaml")
    env = {"PYTHONPATH": os.pathsep.join([HERE, ORCHESTRATORS]), "E2E_ELSEWHERE": str(elsewhere)}
    return start, elsewhere, env


def clean_file(folder, cls, module, devices):
    text = CLEAN.format(cls=cls, module=module, devices=devices) + "".join(f"  {d}: {{}}\n" for d in devices)
    (folder / "clean.yaml").write_text(text)
    return "clean.yaml"


@pytest.mark.parametrize(
    "cls, module",
    [("MovingOnConstruction", "wandering"), ("MovedOnImport", "wandering_import")],
    ids=["cleaner-constructor", "cleaner-module-import"],
)
def test_a_clean_keeps_its_files_where_it_started(run, start, cls, module):
    start, elsewhere, env = start
    clean = clean_file(start, cls, module, ["dev1"])
    result = run("--testbed-file", "lab/testbed.yaml", "--clean-file", clean, "--no-mail", cwd=start, **env)
    assert result.returncode == 0, result.output
    assert result.device_results() == {"dev1": "passed"}
    archived = zip_names(result.archive_zip())
    for name in ("Purvane.log", "env.txt", "testbed.static.yaml", "testbed.clean.yaml", "clean_config.yaml"):
        assert name in archived
    assert b"dev1" in archived["report.json"]
    # the log names the files as they were given
    assert "clean files: ['clean.yaml']" in result.read("Purvane.log")
    assert os.listdir(elsewhere) == []


@pytest.mark.parametrize(
    "orchestrator, cls, module",
    [
        ("wandering.MovingOnLaunch", "Settled", "wandering"),
        # the bring-up worker starts after the main process has moved
        ("sim_topology.SimTopology", "MovedOnImport", "wandering_import"),
    ],
    ids=["orchestrator-launch", "cleaner-module-import"],
)
def test_a_bring_up_reads_and_writes_its_testbeds_where_it_started(run, start, orchestrator, cls, module):
    start, elsewhere, env = start
    clean = clean_file(start, cls, module, ["R1", "R2"])
    result = run(
        "-logical_testbed_file=lab/logical.yaml",
        "-tb_yaml_output_file_name=out/actual.yaml",
        "--orchestrator", orchestrator,
        "--clean-file", clean,
        "--no-mail",
        cwd=start,
        **env,
    )  # fmt: skip
    assert result.returncode == 0, result.output
    assert result.device_results() == {"R1": "passed", "R2": "passed"}
    actual = yaml.safe_load((start / "out" / "actual.yaml").read_text())
    assert {name: device["alias"] for name, device in actual["devices"].items()} == {
        "sim-R1": "R1",
        "sim-R2": "R2",
    }
    assert os.listdir(elsewhere) == []


@pytest.mark.parametrize(
    "args, message",
    [
        (["--testbed-file", "lab/missing.yaml"], "No such file or directory: 'lab/missing.yaml'"),
        (["--clean-file", "lab/broken.yaml"], 'in "lab/broken.yaml", line 3'),
        (["--clean-file", "lab/list.yaml"], "lab/list.yaml: section 'cleaners' is a list"),
        (
            ["-logical_testbed_file=lab/missing.yaml", "--orchestrator", "sim_topology.SimTopology"],
            "No such file or directory: 'lab/missing.yaml'",
        ),
    ],
    ids=["missing-testbed", "broken-clean-file", "clean-file-of-the-wrong-shape", "missing-logical-testbed"],
)
def test_an_input_that_cannot_be_read_is_named_as_given(run, start, args, message):
    start, _, env = start
    (start / "lab" / "broken.yaml").write_text("devices:\n  - [\n")
    (start / "lab" / "list.yaml").write_text("cleaners: []\n")
    if "--clean-file" not in args:
        args = [*args, "--clean-file", clean_file(start, "Settled", "wandering", ["dev1"])]
    result = run(*args, "--no-mail", cwd=start, **env)
    assert result.returncode == 1, result.output
    assert message in result.output
    assert str(start / "lab") not in result.output


FROZEN_CLOCK = os.path.join(HERE, "frozen_clock")
INSTANT = "2031-03-04T05:06:07.080910"
RUN_DIR = "Purvane_2031Mar04_05:06:07.080910"


@pytest.mark.parametrize("option", ["--runinfo-dir", "--logdir"])
def test_runs_that_start_at_the_same_instant_get_a_run_directory_each(run, tmp_path, option):
    shared = tmp_path / "shared"
    if option == "--runinfo-dir":
        folders = run.folders
        run.folders = lambda: (str(shared), folders()[1])
        extra = []
    else:  # the deprecated spelling, still the folder that holds the run directories
        extra = ["--logdir", str(shared)]
    args = [
        "--testbed-file",
        example("testbed.yaml"),
        "--clean-file",
        example("clean.yaml"),
        "--no-mail",
        *extra,
    ]
    env = {"PYTHONPATH": FROZEN_CLOCK, "E2E_FROZEN_TIME": INSTANT}
    first, second = run(*args, **env), run(*args, **env)
    assert (first.returncode, second.returncode) == (0, 0), second.output
    assert sorted(os.listdir(shared)) == [RUN_DIR, RUN_DIR + "-1"]
    assert f"this run uses {shared}/{RUN_DIR}-1" in second.output
    for name in (RUN_DIR, RUN_DIR + "-1"):
        log = (shared / name / "Purvane.log").read_text()
        assert log.count("Executing purvane on testbed") == 1, log
        for kept in ("env.txt", "report.json", "clean_config.yaml", "testbed.static.yaml"):
            assert (shared / name / kept).exists()


# Where -tb_yaml_output_file_name leads: the name given (in the test's
# folder) and the file that must receive the actual testbed.
OUTPUTS = {
    "relative-link": ("actual.yaml", "lab/lab.actual.yaml"),
    "absolute-link": ("actual.yaml", "lab/lab.actual.yaml"),
    "dangling-link": ("actual.yaml", "lab/new.actual.yaml"),
    "hard-link": ("actual.yaml", "lab/lab.actual.yaml"),
    "locked-folder": ("lab/lab.actual.yaml", "lab/lab.actual.yaml"),
}


def bring_up(tmp_path, output):
    """The example bring-up, its actual testbed going to `output`."""
    args = [
        "-logical_testbed_file=" + example("logical_testbed.yaml"),
        "-tb_yaml_output_file_name=" + str(output),
        "--orchestrator", "sim_topology.SimTopology",
        "--clean-file", str(tmp_path / clean_file(tmp_path, "Settled", "wandering", ["R1", "R2"])),
        "--no-mail",
    ]  # fmt: skip
    return args, {"PYTHONPATH": os.pathsep.join([HERE, ORCHESTRATORS])}


@pytest.mark.parametrize("layout", list(OUTPUTS))
def test_the_actual_testbed_reaches_the_file_its_name_leads_to(run, tmp_path, layout):
    name, written = (tmp_path / part for part in OUTPUTS[layout])
    (tmp_path / "lab").mkdir()
    existing = tmp_path / "lab" / "lab.actual.yaml"
    existing.write_text("old: testbed\n")
    existing.chmod(0o640)
    if layout == "relative-link":
        name.symlink_to("lab/lab.actual.yaml")
    elif layout == "absolute-link":
        name.symlink_to(existing)
    elif layout == "dangling-link":
        name.symlink_to("lab/new.actual.yaml")
    elif layout == "hard-link":
        os.link(existing, name)
    args, env = bring_up(tmp_path, name)
    if layout == "locked-folder":
        with locked_folder(tmp_path / "lab"):
            result = run(*args, **env)
    else:
        result = run(*args, **env)
    assert result.returncode == 0, result.output
    actual = yaml.safe_load(written.read_text())
    assert sorted(actual["devices"]) == ["sim-R1", "sim-R2"]
    assert yaml.safe_load(name.read_text()) == actual
    if layout.endswith("-link") and layout != "hard-link":
        assert name.is_symlink()
    if written == existing:
        assert oct(existing.stat().st_mode & 0o777) == oct(0o640)
    assert sorted(os.listdir(tmp_path / "lab")) == sorted({"lab.actual.yaml", written.name})


def actual_testbed_in(output):
    """The actual testbed written into the run's output among its log lines:
    its top-level keys at the start of a line, their content indented."""
    lines = output.splitlines(keepends=True)
    start = lines.index("devices:\n")
    end = start + 1
    while end < len(lines) and (lines[end].startswith(" ") or lines[end] in ("testbed:\n", "topology:\n")):
        end += 1
    return yaml.safe_load("".join(lines[start:end]))


def run_into_log(run, args, env, log):
    """The run with its output appended to the file `log`, as a CI job keeps it."""
    cmd, runinfo, _ = run.command("bremlo", *args)
    with open(log, "a") as out:
        return run.finish(cmd, runinfo, run.env(**env), stdout=out, stderr=subprocess.STDOUT).returncode


@pytest.mark.parametrize(
    "stream", ["device", "fifo-with-reader", "stdout-into-a-pipe", "stdout-into-a-log-file"]
)
def test_an_actual_testbed_named_as_a_stream_is_written_into_it(run, tmp_path, stream):
    # None of these is replaced: the device stays a device, the FIFO's reader
    # gets the testbed, and standard output shows it among the run's lines.
    (tmp_path / "lab").mkdir()
    if stream == "device":
        name = null_device(tmp_path / "lab")
    elif stream == "fifo-with-reader":
        name = str(tmp_path / "lab" / "actual.fifo")
        os.mkfifo(name)
    else:
        name = "/dev/stdout"
    before = sorted(os.listdir(tmp_path / "lab"))
    status = os.stat(name) if stream in ("device", "fifo-with-reader") else None
    args, env = bring_up(tmp_path, name)
    if stream == "stdout-into-a-log-file":
        log = tmp_path / "ci.log"
        log.write_text("earlier line of the job\n")
        inode = log.stat().st_ino
        assert run_into_log(run, args, env, log) == 0, log.read_text()
        output = log.read_text()
        assert output.startswith("earlier line of the job\n") and log.stat().st_ino == inode
        # the run's lines go on after the testbed
        assert output.index("\ndevices:\n") < output.index("Topology has been torn down."), output
    else:
        with fifo_reader(name) if stream == "fifo-with-reader" else contextlib.nullcontext() as got:
            result = run(*args, **env)
        assert result.returncode == 0, result.output
        output = got[0] if got is not None else result.output
    if stream != "device":
        assert sorted(actual_testbed_in(output)["devices"]) == ["sim-R1", "sim-R2"]
    if status is not None:
        after = os.stat(name)
        assert (after.st_ino, after.st_mode, after.st_rdev) == (status.st_ino, status.st_mode, status.st_rdev)
    assert sorted(os.listdir(tmp_path / "lab")) == before
