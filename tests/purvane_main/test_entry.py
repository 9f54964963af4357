"""main and the guarded run sequence.  Each run() and main() is called in a
forked child: run() installs stop-signal handlers and ends the processes
left behind, main() raises its descriptor limit, none of which belongs in
the test runner.  The child
hands back what the test looks at."""

import logging
import signal
import sys

import pytest
from forked import run_in_child


def in_child(body):
    """body() in a forked child with a time bound; what it returns."""
    return run_in_child(body, patience=60)


def calls_of(reported):
    """The recorded process_exception calls, as the child hands them back."""
    return [tuple(call) for call in reported]


class Server:
    def __init__(self, log, name, fail=False):
        self.log, self.name, self.fail = log, name, fail

    def __exit__(self, *args):
        self.log.append(("stop", self.name))
        if self.fail:
            raise RuntimeError("stuck")


def make_runner(pm, fail=(), interrupt=(), **attrs):
    """A PurvaneMain whose phase and result steps are recorded."""
    log = []

    def step(name, result=None):
        def method(self, *args):
            log.append((name, *args))
            if name in fail:
                raise RuntimeError(name + " failed")
            if name in interrupt:
                raise KeyboardInterrupt
            return result

        return method

    names = [
        "launch_dynamic_topology_if_required",
        "do_clean_if_required",
        "teardown_dynamic_topology_if_required",
        "upload_results_to_zandery_if_required",
        "send_detailed_clean_email_report_to_user",
        "cleanup",
    ]
    members = {n: step(n) for n in names}
    members["upload_results_to_quilmo"] = step("upload_results_to_quilmo", "RESPONSE")
    cls = type("Runner", (pm.PurvaneMain,), members)
    obj = object.__new__(cls)
    obj.__dict__.update({"testbed": None, "runinfo_dir": "/r", "no_upload": False, "no_mail": False} | attrs)
    return obj, log


@pytest.fixture
def internal(pm, monkeypatch):
    monkeypatch.setattr(pm, "INTERNAL", True)


@pytest.mark.parametrize(
    "fail, interrupt, status, skipped, msg",
    [
        ((), (), 0, set(), ""),
        (
            ("launch_dynamic_topology_if_required",),
            (),
            1,
            {"do_clean_if_required"},
            "launch_dynamic_topology_if_required failed",
        ),
        (
            ("do_clean_if_required", "teardown_dynamic_topology_if_required"),
            (),
            1,
            set(),
            "teardown_dynamic_topology_if_required failed",
        ),
        ((), ("do_clean_if_required",), 1, set(), "KeyboardInterrupt"),
        (("upload_results_to_quilmo",), (), 1, set(), "upload_results_to_quilmo failed"),
    ],
)
def test_run_phases_and_status(pm, reported, internal, fail, interrupt, status, skipped, msg):
    obj, log = make_runner(pm, fail=fail, interrupt=interrupt)
    result, log, reported = in_child(lambda: (obj.run(anything=1), log, calls_of(reported)))
    assert result == status
    expected = [
        "launch_dynamic_topology_if_required",
        "do_clean_if_required",
        "teardown_dynamic_topology_if_required",
        "upload_results_to_zandery_if_required",
        "upload_results_to_quilmo",
        "send_detailed_clean_email_report_to_user",
        "cleanup",
    ]
    assert [e[0] for e in log] == [n for n in expected if n not in skipped]
    resp = None if "upload_results_to_quilmo" in fail else "RESPONSE"
    email_msg = "" if not msg else "failed: " + (msg if msg != "KeyboardInterrupt" else "")
    assert log[-2][1:] == (resp, email_msg)
    assert all(c[2] is False for c in reported)


def test_a_stop_signal_sent_again_at_once_is_the_same_interrupt(pm, monkeypatch):
    # `timeout` signals the command and then its group, and a shell passes a
    # hang-up on before the terminal's own comes: one interrupt, taken once.
    # One that comes later is a second interrupt.
    import os
    import time

    monkeypatch.setattr(pm, "SAME_INTERRUPT", 2.0)
    obj, log = make_runner(pm)

    def clean(self):
        for pause in (0, 0, 2.5):
            time.sleep(pause)
            try:
                os.kill(os.getpid(), signal.SIGTERM)
                time.sleep(0.1)  # its handler runs here
                log.append(False)
            except KeyboardInterrupt:
                log.append(True)

    monkeypatch.setattr(type(obj), "do_clean_if_required", clean)
    status, taken = in_child(lambda: (obj.run(), [entry for entry in log if isinstance(entry, bool)]))
    assert taken == [True, False, True]
    assert status == 1


def test_a_stop_signal_is_taken_in_a_frame_without_builtins(pm, monkeypatch):
    # Its handler may run in a frame of user code whose builtins are empty
    # (a namedtuple's constructor is one): the interrupt is still taken.
    import os
    import types

    obj, log = make_runner(pm)

    def signal_self(kill, pid, signum):
        kill(pid, signum)
        for _ in (1, 2, 3):  # its handler runs here
            pass

    # The same code, run with globals whose builtins are empty.
    bare = types.FunctionType(signal_self.__code__, {"__builtins__": {}})

    def clean(self):
        try:
            bare(os.kill, os.getpid(), signal.SIGTERM)
            log.append("missed")
        except KeyboardInterrupt:
            log.append("taken")
        except BaseException as exc:  # noqa: BLE001 - handed back to the test
            log.append(repr(exc))

    monkeypatch.setattr(type(obj), "do_clean_if_required", clean)
    status, taken = in_child(lambda: (obj.run(), [entry for entry in log if isinstance(entry, str)]))
    assert taken == ["taken"]
    assert status == 1


@pytest.mark.parametrize("blocked", [False, True], ids=["unblocked", "blocked by the program"])
def test_a_stop_signal_through_another_thread_waits_for_the_hold_to_end(pm, monkeypatch, blocked):
    # A cleaner's module started a thread, which takes the signal while the
    # run's thread holds the stop signals: the interrupt comes once the hold
    # ends, not inside it, also where the program blocks the signal on that
    # thread for good.
    import os
    import threading

    from bremlo.utils.lifetime import signals_held

    obj, log = make_runner(pm)

    def clean(self):
        quit_ = threading.Event()
        thread = threading.Thread(target=quit_.wait, daemon=True)
        thread.start()  # it takes signals this thread holds
        if blocked:
            signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGTERM})
        try:
            with signals_held():
                os.kill(os.getpid(), signal.SIGTERM)
                for _ in range(200_000):  # its handler would run here
                    pass
                log.append("held")
            for _ in range(200_000):
                pass
            log.append("missed")
        except KeyboardInterrupt:
            log.append("taken")
        finally:
            quit_.set()

    monkeypatch.setattr(type(obj), "do_clean_if_required", clean)
    status, taken = in_child(lambda: (obj.run(), [entry for entry in log if isinstance(entry, str)]))
    assert taken == ["held", "taken"]
    assert status == 1


@pytest.mark.parametrize("internal_flag, no_upload", [(False, False), (True, True)])
def test_log_archive_upload_only_when_internal_and_enabled(pm, monkeypatch, internal_flag, no_upload):
    monkeypatch.setattr(pm, "INTERNAL", internal_flag)
    obj, log = make_runner(pm, no_upload=no_upload)
    result, log = in_child(lambda: (obj.run(), log))
    assert result == 0
    assert "upload_results_to_quilmo" not in [e[0] for e in log]
    assert ("send_detailed_clean_email_report_to_user", None, "") in log


def test_failing_report_email_leaves_status_alone(pm, caplog):
    obj, log = make_runner(pm, fail=("send_detailed_clean_email_report_to_user",))

    def body():
        with caplog.at_level(logging.ERROR, logger=pm.__name__):
            return obj.run(), [r.getMessage() for r in caplog.records], log

    result, messages, log = in_child(body)
    assert result == 0
    assert messages == [
        "Failed to send email.",
        "send_detailed_clean_email_report_to_user failed",
    ]
    assert log[-1] == ("cleanup",)


def test_no_mail_sends_nothing(pm):
    obj, log = make_runner(pm, no_mail=True)

    def body():
        obj.run()
        return log

    log = in_child(body)
    assert "send_detailed_clean_email_report_to_user" not in [e[0] for e in log]


def test_file_servers_started_and_all_stopped(pm, monkeypatch, caplog):
    started = []
    testbed = type("Testbed", (), {"servers": {"tftp": {}}})()

    def start_servers(tb, runinfo_dir):
        started.append((tb, runinfo_dir))
        return iter([Server(log, "a", fail=True), Server(log, "b")])

    monkeypatch.setattr(pm, "start_servers", start_servers)
    obj, log = make_runner(pm, testbed=testbed)

    def body():
        with caplog.at_level(logging.WARNING, logger=pm.__name__):
            result = obj.run()
        record = caplog.records[0]
        # the testbed itself is told by its place in the list
        return (
            result,
            [(tb is testbed, d) for tb, d in started],
            log,
            record.getMessage(),
            bool(record.exc_info),
        )

    result, started, log, message, exc_info = in_child(body)
    assert result == 0
    assert started == [(True, "/r")]
    assert [e for e in log if e[0] == "stop"] == [("stop", "a"), ("stop", "b")]
    assert log.index(("stop", "b")) < log.index(("cleanup",))
    assert message == "Issue stopping file server:" and exc_info


class Raising:
    @property
    def servers(self):
        raise RuntimeError("unreadable")


@pytest.mark.parametrize("testbed", [None, object(), Raising()])
def test_no_file_servers_without_servers_section(pm, monkeypatch, testbed):
    monkeypatch.setattr(pm, "start_servers", lambda *a: pytest.fail("started"))
    obj, _ = make_runner(pm, testbed=testbed)
    assert in_child(obj.run) == 0


@pytest.fixture
def fake_main_cls(pm, monkeypatch):
    built = []

    class Fake:
        def __init__(self, **kwargs):
            built.append(kwargs)

        def run(self, **kwargs):
            built.append(("run", kwargs))
            return 7

    monkeypatch.setattr(pm, "PurvaneMain", Fake)
    return built


@pytest.fixture
def sleeps(pm, monkeypatch):
    calls = []
    monkeypatch.setattr(pm, "time", type("T", (), {"sleep": staticmethod(calls.append)}))
    return calls


class Parser:
    """A parser passed through as it is; equal to its copy from the child."""

    def __eq__(self, other):
        return isinstance(other, Parser)

    __hash__ = None


@pytest.mark.parametrize("parser", [Parser(), None])
def test_main_with_parser_takes_the_subcommand_path(pm, fake_main_cls, sleeps, caplog, parser):
    def body():
        logging.getLogger().setLevel(logging.WARNING)
        with caplog.at_level(logging.WARNING):
            return pm.main("ignored", parser=parser, other=2), fake_main_cls, sleeps, caplog.text

    result, built, slept, text = in_child(body)
    assert result == 7
    assert built == [
        {"commandline": True, "loglevel": logging.WARNING, "parser": parser},
        ("run", {"parser": parser, "other": 2}),
    ]
    assert slept == []
    assert "deprecated" not in text


def test_main_standalone_warns_and_pauses(pm, fake_main_cls, sleeps, caplog):
    from bremlo.log import managed_handlers

    def body():
        with caplog.at_level(logging.WARNING, logger=pm.__name__):
            result = pm.main()
        screen = managed_handlers.screen in logging.getLogger().handlers
        return result, fake_main_cls[0], sleeps, screen, caplog.messages

    result, built, slept, screen, messages = in_child(body)
    assert result == 7
    assert built == {"commandline": True}
    assert slept == [10]
    assert screen
    assert messages == [
        "DeprecationWarning: This command has been deprecated. Please use bremlo clean instead."
    ]


def test_main_reports_construction_failure_with_email(pm, reported, monkeypatch):
    def broken(**kwargs):
        raise ValueError("bad testbed")

    monkeypatch.setattr(pm, "PurvaneMain", broken)

    def body():
        with pytest.raises(SystemExit) as exit_info:
            pm.main(parser=object())
        return exit_info.value.code, calls_of(reported)

    code, reported = in_child(body)
    assert code == 1
    ((_name, exc, send_email),) = reported
    assert isinstance(exc, ValueError) and send_email is True


def test_main_lets_interrupts_through(pm, reported, monkeypatch):
    def interrupted(**kwargs):
        raise KeyboardInterrupt

    monkeypatch.setattr(pm, "PurvaneMain", interrupted)

    def body():
        with pytest.raises(KeyboardInterrupt):
            pm.main(parser=object())
        return calls_of(reported)

    assert in_child(body) == []


def test_exception_is_current_while_reported(pm, monkeypatch):
    seen = []

    def process_exception(exception, send_email=True):
        seen.append(sys.exc_info()[1])
        return ""

    monkeypatch.setattr(pm, "process_exception", process_exception)
    obj, _ = make_runner(pm, fail=("do_clean_if_required",))

    def body():
        obj.run()
        return seen, sys.exc_info() == (None, None, None)

    seen, nothing_handled = in_child(body)
    assert isinstance(seen[0], RuntimeError) and str(seen[0]) == "do_clean_if_required failed"
    assert nothing_handled


def _sigchld_ignored():
    """Whether this process ignores SIGCHLD, as the kernel has it."""
    with open("/proc/self/status") as fh:
        ignored = next(int(line.split()[1], 16) for line in fh if line.startswith("SigIgn:"))
    return bool(ignored >> (signal.SIGCHLD - 1) & 1)


def _soft_limit(pid):
    with open(f"/proc/{pid}/limits") as fh:
        line = next(line for line in fh if line.startswith("Max open files"))
    return int(line.split()[3])


@pytest.mark.parametrize("how", ["returns", "exits"])
def test_main_gives_its_caller_back_the_limit_and_streams_it_changed(pm, monkeypatch, how):
    # The caller's soft descriptor limit and the strict error handling of
    # its standard streams are raised and switched for the run only; a child
    # started meanwhile gets the raised limit.  A caller that ignores
    # SIGCHLD does so again afterwards; the run itself collects its
    # children's statuses.
    import io
    import resource
    import subprocess

    class Raising:
        def __init__(self, **kwargs):
            if how == "exits":
                raise ValueError("bad testbed")

        def run(self, **kwargs):
            seen["during"] = (
                resource.getrlimit(resource.RLIMIT_NOFILE)[0],
                sys.stdout.errors,
                sys.stderr.errors,
                _sigchld_ignored(),
            )
            with subprocess.Popen(["sleep", "30"]) as child:
                seen["child"] = _soft_limit(child.pid)
                child.kill()
            return 0

    seen = {}
    monkeypatch.setattr(pm, "PurvaneMain", Raising)
    monkeypatch.setattr(pm, "process_exception", lambda exc, send_email=True: "")

    def body():
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        lowered = min(soft, hard - 1, 512)
        resource.setrlimit(resource.RLIMIT_NOFILE, (lowered, hard))
        sys.stdout = io.TextIOWrapper(io.BytesIO(), encoding="utf-8", errors="strict")
        sys.stderr = io.TextIOWrapper(io.BytesIO(), encoding="utf-8", errors="surrogateescape")
        signal.signal(signal.SIGCHLD, signal.SIG_IGN)
        try:
            pm.main(parser=object())
        except SystemExit:
            pass
        after = (
            resource.getrlimit(resource.RLIMIT_NOFILE)[0],
            sys.stdout.errors,
            sys.stderr.errors,
            _sigchld_ignored(),
        )
        return lowered, hard, seen.get("during"), after, seen.get("child")

    lowered, hard, during, after, kept = in_child(body)
    assert after == (lowered, "strict", "surrogateescape", True)
    if how == "returns":
        assert during == (hard, "backslashreplace", "backslashreplace", False)
        assert kept == hard
