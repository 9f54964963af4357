"""Construction: options into attributes, run directory, logging, env.txt,
the file copies, the clean information and the failure paths."""

import builtins
import datetime
import errno
import io
import json
import logging
import os
import sys
from pathlib import Path

import pytest
import yaml
from bremlo.log import managed_handlers


def argv(monkeypatch, *words):
    monkeypatch.setattr(sys, "argv", ["purvane", *map(str, words)])


def full_argv(monkeypatch, files, runs, *words):
    """A command line naming the testbed, the clean file and the run folder."""
    testbed, clean = files
    argv(monkeypatch, "-testbed_file", testbed, "-clean_file", clean, "-runinfo_dir", runs, *words)


def run_dir(obj):
    return obj.runinfo_dir


def test_run_directory_holds_log_env_copies_and_saved_config(runner_cls, monkeypatch, tmp_path, files, pm):
    monkeypatch.setenv("MY_API_TOKEN", "tok-value-123")
    full_argv(monkeypatch, files, tmp_path / "runs", "-result_postback_token", "pb-secret-1")
    obj = runner_cls(commandline=True)
    parent, name = os.path.split(obj.runinfo_dir)
    assert parent == str(tmp_path / "runs")
    assert name.startswith("Purvane_") and name.count(":") == 2
    assert sorted(os.listdir(obj.runinfo_dir)) == [
        "Purvane.log",
        "clean_config.yaml",
        "env.txt",
        "testbed.clean.yaml",
        "testbed.static.yaml",
    ]
    env = Path(obj.runinfo_dir, "env.txt").read_text()
    assert "MY_API_TOKEN=***" in env and "tok-value-123" not in env
    assert "pb-secret-1" not in obj.cli and "-result_postback_token ***" in obj.cli
    assert obj.result_postback_token == "pb-secret-1"
    assert obj.reporter.directory == obj.runinfo_dir
    assert obj.reporter.logfile == os.path.join(obj.runinfo_dir, "Purvane.log")
    assert obj.calls.names() == ["instantiate_bringup_worker_if_required"]
    logging.getLogger("probe").warning("into the task log")
    log_text = Path(obj.reporter.logfile).read_text()
    assert "into the task log" in log_text
    assert "pb-secret-1" not in log_text


def test_runs_named_at_the_same_instant_get_a_run_directory_each(
    runner_cls, monkeypatch, tmp_path, files, pm, caplog
):
    instant = datetime.datetime(2031, 3, 4, 5, 6, 7, 80910)
    monkeypatch.setattr(pm, "get_time", lambda: instant)
    full_argv(monkeypatch, files, tmp_path / "runs")
    runs = [runner_cls(commandline=True) for _ in range(3)]
    name = "Purvane_2031Mar04_05:06:07.080910"
    assert sorted(os.listdir(tmp_path / "runs")) == [name, name + "-1", name + "-2"]
    for obj, expected in zip(runs, [name, name + "-1", name + "-2"]):
        assert obj.runinfo_dir == str(tmp_path / "runs" / expected)
        assert obj.reporter.directory == obj.runinfo_dir
        assert sorted(os.listdir(obj.runinfo_dir))[:2] == ["Purvane.log", "clean_config.yaml"]
    said = [r.getMessage() for r in caplog.records if "is taken by another run" in r.getMessage()]
    assert said == [
        f"Run directory {tmp_path}/runs/{name} is taken by another run; this run uses {tmp_path}/runs/{name}-1",
        f"Run directory {tmp_path}/runs/{name} is taken by another run; this run uses {tmp_path}/runs/{name}-2",
    ]


def test_three_clean_files_are_numbered_in_order(runner_cls, monkeypatch, tmp_path, files):
    _testbed, clean = files
    others = []
    for i in (2, 3):
        path = tmp_path / f"c{i}.yaml"
        path.write_text(f"devices:\n  r{i}:\n    images: [/i{i}]\n")
        others.append(path)
    argv(monkeypatch, "-clean_file", clean, *others, "-runinfo_dir", tmp_path / "runs")
    obj = runner_cls(commandline=True)
    for i, source in enumerate([clean, *others], start=1):
        copy = os.path.join(obj.runinfo_dir, f"testbed.clean{i}.yaml")
        assert Path(copy).read_text() == source.read_text()
    assert not os.path.exists(os.path.join(obj.runinfo_dir, "testbed.static.yaml"))
    assert obj.testbed is None


def test_copies_carry_no_credentials_in_the_clear(runner_cls, monkeypatch, tmp_path, files):
    testbed = tmp_path / "lab.yaml"
    testbed.write_text(
        "testbed:\n  name: tb\n  credentials:\n    default: {username: admin, password: 'a#b,c'}\n"
        "devices:\n  r1:\n    os: iosxe\n    credentials:\n      enable:\n"
        "        Secret_Key: sk-3\n    api_token: tk-4\n"
    )
    clean = tmp_path / "lab-clean.yaml"
    clean.write_text("devices:\n  r1:\n    images: [/i]\n    tftp_password: tp-5\n")
    argv(monkeypatch, "-testbed_file", testbed, "-clean_file", clean, "-runinfo_dir", tmp_path / "runs")
    obj = runner_cls(commandline=True)
    copied = yaml.safe_load(Path(obj.runinfo_dir, "testbed.static.yaml").read_text())
    assert copied["testbed"]["credentials"]["default"] == {"username": "admin", "password": "***"}
    assert copied["devices"]["r1"]["credentials"]["enable"] == {"Secret_Key": "***"}
    assert copied["devices"]["r1"]["api_token"] == "***" and copied["devices"]["r1"]["os"] == "iosxe"
    assert "tp-5" not in Path(obj.runinfo_dir, "testbed.clean.yaml").read_text()


def test_copies_without_secrets_are_the_users_files_unchanged(runner_cls, monkeypatch, tmp_path, files):
    testbed, clean = files
    testbed.write_text("# our lab\ntestbed: {name: tb}\ndevices:\n  r1: {os: iosxe}\n")
    full_argv(monkeypatch, files, tmp_path / "runs")
    obj = runner_cls(commandline=True)
    assert Path(obj.runinfo_dir, "testbed.static.yaml").read_text() == testbed.read_text()
    assert Path(obj.runinfo_dir, "testbed.clean.yaml").read_text() == clean.read_text()


def test_no_logdir_uses_a_temporary_directory(runner_cls, monkeypatch, tmp_path, files):
    _, clean = files
    argv(monkeypatch, "-clean_file", clean, "-runinfo_dir", tmp_path / "runs", "-no_logdir")
    obj = runner_cls(commandline=True)
    assert obj.runinfo_dir is None
    assert not (tmp_path / "runs").exists()
    logdir = obj.tmplogdir.name
    assert os.path.basename(logdir).startswith("purvane")
    assert os.listdir(logdir) == ["Purvane.log"]
    assert obj.reporter.directory == logdir
    obj.cleanup()
    assert not os.path.exists(logdir)


def test_built_without_commandline(runner_cls, tmp_path, files, monkeypatch):
    _, clean = files
    argv(monkeypatch, "-runinfo_dir", tmp_path / "ignored")
    obj = runner_cls(clean_files=[str(clean)], loglevel="debug", extra_keyword=1)
    assert obj.runinfo_dir is None and obj.tmplogdir is not None
    assert logging.getLogger().level == logging.DEBUG
    assert logging.getLogger("asyncio").level == logging.WARNING
    assert obj.cleaninfo["devices"]["r1"]["images"] == ["/images/r1.bin"]
    obj.cleanup()


@pytest.mark.parametrize(
    "words, keywords, expected",
    [
        (["-pdb"], {}, {"debug": True}),
        (["-pdbx"], {}, {"debug": False}),
        ([], {"no_mail": True}, {"no_mail": False}),
        (["-no_mail"], {}, {"no_mail": True}),
        ([], {"loglevel": logging.WARNING}, {"loglevel": logging.WARNING}),
        (["-loglevel", "Debug"], {"loglevel": logging.WARNING}, {"loglevel": "Debug"}),
        (["-clean_devices", "[[r1,", "r2],", "r3]"], {}, {"clean_devices": [["r1", "r2"], ["r3"]]}),
        ([], {"clean_devices": "r1 r2"}, {"clean_devices": [["r1", "r2"]]}),
        ([], {}, {"clean_devices": None}),
    ],
)
def test_parsed_values_win_over_keywords(runner_cls, monkeypatch, files, words, keywords, expected):
    _, clean = files
    argv(monkeypatch, "-clean_file", clean, "-no_logdir", *words)
    obj = runner_cls(commandline=True, **keywords)
    for name, value in expected.items():
        assert getattr(obj, name) == value
    obj.cleanup()


def test_command_line_devices_win_over_clean_file(runner_cls, monkeypatch, tmp_path):
    clean = tmp_path / "clean.yaml"
    clean.write_text("clean_devices: [r2]\ndevices:\n  r1: {}\n  r2: {}\n")
    argv(monkeypatch, "-clean_file", clean, "-no_logdir")
    assert runner_cls(commandline=True).clean_devices == [["r2"]]
    argv(monkeypatch, "-clean_file", clean, "-no_logdir", "-clean_devices", "r1")
    assert runner_cls(commandline=True).clean_devices == [["r1"]]


def test_logdir_is_deprecated_spelling_of_runinfo_dir(runner_cls, monkeypatch, tmp_path, files, caplog, pm):
    _, clean = files
    argv(monkeypatch, "-clean_file", clean, "-logdir", tmp_path / "old", "-clean_image", "r1:/x")
    with caplog.at_level(logging.WARNING, logger=pm.__name__):
        obj = runner_cls(commandline=True)
    assert os.path.dirname(obj.runinfo_dir) == str(tmp_path / "old")
    warnings = [
        r.getMessage() for r in caplog.records if r.name == pm.__name__ and r.levelno == logging.WARNING
    ]
    assert warnings == [
        "DeprecationWarning: --logdir is deprecated. Use --runinfo-dir instead",
        "DeprecationWarning: --clean-image is deprecated. Use --clean-device-image instead",
    ]


def test_clean_information_logged_with_secrets_masked(runner_cls, monkeypatch, tmp_path, caplog, pm):
    clean = tmp_path / "clean.yaml"
    clean.write_text("devices:\n  r1:\n    images: [/x]\n    password: hunter2\n")
    argv(monkeypatch, "-clean_file", clean, "-no_logdir")
    with caplog.at_level(logging.INFO, logger=pm.__name__):
        runner_cls(commandline=True).cleanup()
    text = caplog.text
    assert "Clean Information" in text and "'password': '***'" in text and "hunter2" not in text


def run_files(run_dir):
    """Every file of the run folder, by name, as text."""
    return {name: Path(run_dir, name).read_text(errors="replace") for name in os.listdir(run_dir)}


def test_secret_reached_through_a_reference_is_masked_everywhere(runner_cls, monkeypatch, tmp_path, caplog):
    testbed = tmp_path / "lab.yaml"
    testbed.write_text(
        "devices:\n  edge1:\n    os: iosxe\n    credentials:\n      default: {username: admin, password: edge-pw-1}\n"
        "  edge2: {os: iosxe, enable_password: abc}\n"
    )
    clean = tmp_path / "clean.yaml"
    clean.write_text(
        "devices:\n  edge1:\n    images: [/x]\n"
        "    login: '%{testbed.devices.edge1.credentials.default.password}'\n"
        "    note: abc and edge-pw-1 in a sentence  # edge-pw-1 again\n"
    )
    argv(monkeypatch, "-testbed_file", testbed, "-clean_file", clean, "-runinfo_dir", tmp_path / "runs")
    # env.txt is written before the testbed is read
    monkeypatch.setenv("DEVICE_LOGIN", "edge-pw-1")
    with caplog.at_level(logging.DEBUG):
        obj = runner_cls(commandline=True)
        logging.getLogger("probe").info("the password is %s", obj.cleaninfo["devices"]["edge1"]["login"])
    # the run itself still has it
    assert obj.cleaninfo["devices"]["edge1"]["login"] == "edge-pw-1"
    assert "'login': '***'" in caplog.text and "the password is ***" in caplog.text
    assert "edge-pw-1" not in caplog.text
    files = run_files(obj.runinfo_dir)
    for name, text in files.items():
        assert "edge-pw-1" not in text, name
    saved = yaml.safe_load(files["clean_config.yaml"])["devices"]["edge1"]
    # a value shorter than 4 characters is not masked inside other text
    assert saved == {"images": ["/x"], "login": "***", "note": "abc and *** in a sentence"}
    # the value that shows it is written again, quoted; so is its comment masked
    assert "note: 'abc and *** in a sentence'  # *** again" in files["testbed.clean.yaml"]
    assert "DEVICE_LOGIN=***" in files["env.txt"]


@pytest.mark.parametrize(
    "logger, msg, args, shown",
    [
        # the run's own line keeps its words; what it was given is masked
        ("bremlo.purvane.engine", "Device %s passed the clean", ("r1",), "Device r1 passed the clean"),
        (
            "bremlo.purvane.engine",
            "Device %s failed to clean: %s",
            ("r1", "passed on"),
            "Device r1 failed to clean: *** on",
        ),
        # a format whose arguments no longer fit once masked: masked whole
        ("bremlo.purvane.engine", "Device %s took %d s", ("r1", 12345678), "Device r1 took *** s"),
        # a line of someone else's: its format is text like any other
        ("probe", "the clean %s", ("passed",), "the clean ***"),
        ("probe", "Device %s passed the clean", ("r1",), "Device r1 *** the clean"),
    ],
)
def test_run_log_lines_mask_what_they_were_given(
    runner_cls, monkeypatch, tmp_path, caplog, logger, msg, args, shown
):
    testbed = tmp_path / "lab.yaml"
    testbed.write_text("devices:\n  r1:\n    os: iosxe\n    password: passed\n    pin_token: 12345678\n")
    clean = tmp_path / "clean.yaml"
    clean.write_text("devices:\n  r1:\n    images: [/x]\n")
    argv(monkeypatch, "-testbed_file", testbed, "-clean_file", clean, "-no_logdir")
    runner_cls(commandline=True)
    with caplog.at_level(logging.INFO):
        logging.getLogger(logger).info(msg, *args)
    assert caplog.messages[-1] == shown


def test_env_record_and_logged_settings_mask_url_passwords(runner_cls, monkeypatch, tmp_path, files, caplog):
    monkeypatch.setenv("HTTP_PROXY", "http://user:proxy-pass@proxy:3128")
    url = "http://poster:post-pass@127.0.0.1:9/results"
    full_argv(monkeypatch, files, tmp_path / "runs", "-result_postback_url", url)
    with caplog.at_level(logging.DEBUG):
        obj = runner_cls(commandline=True)
    env = Path(obj.runinfo_dir, "env.txt").read_text()
    assert "HTTP_PROXY=http://user:***@proxy:3128" in env and "proxy-pass" not in env
    assert "'http://poster:***@127.0.0.1:9/results'" in caplog.text and "post-pass" not in caplog.text
    assert obj.result_postback_url == url


class FullDisk:
    """A file whose disk fills halfway through a write."""

    def __init__(self, real):
        self.real = real

    def write(self, data):
        self.real.write(data[: len(data) // 2])
        self.real.flush()
        raise OSError(errno.ENOSPC, "No space left on device")

    def __getattr__(self, name):
        return getattr(self.real, name)


@pytest.mark.parametrize("failing", ["write", "writer"])
def test_env_record_is_whole_or_as_far_as_its_writers_got(
    runner_cls, reported, monkeypatch, tmp_path, files, pm, failing
):
    monkeypatch.setenv("MY_API_TOKEN", "tok-value-123")
    if failing == "write":
        real_open = builtins.open

        def opening(file, *args, **kwargs):
            opened = real_open(file, *args, **kwargs)
            named = isinstance(file, (str, bytes, os.PathLike)) and "env.txt" in os.fsdecode(file)
            return FullDisk(opened) if named else opened

        monkeypatch.setattr(builtins, "open", opening)
        monkeypatch.setattr(io, "open", opening)
    else:

        def write_pip_pkgs(fh):
            fh.write("pip packages, cut short\n")
            raise RuntimeError("pip is gone")

        monkeypatch.setattr(pm, "write_pip_pkgs", write_pip_pkgs)
    full_argv(monkeypatch, files, tmp_path / "runs")
    with pytest.raises(SystemExit) as exit_info:
        runner_cls(commandline=True)
    monkeypatch.undo()
    assert exit_info.value.code == 1
    assert [type(call[1]) for call in reported] == [OSError if failing == "write" else RuntimeError]
    (run,) = (tmp_path / "runs").iterdir()
    if failing == "write":
        # no env.txt cut short, and no hidden partial file
        assert sorted(os.listdir(run)) == ["Purvane.log"]
    else:
        # a failing writer leaves what the writers before it wrote, masked
        assert sorted(os.listdir(run)) == ["Purvane.log", "env.txt"]
        env = (run / "env.txt").read_text()
        assert "MY_API_TOKEN=***" in env and env.endswith("pip packages, cut short\n")


@pytest.mark.parametrize(
    "body, message",
    [
        ("devices:\n\tr1: {}\n", "found character '\\t' that cannot start any token\n  in \"{url}\", line 2, column 1"),
        ("devices: " + "[ # ]\n" * 5000, "RecursionError: {url}: the YAML text nests deeper than the interpreter's"),
        ("devices: [r1]\n", "AttributeError: {url}: section 'devices' is a list"),
    ],
    ids=["tab", "deep", "shape"],
)  # fmt: skip
def test_clean_file_url_fetched_once_and_named_in_errors(
    runner_cls, reported, monkeypatch, tmp_path, http_server, body, message
):
    http_server.reply({"status": 200, "body": body})
    url = http_server.url + "clean.yaml"
    argv(monkeypatch, "-clean_file", url, "-runinfo_dir", tmp_path / "runs")
    with pytest.raises(SystemExit):
        runner_cls(commandline=True)
    [(_, exc, _)] = reported
    assert message.format(url=url) in f"{type(exc).__name__}: {exc}"
    assert len(http_server.requests()) == 1


@pytest.mark.parametrize("credentials", [False, True], ids=["unreachable", "password-in-url"])
def test_clean_file_url_that_cannot_be_had_is_named_without_its_password(
    runner_cls, reported, monkeypatch, tmp_path, refused_port, caplog, credentials
):
    host = f"bob:UrlPw-4242@127.0.0.1:{refused_port}" if credentials else f"127.0.0.1:{refused_port}"
    argv(monkeypatch, "-clean_file", f"http://{host}/c.yaml", "-runinfo_dir", tmp_path / "runs")
    with pytest.raises(SystemExit):
        runner_cls(commandline=True)
    [(_, exc, _)] = reported
    shown = f"http://{host.replace('UrlPw-4242', '***')}/c.yaml"
    if credentials:
        assert str(exc) == f"{shown}: a user name or password in an input URL is not supported"
    else:
        assert isinstance(exc, OSError) and str(exc).startswith(f"{shown}: could not be fetched (")
    assert "UrlPw-4242" not in caplog.text + "".join(
        p.read_text() for p in (tmp_path / "runs").rglob("*") if p.is_file()
    )


def test_clean_file_url_is_loaded_and_copied_from_one_fetch(runner_cls, monkeypatch, tmp_path, http_server):
    http_server.reply(
        {"status": 200, "body": "devices:\n  r1:\n    images: [/a.bin]\n    tftp_password: tp-url-1\n"},
        {"status": 200, "body": "devices:\n  r1:\n    images: [/other.bin]\n"},
    )
    url = http_server.url + "clean.yaml"
    argv(monkeypatch, "-clean_file", url, "-runinfo_dir", tmp_path / "runs")
    obj = runner_cls(commandline=True)
    assert obj.cleaninfo["devices"]["r1"]["images"] == ["/a.bin"]
    copied = yaml.safe_load(Path(obj.runinfo_dir, "testbed.clean.yaml").read_text())
    assert copied == {"devices": {"r1": {"images": ["/a.bin"], "tftp_password": "***"}}}
    assert len(http_server.requests()) == 1


def test_failure_in_guarded_part_reports_uploads_cleans_up_and_exits_1(
    runner_cls, reported, monkeypatch, tmp_path
):
    argv(monkeypatch, "-clean_file", tmp_path / "missing.yaml", "-no_logdir")
    made = []

    class Capturing(runner_cls):
        def configure_logging(self):
            made.append(self)
            super().configure_logging()

    with pytest.raises(SystemExit) as exit_info:
        Capturing(commandline=True)
    assert exit_info.value.code == 1
    obj = made[0]
    assert [(c[0], type(c[1]), c[2]) for c in reported] == [("process_exception", FileNotFoundError, False)]
    assert obj.calls.names()[-1] == "upload_results_to_zandery_if_required"
    assert not os.path.exists(obj.tmplogdir.name)


def test_failing_results_upload_is_reported_too(runner_cls, reported, monkeypatch, tmp_path):
    def upload(self):
        raise RuntimeError("upload down")

    monkeypatch.setattr(runner_cls, "upload_results_to_zandery_if_required", upload)
    argv(monkeypatch, "-clean_file", tmp_path / "missing.yaml", "-no_logdir")
    with pytest.raises(SystemExit):
        runner_cls(commandline=True)
    assert [str(c[1]) for c in reported][1] == "upload down"
    assert all(c[2] is False for c in reported)


def test_failure_before_logging_leaves_the_constructor(runner_cls, reported, monkeypatch, tmp_path):
    argv(monkeypatch, "-loglevel", "chatty", "-runinfo_dir", tmp_path / "runs")
    with pytest.raises(ValueError):
        runner_cls(commandline=True)
    assert reported == []
    assert (tmp_path / "runs").exists()


def test_rejected_command_line_leaves_the_constructor(runner_cls, monkeypatch):
    from bremlo.clean.utils import ArgsParseError

    argv(monkeypatch, "-clean_devices", "-testbed_file")
    with pytest.raises(ArgsParseError):
        runner_cls(commandline=True)


def test_help_prints_merged_help_and_exits_0(runner_cls, monkeypatch, tmp_path, files, capsys, pm):
    checked = []
    monkeypatch.setattr(pm, "check_bremlo_version", lambda: checked.append(True))
    full_argv(monkeypatch, files, tmp_path / "runs", "-help")
    with pytest.raises(SystemExit) as exit_info:
        runner_cls(commandline=True)
    assert exit_info.value.code == 0
    out = capsys.readouterr().out
    assert out.startswith("usage: purvane [-help]\n" + " " * 15 + "[-testbed_file FILE]")
    assert "A tool to perform dynamic topology bringup" in out
    assert "Testbed YAML file." in out and "show this help message and exit" in out
    assert not (tmp_path / "runs").exists()
    assert managed_handlers.tasklog not in logging.getLogger().handlers
    # The version is still checked for a run that names its run directory.
    assert checked == [True]


def test_bare_command_line_is_a_help_request(runner_cls, monkeypatch, capsys):
    argv(monkeypatch)
    with pytest.raises(SystemExit) as exit_info:
        runner_cls(commandline=True)
    assert exit_info.value.code == 0
    assert sys.argv == ["purvane", "-help"]
    assert "usage: purvane" in capsys.readouterr().out


class FakeHandler(logging.Handler):
    def __init__(self, stream=None):
        super().__init__()
        if stream is not None:
            self.stream = stream

    def emit(self, record):
        pass


class Named:
    def __init__(self, name):
        self.name = name


def test_console_handlers_get_the_coloured_formatter(runner_cls, pm, monkeypatch, tmp_path, files):
    _, clean = files
    handlers = {
        "stdout": FakeHandler(Named("<stdout>")),
        "stderr": FakeHandler(Named("<stderr>")),
        "file": FakeHandler(Named(str(tmp_path / "my-stdout.log"))),
        "other": FakeHandler(Named(str(tmp_path / "plain.log"))),
        "nostream": FakeHandler(),
        "noname": FakeHandler(object()),
    }
    for h in handlers.values():
        logging.getLogger().addHandler(h)
    argv(monkeypatch, "-clean_file", clean, "-no_logdir")
    runner_cls(commandline=True).cleanup()
    coloured = {k for k, h in handlers.items() if isinstance(h.formatter, pm.ColouredScreenFormatter)}
    assert coloured == {"stdout", "stderr", "file"}


def test_undecodable_command_line_words_are_kept(runner_cls, monkeypatch, files):
    # Bytes that are not UTF-8 reach sys.argv as lone surrogates; they stay
    # the user's words in the recorded command line and the options.
    _, clean = files
    program = os.fsdecode(b"/opt/bin/purv\xe9ne")
    device = os.fsdecode(b"r\xe9")
    monkeypatch.setattr(
        sys,
        "argv",
        [
            program,
            "-clean_file",
            str(clean),
            "-no_logdir",
            "-clean_devices",
            device,
            "-result_postback_token",
            "t",
        ],
    )
    obj = runner_cls(commandline=True)
    assert obj.clean_devices == [[device]]
    assert (
        obj.cli
        == f"{program} -clean_file {clean} -no_logdir -clean_devices {device} -result_postback_token ***"
    )
    assert obj.parser.prog == os.fsdecode(b"purv\xe9ne")


def test_command_line_images_that_reach_no_device_are_named(runner_cls, monkeypatch, files, logs):
    testbed, clean = files
    image_set = {"os": {"iosxe": None}, "device": {"r9": ["/x.bin"], "r1": None, "r2": ["/y.bin"]}}
    argv(monkeypatch, "-testbed_file", testbed, "-clean_file", clean, "-no_logdir")
    monkeypatch.setattr(sys, "argv", [*sys.argv, "-clean_image_json", json.dumps(image_set)])
    runner_cls(commandline=True).cleanup()
    assert logs.messages("WARNING") == [
        "Command-line images for os 'iosxe' are null; the entry is ignored.",
        "Command-line images for device 'r9' are ignored: the testbed has no device of that name or alias.",
        "Command-line images for device 'r1' are null; the entry is ignored.",
    ]


def test_undecodable_environment_value_is_recorded_escaped(runner_cls, monkeypatch, tmp_path, files):
    monkeypatch.setenv("ODD_VALUE", os.fsdecode(b"caf\xe9"))
    full_argv(monkeypatch, files, tmp_path / "runs")
    obj = runner_cls(commandline=True)
    env = Path(obj.runinfo_dir, "env.txt").read_text(encoding="utf-8")
    assert "  ODD_VALUE=caf\\udce9\n" in env
