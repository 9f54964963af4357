import datetime
import logging
import os
import subprocess
import sys

import pytest
from bremlo.clean.utils import bringup_globals
from worker_classes import make_worker_class


@pytest.fixture
def worker_cls(bases):
    return make_worker_class(bases)


@pytest.fixture
def testbeds(tmp_path):
    files = {}
    for name in ("static_a", "static_b", "logical"):
        path = tmp_path / f"{name}.yaml"
        path.write_text(f"testbed:\n  name: {name}\n")
        files[name] = str(path)
    return files


def test_keyword_and_option_precedence(bases, worker_cls, testbeds, monkeypatch):
    monkeypatch.setattr(
        "sys.argv",
        [
            "bringup",
            f"-testbed_file={testbeds['static_b']}",
            "-skip_teardown",
            "-interactive",
            "False",
            "-clean_file",
            "x.yaml",
        ],
    )
    worker = worker_cls(
        testbed_file=testbeds["static_a"],
        interactive=True,
        skip_teardown=False,
        logical_testbed_file=testbeds["logical"],
    )
    assert worker.testbed_file == testbeds["static_b"]
    assert worker.static_testbed_config == {"testbed": {"name": "static_b"}}
    assert worker.logical_testbed_config == {"testbed": {"name": "logical"}}
    assert (worker.skip_teardown, worker.interactive, worker.help) == (True, False, False)


def test_keywords_alone(bases, worker_cls, testbeds):
    worker = worker_cls(
        testbed_file=testbeds["static_a"],
        dallor=True,
        taskid="T1",
        runinfo_dir="/runs/job7",
        unknown="ignored",
    )
    assert worker.static_testbed_config == {"testbed": {"name": "static_a"}}
    assert (worker.dallor, worker.taskid, worker.runinfo_dir) == (True, "T1", "/runs/job7")
    assert worker.skip_teardown is False and worker.interactive is False


@pytest.mark.parametrize(
    "keyword, stored",
    [
        ("None", None),
        ("none", "none"),
        (10, "10"),
        ("", None),
        ("Info", "Info"),
        ("No\udcffne", "No\udcffne"),
    ],
)
def test_bringup_log_level_keyword(bases, worker_cls, keyword, stored):
    assert worker_cls(bringup_log_level=keyword).bringup_log_level == stored


STAMP = datetime.datetime(2024, 3, 5, 13, 45, 12, 123456)


@pytest.mark.parametrize(
    "keywords, argv0, expected",
    [
        ({"topology_name": "core"}, "bringup", "core_2024Mar05_13_45_12.123456"),
        ({}, "/usr/local/bin/bringup -x", "bringup_2024Mar05_13_45_12.123456"),
        ({"dallor": True, "topology_name": "core", "taskid": "T1"}, "x", "core_2024Mar05_13_45_12.123456_T1"),
        ({"dallor": True, "topology_name": "core"}, "x", "core_2024Mar05_13_45_12.123456"),
        ({"dallor": True, "taskid": "T1", "runinfo_dir": "/runs/job7"}, "x", "job7_T1"),
        ({"dallor": True, "runinfo_dir": "/runs/job7"}, "x", "job7"),
        ({"dallor": True, "taskid": "T1", "runinfo_dir": "/runs/job7/"}, "x", "_T1"),
        ({"topology_name": "lab:a"}, "x", "lab_a_2024Mar05_13_45_12.123456"),
        ({}, "", "topology_2024Mar05_13_45_12.123456"),
    ],
)
def test_unique_topology_name(bases, worker_cls, monkeypatch, keywords, argv0, expected):
    monkeypatch.setattr(bases, "get_time", lambda: STAMP)
    monkeypatch.setattr("sys.argv", [argv0])
    assert worker_cls(**keywords).topology_name == expected


def test_fresh_state_after_construction(bases, worker_cls):
    worker = worker_cls()
    mappings = [
        worker.testbed_config,
        worker.output_clean_config,
        worker.dev_name_xref,
        worker.dev_intf_xref,
        worker.enhanced_logical_testbed_config,
    ]
    lists = [worker.cli_help_details, worker.cli_usage_details, worker.actual_devices]
    assert all(m == {} for m in mappings) and len({id(m) for m in mappings}) == 5
    assert all(x == [] for x in lists) and len({id(x) for x in lists}) == 3
    assert worker._logical_device_keys_to_ignore is bases.LOGICAL_DEVICE_KEYS_TO_IGNORE
    assert worker._logical_interface_keys_to_ignore is bases.LOGICAL_INTERFACE_KEYS_TO_IGNORE
    assert (worker._loop_stored_exception, worker.shutting_down, worker._max_post_launch_wait_min) == (
        None,
        False,
        45,
    )
    assert not worker.event_loop.is_closed()
    assert bringup_globals["bringup_instances"][-1] is worker and worker


def test_class_level_configuration_is_shared_by_later_workers(bases, worker_cls, testbeds):
    clean = {"devices": {"R1": {}}}
    first = worker_cls(clean_config=clean, logical_testbed_file=testbeds["static_a"])
    assert bases.BringUpBase.clean_config is clean
    second = worker_cls(logical_testbed_file=testbeds["logical"], testbed_file=testbeds["static_b"])
    third = worker_cls()
    assert first.clean_config == {} and first.clean_config is not clean
    for worker in (first, second, third):
        assert worker.logical_testbed_config == {"testbed": {"name": "logical"}}
        assert worker.static_testbed_config == {"testbed": {"name": "static_b"}}
    assert bringup_globals["bringup_instances"][-3:] == [first, second, third]


def test_classification_and_log_level_overrides_run_during_construction(bases):
    seen = []

    class Orchestrator(make_worker_class(bases)):
        def _set_log_level(self, level):
            super()._set_log_level(level)
            seen.append(("level", level))

        def _get_logical_devices(self):
            seen.append("devices")
            return ["R1"]

    worker = Orchestrator(bringup_log_level="error")
    assert seen == [("level", logging.ERROR), "devices"]
    assert worker.logical_devices == ["R1"] and bases.BringUpBase.logical_devices == ["R1"]


def test_debug_log_of_a_construction(bases, worker_cls, caplog):
    caplog.set_level(logging.DEBUG, "bremlo.bringup.bases")
    worker_cls(bringup_log_level="debug", taskid="T9")
    assert caplog.messages[:2] == [
        "Did not find bringup/log_level in clean configuration.",
        "Set log level : 10",
    ]
    assert "BringUpWorkerBase instantiated." in caplog.messages[2]
    lines = caplog.messages[3].split("\n")
    assert [line.split("=")[0] for line in lines] == [
        "interactive",
        "dallor",
        "taskid",
        "runinfo_dir",
        "testbed_file",
        "logical_testbed_file",
        "clean_config",
        "bringup_clean_config",
        "bringup_log_level",
        "tb_yaml_output_file_name",
        "skip_teardown",
    ]
    assert lines[2] == "taskid=T9" and lines[8] == "bringup_log_level=debug"


def half_built_checks(worker):
    assert worker in bringup_globals["bringup_instances"]
    assert not worker
    assert not hasattr(worker, "shutting_down") and not hasattr(worker, "event_loop")


def test_failed_option_parse_leaves_a_false_registered_worker(
    bases, worker_cls, shutdowns, monkeypatch, capsys
):
    monkeypatch.setattr("sys.argv", ["bringup", "-bringup_log_level", "loud"])
    before = len(bringup_globals["bringup_instances"])
    with pytest.raises(Exception) as info:
        worker_cls(bringup_log_level="info")
    assert "invalid choice" in str(info.value)
    assert "usage:" in capsys.readouterr().out
    assert len(shutdowns) == 1
    worker = bringup_globals["bringup_instances"][before]
    half_built_checks(worker)
    assert worker.bringup_log_level == "info" and worker.bringup_cli_options is not None


@pytest.mark.parametrize(
    "keywords, error",
    [
        ({"dallor": True}, TypeError),
        ({"testbed_file": "/nonexistent/testbed.yaml"}, FileNotFoundError),
    ],
)
def test_later_construction_failures_propagate(bases, worker_cls, shutdowns, keywords, error):
    with pytest.raises(error):
        worker_cls(**keywords)
    half_built_checks(bringup_globals["bringup_instances"][-1])
    assert shutdowns == []


def test_debug_log_of_a_construction_masks_secrets(bases, worker_cls, caplog):
    caplog.set_level(logging.DEBUG, "bremlo.bringup.bases")
    clean = {
        "cleaners": {"DeviceClean": {"tftp_password": "tp-in-clear", "devices": ["R1"]}},
        "devices": {"R1": {"credentials": {"enable": {"Secret": "en-in-clear"}}, "api_token": "tk-in-clear"}},
    }
    clean["devices"]["R2"] = clean["devices"]["R1"]  # shared, as an alias shares it
    worker_cls(
        bringup_log_level="debug", clean_config=clean, bringup_clean_config={"auth_token": "bt-in-clear"}
    )
    block = caplog.messages[3]
    assert "'tftp_password': '***'" in block and "'api_token': '***'" in block and "'Secret': '***'" in block
    assert "'auth_token': '***'" in block and "'devices': ['R1']" in block
    assert "in-clear" not in caplog.text


def test_a_configuration_too_deep_to_print_is_named_in_the_construction_record(bases, worker_cls, caplog):
    # Deep enough for the loaders, too deep for printing: the record names
    # it instead of failing the construction.
    caplog.set_level(logging.DEBUG, "bremlo.bringup.bases")
    deep = "x"
    for _ in range(600):
        deep = [deep]
    worker_cls(bringup_log_level="debug", clean_config={"devices": {"R1": {"deep": deep}}})
    block = caplog.messages[3]
    assert (
        "clean_config=<not printed: clean_config: the YAML document nests too deep to be processed "
        "(maximum recursion depth exceeded" in block
    )
    assert "bringup_clean_config={}" in block


GRAPH_CHILD = """
import os, sys
which, path = sys.argv[1:]
sys.argv = ["bringup"]
sys.path.insert(0, os.getcwd())
import bremlo.bringup.bases as bases
from worker_classes import make_worker_class
try:
    make_worker_class(bases)(**{which: path})
except BaseException as exc:
    print(type(exc).__name__ + ": " + str(exc))
"""


@pytest.mark.parametrize(
    "which, text, expected",
    [
        ("logical_testbed_file", "devices:\n  R1: &r {nested: *r}\n",
         "RecursionError: {path}: the YAML document contains itself at 'devices.R1.nested'"),
        ("testbed_file", "devices: &d {R1: *d}\n",
         "RecursionError: {path}: the YAML document contains itself at 'devices.R1'"),
        ("logical_testbed_file", "".join(
            f"{n}: &{n} [{', '.join([f'*{p}'] * 10) if p else ', '.join(['x'] * 10)}]\n"
            for p, n in zip([None, *"abcdefgh"], "abcdefghi")),
         "ValueError: {path}: the YAML aliases at 'f' expand to more than"),
        # deep text: refused before the compiled parser, which crashed on it
        ("logical_testbed_file", "devices:\n  R1:\n    x: " + "[ # ]\n" * 100_000,
         "RecursionError: {path}: the YAML text nests deeper than the interpreter's recursion limit"),
        ("testbed_file", "extra: " + "[" * 100_000 + "]" * 100_000 + "\n",
         "RecursionError: {path}: the YAML text nests deeper than the interpreter's recursion limit"),
        # a syntax error names the file, the line, the column and the character
        ("logical_testbed_file", "devices:\n\tR1: {}\n",
         "ScannerError: while scanning for the next token\nfound character '\\t' that cannot start any token\n"
         '  in "{path}", line 2, column 1'),
    ],
    ids=["logical-nests-itself", "static-nests-itself", "logical-alias-bomb", "logical-deep", "static-deep",
         "logical-tab"],
)  # fmt: skip
def test_graph_testbeds_are_refused_naming_the_file(tmp_path, which, text, expected):
    """In a child process with a time bound: such files used to hang or
    recurse without end."""
    path = tmp_path / "tb.yaml"
    path.write_text(text)
    proc = subprocess.run(
        [sys.executable, "-c", GRAPH_CHILD, which, str(path)],
        cwd=os.path.dirname(os.path.abspath(__file__)),
        capture_output=True,
        text=True,
        timeout=60,
    )
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.startswith(expected.format(path=path)), proc.stdout
