"""The run reporter on a real report server process."""

import json
import os
import stat

import pytest
from bremlo.purvane.reporter import PurvaneReporter, standalone
from bremlo.reporter import Explorer, ReportClient, ReportError, ReportServer

TIMES = {"started", "stopped", "sections"}


def read_report(directory):
    with open(os.path.join(directory, "report.json"), encoding="utf-8") as fh:
        report = json.load(fh)
    suite = {k: v for k, v in report["suite"].items() if k not in TIMES}
    [plugin] = report["plugins"]
    return suite, {k: v for k, v in plugin.items() if k not in TIMES}


@pytest.fixture
def reporter(tmp_path):
    reporter = PurvaneReporter(str(tmp_path), str(tmp_path / "Purvane.log"))
    yield reporter
    if reporter.server is not None and reporter.server.running:
        reporter.server.stop_server()


@pytest.mark.parametrize(
    "kwargs, suite_extra, plugin_extra",
    [
        ({}, {}, {}),
        (
            {
                "result_id": "R-7",
                "testbed": "lab",
                "clean_files": ["c.yaml"],
                "submitter": "ci",
                "user": "ana",
                "cli": "purvane -x",
                "host": "h1",
            },
            {"testbed": "lab", "submitter": "ci", "user": "ana", "cli": "purvane -x", "host": "h1"},
            {"clean_files": ["c.yaml"]},
        ),
        (
            {
                "result_id": "",
                "testbed": None,
                "clean_files": [],
                "submitter": 0,
                "user": False,
                "cli": "",
                "host": None,
            },
            {},
            {},
        ),
    ],
    ids=["bare", "all", "falsy"],
)
def test_records_of_a_run(reporter, tmp_path, kwargs, suite_extra, plugin_extra):
    assert reporter.start(**kwargs) is None
    assert reporter.stop() is None
    suite, plugin = read_report(tmp_path)
    assert suite == {"id": kwargs.get("result_id") or "Purvane", "type": "CleanSuite", **suite_extra}
    assert next(iter(suite)) == "id"
    assert plugin == {
        "id": "Standalone-1",
        "name": "Purvane",
        "type": "Standalone",
        "logfile": str(tmp_path / "Purvane.log"),
        **plugin_extra,
    }
    assert "Standalone-1" in (tmp_path / "report.txt").read_text()


def test_logfile_is_read_when_start_runs(reporter, tmp_path):
    reporter.logfile = "/elsewhere/Purvane.log"
    reporter.start()
    reporter.stop()
    assert read_report(tmp_path)[1]["logfile"] == "/elsewhere/Purvane.log"


@pytest.mark.filterwarnings("ignore:Device 'R1' is missing a cleaner definition")
# The second holds an undecodable byte, which the report files show escaped.
@pytest.mark.parametrize("secret", ['pw"-22', os.fsdecode(b"pw\xe9-22")])
def test_report_files_mask_the_run_secrets(reporter, tmp_path, secret):
    from bremlo.clean.loader import PurvaneFileLoader

    # a clean file's password, reported under a name that marks nothing
    PurvaneFileLoader(invoke_clean=False).load({"devices": {"R1": {"tftp_password": secret}}})
    reporter.start(cli="purvane -clean_file http://user:url-pass@host/c.yaml")
    client = reporter.client
    client.start_section(type="Device", id="R1", cleaner="C", logfile=None)
    client.add_detail(detail=f"copying with password {secret}")
    client.stop_section(result="passed", device_clean={"login": secret})
    reporter.stop()
    for name in ("report.json", "report.txt"):
        text = (tmp_path / name).read_text()
        assert "pw" not in text.replace("password", "") and "url-pass" not in text, name
    report = json.loads((tmp_path / "report.json").read_text())
    assert report["suite"]["cli"] == "purvane -clean_file http://user:***@host/c.yaml"
    [section] = report["plugins"][0]["sections"]
    assert section["details"] == ["copying with password ***"] and section["device_clean"] == {"login": "***"}
    assert "copying with password ***" in (tmp_path / "report.txt").read_text()


@pytest.mark.filterwarnings("ignore:Device 'R1' is missing a cleaner definition")
def test_report_files_are_masked_from_the_moment_they_are_written(reporter, tmp_path, monkeypatch):
    # The run directory is served while the run goes on, and a run killed
    # at any moment keeps what is there: what the server writes is masked.
    from bremlo.clean.loader import PurvaneFileLoader

    written = {}

    class Watched(ReportServer):
        def stop_server(self):
            for name in ("report.json", "report.txt"):
                written[name] = (tmp_path / name).read_text()
            super().stop_server()

    monkeypatch.setattr(standalone, "ReportServer", Watched)
    PurvaneFileLoader(invoke_clean=False).load({"devices": {"R1": {"enable_secret": "en-secret-22"}}})
    reporter.start()
    client = reporter.client
    client.start_section(type="Device", id="R1", cleaner="C", logfile=None)
    client.add_detail(detail="logging in with en-secret-22")
    client.stop_section(result={"result": "failed", "reason": "refused en-secret-22", "data": None})
    reporter.stop()
    assert set(written) == {"report.json", "report.txt"}
    for name, text in written.items():
        assert "en-secret-22" not in text and "logging in with ***" in text, name
    [section] = json.loads(written["report.json"])["plugins"][0]["sections"]
    assert (section["result"], section["reason"]) == ("failed", "refused ***")


def test_lifecycle_of_server_client_and_details(reporter):
    assert reporter.details() is None
    assert not hasattr(reporter, "socketpath")
    reporter.start()
    server, client = reporter.server, reporter.client
    assert reporter.socketpath == server._socketpath
    assert stat.S_IMODE(os.stat(os.path.dirname(reporter.socketpath)).st_mode) == 0o700
    first, second = reporter.details(), reporter.details()
    assert isinstance(first, Explorer) and first is not second
    assert [(t.id, t.name, t.sections) for t in first.tasks] == [("Standalone-1", "Purvane", [])]

    reporter.stop()
    assert reporter.server is server and reporter.client is client
    assert not server.running and not client.connected
    assert not os.path.exists(os.path.dirname(reporter.socketpath))
    assert isinstance(reporter.details(), Explorer)


def test_stop_before_start_fails_and_calls_nothing(reporter):
    with pytest.raises(AttributeError):
        reporter.stop()
    assert reporter.server is None and reporter.client is None


def failing(cls, method):
    def fail(self, *args, **kwargs):
        raise ReportError(f"{method} refused")

    return type(cls.__name__, (cls,), {method: fail})


@pytest.mark.parametrize("method", ["stop_plugin", "generate_report", "disable_forked", "close"])
def test_stop_runs_every_step_and_raises_the_first_failure(reporter, monkeypatch, method):
    monkeypatch.setattr(standalone, "ReportClient", failing(ReportClient, method))
    reporter.start()
    socket_dir = os.path.dirname(reporter.socketpath)
    with pytest.raises(ReportError, match=f"{method} refused"):
        reporter.stop()
    assert not reporter.server.running
    assert not os.path.exists(socket_dir)
    if method != "close":
        assert not reporter.client.connected


def test_interrupt_in_a_later_stop_step_is_the_one_raised(reporter, monkeypatch, caplog):
    def interrupted(self):
        raise KeyboardInterrupt

    client = type("Client", (failing(ReportClient, "stop_plugin"),), {"close": interrupted})
    monkeypatch.setattr(standalone, "ReportClient", client)
    reporter.start()
    with pytest.raises(KeyboardInterrupt):
        reporter.stop()
    assert not reporter.server.running
    assert any("stop_plugin refused" in r.getMessage() for r in caplog.records)


@pytest.mark.parametrize(
    "cls, method",
    [
        (ReportClient, "connect"),
        (ReportClient, "enable_forked"),
        (ReportClient, "start_testsuite"),
        (ReportClient, "start_plugin"),
    ],
)
def test_failed_start_stops_what_it_started(reporter, monkeypatch, cls, method):
    monkeypatch.setattr(standalone, "ReportClient", failing(cls, method))
    with pytest.raises(ReportError, match=f"{method} refused"):
        reporter.start()
    assert reporter.server is not None and not reporter.server.running
    assert not os.path.exists(os.path.dirname(reporter.socketpath))
    assert not reporter.client.connected


def test_failed_server_start_propagates(reporter, monkeypatch):
    monkeypatch.setattr(standalone, "ReportServer", failing(ReportServer, "start_server"))
    with pytest.raises(ReportError):
        reporter.start()
    assert reporter.client is None


class RecordingLogger:
    """Stands in for the module's logger: keeps (level, message) pairs."""

    def __init__(self):
        self.records = []

    def __getattr__(self, level):
        def log(msg, *args, **kwargs):
            self.records.append((level, msg % args))

        return log


def test_step_failures_go_to_the_logger_the_module_holds_at_the_time(reporter, monkeypatch):
    client = type(
        "Client", (failing(ReportClient, "stop_plugin"),), {"close": failing(ReportClient, "close").close}
    )
    monkeypatch.setattr(standalone, "ReportClient", client)
    replaced = RecordingLogger()
    monkeypatch.setattr(standalone, "logger", replaced)
    reporter.start()
    with pytest.raises(ReportError, match="stop_plugin refused"):
        reporter.stop()
    assert ("debug", "Creating instance of Reporter Server") in replaced.records
    assert ("error", "Reporter could not close: close refused") in replaced.records


def test_failed_start_undoes_newest_first(reporter, monkeypatch):
    # Forked mode is left before the client closes, and the client closes
    # before the server it talks to stops.
    undone = []

    def recording(cls, method):
        original = getattr(cls, method)

        def record(self, *args, **kwargs):
            undone.append(method)
            return original(self, *args, **kwargs)

        return record

    client = failing(ReportClient, "start_plugin")
    for method in ("disable_forked", "close"):
        setattr(client, method, recording(ReportClient, method))
    server = type("Server", (ReportServer,), {"stop_server": recording(ReportServer, "stop_server")})
    monkeypatch.setattr(standalone, "ReportClient", client)
    monkeypatch.setattr(standalone, "ReportServer", server)
    with pytest.raises(ReportError, match="start_plugin refused"):
        reporter.start()
    assert undone == ["disable_forked", "close", "stop_server"]
    assert not reporter.server.running
