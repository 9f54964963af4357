"""Option table of the bring-up manager."""

import pytest
from bremlo.bringup import manager_cli_options as manager_table
from bremlo.clean.utils import ArgsParseError
from option_layout import layout, new_parser


@pytest.fixture
def manager_parser():
    return new_parser(manager_table.populate_bringup_manager_parser)


def test_manager_table_layout_and_defaults(manager_parser):
    assert layout(manager_parser) == [
        ("-clean_file", "clean_files", "Clean"),
        ("-bringup_log_level", "bringup_log_level", "options"),
        ("-orchestrator", "orchestrator", "Bringup Orchestrator selection"),
    ]
    assert vars(manager_parser.parse_args([])) == {
        "clean_files": None,
        "bringup_log_level": None,
        "orchestrator": None,
    }
    assert "-" not in manager_parser.format_help().replace("usage: tool", "")


@pytest.mark.parametrize(
    "words, dest, value",
    [
        (["-clean_file", "a.yaml", "b.yaml"], "clean_files", ["a.yaml", "b.yaml"]),
        (["-clean_file", "a.yaml", "b.yaml", "-clean_file", "c.yaml"], "clean_files", ["c.yaml"]),
        (["-orchestrator", "pkg.module.Orchestrator"], "orchestrator", "pkg.module.Orchestrator"),
        (["-bringup_log_level", "WARNING"], "bringup_log_level", "warning"),
    ],
)
def test_manager_options_parse(manager_parser, words, dest, value):
    assert getattr(manager_parser.parse_args(words), dest) == value


@pytest.mark.parametrize(
    "words", [["-clean_file"], ["-bringup_log_level", "verbose"], ["-orchestrator"], ["-bringup_log_level"]]
)
def test_manager_parser_rejects(manager_parser, words):
    with pytest.raises(ArgsParseError):
        manager_parser.parse_args(words)
