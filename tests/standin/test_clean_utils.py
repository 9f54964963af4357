"""The framework's clean utilities, bring-up exceptions and text helpers."""

import argparse
import copy
import sys

import pytest
import yaml
from bremlo import topology
from bremlo.bringup import exceptions
from bremlo.clean import utils
from bremlo.utils.strings import force_lower_str


@pytest.fixture
def argv(monkeypatch):
    def set_argv(*words, prog="/usr/bin/purvane"):
        monkeypatch.setattr(sys, "argv", [prog, *words])

    return set_argv


def table_parser():
    parser = utils.ArgvQuotingParser(add_help=False)
    parser.prog = "purvane"
    parser.add_argument("-testbed_file", metavar="FILE")
    parser.add_argument("-topology_name")
    parser.add_argument("-clean_devices", nargs="*")
    parser.add_argument("-flag", action="store_true")
    parser.add_argument("-loglevel")
    return parser


# ------------------------------------------------------------------ parser --


@pytest.mark.parametrize(
    "words, expected",
    [
        ([], {"flag": False}),
        (["-testbed_file=/x.yaml"], {"testbed_file": "/x.yaml", "flag": False}),
        (["-testbed_file", "/x.yaml", "-flag"], {"testbed_file": "/x.yaml", "flag": True}),
        (["-clean_devices"], {"clean_devices": [], "flag": False}),
        # Options of other tables and stray words are ignored, never abbreviations.
        (["clean", "-pdb", "-topology", "t1", "-test"], {"flag": False}),
        (["-topology_name", "t1", "-fla"], {"topology_name": "t1", "flag": False}),
    ],
)
def test_parse_keeps_only_given_and_non_none_values(argv, words, expected):
    argv(*words)
    assert utils.parse_cli_args(table_parser()) == expected


@pytest.mark.parametrize("words", [["-testbed_file"], ["-flag=1"]])
def test_rejected_command_line_raises_args_parse_error(argv, words):
    argv(*words)
    with pytest.raises(utils.ArgsParseError) as info:
        utils.parse_cli_args(table_parser())
    assert type(info.value).__name__ == "ArgsParseError"
    assert isinstance(info.value, Exception)


def test_usage_and_help_formatting():
    parser = table_parser()
    usage = parser.format_usage()
    assert usage.startswith("usage: purvane [") and usage.endswith("\n")
    parser.description = "Tool description"
    parser.usage = argparse.SUPPRESS
    assert parser.format_usage() == ""
    assert not parser.format_help().startswith("usage")
    assert "Tool description" in parser.format_help()


@pytest.mark.parametrize("defined", ["-help", "--help"])
@pytest.mark.parametrize("given", ["-help", "--help"])
def test_help_flags_in_either_spelling_print_help_and_exit_0(argv, capsys, defined, given):
    parser = table_parser()
    parser.add_argument(defined, action="help", help="show this help message and exit")
    argv(given)
    with pytest.raises(SystemExit) as info:
        utils.parse_cli_args(parser)
    assert info.value.code == 0
    assert "show this help message and exit" in capsys.readouterr().out


def test_help_flag_with_help_destination_is_set_by_either_spelling(argv):
    parser = table_parser()
    parser.add_argument("-help", action="store_true")
    argv("--help")
    assert utils.parse_cli_args(parser)["help"] is True


def test_foreign_parser_raises_instead_of_exiting(argv):
    parser = argparse.ArgumentParser(prog="bremlo clean")
    parser.add_argument("--testbed-file", dest="testbed_file")
    argv("clean", "--testbed-file", "tb.yaml", "--other")
    assert utils.parse_cli_args(parser) == {"testbed_file": "tb.yaml"}
    argv("--testbed-file")
    with pytest.raises(utils.ArgsParseError):
        utils.parse_cli_args(parser)
    assert "error" not in vars(parser)


@pytest.mark.parametrize(
    "prog, shown",
    [("/opt/x/dyntopo-bringup", True), ("bringup", True), ("/usr/bin/purvane", False), ("bremlo", False)],
)
def test_help_suppress_purvane_shows_text_only_for_bringup_tools(argv, prog, shown):
    argv(prog=prog)
    assert utils.help_suppress_purvane("text") == ("text" if shown else argparse.SUPPRESS)


def test_bringup_globals_is_one_list_of_workers():
    assert isinstance(utils.bringup_globals["bringup_instances"], list)


# -------------------------------------------------------------- image sets --


@pytest.mark.parametrize(
    "cliargs, expected",
    [
        ({}, []),
        ({"device_image": None, "clean_separator": ":"}, []),
        (
            {
                "device_image": [["R1:http://srv:80/a.bin", "R1:/b.bin"], ["R2:/c.bin"]],
                "os_image": [["linux:/os.bin"]],
                "group_image": [["g1:/g.bin"]],
                "platform_image": [["n9k:/p.bin"]],
            },
            [
                {
                    "device": {"R1": ["http://srv:80/a.bin", "/b.bin"], "R2": ["/c.bin"]},
                    "os": {"linux": ["/os.bin"]},
                    "group": {"g1": ["/g.bin"]},
                    "platform": {"n9k": ["/p.bin"]},
                }
            ],
        ),
        (
            {
                "device_image_deprecated": [["R1=/old.bin"]],
                "os_image_deprecated": [["ios=/i.bin"]],
                "clean_separator": "=",
            },
            [{"device": {"R1": ["/old.bin"]}, "os": {"ios": ["/i.bin"]}}],
        ),
        (
            {"image_set": [['{"device": {"R1": ["/j.bin"]}}', '{"os": {}}']], "os_image": [["ios:/i.bin"]]},
            [{"os": {"ios": ["/i.bin"]}}, {"device": {"R1": ["/j.bin"]}}, {"os": {}}],
        ),
    ],
)
def test_image_sets(cliargs, expected):
    assert utils.get_image_sets(cliargs) == expected


@pytest.mark.parametrize(
    "cliargs",
    [
        {"device_image": [["R1/no-separator.bin"]]},
        {"os_image": [[":/no-name.bin"]]},
        {"image_set": [['["not", "a", "mapping"]']]},
        {"image_set": [["{not json"]]},
        {"image_set": [['{"device": 5}']]},
        {"image_set": [['{"os": ["ios:/i.bin"]}']]},
    ],
)
def test_bad_image_options_raise_value_error(cliargs):
    with pytest.raises(ValueError):
        utils.get_image_sets(cliargs)


# ----------------------------------------------------------- clean devices --


@pytest.mark.parametrize(
    "value, expected",
    [
        (None, None),
        ([], []),
        ("", []),
        ("dev1 dev2", [["dev1", "dev2"]]),
        ("dev1, dev2", [["dev1", "dev2"]]),
        ("[[dev1, dev2], dev3]", [["dev1", "dev2"], ["dev3"]]),
        ("['a', 'b']", [["a", "b"]]),
        ("[['a','b'],'c']", [["a", "b"], ["c"]]),
        ("[true, 123]", [["true", "123"]]),
        (["a", ["b", "c"]], [["a"], ["b", "c"]]),
    ],
)
def test_validate_clean_devices(value, expected):
    assert utils.validate_clean_devices(value) == expected


@pytest.mark.parametrize("value", ["[dev1, [dev2", "[{a: 1}]", 42, "[[a, [b]]]"])
def test_unreadable_clean_devices_raise(value):
    with pytest.raises((TypeError, ValueError)):
        utils.validate_clean_devices(value)


def test_malformed_clean_devices_name_the_text():
    # The message is all the user sees of the failure: it must quote what was typed.
    with pytest.raises(ValueError, match=r"Cannot read the clean devices '\[\[a, b'"):
        utils.validate_clean_devices("[[a, b")


# ---------------------------------------------------- saved configuration --


class SomeCleaner:
    pass


def test_save_clean_config_writes_a_plain_masked_copy(tmp_path):
    cleaninfo = {
        "cleaners": {"SomeCleaner": {"module": utils, "class": SomeCleaner, "devices": ["R1"]}},
        # a device called links has settings like any other
        "devices": {
            "R1": {"images": ["/a.bin"], "Enable_Password": "pw", "api_token": None},
            "links": {"auth_token": "pw"},
        },
        "extra": object(),
        "bringup": {},
    }
    devices_before = copy.deepcopy(cleaninfo["devices"])
    assert utils.save_clean_config_to_file(cleaninfo, str(tmp_path)) is None
    assert cleaninfo["devices"] == devices_before
    assert cleaninfo["cleaners"]["SomeCleaner"]["module"] is utils
    assert cleaninfo["cleaners"]["SomeCleaner"]["class"] is SomeCleaner

    saved = yaml.safe_load((tmp_path / "clean_config.yaml").read_text())
    assert list(saved) == ["cleaners", "devices", "extra", "bringup"]
    assert saved["cleaners"]["SomeCleaner"] == {
        "module": "bremlo.clean.utils",
        "class": f"{__name__}.SomeCleaner",
        "devices": ["R1"],
    }
    assert saved["devices"]["R1"] == {"images": ["/a.bin"], "Enable_Password": "***", "api_token": None}
    assert saved["devices"]["links"] == {"auth_token": "***"}
    assert saved["extra"].startswith("<object object")


def test_saved_config_text_is_the_safe_dumpers_text(tmp_path):
    # Written through libyaml's emitter, the file reads exactly as the
    # pure-Python safe dumper writes it, quoting and folding included.
    cleaninfo = {
        "devices": {
            "R1": {
                "images": ["/a.bin", "long path " * 20],
                "note": "two\nlines\n",
                "snow": "\u2603 \U0001f600",
            },
            "R2": {"values": ["yes", "null", "", " lead", "a: b", "#x", 1.5, float("inf"), True, None]},
        },
        7: {"nested": [[1, 2], {"k": "v"}]},
    }
    utils.save_clean_config_to_file(cleaninfo, str(tmp_path))
    expected = yaml.dump(cleaninfo, Dumper=yaml.SafeDumper, default_flow_style=False, sort_keys=False)
    assert (tmp_path / "clean_config.yaml").read_text() == expected


def test_save_clean_config_without_directory_does_nothing(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    assert utils.save_clean_config_to_file({"devices": {}}, None) is None
    assert list(tmp_path.iterdir()) == []


def test_cleandefs_are_renamed_to_actual_device_names():
    testbed = topology.Testbed({"devices": {"xr-1": {"alias": "R1"}, "xr-2": {}}})
    first = {"devices": ["R1", "xr-2", "unknown"]}
    second = {"devices": ["R1"], "class": SomeCleaner}
    utils.update_cleandefs_with_actual_device_names(testbed, first, second, {"no": "devices"})
    assert first["devices"] == ["xr-1", "xr-2", "unknown"]
    assert second["devices"] == ["xr-1"]
    untouched = {"devices": ["R1"]}
    utils.update_cleandefs_with_actual_device_names(None, untouched)
    assert untouched == {"devices": ["R1"]}


# ------------------------------------------------------ other framework names --


@pytest.mark.parametrize("value, expected", [("DEBUG", "debug"), ("Info", "info"), (3, "3")])
def test_force_lower_str(value, expected):
    assert force_lower_str(value) == expected


@pytest.mark.parametrize("with_traceback", [True, False])
def test_user_exception_names_the_original_and_keeps_it_as_cause(with_traceback):
    original = ValueError("launch failed")
    if with_traceback:
        try:
            raise original
        except ValueError:
            pass
    else:
        original.__traceback__ = None
    carrier = exceptions.BringupExceptionWithTraceback(original)
    first, second = carrier.get_user_exception(), carrier.get_user_exception()
    assert first is not second
    assert isinstance(first, exceptions.BringupError)
    assert str(first).startswith("ValueError: launch failed\n")
    assert ("raise original" in str(first)) == with_traceback
    assert first.__cause__ is original
    with pytest.raises(exceptions.BringupError):
        raise first


def test_bringup_exception_classes_are_ordinary():
    for cls in (
        exceptions.FailedToCreateBringupWorker,
        exceptions.TopologyTerminatedDueToSignal,
        exceptions.BringupError,
    ):
        assert issubclass(cls, Exception)
    assert str(exceptions.TopologyTerminatedDueToSignal()) == ""


def test_saving_the_same_configuration_again_leaves_the_file(tmp_path, monkeypatch):
    monkeypatch.setattr(utils, "_last_saved", None)
    shared = {"images": ["/a.bin"]}
    cleaninfo = {"devices": {"R1": shared, "R2": shared, "R3": {"zero": 0.0, "n": 1}}}
    path = tmp_path / "clean_config.yaml"

    def saved_again(changed):
        utils.save_clean_config_to_file(cleaninfo, str(tmp_path))
        first = path.stat()
        utils.save_clean_config_to_file(changed, str(tmp_path))
        second = path.stat()
        expected = yaml.dump(
            utils._plain(changed), Dumper=yaml.SafeDumper, default_flow_style=False, sort_keys=False
        )
        assert path.read_text() == expected
        return (second.st_ino, second.st_mtime_ns) != (first.st_ino, first.st_mtime_ns)

    assert not saved_again(copy.deepcopy(cleaninfo))
    # What the dumper writes apart is written again.
    variants = {
        "a float's sign": {"devices": {"R1": shared, "R2": shared, "R3": {"zero": -0.0, "n": 1}}},
        "a number for a boolean": {"devices": {"R1": shared, "R2": shared, "R3": {"zero": 0.0, "n": True}}},
        "key order": {"devices": {"R2": shared, "R1": shared, "R3": {"zero": 0.0, "n": 1}}},
        "shared no longer": {
            "devices": {"R1": {"images": ["/a.bin"]}, "R2": shared, "R3": {"zero": 0.0, "n": 1}}
        },
    }
    for name, changed in variants.items():
        assert saved_again(changed), name

    # A file replaced meanwhile is written again, and only the next save compares.
    utils.save_clean_config_to_file(cleaninfo, str(tmp_path))
    path.write_text("edited\n")
    utils.save_clean_config_to_file(cleaninfo, str(tmp_path))
    assert path.read_text().startswith("devices:")
    before = path.stat().st_ino
    utils.save_clean_config_to_file(cleaninfo, str(tmp_path))
    assert path.stat().st_ino != before

    # What a run left between its two saves (the last save above) never
    # costs the next run its own.
    other = tmp_path / "other-run"
    other.mkdir()
    utils.save_clean_config_to_file(cleaninfo, str(other))
    kept = (other / "clean_config.yaml").stat().st_ino
    utils.save_clean_config_to_file(copy.deepcopy(cleaninfo), str(other))
    assert (other / "clean_config.yaml").stat().st_ino == kept
