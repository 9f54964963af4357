"""`bremlo <command> --help` of the framework's tool lists the subcommand's own options."""

import argparse
import os
import subprocess
import sys

import pytest

BIN = os.path.dirname(sys.executable)
ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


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
def clean_flags(monkeypatch):
    """The visible options of the clean subcommand's parser, in parser order."""
    from bremlo.purvane.cli.commands import RunPurvane

    monkeypatch.setattr(sys, "argv", ["bremlo", "clean", "--help"])
    parser = RunPurvane().parser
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
