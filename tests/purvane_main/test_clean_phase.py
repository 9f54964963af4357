import logging
import re
import types

import pytest

DEFS = {"Cleaner": {"class": "fendra.clean.DeviceClean", "devices": ["r1", "r2"]}}


class FakeTestbed:
    name = "lab"

    def __init__(self, *names):
        self.devices = {n: types.SimpleNamespace(name=n) for n in names}

    def __bool__(self):
        return True


@pytest.fixture
def world(pm, make, calls, monkeypatch):
    """A clean phase over fakes of the engine, reporter and loader that log
    their calls into `calls`; `world.fail` makes one step raise."""
    fail = {}

    def step(name, *args, **kwargs):
        calls.append((name, args, kwargs) if args or kwargs else name)
        if name in fail:
            raise fail[name]

    class Engine:
        @staticmethod
        def update_testbed(testbed, /, **sections):
            step("update_testbed", **sections)

        @classmethod
        def from_cleandefs(cls, *defs, debug_, reporter):
            step("from_cleandefs", *defs, debug_=debug_)
            return cls()

        def clean(self, devices):
            step("clean", devices=[[d.name for d in g] for g in devices])
            return {"r1": "passed"}

        def clean_testbed(self, testbed):
            step("clean_testbed", testbed.name)
            return {"all": "passed"}

    class Loader:
        def __init__(self, testbed):
            pass

        def load(self, *files, image_sets=None):
            step("load", *files, image_sets=image_sets)
            return {"cleaners": {"Reloaded": {}}, "devices": {"r1": {"images": ["i1"]}}}

    reporter = types.SimpleNamespace(
        start=lambda **kw: step("start", **kw),
        stop=lambda: step("stop"),
    )
    monkeypatch.setattr(pm, "PurvaneEngine", Engine)
    monkeypatch.setattr(pm, "PurvaneFileLoader", Loader)
    monkeypatch.setattr(
        pm, "update_cleandefs_with_actual_device_names", lambda tb, *d: step("update_names", *d)
    )
    monkeypatch.setattr(pm, "save_clean_config_to_file", lambda info, d: step("save", d))

    runner = make(
        cleaninfo={"cleaners": dict(DEFS), "devices": {}},
        testbed=FakeTestbed("r1", "r2"),
        image_sets=[],
        runinfo_dir="/run",
        reporter=reporter,
        result_id=None,
        submitter="sub",
        user="me",
        cli="purvane -clean_file clean.yaml",
        runtime_env=types.SimpleNamespace(host=types.SimpleNamespace(name="host1")),
        clean_devices=None,
    )
    runner.generate_task_email_reports = lambda: step("tables")
    return types.SimpleNamespace(runner=runner, fail=fail, engine=Engine)


def names(calls):
    return [c if isinstance(c, str) else c[0] for c in calls]


CLOSING = ["tables", "stop", "stop_watchdeck"]


def test_clean_of_the_whole_testbed(world, calls, logs):
    assert world.runner.do_clean_if_required() == {"all": "passed"}
    assert names(calls) == [
        "update_names", "load", "save", "update_testbed", "start",
        "start_watchdeck", "from_cleandefs", "clean_testbed", *CLOSING,
    ]  # fmt: skip
    assert calls[0][1] == (DEFS["Cleaner"],)
    assert calls[1] == ("load", ("clean.yaml",), {"image_sets": []})
    assert calls[3] == ("update_testbed", (), {"r1": {"images": ["i1"]}})
    assert calls[4][2] == {
        "result_id": None, "testbed": "lab", "clean_files": ["clean.yaml"], "submitter": "sub",
        "user": "me", "cli": "purvane -clean_file clean.yaml", "host": "host1",
    }  # fmt: skip
    # The engine works from the definitions taken before the reload.
    assert calls[6][1] == (DEFS["Cleaner"],)
    assert world.runner.cleaninfo["cleaners"] == {"Reloaded": {}}
    assert ("INFO", "Executing purvane on testbed: lab") in logs()
    assert ("INFO", "   clean files: ['clean.yaml']\n") in logs()
    assert logs(logger="root")[-1] == ("INFO", "Clean finished!")


NOT_IN_TESTBED = "failed to clean: it is named for cleaning but is not in the testbed"


@pytest.mark.parametrize(
    "groups, expected, missing, repeated",
    [
        ([["r1", "x"], ["x"]], [["r1"], []], ["x"], {"x": "groups 1 and 2"}),
        ([], [], [], {}),
        ([["r2", "r2"]], [["r2"]], [], {}),
        ([["r\udce9", "r1"]], [["r1"]], ["r\udce9"], {}),
        # a device is cleaned once, in the first group that names it
        (
            [["r1", "r2"], ["r2"], ["r1", "r2"]],
            [["r1", "r2"], [], []],
            [],
            {"r2": "groups 1, 2 and 3", "r1": "groups 1 and 3"},
        ),
    ],
)
def test_device_groups(world, calls, logs, groups, expected, missing, repeated):
    world.runner.clean_devices = groups
    if missing:
        # The devices the testbed has are cleaned first; the unknown ones
        # then fail the clean, so the run cannot end as a success.
        with pytest.raises(ValueError, match=re.escape("not in the testbed: " + ", ".join(missing)) + "$"):
            world.runner.do_clean_if_required()
        assert "stop" in calls  # the reporter is still closed
    else:
        world.runner.do_clean_if_required()
    assert ("clean", (), {"devices": expected}) in calls
    # each unknown device has its verdict, once
    verdicts = [m for level, m in logs() if level == "ERROR" and m.startswith("Device ")]
    assert verdicts == [f"Device {m} {NOT_IN_TESTBED}" for m in missing]
    warnings = sorted(m for level, m in logs() if level == "WARNING" and m.startswith("Device "))
    assert warnings == sorted(
        f"Device '{name}' is named in {where} of the devices to clean; it is cleaned once, in group 1."
        for name, where in repeated.items()
    )


def test_engine_failure_closes_the_reporting_and_is_raised_again(world, calls, logs, fake_bringup):
    world.runner.bringup = fake_bringup(calls, interactive=True)
    world.fail["clean_testbed"] = error = RuntimeError("device r2 failed")
    with pytest.raises(RuntimeError) as info:
        world.runner.do_clean_if_required()
    assert info.value is error
    assert world.runner.bringup.interactive is False
    assert names(calls)[-3:] == CLOSING
    assert logs(logger="root")[-1] == ("INFO", "Clean finished!")


def test_interrupt_during_the_clean_still_stops_reporter_and_viewer(world, calls, logs, fake_bringup):
    world.runner.bringup = fake_bringup(calls, interactive=True)
    world.fail["clean_testbed"] = KeyboardInterrupt()
    with pytest.raises(KeyboardInterrupt):
        world.runner.do_clean_if_required()
    assert world.runner.bringup.interactive is True
    assert names(calls)[-3:] == CLOSING
    assert logs(logger="root")[-1] == ("INFO", "Clean finished!")


@pytest.mark.parametrize(
    "failing, error",
    [
        # A start that fails, or is interrupted, may leave the viewer up.
        ("start_watchdeck", ValueError("cannot start")),
        ("start_watchdeck", KeyboardInterrupt()),
        ("from_cleandefs", ValueError("cannot start")),
    ],
)
def test_failure_before_the_engine_stops_what_was_started(world, calls, logs, failing, error):
    world.fail[failing] = error
    if failing == "start_watchdeck":
        runner = world.runner

        def start():
            calls.append("start_watchdeck")
            raise world.fail["start_watchdeck"]

        runner.start_watchdeck = start
    with pytest.raises(type(error)):
        world.runner.do_clean_if_required()
    assert names(calls)[-len(CLOSING) :] == CLOSING
    assert "clean_testbed" not in names(calls)
    assert logs(logger="root") == []


def test_failure_before_the_reporter_starts_stops_nothing(world, calls):
    world.fail["update_testbed"] = TypeError("devices must be a mapping")
    with pytest.raises(TypeError):
        world.runner.do_clean_if_required()
    assert names(calls)[-1] == "update_testbed"


def test_closing_failures_after_a_clean_failure(world, calls, logs):
    world.fail["clean_testbed"] = error = RuntimeError("clean failed")
    world.fail["tables"] = ValueError("no report client")
    with pytest.raises(RuntimeError) as info:
        world.runner.do_clean_if_required()
    assert info.value is error
    assert names(calls)[-3:] == CLOSING
    assert any(level == "ERROR" and "no report client" in m for level, m in logs())


def test_reporter_stop_failure_after_a_good_clean(world, calls, logs):
    world.fail["stop"] = OSError("report server gone")
    with pytest.raises(OSError, match="report server gone"):
        world.runner.do_clean_if_required()
    assert names(calls)[-3:] == CLOSING
    assert logs(logger="root")[-1] == ("INFO", "Clean finished!")


def test_devices_must_be_a_mapping(world, pm, monkeypatch):
    class Loader:
        def __init__(self, testbed):
            pass

        def load(self, *files, image_sets=None):
            return {"cleaners": {}, "devices": [("r1", {})]}

    monkeypatch.setattr(pm, "PurvaneFileLoader", Loader)
    with pytest.raises(TypeError):
        world.runner.do_clean_if_required()


def test_no_testbed_is_a_plain_failure_before_reporting(world, calls):
    # no testbed file, and no topology reported by an orchestrator
    world.runner.testbed = None
    with pytest.raises(ValueError, match="No testbed to clean"):
        world.runner.do_clean_if_required()
    assert names(calls) == ["update_names", "load", "save"]


class SectionClient:
    """The report client's section calls, recorded; `fail` makes one raise."""

    def __init__(self, fail=None):
        self.sent, self.fail = [], fail

    def __getattr__(self, name):
        def send(**kw):
            self.sent.append((name, kw))
            if name == self.fail:
                raise OSError(f"{name} refused")

        return send


@pytest.mark.parametrize("fail", [None, "add_detail", "start_section"])
def test_devices_the_testbed_lacks_get_a_failed_section_each(world, calls, logs, fail):
    world.runner.reporter.client = client = SectionClient(fail)
    world.runner.clean_devices = [["x", "r1"], ["x", "y"]]
    with pytest.raises(ValueError, match="not in the testbed: x, y$"):
        world.runner.do_clean_if_required()
    reason = "Not cleaned: the device is named for cleaning but is not in the testbed."
    sections = [kw["id"] for name, kw in client.sent if name == "start_section"]
    assert sections == ["x", "y"]
    # every opened section is closed, failed and with the reason
    stops = [kw["result"] for name, kw in client.sent if name == "stop_section"]
    details = [kw["detail"] for name, kw in client.sent if name == "add_detail"]
    if fail == "start_section":
        assert stops == details == []
    else:
        assert [(str(r), r.reason) for r in stops] == [("failed", reason)] * 2
        assert details == [reason] * 2
    errors = [m for level, m in logs() if level == "ERROR"]
    assert errors[:2] == [f"Device x {NOT_IN_TESTBED}", f"Device y {NOT_IN_TESTBED}"]
    assert len(errors) == (4 if fail else 2)
    assert all(f"{fail} refused" in m for m in errors[2:])
    assert ("clean", (), {"devices": [["r1"], []]}) in calls


@pytest.mark.parametrize(
    "groups, error, reason",
    [
        (None, KeyboardInterrupt(), "the run was interrupted before its clean started"),
        ([["r1", "r2", "x"]], KeyboardInterrupt(), "the run was interrupted before its clean started"),
        (None, RuntimeError("selector broke"), "the clean was cut short: RuntimeError: selector broke"),
    ],
    ids=["interrupted", "interrupted-with-groups", "error"],
)
def test_devices_the_engine_left_without_a_verdict_fail_with_a_section(
    world, calls, logs, groups, error, reason
):
    # The engine judged r1, then its clean was cut short before it took r2
    # in hand (an interrupt as the clean is entered): r2 fails once, in the
    # log and the report; r1, and a device reported as missing, are not
    # reported again.
    world.runner.reporter.client = client = SectionClient()
    world.runner.clean_devices = groups
    world.engine.results = {"r1": "passed"}
    world.fail["clean" if groups else "clean_testbed"] = error
    with pytest.raises(type(error)):
        world.runner.do_clean_if_required()
    sections = [kw["id"] for name, kw in client.sent if name == "start_section"]
    assert sections == (["x", "r2"] if groups else ["r2"])
    [stop] = [kw["result"] for name, kw in client.sent if name == "stop_section"][-1:]
    assert (str(stop), stop.reason) == ("failed", f"Not cleaned: {reason}.")
    errors = [m for level, m in logs() if level == "ERROR"]
    assert errors == [f"Device x {NOT_IN_TESTBED}"] * bool(groups) + [f"Device r2 failed to clean: {reason}"]
    assert names(calls)[-3:] == CLOSING


def test_phases_log_to_the_logger_the_module_holds_at_the_time(world, pm, logs, monkeypatch):
    monkeypatch.setattr(pm, "logger", logging.getLogger("replaced.purvane_main"))
    world.runner.instantiate_bringup_worker_if_required()
    world.runner.clean_devices = [["x", "r1"]]
    with pytest.raises(ValueError, match="not in the testbed: x"):
        world.runner.do_clean_if_required()
    seen = logs(logger="replaced.purvane_main")
    assert seen[0] == ("DEBUG", "No bringup clean configuration was found.")
    assert ("ERROR", f"Device x {NOT_IN_TESTBED}") in seen
    assert ("INFO", "Executing purvane on testbed: lab") in seen
    assert logs() == []
