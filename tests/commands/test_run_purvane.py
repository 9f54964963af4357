"""`bremlo clean`: the subcommand and the framework command that runs it."""

import argparse
import os
import subprocess
import sys

import pytest

BIN = os.path.dirname(sys.executable)


def bremlo(*words, cwd, env=None):
    return subprocess.run(
        [os.path.join(BIN, "bremlo"), *map(str, words)],
        cwd=cwd,
        env=env,
        capture_output=True,
        text=True,
        timeout=120,
        check=False,
    )


@pytest.fixture
def commands():
    import bremlo.purvane.cli.commands as module

    return module


def test_class_attributes(commands):
    cls = commands.RunPurvane
    assert (cls.name, cls.help, cls.usage, cls.description, cls.__doc__) == (
        "clean",
        "runs the provided clean file",
        "{prog} [options]",
        "Runs a clean using the provided arguments",
        "Runs purvane",
    )
    from bremlo.cli.base import Command

    assert issubclass(cls, Command)


def test_saved_argument_vector_is_restored_for_main(commands, monkeypatch):
    original = ["bremlo", "clean", "--testbed-file", "tb.yaml"]
    monkeypatch.setattr(sys, "argv", original)
    cmd = commands.RunPurvane()
    assert cmd.original_sys_argv is original
    flags = {s for a in cmd.parser._actions for s in a.option_strings}
    assert {"--testbed-file", "--clean-file", "--runinfo-dir", "--watchdeck-callback-token"} <= flags
    assert not any(f.startswith("-") and not f.startswith("--") for f in flags)

    seen = []

    def fake_main(**kwargs):
        seen.append((sys.argv, kwargs))
        return 1

    monkeypatch.setattr(commands, "main", fake_main)
    sys.argv = ["something", "else"]
    original.append("--no-mail")  # changes inside the saved list stay
    assert cmd.run("ignored", "too") == 1
    assert seen == [(original, {"parser": cmd.parser})]
    assert seen[0][0] is original


def test_one_argument_goes_on_to_run(commands, monkeypatch, capsys):
    monkeypatch.setattr(sys, "argv", ["bremlo", "clean", "x"])
    commands.RunPurvane()
    assert capsys.readouterr().out == ""


def test_bare_clean_prints_help_and_exits_1(tmp_path):
    out = bremlo("clean", cwd=tmp_path)
    assert out.returncode == 1
    assert out.stdout.startswith("usage: bremlo clean [options]")
    assert "--testbed-file FILE" in out.stdout and "--clean-device-image" in out.stdout
    assert "DeprecationWarning" not in out.stdout + out.stderr


@pytest.mark.parametrize("help_word", ["--help", "-help"])
def test_clean_help_prints_merged_help_and_exits_0(tmp_path, help_word):
    out = bremlo("clean", "--runinfo-dir", tmp_path / "runs", help_word, cwd=tmp_path)
    assert out.returncode == 0, out.stderr
    # The orchestrator's own help flag keeps the single-dash spelling.
    assert out.stdout.startswith("usage: bremlo [-help]\n")
    assert "A tool to perform dynamic topology bringup" in out.stdout
    assert "bremlo clean -logical_testbed_file=/path/to/logical_testbed.yaml" in out.stdout
    assert not (tmp_path / "runs").exists()


@pytest.fixture
def clean_flags(commands, monkeypatch):
    """The visible options of the clean subcommand's parser, in parser order."""
    monkeypatch.setattr(sys, "argv", ["bremlo", "clean", "--help"])
    parser = commands.RunPurvane().parser
    flags = [f for a in parser._actions if a.help is not argparse.SUPPRESS for f in a.option_strings]
    assert "--testbed-file" in flags and "--orchestrator" in flags
    return flags


@pytest.mark.parametrize("help_word", ["--help", "-help"])
def test_clean_help_lists_every_clean_option(tmp_path, clean_flags, help_word):
    out = bremlo("clean", help_word, cwd=tmp_path)
    assert out.returncode == 0, out.stderr
    assert out.stdout.startswith("usage: bremlo [-help]\n")
    positions = [out.stdout.find(f"  {flag} ") for flag in clean_flags]
    assert -1 not in positions, [f for f, p in zip(clean_flags, positions, strict=True) if p < 0]
    assert positions == sorted(positions)
    assert not (tmp_path / "runinfo").exists()


def test_clean_help_with_an_orchestrator_adds_its_options_after_the_clean_ones(tmp_path, clean_flags):
    env = dict(os.environ, PYTHONPATH=os.path.join(ROOT, "examples", "orchestrator"))
    out = bremlo("clean", "--orchestrator", "sim_topology.SimTopology", "--help", cwd=tmp_path, env=env)
    assert out.returncode == 0, out.stderr
    last_clean = max(out.stdout.find(f"  {flag} ") for flag in clean_flags)
    worker = out.stdout.find("  -logical_testbed_file FILE")
    assert min(out.stdout.find(f"  {flag} ") for flag in clean_flags) > 0
    assert worker > last_clean
    assert "-tb_yaml_output_file_name FILE" in out.stdout[worker:]


def test_rejected_command_line_exits_1(tmp_path):
    out = bremlo("clean", "--clean-devices", "--testbed-file", "--no-mail", cwd=tmp_path)
    assert out.returncode == 1


@pytest.mark.parametrize("words, status, text", [((), 0, "clean"), (("nosuch",), 2, "unknown command")])
def test_bremlo_lists_its_subcommands(tmp_path, words, status, text):
    out = bremlo(*words, cwd=tmp_path)
    assert out.returncode == status
    assert text in out.stdout + out.stderr
    assert "runs the provided clean file" in out.stdout + out.stderr


ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


@pytest.mark.parametrize("clean_file, status", [("clean.yaml", 0), ("clean-missing-image.yaml", 1)])
def test_clean_run_exit_status_and_run_directory(tmp_path, clean_file, status):
    env = {k: v for k, v in os.environ.items() if k != "BREMLO_QUILMO_URL"}
    out = subprocess.run(
        [os.path.join(BIN, "bremlo"), "clean", "--testbed-file", "examples/testbed.yaml"]
        + ["--clean-file", f"examples/{clean_file}", "--no-mail"]
        + ["--runinfo-dir", str(tmp_path / "runinfo"), "--archive-dir", str(tmp_path / "archive")],
        cwd=ROOT,  # the example clean files name their images relative to it
        env=env,
        capture_output=True,
        text=True,
        timeout=120,
        check=False,
    )
    assert out.returncode == status, out.stdout + out.stderr
    assert "DeprecationWarning" not in out.stdout + out.stderr
    (run_dir,) = (tmp_path / "runinfo").iterdir()
    assert run_dir.name.startswith("Purvane_")
    names = {p.name for p in run_dir.iterdir()}
    assert {
        "Purvane.log",
        "env.txt",
        "testbed.static.yaml",
        "testbed.clean.yaml",
        "clean_config.yaml",
    } <= names
    assert len(list((tmp_path / "archive").glob("*/Purvane_*.zip"))) == 1
