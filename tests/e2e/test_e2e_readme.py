"""The README's examples, run as a user pastes them in a checkout: the
commands of its code blocks, with the files its sections say to save, and
the example that `bremlo clean --help` shows."""

import os
import re
import shlex
import subprocess

import pytest
import yaml
from wholerun import BIN, EXAMPLES, ROOT, RUN_TIMEOUT, Run

with open(os.path.join(ROOT, "README.md"), encoding="utf-8") as fh:
    README = fh.read()


def section(title):
    """The README's section `title`, up to the next one."""
    start = README.index(f"\n## {title}\n")
    end = README.find("\n## ", start + 1)
    return README[start : end if end >= 0 else len(README)]


def commands(text):
    """The `bremlo` commands of a text's code blocks (fenced `sh`, or
    indented), each joined into one line."""
    blocks = re.findall(r"```sh\n(.*?)```", text, re.DOTALL)
    blocks += [
        re.sub(r"^    ", "", block, flags=re.MULTILINE) for block in re.findall(r"\n\n((?:    .*\n)+)", text)
    ]
    lines = [line.strip() for block in blocks for line in block.replace("\\\n", " ").splitlines()]
    return [line for line in lines if ".venv/bin/bremlo " in line]


def saved_files(text):
    """{name: content} of the code blocks that a text says to save as
    `name`, in the sentence just before each."""
    return dict(re.findall(r"`([\w.-]+)`[^`\n]*:\n\n```\w+\n(.*?)```", text, re.DOTALL))


def pasted(run, tmp_path, command, files=None):
    """Runs `command` with bash in a checkout of its own (the examples, the
    virtual environment as .venv and `files`); the finished run."""
    checkout = tmp_path / "checkout"
    checkout.mkdir()
    (checkout / "examples").symlink_to(EXAMPLES)
    (checkout / ".venv").symlink_to(os.path.dirname(BIN))
    for name, text in (files or {}).items():
        (checkout / name).write_text(text)
    words = shlex.split(command)
    runinfo = str(checkout / words[words.index("--runinfo-dir") + 1])
    archive = str(checkout / words[words.index("--archive-dir") + 1])
    run.given(words, runinfo)
    proc = subprocess.run(
        ["bash", "-c", command], cwd=checkout, env=run.env(), stdin=subprocess.DEVNULL,
        stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, timeout=RUN_TIMEOUT, check=False,
    )  # fmt: skip
    run.ended(runinfo, proc.returncode)
    return Run(proc, proc.stdout, runinfo, archive)


SHOWN_RUNS = commands(section("Running a clean")) + commands(section("Running a clean with bring-up"))


def test_the_readme_shows_a_clean_and_a_bring_up():
    assert len(SHOWN_RUNS) == 2, SHOWN_RUNS


@pytest.mark.parametrize("command", SHOWN_RUNS, ids=["clean", "bring-up"])
def test_the_runs_the_readme_shows_work_as_pasted(run, tmp_path, command):
    result = pasted(run, tmp_path, command)
    assert result.returncode == 0, result.output
    assert set(result.device_results().values()) == {"passed"}, result.output


@pytest.mark.parametrize(
    "title, files, results, said",
    [
        (
            "Writing a cleaner",
            {"my_cleaners.py", "my_clean.yaml"},
            {"uut": "passed", "edge2": "passed"},
            "Device edge1: images checked",
        ),
        (
            "Writing an orchestrator",
            {"lab_topology.py"},
            {"R1": "passed", "R2": "passed"},
            "Device lab-R1 (R1) passed the clean",
        ),
    ],
)
def test_the_writing_examples_work_as_pasted(run, tmp_path, title, files, results, said):
    text = section(title)
    assert set(saved_files(text)) == files
    [command] = commands(text)
    if title == "Writing an orchestrator":
        command += " -tb_yaml_output_file_name=runs/actual.yaml"
    result = pasted(run, tmp_path, command, saved_files(text))
    assert result.returncode == 0, result.output
    assert result.device_results() == results
    assert said in result.read("Purvane.log")
    if title == "Writing a cleaner":
        assert "Device uut: PASSED cleaner ImageCheck" in result.read("report.txt")
        assert "1 image(s) checked" in result.read("report.json")
    else:
        # Each lab device has its logical device's interfaces, and the
        # logical names are no devices of the lab.
        actual = yaml.safe_load((tmp_path / "checkout" / "runs" / "actual.yaml").read_text())
        assert set(actual["devices"]) == set(actual["topology"]) == {"lab-R1", "lab-R2"}, actual
        assert actual["topology"]["lab-R1"]["interfaces"]["Ethernet1"]["ipv4"] == "10.0.12.1/24"
        assert actual["topology"]["lab-R1"]["interfaces"]["Loopback0"]["ipv4"] == "1.1.1.1/32"


@pytest.mark.parametrize(
    "devices_section",
    ["devices:\n  uut:\n    images: [examples/images/cat9k-universalk9.bin]\n", ""],
    ids=["one-device-listed", "no-devices-section"],
)
def test_the_readme_cleaner_has_images_for_each_device_it_cleans(run, tmp_path, devices_section):
    files = saved_files(section("Writing a cleaner"))
    files["my_clean.yaml"] = files["my_clean.yaml"].split("\ndevices:\n")[0] + "\n" + devices_section
    [command] = commands(section("Writing a cleaner"))
    result = pasted(run, tmp_path, command, files)
    assert result.returncode == 0, result.output
    assert result.device_results() == {"uut": "passed", "edge2": "passed"}


def test_the_help_example_works_with_real_files(run, tmp_path):
    shown = subprocess.run(
        [os.path.join(BIN, "bremlo"), "clean", "--help"], cwd=tmp_path, env=run.env(),
        capture_output=True, text=True, timeout=RUN_TIMEOUT, check=False,
    )  # fmt: skip
    assert shown.returncode == 0, shown.stdout + shown.stderr
    [example] = re.findall(r"^      (bremlo .*)$", shown.stdout.split("Examples:")[1], re.MULTILINE)
    for placeholder, real in [
        ("/path/to/logical_testbed.yaml", "examples/logical_testbed.yaml"),
        ("/path/to/clean.yaml", "examples/clean-bringup.yaml"),
        ("module.class", "sim_topology.SimTopology"),
    ]:
        assert placeholder in example
        example = example.replace(placeholder, real)
    command = (
        f"PYTHONPATH=examples/orchestrator .venv/bin/{example}"
        " --runinfo-dir runs/runinfo --archive-dir runs/archive --no-mail"
    )
    result = pasted(run, tmp_path, command)
    assert result.returncode == 0, result.output
    assert result.device_results() == {"R1": "passed", "R2": "passed"}
