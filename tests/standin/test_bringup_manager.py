"""The bring-up manager runs the orchestrator in a forked worker reached
over XML-RPC on 127.0.0.1 with a secret request path."""

import faulthandler
import multiprocessing
import os
import resource
import signal
import sys
import time
import xmlrpc.client

import pytest
from bremlo.bringup import manager
from bremlo.bringup.exceptions import BringupError, FailedToCreateBringupWorker
from forked import end_everything_from, own_children, run_in_child
from markers import wait_for_marker, write_marker


class Orchestrator:
    """Just enough of an orchestrator for the manager."""

    def __init__(self, marker=None, fail=None, **keywords):
        if fail == "construction":
            raise ValueError("cannot reach the backend")
        self.marker, self.fail, self.keywords = marker, fail, keywords
        self.testbed_config, self.output_clean_config = {}, {}
        self.cli_usage_details, self.cli_help_details = [], []
        self.interactive = self.skip_teardown = None
        self.shutting_down = False

    @classmethod
    def authenticate(cls):
        pass

    def update_help(self):
        self.cli_usage_details += ["\n", "  ", "[-size N]"]
        self.cli_help_details.append("orchestrator help\n")

    def set_skip_teardown(self, value):
        self.skip_teardown = value

    def set_interactive(self, value):
        self.interactive = value

    def launch_topology(self):
        if self.fail == "launch":
            manager.request_bringup_worker_server_shutdown()
            raise RuntimeError("launch broke")
        self.testbed_config = {
            "testbed": {"name": "lab"},
            "devices": {
                "r1": {
                    "interactive": self.interactive,
                    "skip": self.skip_teardown,
                    "taskid": self.keywords.get("taskid"),
                }
            },
        }
        self.output_clean_config = {"devices": {"r1": {"images": ["a.bin"]}}}

    def tear_down_topology(self):
        self.shutting_down = True
        with open(self.marker, "w") as fh:
            fh.write("torn down")
        manager.request_bringup_worker_server_shutdown()


@pytest.fixture(autouse=True)
def plain_argv(monkeypatch):
    monkeypatch.setattr(sys, "argv", ["purvane"])


# The workers (with their keepers) of the bring-ups made by the test.
KEPT = []


@pytest.fixture(autouse=True)
def kept_workers(monkeypatch):
    real = manager._KeptWorker.__init__

    def init(self, *args, **kwargs):
        KEPT.append(self)
        real(self, *args, **kwargs)

    monkeypatch.setattr(manager._KeptWorker, "__init__", init)
    yield
    KEPT.clear()


def no_worker_left():
    """Every worker and keeper made so far has ended and been reaped."""
    made = [pid for kept in KEPT for pid in (kept.keeper, kept.pid) if pid]
    return not any(os.path.exists(f"/proc/{pid}") for pid in made)


def test_launch_reads_back_configurations_and_exit_ends_worker(tmp_path):
    marker = tmp_path / "teardown"
    bringup = manager.BringUp(
        orchestrator=Orchestrator, marker=str(marker), interactive=True, skip_teardown=True, taskid="T1"
    )
    assert bringup.cli_usage_details == ["\n", "  ", "[-size N]"]
    assert bringup.cli_help_details == ["orchestrator help\n"]
    bringup.interactive = False
    with bringup:
        assert bringup.topology_config["devices"]["r1"] == {
            "interactive": False,
            "skip": True,
            "taskid": "T1",
        }
        assert bringup.output_clean_config == {"devices": {"r1": {"images": ["a.bin"]}}}
    assert marker.read_text() == "torn down"
    assert no_worker_left()
    assert bringup.__exit__(None, None, None) is False


def test_requests_without_the_secret_are_refused(tmp_path):
    bringup = manager.BringUp(orchestrator=Orchestrator, marker=str(tmp_path / "m"))
    try:
        host = bringup._proxy._ServerProxy__host
        for path in ("/RPC2", "/RPC2/guess", "/"):
            with pytest.raises(xmlrpc.client.ProtocolError) as info:
                xmlrpc.client.ServerProxy(f"http://{host}{path}").launch()
            assert info.value.errcode == 404
        assert not os.path.exists(tmp_path / "m")
    finally:
        bringup.__exit__(None, None, None)
    assert no_worker_left()


def test_worker_exception_reaches_the_parent(tmp_path):
    bringup = manager.BringUp(orchestrator=Orchestrator, fail="launch", marker=str(tmp_path / "m"))
    with pytest.raises(BringupError, match="launch broke"):
        bringup.__enter__()
    assert no_worker_left()
    assert bringup.__exit__(None, None, None) is False


class FailingTeardown(Orchestrator):
    """Its teardown asks for the server's shutdown, as the worker base does,
    then fails in the way `fail` names.  A crash writes its core dump into
    `marker` where the system allows one: its descriptors close before the
    dump is written, and the manager must wait for the end all the same."""

    def tear_down_topology(self):
        manager.request_bringup_worker_server_shutdown()
        if self.fail == "raise":
            raise RuntimeError("routers would not stop")
        if self.fail == "crash":
            faulthandler.disable()  # the test runner's own, inherited: no dump of its stack
            os.chdir(self.marker)
            _, most = resource.getrlimit(resource.RLIMIT_CORE)
            resource.setrlimit(resource.RLIMIT_CORE, (most, most))
            os.kill(os.getpid(), signal.SIGSEGV)
        os._exit(3)


@pytest.mark.parametrize(
    "fail, message",
    [
        ("raise", "^RuntimeError: routers would not stop$"),
        (
            "crash",
            "^The bring-up worker was killed by SIGSEGV during its topology teardown; the topology may",
        ),
        ("exit", "^The bring-up worker ended with status 3 during its topology teardown; the topology may"),
    ],
)
def test_a_failed_teardown_is_raised_however_the_worker_ends(tmp_path, fail, message):
    bringup = manager.BringUp(orchestrator=FailingTeardown, fail=fail, marker=str(tmp_path))
    bringup.__enter__()
    with pytest.raises(BringupError, match=message):
        bringup.__exit__(None, None, None)
    assert no_worker_left()


@pytest.mark.parametrize(
    "keywords, text",
    [
        ({"orchestrator": Orchestrator, "fail": "construction"}, "cannot reach the backend"),
        ({}, "No bringup orchestrator"),
        ({"orchestrator": "no_such_module_here.Orchestrator"}, "no_such_module_here"),
        (
            {"orchestrator": "collections.OrderedDict"},
            "'collections.OrderedDict' is not a class derived from",
        ),
        ({"orchestrator": "os.path"}, "'os.path' is not a class derived from"),
    ],
)
def test_worker_that_cannot_be_built(keywords, text):
    with pytest.raises(FailedToCreateBringupWorker, match=text):
        manager.BringUp(**keywords)
    assert no_worker_left()


def test_orchestrator_from_the_bringup_clean_configuration(tmp_path):
    bringup = manager.BringUp(bringup_clean_config={"class": Orchestrator}, marker=str(tmp_path / "m"))
    with bringup:
        pass
    assert no_worker_left()


def test_shutdown_request_is_idempotent_outside_a_worker():
    assert manager.request_bringup_worker_server_shutdown() is None
    assert manager.request_bringup_worker_server_shutdown() is None


def test_worker_base_subclass_through_the_manager(tmp_path, monkeypatch):
    from bremlo.bringup import bases

    monkeypatch.setattr(sys, "argv", ["purvane", "-topology_name", "lab"])
    marker = tmp_path / "down"

    class Orch(bases.BringUpWorkerBase):
        def _get_logical_virtual_devices(self):
            return []

        _get_logical_physical_devices = _get_logical_devices = _get_logical_virtual_devices

        def _wait_for_devices_to_be_ready(self):
            pass

        def _write_final_actual_tb_yaml_file(self):
            pass

        async def _launch_topology(self):
            self.testbed_config["testbed"] = {"name": self.topology_name}

        async def _tear_down_topology(self):
            marker.write_text("down")

    with manager.BringUp(orchestrator=Orch, interactive=True) as bringup:
        assert bringup.topology_config["testbed"]["name"].startswith("lab_")
        assert bringup.cli_usage_details[0] == "\n"
    assert marker.read_text() == "down"
    assert no_worker_left()


class Launching(Orchestrator):
    """Launches until SIGINT or SIGTERM, which it turns into a teardown, as
    the worker base's signal handlers do."""

    def launch_topology(self):
        signal.signal(signal.SIGINT, self._terminated)
        signal.signal(signal.SIGTERM, self._terminated)
        with open(self.marker + ".launching", "w"):
            pass
        time.sleep(600)

    def _terminated(self, *_):
        self.tear_down_topology()
        raise SystemExit(0)


def _interrupt_the_launch(marker):
    """Body of a forked child: SIGINT reaches the user's side during the
    launch call; the exit that follows must still end the topology."""
    bringup = manager.BringUp(orchestrator=Launching, marker=marker)
    helper = os.fork()
    if helper == 0:
        try:
            wait_for_marker(marker + ".launching")
            os.kill(os.getppid(), signal.SIGINT)
        finally:
            os._exit(0)
    try:
        bringup.__enter__()
        seen = "launch returned"
    except KeyboardInterrupt:
        seen = "interrupted"
    os.waitpid(helper, 0)
    try:
        bringup.__exit__(KeyboardInterrupt, None, None)
    except BaseException as exc:  # noqa: BLE001 - what the exit raised is checked
        seen += f", exit raised {type(exc).__name__}: {exc}"
    with open(marker) as fh:
        return seen, fh.read(), len(own_children())


def test_exit_after_an_interrupted_launch_ends_the_topology(tmp_path):
    seen, marker, children = run_in_child(_interrupt_the_launch, str(tmp_path / "m"), patience=120)
    assert seen == "interrupted"
    assert marker == "torn down"
    assert children == 0


class HangingTeardown(Orchestrator):
    """A teardown that never ends; signals only warn meanwhile, as the worker
    base's handlers do once the worker is shutting down."""

    def tear_down_topology(self):
        signal.signal(signal.SIGINT, signal.SIG_IGN)
        signal.signal(signal.SIGTERM, signal.SIG_IGN)
        write_marker(self.marker + ".tearing", str(os.getpid()))
        time.sleep(600)


def _alive(pid):
    try:
        with open(f"/proc/{pid}/stat") as fh:
            return fh.read().rsplit(")", 1)[1].split()[0] not in ("Z", "X")
    except FileNotFoundError:
        return False


def _interrupt_a_hanging_teardown(marker, log_path):
    """Body of a forked child: the user's side interrupts the teardown call,
    then, while it waits for the worker, interrupts again."""
    import logging

    logging.getLogger(manager.__name__).addHandler(logging.FileHandler(log_path))
    bringup = manager.BringUp(orchestrator=HangingTeardown, marker=marker)
    bringup.__enter__()
    try:
        bringup.__exit__(None, None, None)
    except KeyboardInterrupt:
        return "interrupted"
    return "exit returned"


def test_second_interrupt_during_a_hanging_teardown_ends_the_worker_at_once(tmp_path):
    marker, log_path = str(tmp_path / "m"), tmp_path / "manager.log"
    ctx = multiprocessing.get_context("fork")
    receiver, sender = ctx.Pipe(duplex=False)

    def body():
        try:
            sender.send(_interrupt_a_hanging_teardown(marker, str(log_path)))
        except BaseException as exc:  # noqa: BLE001 - reported to the test
            sender.send(f"{type(exc).__name__}: {exc}")
        finally:
            os._exit(0)

    def wait_until(ready, bound=60):
        end = time.monotonic() + bound
        while not ready() and time.monotonic() < end:
            time.sleep(0.05)
        return ready()

    child = ctx.Process(target=body)
    child.start()
    sender.close()
    worker = None
    try:
        worker = int(wait_for_marker(tmp_path / "m.tearing", going=child.is_alive))
        os.kill(child.pid, signal.SIGINT)
        # the first interrupt is answered with a notice before the wait
        wait_until(lambda: log_path.exists() and "interrupt again" in log_path.read_text(), bound=10)
        os.kill(child.pid, signal.SIGINT)
        assert receiver.poll(60), "the second interrupt did not end the wait"
        seen = receiver.recv()
    finally:
        child.join(60)
        if child.is_alive():
            end_everything_from(child.pid)
            child.join()
        if worker is not None and _alive(worker):  # never left behind, whatever happened
            os.kill(worker, signal.SIGKILL)
            left = True
        else:
            left = False
    assert seen == "interrupted"
    assert not left
    log = log_path.read_text()
    assert (
        f"Waiting up to 30.0 s for the bring-up worker (pid {worker}) to finish its teardown; "
        "interrupt again to end it at once." in log
    )
    lines = [line for line in log.splitlines() if line.startswith("Interrupted again")]
    assert lines == [
        f"Interrupted again: ended the bring-up worker (pid {worker}) at once; its teardown did not finish, "
        "so the topology may still be up."
    ]


def test_default_skip_teardown_leaves_the_workers_own_choice(tmp_path):
    # The worker may have read -skip_teardown from the command line itself.
    bringup = manager.BringUp(orchestrator=Orchestrator, marker=str(tmp_path / "m"), skip_teardown=False)
    with bringup:
        assert bringup.topology_config["devices"]["r1"]["skip"] is None
    assert no_worker_left()


def test_clean_only_run_imports_no_xml_rpc(tmp_path):
    import subprocess

    code = (
        "import sys, bremlo.purvane.purvane_main\n"
        "print(sorted(m for m in sys.modules if m.split('.')[0] in ('xmlrpc', 'pyexpat', 'xml')))\n"
    )
    out = subprocess.run(
        [sys.executable, "-c", code], capture_output=True, text=True, cwd=tmp_path, check=False, timeout=60
    )
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == "[]"


def _keeper_without_a_descriptor(started):
    """A keeper forked when no descriptor is left for its pidfd, refused
    only once a keeper that did not wait for the run would have forked its
    worker: the error, and what the process still has of it."""
    from forked import with_pidfd_refused
    from markers import wait_for_marker, write_marker

    def worker(*args):
        write_marker(started, str(os.getpid()))
        time.sleep(600)

    def time_to_fork():
        try:
            wait_for_marker(started, bound=3)
        except AssertionError:  # no worker came, as none should
            pass

    return with_pidfd_refused(
        lambda: manager._KeptWorker(worker, lambda keeper: ()), before_refusal=time_to_fork
    )


def test_a_keeper_whose_pidfd_cannot_be_had_is_ended_and_reaped_before_it_forks(tmp_path):
    from forked import run_in_child

    started = tmp_path / "worker-started"
    raised, left = run_in_child(_keeper_without_a_descriptor, started, patience=60)
    if started.exists():
        os.kill(int(started.read_text()), signal.SIGKILL)
    assert raised == "[Errno 24] Too many open files"
    assert left == []
    assert not started.exists(), "the keeper forked a worker that nothing watches"
