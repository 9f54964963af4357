"""Module constants decided at load, the two parsers and the merged help."""

import argparse
import json
import os
import subprocess
import sys

import pytest
from bremlo.log.utils import ExtendableFormatter


def load_in_child(tmp_path, argv0="purvane", prelude="", env=None):
    """Load the module in a fresh interpreter; returns some of its globals."""
    code = (
        "import json, sys\n"
        f"sys.argv = [{argv0!r}]\n"
        f"{prelude}\n"
        "import bremlo.purvane.purvane_main as m\n"
        "print(json.dumps({k: getattr(m, k) for k in "
        "('CLI_DESCRIPTION', 'DEFAULT_DIR_LOG', 'DOMAIN', 'INTERNAL', 'ERROR_BODY')}"
        " | {'start_servers': m.start_servers is not None, 'prefix': sys.prefix}))\n"
    )
    full_env = dict(os.environ)
    full_env.update(env or {})
    out = subprocess.run(
        [sys.executable, "-c", code], cwd=tmp_path, env=full_env, capture_output=True, text=True, check=True
    )
    return json.loads(out.stdout)


@pytest.mark.parametrize(
    "argv0, examples",
    [
        ("/opt/tools/bin/purvane", 2),
        ("purvane", 2),
        ("/opt/tools/bin/purvane-dev", 1),
        ("Purvane", 1),
        ("/opt/tools/bin/topobringup", 1),
    ],
)
def test_description_examples_follow_program_name(tmp_path, argv0, examples):
    text = load_in_child(tmp_path, argv0)["CLI_DESCRIPTION"]
    assert text.startswith("A tool to perform dynamic topology bringup and/or physical device clean.\n\n")
    assert text.count("      %(prog)s -") == examples
    assert ("-orchestrator=module.class" in text) is (examples == 2)
    assert text.endswith("\n    \n" + "-" * 80 + "\n")


def test_framework_tool_example_names_the_subcommand_and_its_spelling(tmp_path):
    # `bremlo` runs the clean as its subcommand, whose own options have two
    # dashes; the bring-up's keep one.
    text = load_in_child(tmp_path, "/opt/tools/bin/bremlo")["CLI_DESCRIPTION"]
    examples = text.split("Examples:\n")[1].split("\n    \n")[0]
    assert examples == (
        "      %(prog)s clean -logical_testbed_file=/path/to/logical_testbed.yaml --clean-file=/path/to/clean.yaml"
        " --orchestrator=module.class"
    )


def test_login_name_and_mail_domain_settings(tmp_path):
    values = load_in_child(tmp_path, env={"LOGNAME": "tester", "BREMLO_MAIL_DOMAIN": "example.org"})
    assert values["DEFAULT_DIR_LOG"] == os.path.join(values["prefix"], "users", "tester")
    assert values["DOMAIN"] == "example.org"
    assert values["INTERNAL"] is False
    assert values["start_servers"] is False
    assert values["ERROR_BODY"].endswith("    - Quilmo uploading will likely not occur\n")


def test_unknown_user_gets_numeric_id_and_module_still_loads(tmp_path):
    prelude = (
        "import os, pwd\n"
        "for k in ('LOGNAME', 'USER', 'LNAME', 'USERNAME'): os.environ.pop(k, None)\n"
        "def nobody(uid): raise KeyError(uid)\n"
        "pwd.getpwuid = nobody\n"
    )
    values = load_in_child(tmp_path, prelude=prelude, env={"BREMLO_MAIL_DOMAIN": ""})
    assert values["DEFAULT_DIR_LOG"] == os.path.join(values["prefix"], "users", str(os.getuid()))
    assert values["DOMAIN"]


@pytest.mark.parametrize(
    "source, present",
    [
        ("def start_servers(testbed, runinfo_dir):\n    return []\n", True),
        ("x = 1\n", False),
        ("raise ImportError('broken')\n", False),
    ],
)
def test_file_server_plugin_optional(tmp_path, source, present):
    pkg = tmp_path / "fendra_plugin" / "fendra" / "libs" / "filetransferutils" / "fileserver"
    pkg.mkdir(parents=True)
    (pkg / "plugin.py").write_text(source)
    prelude = f"import fendra\nfendra.__path__.append({str(tmp_path / 'fendra_plugin' / 'fendra')!r})\n"
    for sub in ("libs", "libs/filetransferutils", "libs/filetransferutils/fileserver"):
        (tmp_path / "fendra_plugin" / "fendra" / sub / "__init__.py").write_text("")
    assert load_in_child(tmp_path, prelude=prelude)["start_servers"] is present


def test_file_server_plugin_other_error_fails_load(tmp_path):
    pkg = tmp_path / "fendra" / "libs" / "filetransferutils" / "fileserver"
    pkg.mkdir(parents=True)
    for sub in ("libs", "libs/filetransferutils", "libs/filetransferutils/fileserver"):
        (tmp_path / "fendra" / sub / "__init__.py").write_text("")
    (pkg / "plugin.py").write_text("raise RuntimeError('plugin broke')\n")
    prelude = f"import fendra\nfendra.__path__.append({str(tmp_path / 'fendra')!r})\n"
    with pytest.raises(subprocess.CalledProcessError) as err:
        load_in_child(tmp_path, prelude=prelude)
    assert "plugin broke" in err.value.stderr


@pytest.mark.parametrize(
    "source, env, internal",
    [
        (None, {"BREMLO_QUILMO_URL": "http://127.0.0.1:9/upload"}, True),
        (None, {"BREMLO_QUILMO_URL": ""}, False),
        ("raise RuntimeError('service down')\n", {}, False),
        ("x = 1\n", {}, False),
        ("raise KeyboardInterrupt\n", {}, None),
    ],
)
def test_log_archive_module_decides_internal_at_load(tmp_path, source, env, internal):
    prelude = ""
    if source is not None:
        (tmp_path / "ostrel_plugin").mkdir()
        (tmp_path / "ostrel_plugin" / "uploadquilmo.py").write_text(source)
        prelude = (
            f"import bremlo.ostrel\nbremlo.ostrel.__path__.insert(0, {str(tmp_path / 'ostrel_plugin')!r})\n"
        )
    if internal is None:
        # An interrupt while the optional module loads is no missing module.
        with pytest.raises(subprocess.CalledProcessError) as err:
            load_in_child(tmp_path, prelude=prelude, env=env)
        assert "KeyboardInterrupt" in err.value.stderr
    else:
        assert load_in_child(tmp_path, prelude=prelude, env=env)["INTERNAL"] is internal


def test_definitions_keep_their_order(pm):
    own = [
        k
        for k in vars(pm)
        if k in {"process_exception", "send_email_to_user", "add_parser_arguments", "PurvaneMain", "main"}
    ]
    assert own == ["process_exception", "send_email_to_user", "add_parser_arguments", "PurvaneMain", "main"]
    methods = [k for k in vars(pm.PurvaneMain) if callable(vars(pm.PurvaneMain)[k])]
    assert methods == [
        "__init__",
        "write_env_file",
        "_get_local_usage_help",
        "_update_local_help",
        "update_contained_help",
        "instantiate_bringup_worker_if_required",
        "launch_dynamic_topology_if_required",
        "teardown_dynamic_topology_if_required",
        "do_clean_if_required",
        "start_watchdeck",
        "stop_watchdeck",
        "configure_logging",
        "configure_local_parser",
        "configure_parser",
        "get_results_zipfile_content",
        "generate_archive_file",
        "upload_results_to_zandery_if_required",
        "upload_results_to_quilmo",
        "generate_task_email_reports",
        "send_detailed_clean_email_report_to_user",
        "cleanup",
        "run",
    ]
    assert pm.PurvaneMain.__bases__ == (object,)


def test_wildcard_import_binds_purvane_main_only(pm):
    namespace = {}
    exec("from bremlo.purvane.purvane_main import *", namespace)  # noqa: S102 - a wildcard import needs a namespace
    assert sorted(k for k in namespace if not k.startswith("__")) == ["PurvaneMain"]


class Holder:
    """Just the attributes the parser builders read and write."""

    help_requested = False


@pytest.mark.parametrize(
    "legacy, argv, expected_argv, requested",
    [
        (True, ["purvane"], ["purvane", "-help"], True),
        (False, ["bremlo"], ["bremlo", "--help"], True),
        (True, ["purvane", "-x", "--help"], None, True),
        (False, ["bremlo", "clean", "-help"], None, True),
        (True, ["purvane", "-h"], None, False),
        (True, ["purvane", "-hel"], None, False),
        (True, ["purvane", "-help=1"], None, False),
        (True, ["purvane", "help"], None, False),
    ],
)
def test_help_detection(pm, monkeypatch, legacy, argv, expected_argv, requested):
    monkeypatch.setattr(sys, "argv", list(argv))
    holder = Holder()
    parser = pm.PurvaneMain.configure_parser(holder, True, legacy)
    assert sys.argv == (expected_argv or argv)
    assert holder.help_requested is requested
    flags = [s for a in parser._actions for s in a.option_strings]
    assert flags == ["-help" if legacy else "--help"]
    assert parser.formatter_class is ExtendableFormatter
    assert parser.description == pm.CLI_DESCRIPTION.replace("%(prog)s", argv[0])


def test_without_commandline_the_main_parser_is_empty(pm, monkeypatch):
    monkeypatch.setattr(sys, "argv", ["purvane"])
    holder = Holder()
    parser = pm.PurvaneMain.configure_parser(holder, False, True)
    assert parser._actions == []
    assert sys.argv == ["purvane"]
    assert holder.help_requested is False


@pytest.mark.parametrize(
    "path",
    [b"/opt/bin/purvane", "/opt/bin/purv\u00e9ne".encode(), b"/opt/bin/purv\xe9ne"],
    ids=["ascii", "accented", "undecodable"],
)
def test_local_usage_fragments_line_up_under_main_usage(pm, monkeypatch, path):
    # The indent counts characters, whatever bytes the program name takes.
    monkeypatch.setattr(sys, "argv", [os.fsdecode(path)])
    holder = Holder()
    holder.local_parser = pm.PurvaneMain.configure_local_parser(holder, True, True)
    assert holder.local_parser.prog == os.path.basename(os.fsdecode(path))
    usages, helps = pm.PurvaneMain._get_local_usage_help(holder)
    assert usages[:2] == ["\n", " " * 15]
    assert usages[2].startswith("[-testbed_file FILE]") and usages[2] == usages[2].rstrip()
    assert holder.local_parser.usage == argparse.SUPPRESS
    assert helps == [holder.local_parser.format_help()]
    assert not helps[0].startswith("usage")


def test_usage_without_bracket_adds_only_help(pm):
    holder = Holder()
    holder.local_parser = argparse.ArgumentParser(prog="tool", usage="tool FILE", add_help=False)
    holder.local_parser.add_argument("file", help="the file")
    usages, helps = pm.PurvaneMain._get_local_usage_help(holder)
    assert usages == []
    assert len(helps) == 1 and "the file" in helps[0]


def test_bringup_fragments_close_with_a_line_feed(pm):
    holder = Holder()
    holder.parser = argparse.ArgumentParser()
    holder.parser.formatter_class = ExtendableFormatter
    holder.bringup = type(
        "Mgr", (), {"cli_usage_details": ["\n", "  ", "[-o X]"], "cli_help_details": ["HELP"]}
    )
    pm.PurvaneMain.update_contained_help(holder)
    assert ExtendableFormatter.usages[-4:] == ["\n", "  ", "[-o X]", "\n"]
    assert ExtendableFormatter.helps[-1] == "HELP"
    holder.bringup = object()
    with pytest.raises(AttributeError):
        pm.PurvaneMain.update_contained_help(holder)
