"""The framework's task log, help formatter and job-runner helpers (stand-ins)."""

import argparse
import io
import logging
import os
import types
from pathlib import Path

import bremlo
import pytest
from bremlo.dallor.email import TEST_RESULT_ROW
from bremlo.dallor.main import build_report_tree
from bremlo.dallor.plugins import debug
from bremlo.datastructures import TreeNode
from bremlo.log import TaskLogHandler
from bremlo.log.utils import ExtendableFormatter, banner, str_shortener


def record(text):
    return logging.LogRecord("t", logging.INFO, __file__, 1, text, None, None)


def test_task_log_drops_until_pointed_at_a_file_then_switches(tmp_path):
    handler = TaskLogHandler()
    handler.emit(record("dropped"))
    handler.changeFile(str(tmp_path / "a.log"))
    handler.emit(record("first"))
    handler.changeFile(str(tmp_path / "b.log"))
    handler.emit(record("second"))
    handler.close()
    assert "first" in (tmp_path / "a.log").read_text()
    assert "second" not in (tmp_path / "a.log").read_text()
    assert "second" in (tmp_path / "b.log").read_text()


@pytest.mark.parametrize("forked", [True, False])
def test_forked_process_writes_its_own_file(tmp_path, forked):
    handler = TaskLogHandler()
    handler.forked_log_pattern = "{parent}_child:pid-{pid}"
    parent = str(tmp_path / "Purvane.log")
    handler.changeFile(parent)
    if forked:
        handler.enableForked()
    pid = os.fork()
    if pid == 0:
        code = 0
        try:
            handler.emit(record("from child"))
            handler.emit(record("again"))
        except BaseException:  # noqa: BLE001 - the child reports through its status
            code = 1
        os._exit(code)
    _, status = os.waitpid(pid, 0)
    handler.emit(record("from parent"))
    handler.close()
    assert os.waitstatus_to_exitcode(status) == 0
    child = f"{parent}_child:pid-{pid}"
    parent_text = Path(parent).read_text()
    assert "from parent" in parent_text
    if forked:
        text = Path(child).read_text()
        assert "from child" in text and "again" in text
        assert "from child" not in parent_text
        assert handler.forkRegistered
    else:
        assert not os.path.exists(child)
        assert "from child" in parent_text


def test_extendable_formatter_shows_collected_usage_and_help(monkeypatch):
    monkeypatch.setattr(ExtendableFormatter, "usages", ["\n", " " * 11, "[-x X]"])
    monkeypatch.setattr(ExtendableFormatter, "helps", ["LOCAL HELP\n"])
    parser = argparse.ArgumentParser(prog="tool", add_help=False, description="line one\n  line two")
    parser.formatter_class = ExtendableFormatter
    parser.add_argument_group("Help").add_argument("-help", action="help", help="show help")
    assert parser.format_usage() == "usage: tool [-help]\n           [-x X]\n"
    text = parser.format_help()
    assert text.startswith("usage: tool [-help]\n           [-x X]\n\nline one\n  line two\n")
    assert text.endswith("LOCAL HELP\n")


@pytest.mark.parametrize(
    "text, limit, expected", [("short", 10, "short"), ("abcdefghijkl", 8, "abcde..."), ("abcdef", 2, "ab")]
)
def test_str_shortener(text, limit, expected):
    assert str_shortener(text, limit) == expected


def test_banner_frames_text():
    lines = banner("Clean Information").splitlines()
    assert len(lines) == 3 and lines[0] == lines[2] and "Clean Information" in lines[1]


def test_report_tree_and_result_row():
    section = {
        "id": "r1",
        "result": "passed",
        "details": ["image ok"],
        "sections": [types.SimpleNamespace(id="step", result="failed", details=[], sections=[])],
    }
    root = TreeNode("task")
    build_report_tree(section, root)
    assert str(root) == "task\n  r1 PASSED\n    image ok\n    step FAILED"
    assert TEST_RESULT_ROW.format(name="r1", result="PASSED", max_len=6) == "r1.... PASSED"


def test_env_variables_masked(monkeypatch):
    monkeypatch.setenv("SVC_TOKEN", "t-123")
    monkeypatch.setenv("db_password", "p-456")
    monkeypatch.setenv("PLAIN_VALUE", "visible")
    fh = io.StringIO()
    debug.write_env_variables(fh=fh)
    text = fh.getvalue()
    assert "SVC_TOKEN=***" in text and "db_password=***" in text and "PLAIN_VALUE=visible" in text
    assert "t-123" not in text and "p-456" not in text


@pytest.mark.parametrize(
    "name, masked",
    [
        ("PGPASSWORD", True),
        ("MYSQL_PASSWD", True),
        ("GITHUBTOKEN", True),
        ("AppSecretKey", True),
        ("PWD", False),
    ],
)
def test_env_variable_names_holding_a_secret_word_anywhere_are_masked(monkeypatch, name, masked):
    # Variable names run words together in capitals, so they are matched
    # anywhere in the name, unlike configuration keys.
    monkeypatch.setenv(name, "value-9")
    fh = io.StringIO()
    debug.write_env_variables(fh=fh)
    assert f"  {name}={'***' if masked else 'value-9'}\n" in fh.getvalue()


@pytest.mark.parametrize("version, ok", [("25.1", True), ("26.0.1", True), ("24.9", False), (None, False)])
def test_version_check(monkeypatch, version, ok):
    monkeypatch.setattr(bremlo, "__version__", version)
    if ok:
        debug.check_bremlo_version()
    else:
        with pytest.raises(RuntimeError):
            debug.check_bremlo_version()


def test_leaving_forked_mode_is_reported_and_children_write_to_the_parent_file(tmp_path):
    handler = TaskLogHandler()
    parent = str(tmp_path / "Purvane.log")
    handler.changeFile(parent)
    handler.enableForked()
    handler.disableForked()
    assert handler.forkRegistered is False
    pid = os.fork()
    if pid == 0:
        code = 0
        try:
            handler.emit(record("from child"))
        except BaseException:  # noqa: BLE001 - the child reports through its status
            code = 1
        os._exit(code)
    _, status = os.waitpid(pid, 0)
    handler.close()
    assert os.waitstatus_to_exitcode(status) == 0
    assert "from child" in Path(parent).read_text()
    assert not os.path.exists(handler.forked_log_pattern.format(parent=parent, pid=pid))
