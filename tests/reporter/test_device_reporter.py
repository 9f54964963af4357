"""The device section reporter against a recording client."""

from types import SimpleNamespace

import pytest
from bremlo.purvane.reporter import PurvaneDeviceReporter
from bremlo.results.context import TestableId
from bremlo.results.result import Passed
from bremlo.trialux.reporter.trireport import SectionReporter


class RecordingClient:
    def __init__(self):
        self.calls = []

    def __getattr__(self, name):
        def call(*args, **kwargs):
            self.calls.append((name, args, kwargs))
            return "client result"

        return call


class Cleaner:
    pass


def make_section(doc=None, clean=None, **extra):
    cleaner_cls = type("FlashCleaner", (Cleaner,), {"__doc__": doc})
    device = SimpleNamespace(name="R1") if clean == "absent" else SimpleNamespace(name="R1", clean=clean)
    values = {
        "uid": TestableId("R1"),
        "cleaner": cleaner_cls(),
        "logfile": "/run/Purvane.log",
        "result": Passed,
    }
    values.update(extra)
    return SimpleNamespace(device=device, **values)


@pytest.fixture
def client():
    return RecordingClient()


def reporter_for(section, client):
    return PurvaneDeviceReporter(section, parent=SimpleNamespace(client=client))


@pytest.mark.parametrize(
    "doc, description",
    [
        (None, None),
        ("", None),
        ("Flash a device.\n    Second line.\n", "Flash a device.\n    Second line.\n"),
    ],
)
def test_start_opens_device_section(client, doc, description):
    reporter = reporter_for(make_section(doc=doc), client)
    assert reporter.start() is None
    expected = {"type": "Device", "id": "R1", "cleaner": "FlashCleaner", "logfile": "/run/Purvane.log"}
    if description:
        expected["description"] = description
    [(name, args, kwargs)] = client.calls
    assert (name, args) == ("start_section", ())
    assert list(kwargs.items()) == list(expected.items())


def test_start_sends_text_form_of_uid(client):
    reporter = reporter_for(make_section(uid=TestableId("R1", parent="Standalone-1")), client)
    reporter.start()
    assert client.calls[0][2]["id"] == "Standalone-1.R1"


@pytest.mark.parametrize("clean", ["absent", None, {}])
def test_stop_without_clean_data_sends_result_only(client, clean):
    reporter = reporter_for(make_section(clean=clean), client)
    assert reporter.stop() is None
    assert client.calls == [("stop_section", (), {"result": Passed})]


@pytest.mark.parametrize(
    "call",
    [lambda r: r.stop(), lambda r: r.stop(1, 2, 3), lambda r: r.stop(exc_type=1, exc_value=2, traceback=3)],
)
def test_stop_sends_clean_data_itself_and_ignores_its_arguments(client, call):
    clean = {"images": ["a.bin"]}
    reporter = reporter_for(make_section(clean=clean), client)
    call(reporter)
    [(name, _, kwargs)] = client.calls
    assert name == "stop_section"
    assert list(kwargs) == ["result", "device_clean"]
    assert kwargs["device_clean"] is clean


@pytest.mark.parametrize(
    "call",
    [
        lambda r: r.stop(reason="x"),
        lambda r: r.stop(1, 2, 3, 4),
        lambda r: r.add_extra(1),
        lambda r: r.add_detail(),
        lambda r: r.taskresults(),
        lambda r: r.child(),
    ],
)
def test_wrong_arguments_are_refused_before_anything_is_sent(client, call):
    reporter = reporter_for(make_section(clean={"a": 1}), client)
    with pytest.raises(TypeError):
        call(reporter)
    assert client.calls == []


@pytest.mark.parametrize("kwargs", [{}, {"image": "a.bin", "size": 3}])
def test_add_extra_and_detail_are_forwarded(client, kwargs):
    reporter = reporter_for(make_section(), client)
    assert reporter.add_extra(**kwargs) is None
    assert reporter.add_detail("copied") is None
    assert client.calls == [("add_extra", (), kwargs), ("add_detail", (), {"detail": "copied"})]


def test_taskresults_touches_nothing(client):
    reporter = reporter_for(make_section(), client)
    sentinel = object()
    assert reporter.taskresults(sentinel) is None
    assert client.calls == []


@pytest.mark.parametrize("factory", ["testcase", "section", "steps", "child"])
def test_factories_with_client_return_new_section_reporters(client, factory):
    worker = make_section()
    reporter = reporter_for(worker, client)
    harness_section = SimpleNamespace()
    first = PurvaneDeviceReporter.__dict__[factory](reporter, harness_section)
    second = PurvaneDeviceReporter.__dict__[factory](reporter, harness_section)
    assert harness_section.parent is worker
    assert isinstance(first, SectionReporter) and isinstance(second, SectionReporter)
    assert first is not second
    assert first.section is harness_section and first.parent is reporter
    assert client.calls == []


def failing_client_parent():
    class Parent:
        @property
        def client(self):
            raise RuntimeError("client gone")

    return Parent()


@pytest.mark.parametrize(
    "parent", [None, SimpleNamespace(), failing_client_parent()], ids=["none", "no-attr", "raises"]
)
def test_without_client_nothing_is_sent(parent):
    worker = make_section(clean={"a": 1})
    reporter = PurvaneDeviceReporter(worker, parent=parent)
    assert reporter.start() is None
    assert reporter.stop() is None
    assert reporter.add_detail("x") is None
    assert reporter.add_extra(a=1) is None
    for factory in ("testcase", "section", "steps", "child"):
        harness_section = SimpleNamespace()
        assert PurvaneDeviceReporter.__dict__[factory](reporter, harness_section) is None
        assert harness_section.parent is worker


def test_section_attributes_are_read_even_without_client():
    section = make_section()
    del section.uid
    with pytest.raises(AttributeError):
        PurvaneDeviceReporter(section, parent=None).start()


def test_logfile_follows_the_section():
    section = make_section()
    reporter = PurvaneDeviceReporter(section, parent=None)
    section.logfile = "/other.log"
    assert reporter.logfile == "/other.log"
    with pytest.raises(AttributeError):
        reporter.logfile = "x"


def test_client_failure_reaches_the_caller():
    class Broken(RecordingClient):
        def start_section(self, **kw):
            raise ConnectionError("server gone")

    with pytest.raises(ConnectionError):
        reporter_for(make_section(), Broken()).start()
