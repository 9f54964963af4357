"""The report mail of whole runs whose cleaner fails with a very long error:
every line of the mail within the mail protocol's limit, the mail within its
size bound, every device in the summary table, and a cut detail saying where
its whole text is."""

import email
import email.policy
import json
import os
import re

import pytest
from wholerun import write_testbed

HERE = os.path.dirname(os.path.abspath(__file__))
LINE_LIMIT = 998
MAIL_BOUND = 1 << 20
REPORT_TEXT = 8 << 20
ROW = re.compile(r"^Standalone-1: Purvane\.(\w+)\.+ (\w+)$", re.MULTILINE)
NOTE = re.compile(r"\n\.\.\. \[(\d+) more characters not shown; the whole text is in (.*)\]")


def clean_file(tmp_path, length):
    """dev1 fails with an error of `length` characters; dev2 passes."""
    content = {
        "cleaners": {
            "Failing": {"module": "e2e_cleaners", "devices": ["dev1"], "length": length},
            "Telling": {"module": "e2e_cleaners", "devices": ["dev2"]},
        },
        "devices": {"dev1": {}, "dev2": {}},
    }
    path = tmp_path / "clean.yaml"
    path.write_text(json.dumps(content))
    return str(path)


@pytest.mark.parametrize(
    "length, cut",
    [(2_000, False), pytest.param(30_000_000, True, marks=pytest.mark.long(4))],
    ids=["2000-chars", "30MB"],
)
def test_long_cleaner_error_keeps_the_report_mail_within_its_limits(run, sink, tmp_path, length, cut):
    testbed = write_testbed(tmp_path, ["dev1", "dev2"])
    result = run("--testbed-file", testbed, "--clean-file", clean_file(tmp_path, length), PYTHONPATH=HERE)
    assert result.returncode == 1, result.output[-3000:]
    (message,) = sink.messages()
    raw = message["data"].encode("utf-8")
    assert len(raw) <= MAIL_BOUND
    assert max(len(line) for line in raw.split(b"\r\n")) <= LINE_LIMIT
    parsed = email.message_from_string(message["data"], policy=email.policy.default)
    text = parsed.get_content().replace("\r\n", "\n")
    assert dict(ROW.findall(text)) == {"dev1": "FAILED", "dev2": "PASSED"}
    error = "RuntimeError: " + "E" * length
    notes = NOTE.findall(text)
    if not cut:
        assert error in text and notes == []
        return
    # the details are cut where the mail is full, and the place named holds
    # the whole error
    # (the report itself keeps at most REPORT_TEXT characters of it)
    ((missing, where),) = notes
    assert int(missing) > min(length, REPORT_TEXT) - MAIL_BOUND
    assert where == f"the run directory {result.run_dir} and its archive {result.archive_zip()}"
    # the log has it once: its failure line leaves the rest to the traceback
    assert result.read("Purvane.log").count(error) == 1
