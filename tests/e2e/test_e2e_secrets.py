"""Whole runs with credentials where people put them: the testbed, the
logical testbed, the orchestrator's configuration, a clean file that reaches
one through a %{testbed...} reference, a proxy URL in the environment; and
inputs given as URLs, and inputs nested deeper than any parser may go.
Nothing the run keeps, sends or shows holds a secret in the clear."""

import base64
import datetime
import glob
import io
import json
import os
import random
import re
import signal
import zipfile

import hypothesis
import pytest
import yaml
from hypothesis import strategies as st
from wholerun import ORCHESTRATORS, RUN_TIMEOUT, ended_output, example, wait_until, zip_names

HERE = os.path.dirname(os.path.abspath(__file__))
TESTS = os.path.dirname(HERE)

# not ASCII: masked in bytes (copies, report files) as well as in text
EDGE_PASSWORD = "edge1-pä55-in-clear"
PROXY_PASSWORD = "proxy-pa55-in-clear"
TESTBED = f"""\
testbed: {{name: lab}}
devices:
  edge1:
    alias: uut
    os: iosxe
    platform: cat9k
    credentials:
      default: {{username: admin, password: {EDGE_PASSWORD}}}
  edge2: {{os: nxos, platform: n9k}}
"""
CLEAN = """\
cleaners:
  Telling:
    module: e2e_cleaners
    devices: [uut, edge2]
devices:
  uut:
    images: [examples/images/cat9k-universalk9.bin]
    login: '%{testbed.devices.edge1.credentials.default.password}'
  edge2:
    images: [examples/images/n9k-system.bin]
    note: 'reach edge1 with %{testbed.devices.edge1.credentials.default.password} # not a comment'
"""


def kept_and_sent(result, sink, http_server=None):
    """Everything the run left, mailed, posted or printed: (where, bytes)."""
    for path in glob.glob(os.path.join(result.run_dir, "*")):
        with open(path, "rb") as fh:
            yield path, fh.read()
    for name, data in zip_names(result.archive_zip()).items():
        yield f"archive:{name}", data
    for message in sink.messages():
        yield "mail", message["data"].encode()
    for request in http_server.requests() if http_server else ():
        for name, _, data in request.form():
            if name == "archive":
                with zipfile.ZipFile(io.BytesIO(data)) as zf:
                    for member in zf.namelist():
                        yield f"posted:{member}", zf.read(member)
    yield "console", result.output.encode()


def assert_nowhere(secrets, result, sink, http_server=None):
    seen = 0
    for where, data in kept_and_sent(result, sink, http_server):
        seen += 1
        for secret in secrets:
            assert secret.encode() not in data, where
    assert seen >= 4


def test_secret_reached_through_a_reference_is_masked_everywhere(run, sink, tmp_path, http_server):
    (tmp_path / "tb.yaml").write_text(TESTBED)
    (tmp_path / "clean.yaml").write_text(CLEAN)
    result = run(
        "--testbed-file", tmp_path / "tb.yaml", "--clean-file", tmp_path / "clean.yaml",
        "--result-postback-token", "tok-e2e", "--result-postback-url", http_server.url, "--result-id", "R-1",
        PYTHONPATH=HERE, HTTP_PROXY=f"http://proxyuser:{PROXY_PASSWORD}@proxy.invalid:3128",
    )  # fmt: skip
    assert result.returncode == 0, result.output
    assert_nowhere([EDGE_PASSWORD, PROXY_PASSWORD], result, sink, http_server)
    # the forked workers mask it too, and the report
    logs = "".join(data.decode() for where, data in kept_and_sent(result, sink) if "Purvane.log" in where)
    assert "edge1 logs in with ***" in logs
    details = [s["details"] for s in result.report()["plugins"][0]["sections"]]
    assert ["logged in with ***"] in details
    assert "HTTP_PROXY=http://proxyuser:***@proxy.invalid:3128" in result.read("env.txt")
    assert len(http_server.requests()) == 1 and len(sink.messages()) == 1


ORCH_PASSWORD = "orch-default-pa55"
USER_LOGICAL_PASSWORD = "user-logical-pa55"


def test_bring_up_with_credentials_of_the_user_and_the_orchestrator(run, sink, tmp_path):
    with open(example("logical_testbed.yaml"), encoding="utf-8") as fh:
        logical = fh.read().replace(
            "    custom:\n      role: core\n",
            f"    custom:\n      role: core\n    credentials:\n      default: {{password: {USER_LOGICAL_PASSWORD}}}\n",
        )
    assert USER_LOGICAL_PASSWORD in logical
    (tmp_path / "logical.yaml").write_text(logical)
    result = run(
        "-logical_testbed_file=" + str(tmp_path / "logical.yaml"),
        "--clean-file", example("clean-bringup.yaml"),
        "--orchestrator", "sim_variants.WithCredentials",
        PYTHONPATH=os.pathsep.join([ORCHESTRATORS, TESTS]), SIM_MARKER=str(tmp_path / "marker.json"),
        SIM_ORCH_PASSWORD=ORCH_PASSWORD,
    )  # fmt: skip
    assert result.returncode == 0, result.output
    # the user's password wins over the orchestrator's; the merge says so, masked
    assert (
        "Replacing path=/devices/sim-R1/credentials/default/password : old value=***, new value=***."
        in result.output
    )
    assert_nowhere([ORCH_PASSWORD, USER_LOGICAL_PASSWORD], result, sink)


def test_inputs_given_as_urls_are_read_once_and_copied_masked(run, sink, tmp_path, http_server):
    body = CLEAN.replace("Telling", "DeviceClean").replace("e2e_cleaners", "fendra.clean")
    body += "    tftp_password: tftp-pa55-in-clear\n"
    http_server.reply({"status": 200, "body": body})
    (tmp_path / "tb.yaml").write_text(TESTBED)
    result = run(
        "--testbed-file", (tmp_path / "tb.yaml").as_uri(), "--clean-file", http_server.url + "clean.yaml",
        "--no-mail",
    )  # fmt: skip
    assert result.returncode == 0, result.output
    assert result.device_results() == {"uut": "passed", "edge2": "passed"}
    assert len(http_server.requests()) == 1
    copy = result.read("testbed.clean.yaml")
    assert "tftp_password: '***'" in copy and "module: fendra.clean" in copy
    assert "username: admin" in result.read("testbed.static.yaml")
    assert_nowhere([EDGE_PASSWORD, "tftp-pa55-in-clear"], result, sink)


@pytest.mark.parametrize(
    "clean, options",
    [
        pytest.param(CLEAN + "  edge2: [unclosed\n", [], id="clean file that cannot be parsed"),
        pytest.param(
            CLEAN.replace("default.password}'", "default.missing}'"), [], id="reference to a missing key"
        ),
        pytest.param(CLEAN, ["--clean-devices", "[uut"], id="devices to clean that cannot be read"),
        pytest.param(
            CLEAN, ["--orchestrator", "no_such_module.Orchestrator"], id="bring-up that cannot start"
        ),
    ],
)
def test_an_early_failure_leaves_every_file_masked_by_the_secrets_known(run, sink, tmp_path, clean, options):
    # env.txt is written before the testbed is read: the testbed's password
    # in the environment is masked once it is known, whatever stops the run.
    (tmp_path / "tb.yaml").write_text(TESTBED)
    (tmp_path / "clean.yaml").write_text(clean)
    result = run(
        "--testbed-file", tmp_path / "tb.yaml", "--clean-file", tmp_path / "clean.yaml", *options,
        PYTHONPATH=HERE, SSHPASS=EDGE_PASSWORD,
    )  # fmt: skip
    assert result.returncode == 1, result.output[-3000:]
    assert "SSHPASS=***" in result.read("env.txt")
    assert "env.txt" in zip_names(result.archive_zip())
    assert_nowhere([EDGE_PASSWORD], result, sink)


def test_url_passwords_of_clean_files_are_masked_in_every_copy(run, sink, tmp_path, http_server):
    # An image URL and a cleaner's setting: the saved clean configuration and
    # the posted results zip mask them like the log and the copies do.
    password = "ImgPw4321"
    (tmp_path / "tb.yaml").write_text(
        "testbed: {name: lab}\ndevices:\n  edge-a: {os: simos}\n  edge-b: {os: simos}\n"
    )
    (tmp_path / "clean.yaml").write_text(
        "cleaners:\n  TokenRingClean:\n    module: masking_cleaners\n    devices: [edge-a, edge-b]\n"
        f"    mirror: https://mirror:{password}@files.example/base/\n"
        "devices:\n"
        f"  edge-a: {{images: ['http://builder:{password}@files.example/n9k.bin'], login: plain}}\n"
        "  edge-b: {login: plain}\n"
    )
    result = run(
        "--testbed-file", tmp_path / "tb.yaml", "--clean-file", tmp_path / "clean.yaml",
        "--result-postback-token", "tok-e2e", "--result-postback-url", http_server.url, "--result-id", "R-1",
        PYTHONPATH=HERE,
    )  # fmt: skip
    assert result.returncode == 0, result.output[-3000:]
    saved = yaml.safe_load(result.read("clean_config.yaml"))
    assert saved["devices"]["edge-a"]["images"] == ["http://builder:***@files.example/n9k.bin"]
    assert saved["cleaners"]["TokenRingClean"]["mirror"] == "https://mirror:***@files.example/base/"
    assert len(http_server.requests()) == 1
    assert_nowhere([password], result, sink, http_server)


DEEP_CLEAN = "devices:\n  uut:\n    images: " + "[ # ]\n" * 100_000
DEEP_TESTBED = TESTBED + "extra: " + "[" * 100_000 + "]" * 100_000 + "\n"


@pytest.mark.parametrize("which", ["clean", "testbed"])
def test_deep_inputs_are_refused_naming_the_file(run, sink, tmp_path, which):
    testbed, clean = tmp_path / "tb.yaml", tmp_path / "clean.yaml"
    testbed.write_text(DEEP_TESTBED if which == "testbed" else TESTBED)
    clean.write_text(DEEP_CLEAN if which == "clean" else CLEAN)
    result = run("--testbed-file", testbed, "--clean-file", clean, "--no-mail", PYTHONPATH=HERE)
    assert result.returncode == 1, result.output[-2000:]
    named = testbed if which == "testbed" else clean
    assert f"RecursionError: {named}: the YAML text nests deeper than the interpreter's recursion limit" in (
        result.output
    )
    for crash in ("Segmentation fault", "Fatal Python error", "core dumped"):
        assert crash not in result.output
    # the run folder is archived, without a hidden copy left behind
    assert not glob.glob(os.path.join(result.run_dir, ".*"))
    assert "Purvane.log" in zip_names(result.archive_zip())
    assert_nowhere([EDGE_PASSWORD], result, sink)


def test_a_secret_above_too_deep_nesting_stays_masked(run, sink, tmp_path):
    # The deep clean file is read no deeper than the limit, at once: the
    # secret above the nesting is still the run's, masked in the testbed's
    # copy, and the clean file's copy masks every value.
    top = "above-the-deep-pa55"
    testbed, clean = tmp_path / "tb.yaml", tmp_path / "clean.yaml"
    testbed.write_text(TESTBED + f"notes: {{motd: {top}}}\n")
    clean.write_text(f"enable_password: {top}\n" + DEEP_CLEAN)
    result = run("--testbed-file", testbed, "--clean-file", clean, "--no-mail", PYTHONPATH=HERE, timeout=60)
    assert result.returncode == 1, result.output[-2000:]
    assert f"RecursionError: {clean}: the YAML text nests deeper" in result.output
    assert yaml.safe_load(result.read("testbed.static.yaml"))["notes"] == {"motd": "***"}
    assert result.read("testbed.clean.yaml").startswith(
        "enable_password: ***\ndevices:\n  uut:\n    images: [ # ]\n"
    )
    assert_nowhere([top, EDGE_PASSWORD], result, sink)


# Names that hold a secret word, and keys judged word by word.
NAMED_TESTBED = """\
testbed: {name: lab}
devices:
  token-gw1:
    os: simos
    type: router
    credentials:
      default: {username: admin, password: gw1-pa55-in-clear}
  secret-sw2: {os: simos, type: router}
  links:
    os: simos
    type: router
    credentials:
      default: {username: admin, password: links-pa55-in-clear}
topology:
  links:
    secret-link: {type: ethernet, note: plain-login-kept}
  token-gw1:
    interfaces:
      password-uplink: {link: secret-link, type: ethernet}
"""
NAMED_CLEAN = """\
cleaners:
  TokenRingClean:
    module: masking_cleaners
    devices: [token-gw1, secret-sw2, links]
    enable_password: en-pa55-in-clear
    auth-token: auth-pa55-in-clear
    clientSecret: client-pa55-in-clear
    tokenizer: word-split-kept
devices:
  token-gw1:
    login: '%{testbed.devices.token-gw1.credentials.default.password}'
    images: {token_images: [examples/images/n9k-system.bin]}
  secret-sw2:
    fail: true
    login: plain-login-kept
  links:
    login: '%{testbed.devices.links.credentials.default.password}'
    tftp_password: tftp-pa55-in-clear
"""


def test_names_holding_secret_words_are_never_masked(run, sink, tmp_path):
    (tmp_path / "tb.yaml").write_text(NAMED_TESTBED)
    (tmp_path / "clean.yaml").write_text(NAMED_CLEAN)
    result = run(
        "--testbed-file", tmp_path / "tb.yaml", "--clean-file", tmp_path / "clean.yaml", PYTHONPATH=HERE
    )
    assert result.returncode == 1, result.output
    assert result.device_results() == {"token-gw1": "passed", "secret-sw2": "failed", "links": "passed"}
    log = result.read("Purvane.log")
    assert "Finished cleaning device 'token-gw1' using 'TokenRingClean'" in log
    assert "Device secret-sw2 failed to clean" in log
    text = result.read("report.txt")
    assert "Device token-gw1: PASSED cleaner TokenRingClean" in text
    assert "Device secret-sw2: FAILED cleaner TokenRingClean" in text
    sections = {section["id"]: section for section in result.report()["plugins"][0]["sections"]}
    assert sections["token-gw1"]["device_clean"] == {
        "login": "***",
        "images": {"token_images": ["examples/images/n9k-system.bin"]},
    }
    assert sections["secret-sw2"]["extras"] == {"login": "plain-login-kept", "note": "login plain-login-kept"}
    # a device called links has settings like any other
    assert sections["links"]["device_clean"] == {"login": "***", "tftp_password": "***", "images": []}
    assert sections["links"]["details"] == ["logged in with ***"]
    # the copies and the saved configuration keep every name and what it holds
    static = yaml.safe_load(result.read("testbed.static.yaml"))
    assert static["devices"]["secret-sw2"] == {"os": "simos", "type": "router"}
    assert static["devices"]["token-gw1"]["credentials"]["default"] == {
        "username": "admin",
        "password": "***",
    }
    assert static["topology"]["token-gw1"]["interfaces"] == {
        "password-uplink": {"link": "secret-link", "type": "ethernet"}
    }
    assert static["devices"]["links"]["credentials"]["default"] == {"username": "admin", "password": "***"}
    # the keys under a topology's links are names
    assert static["topology"]["links"] == {"secret-link": {"type": "ethernet", "note": "plain-login-kept"}}
    saved = yaml.safe_load(result.read("clean_config.yaml"))
    settings = saved["cleaners"]["TokenRingClean"]
    assert settings["devices"] == ["token-gw1", "secret-sw2", "links"]
    assert settings["tokenizer"] == "word-split-kept"
    assert {settings[key] for key in ("enable_password", "auth-token", "clientSecret")} == {"***"}
    assert saved["devices"]["token-gw1"]["images"] == {"token_images": ["examples/images/n9k-system.bin"]}
    assert saved["devices"]["secret-sw2"]["login"] == "plain-login-kept"
    assert saved["devices"]["links"] == {"login": "***", "tftp_password": "***", "images": []}
    (mail,) = sink.messages()
    assert "token-gw1" in mail["data"] and "secret-sw2" in mail["data"]
    secrets = [
        "gw1-pa55-in-clear", "en-pa55-in-clear", "auth-pa55-in-clear", "client-pa55-in-clear", "links-pa55-in-clear",
        "tftp-pa55-in-clear",
    ]  # fmt: skip
    assert_nowhere(secrets, result, sink)


# Words of JSON, YAML and the report itself, which masking must never take
# from the report's keys or statuses.
REPORT_WORDS = [
    "null", "true", "false", "None", "NaN", "Infinity", "result", "reason", "sections", "plugins", "suite",
    "orphans", "details", "extras", "device_clean", "passed", "failed", "errored", "PASSED", "FAILED", "Device",
    "Standalone-1", "Purvane", "CleanSuite", "cleaner", "started", "stopped", "logfile", "login", '"result": ',
    '": null', "null,\n", "[],", "{}}", '\\"', "\\\\n", "- item", "key: value", "'''", "\n    ",
]  # fmt: skip
PROPERTY_DEVICES = ["edge-a", "edge-b"]
PROPERTY_CLEAN = """\
cleaners:
  TokenRingClean:
    module: masking_cleaners
    devices: [edge-a, edge-b]
devices:
  edge-a: {login: '%{testbed.devices.edge-a.credentials.default.password}'}
  edge-b: {fail: true, login: '%{testbed.devices.edge-a.credentials.default.password}'}
"""


def property_testbed(password):
    devices = {
        "edge-a": {"os": "simos", "credentials": {"default": {"password": password}}},
        "edge-b": {"os": "simos"},
    }
    return yaml.safe_dump({"testbed": {"name": "lab"}, "devices": devices}, allow_unicode=True)


def report_shape(value, key=None):
    """Keys, lengths and statuses of a report; every other value as its type.
    Sections in the order of their ids: devices end in any order."""
    if isinstance(value, dict):
        return {k: report_shape(v, k) for k, v in value.items()}
    if isinstance(value, list):
        if key == "sections":
            value = sorted(value, key=lambda section: section["id"])
        return [report_shape(v) for v in value]
    return value if key == "result" else type(value).__name__


def user_texts(value, key=None):
    """The texts of a report that users gave: not keys, statuses or times."""
    if isinstance(value, dict):
        for k, v in value.items():
            yield from user_texts(v, k)
    elif isinstance(value, list):
        for v in value:
            yield from user_texts(v)
    elif isinstance(value, str) and key not in ("result", "type", "started", "stopped"):
        yield value


def refuse_constant(name):
    raise ValueError(f"not strict JSON: {name}")


@pytest.mark.long(11)
def test_report_keeps_its_keys_and_statuses_whatever_the_secret(run, tmp_path):
    (tmp_path / "clean.yaml").write_text(PROPERTY_CLEAN)

    def report_for(password):
        (tmp_path / "tb.yaml").write_text(property_testbed(password))
        result = run(
            "--testbed-file", tmp_path / "tb.yaml", "--clean-file", tmp_path / "clean.yaml", "--no-mail",
            PYTHONPATH=HERE,
        )  # fmt: skip
        assert result.returncode == 1, result.output[-3000:]
        report = json.loads(result.read("report.json"), parse_constant=refuse_constant)
        return report, result.read("report.txt")

    plain, plain_text = report_for("Vq7-unseen-Vq7")
    assert "logged in with ***" in plain_text  # the password reaches the report's texts
    statuses = sorted(re.findall(r"Device \S+: \S+", plain_text))
    assert statuses == ["Device edge-a: PASSED", "Device edge-b: FAILED"]

    @hypothesis.settings(
        max_examples=30,
        deadline=None,
        database=None,
        suppress_health_check=[hypothesis.HealthCheck.function_scoped_fixture],
    )
    @hypothesis.given(
        st.one_of(
            st.sampled_from(REPORT_WORDS),
            st.text(st.characters(codec="utf-8", exclude_characters="*"), min_size=4, max_size=12),
        )
    )
    @hypothesis.example("passed")
    @hypothesis.example("null")
    @hypothesis.example("sections")
    def masked_report_keeps_its_form(password):
        hypothesis.assume(len(password) >= 4 and "*" not in password)
        written = yaml.safe_load(property_testbed(password))["devices"]["edge-a"]
        hypothesis.assume(written["credentials"]["default"]["password"] == password)
        hypothesis.assume(not any(password in name for name in PROPERTY_DEVICES))
        report, text = report_for(password)
        assert report_shape(report) == report_shape(plain)
        assert sorted(re.findall(r"Device \S+: \S+", text)) == statuses
        for value in user_texts(report):
            assert password not in value

    masked_report_keeps_its_form()


# A password that YAML reads as something other than text, in each form YAML
# writes such a scalar: dates, times of day (sexagesimal), timestamps, integers
# (decimal, signed, hexadecimal, octal, binary, with underscores), floats,
# booleans and nulls.  Numbers are large, so that their text is found nowhere
# in a run by chance.
def _timestamp_text(moment, separator, zone):
    return moment.isoformat(sep=separator) + zone


YAML_SCALARS = st.one_of(
    st.dates(datetime.date(1900, 1, 1), datetime.date(2999, 12, 31)).map(str),
    st.builds(
        _timestamp_text,
        st.datetimes(datetime.datetime(1900, 1, 1), datetime.datetime(2999, 12, 31)),
        st.sampled_from(["T", "t", " "]),
        st.sampled_from(["", "Z", "+05:30", " -5"]),
    ),
    st.integers(10**12, 10**15).flatmap(
        lambda n: st.sampled_from([str(n), f"+{n}", f"-{n}", hex(n), f"0{n:o}", bin(n), f"{n:_}"])
    ),
    st.floats(1e3, 1e12).flatmap(lambda x: st.sampled_from([f"{x:.6f}", f"{x:.6e}", f"-{x:_.3f}"])),
    st.tuples(st.integers(1, 999), st.integers(0, 59), st.integers(0, 59), st.sampled_from(["", ".5"])).map(
        lambda t: "{}:{:02}:{:02}{}".format(*t)
    ),
    st.sampled_from(["true", "True", "FALSE", "yes", "No", "on", "OFF", "null", "Null", "NULL", "~", ""]),
    st.sampled_from([".inf", "-.Inf", ".NaN"]),
)


@pytest.mark.long(10)
def test_a_password_yaml_reads_as_no_text_is_masked_by_its_text_and_its_value(run, sink, tmp_path):
    # Each scalar under a key naming a secret is masked by the text the file
    # shows and by its value's str(); one written shorter than 4 characters
    # (`~`, `yes`) masks nothing, so that ordinary text is never garbled.
    (tmp_path / "tb.yaml").write_text("")

    @hypothesis.settings(
        max_examples=20,
        deadline=None,
        database=None,
        suppress_health_check=[hypothesis.HealthCheck.function_scoped_fixture],
    )
    @hypothesis.given(YAML_SCALARS)
    @hypothesis.example("2024-01-05")
    @hypothesis.example("0x1F2E")
    @hypothesis.example("190:20:30")
    @hypothesis.example("12:30:45.5")
    @hypothesis.example("2001-12-14t21:59:43.10-05:00")
    @hypothesis.example("true")
    @hypothesis.example("null")
    @hypothesis.example("yes")
    @hypothesis.example("~")
    def masked_by_text_and_value(written):
        value = yaml.safe_load(f"password: {written}")["password"]
        assert not isinstance(value, str), written
        shown = str(value)
        forms = [form for form in (written, shown) if len(form) >= 4] if len(written) >= 4 else []
        (tmp_path / "tb.yaml").write_text(
            "testbed: {name: lab}\ndevices:\n  edge-a:\n    os: simos\n"
            f"    credentials: {{default: {{username: admin, password: {written}}}}}\n  edge-b: {{os: simos}}\n"
        )
        # edge-b fails quoting the password as the file writes it
        clean = (
            PROPERTY_CLEAN.split("  edge-b:")[0]
            + f"  edge-b: {{fail: true, login: 'as written {written}'}}\n"
        )
        (tmp_path / "clean.yaml").write_text(clean)
        # The mails of earlier examples were masked by their own secrets.
        sink.forget()
        result = run(
            "--testbed-file", tmp_path / "tb.yaml", "--clean-file", tmp_path / "clean.yaml", PYTHONPATH=HERE
        )
        assert result.returncode == 1, result.output[-3000:]
        assert result.device_results() == {"edge-a": "passed", "edge-b": "failed"}
        report_text, log = result.read("report.txt"), result.read("Purvane.log")
        logged_in = "logged in with ***" if shown in forms else f"logged in with {shown}"
        assert logged_in in report_text
        refused = (
            "refused the login as written ***"
            if written in forms
            else f"refused the login as written {written}"
        )
        assert refused in log
        # Forms that hold a digit are found nowhere; words (True, None) are
        # also the run's own, and are checked where the password went.
        distinct = [form for form in forms if any(c.isdigit() for c in form)]
        assert_nowhere(distinct, result, sink)

    masked_by_text_and_value()


# A password of each type YAML reads, written at least 4 characters long,
# and bytes: text of letters and digits, written as !!binary.
PRINTED_SCALARS = st.one_of(
    YAML_SCALARS.filter(lambda written: len(written) >= 4),
    st.text("abcdefghijklmnopqrstuvwxyz0123456789-", min_size=8, max_size=16).map(
        lambda text: "!!binary " + base64.b64encode(f"{text}-7".encode()).decode()
    ),
)


def printed_forms(written, value):
    """What a run may print of a password: the text the file shows, str(),
    repr() and, of bytes, the text they hold."""
    forms = {written.removeprefix("!!binary "), str(value), repr(value)}
    if isinstance(value, bytes):
        forms.add(value.decode())
    return [form for form in forms if len(form) >= 4]


def test_every_printed_form_of_a_password_is_masked(run, sink, tmp_path):
    # Cleaners print the credentials they are given: the mapping with %r
    # (where a date shows as datetime.date(2024, 1, 5)), the password with
    # !r and as str, an error that quotes it.  A password of another type
    # on each device of one run.
    @hypothesis.settings(
        max_examples=2,
        deadline=None,
        database=None,
        suppress_health_check=[hypothesis.HealthCheck.function_scoped_fixture],
    )
    @hypothesis.given(st.lists(PRINTED_SCALARS, min_size=4, max_size=4, unique=True))
    @hypothesis.example(
        ["2024-01-05", "2024-03-07 10:20:30", "2024-03-07t10:20:30.5+02:00", "!!binary aHVudGVyMi03"]
    )
    @hypothesis.example(["0x1F2E9A7C", "1_234.5e+3", "2001-12-14T21:59:43Z", "true"])
    def masked_in_every_form(passwords):
        names = [f"edge-{i}" for i in range(len(passwords))]
        values = [yaml.safe_load(f"password: {written}")["password"] for written in passwords]
        (tmp_path / "tb.yaml").write_text(
            "testbed: {name: lab}\ndevices:\n"
            + "".join(
                f"  {name}:\n    os: simos\n    credentials:\n      default:\n"
                f"        username: admin\n        password: {written}\n"
                for name, written in zip(names, passwords)
            )
        )
        (tmp_path / "clean.yaml").write_text(
            f"cleaners:\n  PrintsCredentials:\n    module: masking_cleaners\n    devices: {names}\n"
        )
        sink.forget()
        result = run(
            "--testbed-file", tmp_path / "tb.yaml", "--clean-file", tmp_path / "clean.yaml", PYTHONPATH=HERE
        )
        assert result.returncode == 1, result.output[-3000:]
        assert result.device_results() == dict.fromkeys(names, "failed")
        log, report_text = result.read("Purvane.log"), result.read("report.txt")
        for name, value in zip(names, values):
            # a text form shorter than 4 characters (nan) is no secret to mask
            shown, as_str = (form if len(form) < 4 else "***" for form in (repr(value), str(value)))
            assert f"{name} credentials {{'username': 'admin', 'password': {shown}}}" in log
            assert f"{name} password {shown} or {as_str}" in report_text
            assert f"{name} refused {shown}" in log
        # Forms that hold a digit are found nowhere; words (True, None) are
        # also the run's own, and are checked where the password went.
        forms = [form for written, value in zip(passwords, values) for form in printed_forms(written, value)]
        assert_nowhere([form for form in forms if any(c.isdigit() for c in form)], result, sink)

    masked_in_every_form()


def test_report_holds_no_secret_even_in_a_run_killed_as_it_is_written(run, tmp_path):
    # The run directory is served and read while the run goes on; a run
    # killed at any moment keeps what it holds then.
    password = "kill-pa55-in-clear"
    (tmp_path / "tb.yaml").write_text(property_testbed(password))
    (tmp_path / "clean.yaml").write_text(PROPERTY_CLEAN)
    proc, log = run.start(
        "--testbed-file", tmp_path / "tb.yaml", "--clean-file", tmp_path / "clean.yaml", "--no-mail",
        PYTHONPATH=HERE,
    )  # fmt: skip
    runinfo = run.tmp / f"run{run.count}" / "runinfo"
    try:
        written = str(runinfo / "Purvane_*" / "report.json")
        wait_until(lambda: glob.glob(written), proc, "the report", step=0.001)
        os.killpg(proc.pid, signal.SIGKILL)
        proc.wait(RUN_TIMEOUT)
    finally:
        ended_output(proc, log)
    (run_dir,) = glob.glob(str(runinfo / "Purvane_*"))
    for name in os.listdir(run_dir):
        with open(os.path.join(run_dir, name), "rb") as fh:
            assert password.encode() not in fh.read(), name
    with open(os.path.join(run_dir, "report.json"), encoding="utf-8") as fh:
        assert "logged in with ***" in fh.read()


def test_errors_longer_than_a_report_record_are_cut_and_every_device_keeps_its_own(run, tmp_path):
    size = 17 << 20  # longer than the 16 MiB a report record may be
    (tmp_path / "tb.yaml").write_text(
        "testbed: {name: lab}\ndevices:\n  edge-a: {os: simos}\n  edge-b: {os: simos}\n"
    )
    (tmp_path / "clean.yaml").write_text(
        f"cleaners:\n  LongWinded:\n    module: masking_cleaners\n    devices: [edge-a, edge-b]\n    size: {size}\n"
        "devices:\n  edge-a: {}\n  edge-b: {}\n"
    )
    result = run("--testbed-file", tmp_path / "tb.yaml", "--clean-file", tmp_path / "clean.yaml", "--no-mail",
                 PYTHONPATH=HERE)  # fmt: skip
    assert result.returncode == 1, result.output[-3000:]
    sections = {section["id"]: section for section in result.report()["plugins"][0]["sections"]}
    assert sorted(sections) == ["edge-a", "edge-b"]
    for name, section in sections.items():
        assert section["result"] == "failed"
        assert f"device = {name}\n" in section["reason"]
        # the error as the detail and the data of its section, each cut
        (detail,) = section["details"]
        for text in (detail, section["data"]):
            assert f"RuntimeError: {name} says xxx" in text
            note = re.fullmatch(r".*\n\[\.\.\. cut: (\d+) characters in all\]", text, re.DOTALL)
            assert int(note.group(1)) > size and len(text.encode()) < 16 << 20


PASSPHRASE = "Vq7 marmot tundra fjord 9zebu"


def test_a_secret_across_any_cut_of_a_text_shows_no_part_of_itself(run, sink, tmp_path):
    # An error that is the passphrase 300,000 times over is longer than a
    # report record takes and than a failure line repeats.  Texts are masked
    # before they are cut, so no cut leaves the start of one in clear.  Two
    # devices whose names differ by a character: their failure texts are cut
    # at different places in a passphrase, one of them inside it.
    devices = ["edge-a", "edge-bb"]
    (tmp_path / "tb.yaml").write_text(property_testbed(PASSPHRASE).replace("edge-b:", "edge-bb:"))
    logins = "".join(
        f"  {name}: {{login: '%{{testbed.devices.edge-a.credentials.default.password}}'}}\n"
        for name in devices
    )
    (tmp_path / "clean.yaml").write_text(
        f"cleaners:\n  Repeating:\n    module: masking_cleaners\n    devices: {devices}\n    times: 300000\n"
        f"devices:\n{logins}"
    )
    result = run(
        "--testbed-file", tmp_path / "tb.yaml", "--clean-file", tmp_path / "clean.yaml", PYTHONPATH=HERE
    )
    assert result.returncode == 1, result.output[-3000:]
    assert result.device_results() == dict.fromkeys(devices, "failed")
    log = result.read("Purvane.log")
    for name in devices:
        # the failure line repeats the start of the masked text only
        shown = re.search(
            rf"Device {name} failed to clean: Clean of device '{name}' failed: RuntimeError: (.*?) \[\.\.\. "
            r"\d+ characters in all; the traceback below has the rest\]",
            log,
        )
        assert shown and set(shown.group(1)) == {"*"}, name
    sections = {section["id"]: section for section in result.report()["plugins"][0]["sections"]}
    for name in devices:
        # masked, the texts fit a report record whole
        (detail,) = sections[name]["details"]
        for text in (detail, sections[name]["data"]):
            assert re.search(r"RuntimeError: \*+\n$", text), (name, text[-200:])
    assert_nowhere([PASSPHRASE, PASSPHRASE[:8]], result, sink)


COPIES = ("testbed.static.yaml", "testbed.clean.yaml", "clean_config.yaml")


def loaded_copies(result):
    """Every copy of an input the run keeps, in its folder and in its
    archive, loaded: {where: document}."""
    archived = zip_names(result.archive_zip())
    loaded = {}
    for name in COPIES:
        loaded[name] = yaml.safe_load(result.read(name))
        loaded[f"archive:{name}"] = yaml.safe_load(archived[name])
    return loaded


def texts_of(value):
    """Every key and text of a loaded document."""
    if isinstance(value, dict):
        for key, item in value.items():
            yield from texts_of(key)
            yield from texts_of(item)
    elif isinstance(value, list):
        for item in value:
            yield from texts_of(item)
    elif isinstance(value, str):
        yield value


def masked_device(kind, password_key="password"):
    return {"os": "simos", "***": kind, "credentials": {"***": {"username": "admin", password_key: "***"}}}


# Passwords that are also keys: a device's factory `default`, `type`, and
# two routers' own names, which are keys of one mapping.
KEYED_TESTBED = """\
testbed: {name: lab}
devices:
  edge1:
    os: simos
    type: router
    credentials:
      default: {username: admin, password: default}
  rtr-gw7:
    os: simos
    type: router
    credentials:
      default: {username: admin, password: rtr-gw7}
  rtr-gw8:
    os: simos
    type: switch
    credentials:
      default: {username: admin, password: rtr-gw8}
  edge2:
    os: simos
    type: router
    credentials:
      default: {username: admin, password: type}
"""
KEYED_CLEAN = """\
cleaners:
  DeviceClean:
    module: fendra.clean
    devices: [edge1, edge2]
devices:
  edge1: {images: [examples/images/n9k-system.bin]}
  rtr-gw7: {images: [examples/images/n9k-system.bin]}
  rtr-gw8: {images: [examples/images/n9k-system.bin]}
  edge2: {images: [examples/images/n9k-system.bin]}
"""


def test_passwords_that_are_keys_leave_every_copy_loading_with_distinct_keys(run, sink, tmp_path):
    (tmp_path / "tb.yaml").write_text(KEYED_TESTBED)
    (tmp_path / "clean.yaml").write_text(KEYED_CLEAN)
    result = run("--testbed-file", tmp_path / "tb.yaml", "--clean-file", tmp_path / "clean.yaml")
    assert result.returncode == 0, result.output[-3000:]
    assert result.device_results() == {"edge1": "passed", "edge2": "passed"}
    copies = loaded_copies(result)
    # a key that shows a secret is masked, numbered where it would meet
    # another key of its mapping, the same in every copy
    names = ["edge1", "***", "***2", "edge2"]
    static = {
        "testbed": {"name": "lab"},
        "devices": dict(zip(names, map(masked_device, ["router", "router", "switch", "router"]))),
    }
    image = {"images": ["examples/images/n9k-system.bin"]}
    clean = {
        "cleaners": {"DeviceClean": {"module": "fendra.clean", "devices": ["edge1", "edge2"]}},
        "devices": dict.fromkeys(names, image),
    }
    for where in ("", "archive:"):
        assert copies[f"{where}testbed.static.yaml"] == static
        assert copies[f"{where}testbed.clean.yaml"] == clean
        assert list(copies[f"{where}clean_config.yaml"]["devices"]) == names
    assert_nowhere(["rtr-gw7", "rtr-gw8"], result, sink)


def test_a_password_in_a_key_shows_in_no_form_the_yaml_writer_gives_it(run, sink, tmp_path):
    # a router whose password is its own name, beyond ASCII, which the
    # writer escapes ("rout\xE901"); a password with a quote in a key,
    # which the writer writes with its quote doubled (' ''99_k')
    passwords = ["routé01", " '99"]
    (tmp_path / "tb.yaml").write_text(
        "testbed: {name: lab}\ndevices:\n"
        "  routé01:\n    os: simos\n    credentials: {default: {username: admin, password: routé01}}\n"
        '  edge1:\n    os: simos\n    credentials: {default: {username: admin, password: " \'99"}}\n'
        '    custom: {" \'99_k": value, plain: "rout\\xE901"}\n',
        encoding="utf-8",
    )
    (tmp_path / "clean.yaml").write_text(
        "cleaners:\n  DeviceClean:\n    module: fendra.clean\n    devices: [edge1]\n"
        "devices:\n  routé01: {images: [examples/images/n9k-system.bin]}\n"
        '  edge1: {images: [examples/images/n9k-system.bin], note: " \'99_k"}\n',
        encoding="utf-8",
    )
    result = run("--testbed-file", tmp_path / "tb.yaml", "--clean-file", tmp_path / "clean.yaml")
    assert result.returncode == 0, result.output[-3000:]
    for where, document in loaded_copies(result).items():
        for text in texts_of(document):
            assert not any(password in text for password in passwords), (where, text)
    static = yaml.safe_load(result.read("testbed.static.yaml"))
    assert static["devices"]["edge1"]["custom"] == {"***_k": "value", "plain": "***"}
    archived = zip_names(result.archive_zip())
    for name in COPIES:
        for text in (result.read(name), archived[name].decode()):
            for form in ("rout\\xE9", "' ''99", "routé"):
                assert form not in text, (name, form)
    assert_nowhere(passwords, result, sink)


def test_a_password_beyond_ascii_is_masked_in_the_bytes_that_carry_it(run, sink, tmp_path):
    password = "caféPw12"
    (tmp_path / "tb.yaml").write_text(property_testbed(password), encoding="utf-8")
    (tmp_path / "clean.yaml").write_text(PROPERTY_CLEAN.replace("TokenRingClean", "RepliesInBytes"))
    result = run(
        "--testbed-file", tmp_path / "tb.yaml", "--clean-file", tmp_path / "clean.yaml", PYTHONPATH=HERE
    )
    assert result.returncode == 1, result.output[-3000:]
    assert result.device_results() == {"edge-a": "passed", "edge-b": "failed"}
    log = result.read("Purvane.log")
    assert "edge-a replied b'Password: ***\\r\\n'" in log and "edge-a in Latin-1 b'***'" in log
    assert "refused after b'Password: ***\\r\\n'" in log
    assert "reply b'Password: ***\\r\\n'" in result.read("report.txt")
    # its UTF-8 and Latin-1 bytes as repr() and escaped text show them, and
    # as JSON writes those
    forms = [password, "caf\\xc3\\xa9Pw12", "caf\\xe9Pw12", "caf\\\\xc3\\\\xa9Pw12", "caf\\\\xe9Pw12"]
    assert_nowhere(forms, result, sink)


# Passwords that begin with a blank: the blank must never take the layout
# of the copy with it (a list's dash, an indentation, a key's colon).
BLANK_TESTBED = """\
testbed: {name: lab}
devices:
  edge-a:
    os: simos
    credentials:
      default: {username: admin, password: ' Secr3t'}
    custom:
      images:
      - Secr3t-image.bin
      banner: |
        Secr3t-free banner
      motd: see 999 and Secr3t  # motd Secr3t
  edge-b:
    os: simos
    credentials:
      default: {username: admin, password: ' 999'}
    custom:
      ports:
      - 999
      - 1999
      limits: {max: 999}
"""


def test_a_password_beginning_with_a_blank_masks_values_and_never_the_layout(run, sink, tmp_path):
    (tmp_path / "tb.yaml").write_text(BLANK_TESTBED)
    (tmp_path / "clean.yaml").write_text(PROPERTY_CLEAN)
    result = run(
        "--testbed-file", tmp_path / "tb.yaml", "--clean-file", tmp_path / "clean.yaml", PYTHONPATH=HERE
    )
    assert result.returncode == 1, result.output[-3000:]
    expected = yaml.safe_load(BLANK_TESTBED)
    for device in expected["devices"].values():
        device["credentials"]["default"]["password"] = "***"
    expected["devices"]["edge-a"]["custom"]["motd"] = "see*** and***"
    copies = loaded_copies(result)
    assert copies["testbed.static.yaml"] == copies["archive:testbed.static.yaml"] == expected
    assert "motd: 'see*** and***'  # motd***\n" in result.read("testbed.static.yaml")
    for name in COPIES[1:]:
        assert copies[name] == copies[f"archive:{name}"]
    assert copies["testbed.clean.yaml"] == yaml.safe_load(PROPERTY_CLEAN)


@pytest.mark.long(15)
def test_a_lab_whose_secrets_exceed_a_report_request_keeps_its_report(run, sink, tmp_path):
    # 4,500 passwords of 400 characters that print otherwise in repr() and
    # JSON, each form short enough never to be cut: together more than one
    # request to the report server holds.  And one of 1 MiB, longer than a
    # request's part.  Each cleaned device logs in with its own, which the
    # report shows masked.
    rng = random.Random(43)
    passwords = {f"edge-{i:04d}": "".join(rng.choices("ab\"\\'é", k=400)) for i in range(4500)}
    passwords["edge-0000"] = os.urandom(1 << 19).hex()
    (tmp_path / "tb.yaml").write_text(
        "testbed: {name: lab}\ndevices:\n"
        + "".join(
            f"  {name}:\n    os: simos\n    credentials: {{default: {{password: {json.dumps(password)}}}}}\n"
            for name, password in passwords.items()
        ),
        encoding="utf-8",
    )
    cleaned = ["edge-0000", "edge-0001"]
    (tmp_path / "clean.yaml").write_text(
        f"cleaners:\n  TokenRingClean:\n    module: masking_cleaners\n    devices: {cleaned}\ndevices:\n"
        + "".join(
            f"  {name}: {{login: '%{{testbed.devices.{name}.credentials.default.password}}'}}\n"
            for name in cleaned
        )
    )
    result = run(
        "--testbed-file", tmp_path / "tb.yaml", "--clean-file", tmp_path / "clean.yaml", PYTHONPATH=HERE
    )
    assert result.returncode == 0, result.output[-3000:]
    assert result.device_results() == dict.fromkeys(cleaned, "passed")
    for section in result.report()["plugins"][0]["sections"]:
        (detail,) = section["details"]
        assert re.fullmatch(r"logged in with \*+", detail), detail[:100]
    shown = [passwords[name][:64] for name in cleaned] + [passwords["edge-0000"][-64:]]
    assert_nowhere([*shown, json.dumps(passwords["edge-0001"])[1:65]], result, sink)
