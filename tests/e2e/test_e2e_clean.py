"""Clean-only runs of the whole command: run folder, archive, report, report
e-mail, results post-back and the exit status, through `bremlo clean` and
the deprecated `purvane`; bad input ends with a clear message and status 1."""

import io
import os
import time
import zipfile

import pytest
import yaml
from wholerun import USER, example, mail_headers, zip_names

RUN_FILES = {
    "Purvane.log",
    "env.txt",
    "testbed.static.yaml",
    "testbed.clean.yaml",
    "clean_config.yaml",
    "report.json",
    "report.txt",
}
TOKEN = "s3cr3t-postback-token"


def check_artefacts(result):
    """The run folder and its archive, read back, hold the same files."""
    on_disk = set(os.listdir(result.run_dir))
    assert RUN_FILES <= on_disk
    archived = zip_names(result.archive_zip())
    assert set(archived) == on_disk
    with open(os.path.join(result.run_dir, "report.json"), "rb") as fh:
        assert archived["report.json"] == fh.read()
    # the archive sits in a month folder of the archive folder
    month = os.path.basename(os.path.dirname(result.archive_zip()))
    assert len(month) == 5 and month[2] == "-", month


def report_mail(sink):
    messages = sink.messages()
    assert len(messages) == 1, messages
    message = messages[0]
    address = f"<{USER}@"
    assert message["mail_from"].startswith(address)
    assert [r.startswith(address) for r in message["rcpt_to"]] == [True]
    return mail_headers(message), message["data"]


@pytest.mark.parametrize(
    "clean_file, status, results, subject",
    [
        ("clean.yaml", 0, {"uut": "passed", "edge2": "passed"}, "bremlo Report"),
        ("clean-missing-image.yaml", 1, {"uut": "passed", "edge2": "failed"}, "bremlo Report -- Error"),
    ],
    ids=["passes", "missing-image"],
)
def test_bremlo_clean_of_the_example(run, sink, clean_file, status, results, subject):
    result = run("--testbed-file", example("testbed.yaml"), "--clean-file", example(clean_file))
    assert result.returncode == status, result.output
    check_artefacts(result)
    assert result.device_results() == results
    assert result.report()["suite"]["testbed"] == "demo-lab"

    headers, text = report_mail(sink)
    assert headers["subject"] == subject
    assert headers["to"].startswith(f"{USER}@")
    for device in results:
        assert device in text
    if status:
        assert "no-such-image.bin" in text  # why edge2 failed
        assert "no-such-image.bin" in result.read("Purvane.log")


def test_results_are_posted_back_without_leaking_the_token(run, sink, http_server):
    result = run(
        "--testbed-file", example("testbed.yaml"),
        "--clean-file", example("clean.yaml"),
        "--result-postback-token", TOKEN,
        "--result-postback-url", http_server.url,
        "--result-id", "R-42",
        "--related-id", "REL-7",
        "--no-mail",
    )  # fmt: skip
    assert result.returncode == 0, result.output
    assert "Zandery upload succeeded for result R-42." in result.read("Purvane.log")

    (request,) = http_server.requests()
    assert request.method == "POST"
    assert request.headers["authorization"] == TOKEN
    form = {name: (filename, data) for name, filename, data in request.form()}
    assert form["result_id"][1] == b"R-42"
    assert form["related_id"][1] == b"REL-7"
    filename, archive = form["archive"]
    assert filename == "archive"
    with zipfile.ZipFile(io.BytesIO(archive)) as zf:
        posted = {os.path.basename(n) for n in zf.namelist()}
    assert {"Purvane.log", "report.json", "env.txt"} <= posted

    # the token is on the command line, but never in what the run keeps
    assert TOKEN not in result.output
    for name in os.listdir(result.run_dir):
        with open(os.path.join(result.run_dir, name), "rb") as fh:
            assert TOKEN.encode() not in fh.read(), name
    for name, data in zip_names(result.archive_zip()).items():
        assert TOKEN.encode() not in data, name
    assert "***" in result.report()["suite"]["cli"]
    assert sink.messages() == []  # --no-mail


@pytest.mark.long(10)
def test_purvane_single_dash_runs_the_same_clean(run, sink):
    # The one whole run with the command's real pause (the others skip it).
    started = time.monotonic()
    result = run(
        "-testbed_file", example("testbed.yaml"),
        "-clean_file", example("clean.yaml"),
        program="purvane",
        legacy=True,
        pause=True,
    )  # fmt: skip
    assert time.monotonic() - started >= 10
    assert result.returncode == 0, result.output
    check_artefacts(result)
    assert result.device_results() == {"uut": "passed", "edge2": "passed"}
    deprecation = "DeprecationWarning: This command has been deprecated. Please use bremlo clean instead."
    assert deprecation in result.output
    headers, _ = report_mail(sink)
    assert headers["subject"] == "purvane Report"


MALFORMED = "cleaners: [unclosed\n  devices: {\n"
UNKNOWN_DEVICE = """\
cleaners:
  DeviceClean:
    module: fendra.clean
    devices: [uut, edge9]
devices:
  uut: {images: [examples/images/cat9k-universalk9.bin]}
  edge9: {images: [examples/images/n9k-system.bin]}
"""


@pytest.mark.parametrize(
    "args, message",
    [
        (["--testbed-file", "{tmp}/missing.yaml", "--clean-file", example("clean.yaml")], "missing.yaml"),
        (["--testbed-file", "{tmp}/malformed.yaml", "--clean-file", example("clean.yaml")], "malformed.yaml"),
        (["--testbed-file", example("testbed.yaml"), "--clean-file", "{tmp}/missing.yaml"], "missing.yaml"),
        (
            ["--testbed-file", example("testbed.yaml"), "--clean-file", "{tmp}/malformed.yaml"],
            'malformed.yaml", line 2, column 10',
        ),
        (
            ["--clean-file", example("clean.yaml"), "--testbed-file"],
            "argument --testbed-file: expected one argument",
        ),
        (
            ["--clean-file", example("clean.yaml"), "--clean-image-json", "{{not json"],
            "Clean image JSON is not valid JSON",
        ),
        (
            ["--clean-file", example("clean.yaml"), "--clean-image-json", '{{"device": 5}}'],
            "Clean image JSON 'device' must map names to images",
        ),
        (
            ["--clean-file", example("clean.yaml"), "--clean-devices", "[[uut,", "edge2"],
            "Cannot read the clean devices '[[uut, edge2'",
        ),
        (["--clean-file", example("clean.yaml"), "--loglevel", "LOUD"], "Unknown level: 'LOUD'"),
        (
            ["--testbed-file", example("testbed.yaml"), "--clean-file", "{tmp}/unknown.yaml"],
            "Device edge9 failed to clean",
        ),
    ],
    ids=[
        "missing-testbed",
        "malformed-testbed",
        "missing-clean-file",
        "malformed-clean-file",
        "option-without-value",
        "bad-image-json",
        "image-json-level-not-a-mapping",
        "malformed-clean-devices",
        "bad-log-level",
        "unknown-device",
    ],
)
def test_bad_input_ends_with_a_message_and_status_1(run, sink, tmp_path, args, message):
    (tmp_path / "malformed.yaml").write_text(MALFORMED)
    (tmp_path / "unknown.yaml").write_text(UNKNOWN_DEVICE)
    args = [a.format(tmp=tmp_path) for a in args]
    result = run(*args, "--no-mail")
    assert result.returncode == 1, result.output
    assert message in result.output
    # reported by the tool, never an interpreter crash or an unhandled error
    assert "Fatal Python error" not in result.output
    assert "Segmentation fault" not in result.output
    assert result.output.count("Traceback (most recent call last)") <= result.output.count(
        "Purvane has failed at an early stage (main)"
    )
    assert "During handling of the above exception" not in result.output


NOT_IN_TESTBED = "Not cleaned: the device is named for cleaning but is not in the testbed."
# No cleaners section: the devices under `devices` are the default cleaner's,
# one of them a typo of a testbed device's name.
MISTYPED_DEVICE = """\
devices:
  uut: {images: [examples/images/cat9k-universalk9.bin]}
  edge9: {images: [examples/images/n9k-system.bin]}
"""


MISSING = "it is named for cleaning but is not in the testbed"


@pytest.mark.parametrize(
    "clean_file, extra, device, reason, said",
    [
        ("{tmp}/unknown.yaml", [], "edge9", NOT_IN_TESTBED, MISSING),
        ("{tmp}/mistyped.yaml", [], "edge9", NOT_IN_TESTBED, MISSING),
        (
            example("clean.yaml"),
            ["--clean-devices", "edge9", "uut", "edge9"],
            "edge9",
            NOT_IN_TESTBED,
            MISSING,
        ),
        (
            "{tmp}/unknown.yaml",
            ["--clean-devices", "edge2", "uut"],
            "edge2",
            "Not cleaned: no cleaner definition names this device.",
            "no cleaner definition names this device",
        ),
    ],
    ids=[
        "named-by-the-clean-file",
        "with-no-cleaners-section",
        "named-on-the-command-line",
        "no-cleaner-for-it",
    ],
)
def test_device_without_a_worker_is_in_the_report_as_not_cleaned(
    run, sink, tmp_path, clean_file, extra, device, reason, said
):
    (tmp_path / "unknown.yaml").write_text(UNKNOWN_DEVICE)
    (tmp_path / "mistyped.yaml").write_text(MISTYPED_DEVICE)
    result = run(
        "--testbed-file", example("testbed.yaml"), "--clean-file", clean_file.format(tmp=tmp_path), *extra,
        "--no-mail",
    )  # fmt: skip
    assert result.returncode == 1, result.output
    assert result.device_results() == {"uut": "passed", device: "failed"}
    [section] = [s for s in result.report()["plugins"][0]["sections"] if s["id"] == device]
    assert section["reason"] == reason
    assert f"Device {device}: FAILED\n        {reason}\n" in result.read("report.txt")
    # its verdict in the log, once, as every failed device's
    log = result.read("Purvane.log").splitlines()
    told = [line for line in log if f"Device {device} failed" in line or f"Device {device} passed" in line]
    assert [line.split(": ", 3)[-1] for line in told] == [f"Device {device} failed to clean: {said}"]


# A device named in two groups of the devices to clean (edge1 is uut's name)
# is cleaned once, in the first group, with one verdict and one warning.
@pytest.mark.parametrize(
    "clean_devices, groups",
    [
        (["--clean-devices", "[[uut, edge2], [edge1]]"], "groups 1 and 2"),
        (["--clean-devices", "[[edge1], [edge1]]"], "groups 1 and 2"),
        ("clean_devices: [[uut, edge2], [edge2], [edge1]]\n", "groups 1 and 3"),
    ],
    ids=["by-alias-and-name", "same-name", "in-the-clean-file"],
)
def test_a_device_named_in_two_groups_is_cleaned_once(run, tmp_path, clean_devices, groups):
    clean = example("clean.yaml")
    if isinstance(clean_devices, str):
        clean = tmp_path / "clean.yaml"
        with open(example("clean.yaml")) as fh:
            clean.write_text(fh.read() + clean_devices)
        clean_devices = []
    result = run(
        "--testbed-file", example("testbed.yaml"), "--clean-file", clean, *clean_devices, "--no-mail"
    )
    assert result.returncode == 0, result.output
    results = result.device_results()
    assert results.pop("uut") == "passed" and set(results.values()) <= {"passed"}
    log = result.read("Purvane.log")
    assert log.count("Device edge1 (uut) passed the clean") == 1
    assert log.count("Starting to clean device 'edge1'") == 1
    warning = f"Device 'edge1' is named in {groups} of the devices to clean; it is cleaned once, in group 1."
    assert log.count(warning) == 1, log


CAT9K = "examples/images/cat9k-universalk9.bin"
# Clean files that name a device by its name and by its alias (edge1 is uut),
# or whose devices section has no entry left: each loads whole, and the
# devices they set up are cleaned with everything they say.
UNUSUAL_CLEAN_FILES = {
    "name-and-alias": [
        "cleaners: {DeviceClean: {module: fendra.clean, devices: [uut]}}\n"
        f"devices:\n  edge1: {{reload: true, note: kept}}\n  uut: {{images: [{CAT9K}]}}\n"
    ],
    "empty-devices-section": [
        "cleaners: {DeviceClean: {module: fendra.clean, devices: [uut]}}\n"
        f"devices: {{uut: {{images: [{CAT9K}]}}}}\n",
        "devices:\n#  uut: {reload: true}\n",
    ],
}


@pytest.mark.parametrize("case", list(UNUSUAL_CLEAN_FILES))
def test_clean_files_naming_devices_unusually_load_whole(run, tmp_path, case):
    files = []
    for index, text in enumerate(UNUSUAL_CLEAN_FILES[case]):
        files.append(tmp_path / f"clean{index}.yaml")
        files[-1].write_text(text)
    result = run("--testbed-file", example("testbed.yaml"), "--clean-file", *files, "--no-mail")
    assert result.returncode == 0, result.output
    assert result.device_results() == {"uut": "passed"}
    saved = yaml.safe_load(result.read("clean_config.yaml"))["devices"]
    if case == "name-and-alias":
        assert saved == {"edge1": {"reload": True, "note": "kept", "images": [CAT9K]}}
        assert "device 'edge1' is written both as 'edge1' and as 'uut'" in result.read("Purvane.log")
    else:
        assert saved == {"edge1": {"images": [CAT9K]}}


MISTYPED_KEYS = """\
cleaner:
  DeviceClean: {module: fendra.clean, devices: [uut]}
groups:
  G: {device: [edge2]}
devices:
  uut: {images: [examples/images/cat9k-universalk9.bin]}
"""


REPLACED = """
cleaners:
  DeviceClean: {module: fendra.clean, devices: [edge2]}
"""
TAKEN = """
cleaners:
  DeviceClean: {module: fendra.clean, devices: [uut]}
devices:
  uut: {images: [examples/images/cat9k-universalk9.bin]}
"""


@pytest.mark.parametrize(
    "clean_texts, results, warnings",
    [
        (
            [MISTYPED_KEYS],
            {"uut": "passed"},
            [
                "{clean}: unknown key 'cleaner' is not read; did you mean 'cleaners'?",
                "{clean}: group 'G' has no devices, platforms or os, and its key 'device' is taken as a setting "
                "of its members; did you mean 'devices'?",
            ],
        ),
        (
            [""],
            {},
            [
                "Nothing to clean: no cleaner of the clean files names a device, and neither their clean_devices "
                "nor --clean-devices names one."
            ],
        ),
        (
            [],
            {},
            ["Nothing to clean: no clean file is given, and no device is named with --clean-devices."],
        ),
        (
            [REPLACED, TAKEN],
            {"uut": "passed"},
            [
                "--clean-file is given 2 times: only the files of its last use are read ({clean2}), not {clean}; "
                "name every clean file after one --clean-file"
            ],
        ),
    ],
    ids=["mistyped-keys", "empty-clean-file", "no-clean-file", "clean-file-given-twice"],
)
def test_a_run_warns_once_of_what_it_will_not_read_or_clean(run, tmp_path, clean_texts, results, warnings):
    args = ["--testbed-file", example("testbed.yaml"), "--no-mail"]
    files = [tmp_path / f"clean{number}.yaml" for number in ("", "2")[: len(clean_texts)]]
    for clean, text in zip(files, clean_texts, strict=True):
        clean.write_text(text)
        args += ["--clean-file", clean]
    result = run(*args)
    # Warnings only: the run is what it was.
    assert result.returncode == 0, result.output
    assert result.device_results() == results
    log = result.read("Purvane.log").splitlines()
    told = [line.split(": ", 3)[-1] for line in log if ": WARNING: " in line]
    named = dict(zip(("clean", "clean2"), files))
    assert told == [warning.format(**named) for warning in warnings]
