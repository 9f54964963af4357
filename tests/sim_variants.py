"""Orchestrators derived from the example one, for the failure roads of the
bring-up tests.  Each writes its worker's pid and its routers' pids to the
file named by SIM_MARKER once its routers are up.  Importing this module
needs examples/orchestrator on the path."""

import asyncio
import multiprocessing
import os
import signal
import socket
import types

import sim_router
import sim_topology
from markers import write_marker
from sim_topology import SimTopology

# The bring-up manager's waits for its worker, shortened where a test asks.
if "SIM_JOIN_TIMEOUT" in os.environ:
    from bremlo.bringup import manager

    manager.JOIN_TIMEOUT = float(os.environ["SIM_JOIN_TIMEOUT"])
    manager.TERMINATE_GRACE = float(os.environ["SIM_JOIN_TIMEOUT"])


def _write_marker(pids):
    write_marker(os.environ["SIM_MARKER"], pids)


class Marking(SimTopology):
    async def _launch_topology(self):
        await super()._launch_topology()
        # A tiny local file: written in place rather than off the loop.
        _write_marker({"worker": os.getpid(), "routers": [r.pid for r in self.routers.values()]})


class ConsoleOnSignal(Marking):
    """Signals its own worker with SIGUSR1 in its launch; the marker also
    tells whether SIGUSR1 was bound to the console, and the console's first
    line (the console recorded, not read from a terminal)."""

    async def _launch_topology(self):
        from bremlo.bringup import signals

        opened = []

        class Console:
            def __init__(self, namespace):
                pass

            def interact(self, banner):
                opened.append(banner.splitlines()[0])

        signals.code = types.SimpleNamespace(InteractiveConsole=Console)
        bound = signal.getsignal(signal.SIGUSR1) is signals._break_into_debug
        os.kill(os.getpid(), signal.SIGUSR1)
        await super()._launch_topology()
        _write_marker(
            {
                "worker": os.getpid(),
                "routers": [r.pid for r in self.routers.values()],
                "usr1": [bound, opened],
            }
        )


class Failing(Marking):
    async def _launch_topology(self):
        await super()._launch_topology()
        raise RuntimeError("backend lost the topology")


class FailingTeardownToo(Failing):
    """Its launch fails once its routers are up; its teardown stops them
    all, then fails."""

    async def _tear_down_topology(self):
        await super()._tear_down_topology()
        raise RuntimeError("the lab refused the teardown")


class PlainFailingTeardownToo(SimTopology):
    """The same with plain methods, not coroutines."""

    def _launch_topology(self):
        self._start_router("sim-R1")
        _write_marker({"worker": os.getpid(), "routers": [r.pid for r in self.routers.values()]})
        raise RuntimeError("backend lost the topology")

    def _tear_down_topology(self):
        for router in self.routers.values():
            router.terminate()
            router.wait()
            router.stdout.close()
        self.routers.clear()
        raise RuntimeError("the lab refused the teardown")


class Slow(Marking):
    """Stays in its launch until a signal ends it."""

    async def _launch_topology(self):
        await super()._launch_topology()
        await asyncio.sleep(300)


class WithCredentials(Marking):
    """Gives every device it brings up the backend's default password, as a
    real orchestrator does; the user's logical testbed may give another."""

    def _process_tb_config(self, *args, **kwargs):
        for entry in self.testbed_config["devices"].values():
            entry["credentials"] = {
                "default": {"username": "admin", "password": os.environ["SIM_ORCH_PASSWORD"]}
            }
        return super()._process_tb_config(*args, **kwargs)


def _note_tearing():
    write_marker(os.environ["SIM_TEARING"], str(os.getpid()))


class SlowTeardown(Marking):
    """Its teardown writes the file named by SIM_TEARING and never ends:
    signals only warn while the worker is shutting down."""

    async def _tear_down_topology(self):
        _note_tearing()
        await asyncio.sleep(3600)


class SlowWithSlowTeardown(Slow, SlowTeardown):
    """Stays in its launch until a signal ends it; its teardown never ends."""


class SlowWithFailingTeardown(Slow):
    """Stays in its launch until a signal ends it; its teardown then fails."""

    async def _tear_down_topology(self):
        await super()._tear_down_topology()
        raise RuntimeError("the lab refused the teardown")


class CrashesMidLaunch(Marking):
    """Crashes once its routers are up, in the middle of its launch.  Its
    routers are stopped first: left to run, a router ends by itself soon
    after the process that started it, which on a loaded machine may be
    before the run looks for what was left."""

    async def _launch_topology(self):
        await super()._launch_topology()
        for router in self.routers.values():
            os.kill(router.pid, signal.SIGSTOP)
        signal.signal(signal.SIGSEGV, signal.SIG_DFL)
        os.kill(os.getpid(), signal.SIGSEGV)


def _element(name, ports):
    """A lab element as an orchestrator may fork one: it answers the router's
    commands one connection at a time, and a request that fails (any
    ordinary exception) leaves it serving the next."""
    listener = socket.create_server(("127.0.0.1", 0))
    ports.send(listener.getsockname()[1])
    ports.close()
    while True:
        try:
            conn, _ = listener.accept()
            with conn, conn.makefile("r") as requests:
                for line in requests:
                    if line.strip() == "quit":
                        break
                    conn.sendall(sim_router.answer(name, line.strip()).encode() + b"\n")
        except Exception:  # noqa: BLE001 - a failed request is the requester's affair
            continue


class ForkedElements(Marking):
    """Its routers are elements forked with multiprocessing, which its
    teardown ends with terminate() and an unbounded join()."""

    def _start_router(self, name):
        receiver, sender = multiprocessing.Pipe(duplex=False)
        element = multiprocessing.get_context("fork").Process(target=_element, args=(name, sender))
        element.start()
        sender.close()
        self.routers[name] = element
        if not receiver.poll(sim_topology.START_TIMEOUT):
            raise RuntimeError(f"Router {name} did not start")
        return receiver.recv()

    async def _tear_down_topology(self):
        for element in self.routers.values():
            element.terminate()
            element.join()
        self.routers.clear()


class NothingLaunched(SimTopology):
    """A lab that never came up: its launch reports no device."""

    async def _launch_topology(self):
        self._process_tb_config()


class LevelNoting(SimTopology):
    """Writes the level its bring-up log level is set to to the file named
    by SIM_LEVEL, when one is named."""

    def _set_log_level(self, level):
        super()._set_log_level(level)
        if "SIM_LEVEL" in os.environ:
            with open(os.environ["SIM_LEVEL"], "w") as fh:
                fh.write(str(level))
