"""Option table of the bring-up worker, and the checks that take both tables
(the manager's own table is in tests/manager_cli_options)."""

import argparse
import sys

import pytest
from bremlo.bringup import bringup_cli_options as worker_table
from bremlo.bringup import manager_cli_options as manager_table
from bremlo.clean.utils import ArgsParseError, ArgvQuotingParser
from option_layout import layout, new_parser

LEVELS = ["debug", "info", "warning", "error", "critical"]
H2 = (
    "User-specified testbed configuration that may contain actual static device configuration and logical "
    "device constraints.  Logical devices are placeholders for actual devices.  "
)
H3 = (
    "The name of the synthesized bremlo testbed YAML file that is created after a topology has been launched."
)


@pytest.fixture
def worker_parser():
    return new_parser(worker_table.populate_base_bringup_parser)


def test_module_surfaces():
    assert worker_table.__doc__ == " A CLI parser for BringUpWorkerBase "
    assert worker_table.__all__ == ["populate_base_bringup_parser"]
    assert worker_table.populate_base_bringup_parser.__doc__ == " Add bringup options to a parser. "
    assert manager_table.__doc__ == " A CLI parser for BringUp "
    assert manager_table.__all__ == ["populate_bringup_manager_parser"]
    assert manager_table.__purvane_infra__ is True
    assert (
        manager_table.populate_bringup_manager_parser.__doc__ == " Add bringup manager options to a parser. "
    )


# ----------------------------------------------------------------- worker --


def test_worker_table_layout_and_defaults(worker_parser):
    assert layout(worker_parser) == [
        ("-help", "help", "options"),
        ("-bringup_log_level", "bringup_log_level", "Bringup Logging options"),
        ("-testbed_file", "testbed_file", "Bringup bremlo Integration options"),
        ("-logical_testbed_file", "logical_testbed_file", "Bringup bremlo Integration options"),
        ("-tb_yaml_output_file_name", "tb_yaml_output_file_name", "Bringup bremlo Integration options"),
        ("-topology_name", "topology_name", "Bringup bremlo Integration options"),
        ("-skip_teardown", "skip_teardown", "options"),
        ("-interactive", "interactive", "Bringup bremlo Unit Test Enablement options"),
    ]
    assert [group.description for group in worker_parser._action_groups[2:]] == [None, None, None]
    assert vars(worker_parser.parse_args([])) == {
        "help": False,
        "bringup_log_level": None,
        "testbed_file": None,
        "logical_testbed_file": None,
        "tb_yaml_output_file_name": None,
        "topology_name": None,
        "skip_teardown": None,
        "interactive": None,
    }


@pytest.mark.parametrize(
    "words, dest, value",
    [
        (["-help"], "help", True),
        (["-skip_teardown"], "skip_teardown", True),
        (["-interactive", "False"], "interactive", False),
        (["-interactive", "1"], "interactive", 1),
        (["-interactive", "[1, 'a']"], "interactive", [1, "a"]),
        (["-interactive", "{'k': None}"], "interactive", {"k": None}),
        (["-bringup_log_level", "DEBUG"], "bringup_log_level", "debug"),
        (["-bringup_log_level=Critical"], "bringup_log_level", "critical"),
        (["-testbed_file", "a.yaml", "-testbed_file", "b.yaml"], "testbed_file", "b.yaml"),
        (["-logical_testbed_file", "l.yaml"], "logical_testbed_file", "l.yaml"),
        (["-tb_yaml_output_file_name", "out.yaml"], "tb_yaml_output_file_name", "out.yaml"),
        (["-topology_name", "t1"], "topology_name", "t1"),
    ],
)
def test_worker_options_parse(worker_parser, words, dest, value):
    assert getattr(worker_parser.parse_args(words), dest) == value


@pytest.mark.parametrize(
    "words",
    [
        ["-interactive", "yes"],
        ["-bringup_log_level", "loud"],
        ["-testbed_file"],
        ["-help=1"],
        ["-skip_teardown", "extra"],
    ],
)
def test_worker_parser_rejects(worker_parser, words):
    with pytest.raises(ArgsParseError):
        worker_parser.parse_args(words)


@pytest.mark.parametrize("prog, shown", [("/opt/bin/topo-bringup", True), ("/usr/bin/purvane", False)])
def test_worker_help_shows_only_user_facing_options(monkeypatch, prog, shown):
    monkeypatch.setattr(sys, "argv", [prog])
    parser = new_parser(worker_table.populate_base_bringup_parser)
    usage, text = parser.format_usage(), parser.format_help()
    for always in ("-logical_testbed_file FILE", "-tb_yaml_output_file_name FILE"):
        assert always in usage and always in text
    for hidden in ("-help", "-testbed_file", "-skip_teardown", "-interactive"):
        assert hidden not in text
    for conditional in ("-bringup_log_level", "-topology_name"):
        assert (conditional in usage) == shown and (conditional in text) == shown
    flat = " ".join(text.split())
    assert " ".join(H2.split()) in flat and H3 in flat


def test_worker_help_texts_pass_through_the_framework_when_the_table_is_built(monkeypatch):
    calls = []

    def decide(text):
        calls.append((text, len(parser._actions)))
        return argparse.SUPPRESS if text.startswith("Optional") else "shown: " + text

    monkeypatch.setattr(worker_table, "help_suppress_purvane", decide)
    parser = ArgvQuotingParser(add_help=False)
    worker_table.populate_base_bringup_parser(parser=parser)
    assert calls == [("Logging level for the bringup module.", 1), ("Optional topology name.", 5)]
    helps = {action.dest: action.help for action in parser._actions}
    assert helps["bringup_log_level"] == "shown: Logging level for the bringup module."
    assert helps["topology_name"] == argparse.SUPPRESS
    assert helps["logical_testbed_file"] == H2 and helps["tb_yaml_output_file_name"] == H3


def test_worker_converter_is_read_from_the_module(monkeypatch):
    monkeypatch.setattr(worker_table, "force_lower_str", lambda text: text.strip().lower())
    parser = new_parser(worker_table.populate_base_bringup_parser)
    assert parser.parse_args(["-bringup_log_level", " INFO "]).bringup_log_level == "info"


# ------------------------------------------------------------ both tables --


@pytest.mark.parametrize(
    "first, second, added_before_clash",
    [
        (worker_table.populate_base_bringup_parser, worker_table.populate_base_bringup_parser, []),
        (
            worker_table.populate_base_bringup_parser,
            manager_table.populate_bringup_manager_parser,
            ["-clean_file"],
        ),
        (manager_table.populate_bringup_manager_parser, worker_table.populate_base_bringup_parser, ["-help"]),
    ],
)
def test_conflicting_tables_fail_on_the_first_clash(first, second, added_before_clash):
    parser = new_parser(first)
    before = len(parser._actions)
    with pytest.raises(argparse.ArgumentError, match="conflicting option string"):
        second(parser)
    # Only the options that came before the clash were added.
    assert [action.option_strings[0] for action in parser._actions[before:]] == added_before_clash


@pytest.mark.parametrize(
    "populate", [worker_table.populate_base_bringup_parser, manager_table.populate_bringup_manager_parser]
)
@pytest.mark.parametrize(
    "args, kwargs", [((), {}), ((ArgvQuotingParser(add_help=False), 1), {}), ((), {"other": 1})]
)
def test_wrong_arguments_raise_type_error(populate, args, kwargs):
    with pytest.raises(TypeError):
        populate(*args, **kwargs)
