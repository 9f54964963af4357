"""The option table, in both spellings, and what it parses to."""

import argparse
import logging
import os
import sys

import pytest

GROUPS = [
    "Testbed",
    "Clean",
    "Logging",
    "Notification options",
    "Bringup Orchestrator selection",
    "Debugging",
    "Zandery Integration",
    "Watchdeck",
]

# destination -> legacy words; the current spelling is derived from them.
WORDS = {
    "testbed_file": "testbed_file",
    "clean_files": "clean_file",
    "clean_devices": "clean_devices",
    "device_image_deprecated": "clean_image",
    "os_image_deprecated": "clean_platform",
    "clean_separator": "clean_separator",
    "device_image": "clean_device_image",
    "os_image": "clean_os_image",
    "group_image": "clean_group_image",
    "platform_image": "clean_platform_image",
    "image_set": "clean_image_json",
    "loglevel": "loglevel",
    "no_logdir": "no_logdir",
    "no_upload": "no_upload",
    "runinfo_dir": "runinfo_dir",
    "archive_dir": "archive_dir",
    "no_archive_subdir": "no_archive_subdir",
    "logdir": "logdir",
    "no_mail": "no_mail",
    "orchestrator": "orchestrator",
    "debug": "debug",
    "submitter": "submitter",
    "related_id": "related_id",
    "result_id": "result_id",
    "result_postback_url": "result_postback_url",
    "result_postback_token": "result_postback_token",
    "watchdeck": "watchdeck",
    "watchdeck_host": "watchdeck_host",
    "watchdeck_port": "watchdeck_port",
    "watchdeck_callback_url": "watchdeck_callback_url",
    "watchdeck_callback_token": "watchdeck_callback_token",
}

HIDDEN = {
    "device_image_deprecated",
    "os_image_deprecated",
    "clean_separator",
    "no_logdir",
    "logdir",
    "submitter",
    "related_id",
    "result_id",
    "result_postback_url",
    "result_postback_token",
}


def flag(dest, legacy):
    words = WORDS[dest]
    return "-" + words if legacy else "--" + words.replace("_", "-")


def build(pm, commandline=True, legacy=True):
    parser = argparse.ArgumentParser(add_help=False, allow_abbrev=False)
    assert pm.add_parser_arguments(parser, commandline, legacy) is None
    return parser


def parse(parser, words):
    return vars(parser.parse_args(words))


@pytest.mark.parametrize("legacy", [True, False])
def test_table_groups_flags_and_destinations(pm, legacy, monkeypatch):
    monkeypatch.setattr(sys, "argv", ["/usr/bin/purvane"])
    parser = build(pm, legacy=legacy)
    groups = [g.title for g in parser._action_groups if g._group_actions]
    assert groups == GROUPS
    actions = [a for a in parser._actions]
    assert len(actions) == 31
    for action in actions:
        assert action.option_strings == [flag(action.dest, legacy)]
        assert (action.help == argparse.SUPPRESS) == (action.dest in HIDDEN)


@pytest.mark.parametrize("legacy", [True, False])
def test_defaults_when_nothing_is_given(pm, legacy):
    values = parse(build(pm, legacy=legacy), [])
    assert values == {
        "testbed_file": None,
        "clean_files": None,
        "clean_devices": None,
        "device_image_deprecated": None,
        "os_image_deprecated": None,
        "clean_separator": ":",
        "device_image": None,
        "os_image": None,
        "group_image": None,
        "platform_image": None,
        "image_set": None,
        "loglevel": None,
        "no_logdir": False,
        "no_upload": False,
        "runinfo_dir": os.path.join(pm.DEFAULT_DIR_LOG, "runinfo"),
        "archive_dir": os.path.join(pm.DEFAULT_DIR_LOG, "archive"),
        "no_archive_subdir": False,
        "logdir": None,
        "no_mail": False,
        "orchestrator": None,
        "debug": None,
        "submitter": None,
        "related_id": None,
        "result_id": None,
        "result_postback_url": None,
        "result_postback_token": None,
        "watchdeck": False,
        "watchdeck_host": "localhost",
        "watchdeck_port": "",
        "watchdeck_callback_url": None,
        "watchdeck_callback_token": None,
    }


@pytest.mark.parametrize("legacy", [True, False])
@pytest.mark.parametrize(
    "words, expected",
    [
        (
            [("device_image", ["a:1", "b:2"]), ("device_image", ["c:3"])],
            {"device_image": [["a:1", "b:2"], ["c:3"]]},
        ),
        ([("clean_devices", [])], {"clean_devices": []}),
        (
            [("clean_files", ["a.yaml"]), ("clean_files", ["b.yaml", "c.yaml"])],
            {"clean_files": ["b.yaml", "c.yaml"]},
        ),
        ([("result_postback_token", ["t1", "t2", "t3"])], {"result_postback_token": "t1 t2 t3"}),
        (
            [("watchdeck_callback_token", ["a", "b"]), ("watchdeck_callback_token", ["c"])],
            {"watchdeck_callback_token": "c"},
        ),
        (
            [("debug", []), ("watchdeck", []), ("no_mail", [])],
            {"debug": True, "watchdeck": True, "no_mail": True},
        ),
        (
            [("orchestrator", ["pkg.Cls"]), ("loglevel", ["debug"])],
            {"orchestrator": "pkg.Cls", "loglevel": "debug"},
        ),
    ],
)
def test_value_shapes(pm, legacy, words, expected):
    argv = []
    for dest, values in words:
        argv += [flag(dest, legacy)] + values
    values = parse(build(pm, legacy=legacy), argv)
    for dest, value in expected.items():
        assert values[dest] == value


def test_without_commandline_only_the_shared_options(pm, caplog):
    caplog.set_level(logging.INFO, logger=pm.__name__)
    parser = build(pm, commandline=False)
    groups = [g.title for g in parser._action_groups if g._group_actions]
    assert groups == GROUPS[2:]
    assert {a.dest for a in parser._actions} == set(WORDS) - {
        "testbed_file",
        "clean_files",
        "clean_devices",
        "device_image_deprecated",
        "os_image_deprecated",
        "clean_separator",
        "device_image",
        "os_image",
        "group_image",
        "platform_image",
        "image_set",
        "runinfo_dir",
        "archive_dir",
        "no_archive_subdir",
        "logdir",
    }
    assert caplog.records == []


@pytest.mark.parametrize("legacy, logged", [(True, True), (False, False)])
def test_command_line_log_line_masks_tokens(pm, caplog, monkeypatch, legacy, logged):
    monkeypatch.setattr(
        sys,
        "argv",
        [
            "purvane",
            "-result_postback_token",
            "s3cr",
            "et",
            "-watchdeck_callback_token=cb-secret",
            "-no_mail",
        ],
    )
    caplog.set_level(logging.INFO, logger=pm.__name__)
    build(pm, legacy=legacy)
    lines = [r.getMessage() for r in caplog.records if r.getMessage().startswith("Command line : ")]
    if not logged:
        assert lines == []
        return
    assert lines == [
        "Command line : ['purvane', '-result_postback_token', '***', '***', '-watchdeck_callback_token=***', '-no_mail']"
    ]


@pytest.mark.parametrize(
    "argv0, hidden",
    [
        ("/opt/tools/bin/purvane", False),
        ("/opt/tools/bin/mybringup", True),
        ("bringup", True),
        ("/x/myBringup", False),
    ],
)
def test_orchestrator_help_hidden_for_bringup_programs(pm, monkeypatch, argv0, hidden):
    monkeypatch.setattr(sys, "argv", [argv0])
    parser = build(pm)
    action = next(a for a in parser._actions if a.dest == "orchestrator")
    assert (action.help == argparse.SUPPRESS) is hidden
    assert parse(parser, ["-orchestrator", "m.C"])["orchestrator"] == "m.C"


def test_each_call_declares_its_own_join_action(pm):
    first, second = build(pm), build(pm)
    a = next(x for x in first._actions if x.dest == "result_postback_token")
    b = next(x for x in second._actions if x.dest == "result_postback_token")
    assert type(a) is not type(b)
    assert type(a).__qualname__ == "add_parser_arguments.<locals>.JoinNargsAction"
    assert issubclass(type(a), argparse.Action)


def test_option_string_already_defined_propagates(pm):
    parser = argparse.ArgumentParser(add_help=False)
    parser.add_argument("-loglevel")
    with pytest.raises(argparse.ArgumentError):
        pm.add_parser_arguments(parser, False, True)


# The texts the help shows, exactly as users read them.
HELP_AND_METAVAR = {
    "testbed_file": ("Testbed YAML file.", "FILE"),
    "clean_files": (
        (
            "YAML File containing clean/bringup\nconfiguration details. "
            "Multiple files can be specified by separating with spaces"
        ),
        "FILE",
    ),
    "clean_devices": (
        (
            "Specify list of devices to clean, separated by spaces.  To clean groups of devices "
            'sequentially, specify as "[[dev1, dev2], dev3]".'
        ),
        "DEVICE",
    ),
    "device_image": ("list of clean images per device in format device:/path/to/image.bin", ""),
    "os_image": ("list of clean images per OS in format os:/path/to/image.bin", ""),
    "group_image": ("list of clean images per group in format group:/path/to/image.bin", ""),
    "platform_image": ("list of clean images per platform in format platform:/path/to/image.bin", ""),
    "image_set": ("dictionary of clean images in JSON string", ""),
    "loglevel": ("purvane logging level. eg: -loglevel='INFO'", None),
    "no_upload": ("Disable uploading log to Quilmo.", None),
    "runinfo_dir": ("specify alternate runinfo directory", "DIR"),
    "archive_dir": ("specify alternate archive directory", "DIR"),
    "no_archive_subdir": ("disable archive subdirectory creation", None),
    "no_mail": ("Disable sending email on abort.", None),
    "orchestrator": (
        "The specified orchestrator is imported and used to launch and tear down the requested topology.",
        "CLASS_NAME",
    ),
    "debug": ("Run purvane in debugging mode\n(synchronous clean, pdb on error)", None),
    "watchdeck": ("Starts a watchdeck server in a separate process", None),
    "watchdeck_host": ("Specify host for watchdeck server. Default is localhost", "HOST"),
    "watchdeck_port": ("Specify port for watchdeck server. ", "PORT"),
    "watchdeck_callback_url": ("Specify zandery callback url for jenkins run.", None),
    "watchdeck_callback_token": ("Specify zandery token for jenkins run.", None),
}


def test_help_texts_and_metavars(pm, monkeypatch):
    monkeypatch.setattr(sys, "argv", ["/usr/bin/purvane"])
    shown = {a.dest: (a.help, a.metavar) for a in build(pm)._actions if a.help != argparse.SUPPRESS}
    assert shown == HELP_AND_METAVAR
