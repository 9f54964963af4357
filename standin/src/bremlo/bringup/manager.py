"""The bring-up manager: runs a topology orchestrator in a worker subprocess
and drives it over XML-RPC on 127.0.0.1.

The worker answers only requests whose path carries a secret made for the
run, so other local users cannot drive it.  Testbeds and clean
configurations travel as YAML text.
"""

import contextlib
import logging
import os
import signal
import sys
import time

from bremlo.bringup.exceptions import BringupError, FailedToCreateBringupWorker
from bremlo.log.utils import reason_of
from bremlo.utils.lifetime import (
    Keeper,
    end_with_parent,
    fork_apart,
    join_run,
    kill_tree,
    leave_stop_signals_to_parent,
    on_fork_child,
    open_pidfd,
    process_start,
    record_child,
    release_held_signals,
    signals_held,
    wait_ended,
    wait_readable,
)
from bremlo.utils.yaml.loader import yaml_dump, yaml_load

log = logging.getLogger(__name__)

# Seconds allowed to the worker to build the orchestrator, to end after its
# teardown, and to end after SIGTERM before it is killed.
START_TIMEOUT = 120.0
JOIN_TIMEOUT = 30.0
TERMINATE_GRACE = 5.0
# Seconds the worker's keeper has, once the worker has ended, to end what
# the topology left running and end itself.
KEEPER_WAIT = 10.0
# Seconds a keeper whose pipe has closed has to be seen to end.
KEEPER_END_WAIT = 5.0

_state = {"shutdown": False}


def request_bringup_worker_server_shutdown():
    """Ask the worker's server to stop once the current call has been
    answered.  Idempotent; a no-op in a process without a worker server."""
    _state["shutdown"] = True


# The XML-RPC machinery is imported when a bring-up starts, so that a
# clean-only run does not pay for it.
def _handler_class(secret_path):
    import hmac
    from xmlrpc.server import SimpleXMLRPCRequestHandler

    class _SecretPathHandler(SimpleXMLRPCRequestHandler):
        def is_rpc_path_valid(self):
            return hmac.compare_digest(self.path.encode("utf-8", "replace"), secret_path.encode())

        def log_message(self, format, *args):  # keeps the secret path out of stderr
            pass

    return _SecretPathHandler


def _server_class():
    from xmlrpc.server import SimpleXMLRPCServer

    class _WorkerServer(SimpleXMLRPCServer):
        def handle_error(self, request, client_address):
            # A signal that lands while a request is read or answered ends
            # the worker, as one between calls does, instead of being shown
            # and forgotten.
            if _is_signal(sys.exc_info()[1]):
                raise  # called inside the server's except block: the signal's error
            super().handle_error(request, client_address)

    return _WorkerServer


# The fault of a launch that failed and whose teardown then failed too: its
# text is JSON holding what the launch raised, the launch's own failure and
# the teardown's.
_LAUNCH_AND_TEARDOWN_FAILED = 2


class _LaunchAndTeardownFailed(Exception):
    """In the worker: the launch ended with ``raised``; the launch's own
    failure was ``launch``, and the teardown that followed it ran and
    failed with ``teardown``."""

    def __init__(self, raised, launch, teardown):
        super().__init__(_describe(raised))
        self.raised = raised
        self.texts = {
            "raised": _describe(raised),
            "launch": _describe(launch),
            "teardown": _describe(teardown),
        }


def _exposed(fn):
    # Every failure reaches the caller as a fault carrying the worker's text;
    # an interrupt or exit request also ends the worker.
    import json
    import xmlrpc.client

    def call(*args):
        try:
            return fn(*args)
        except BaseException as exc:  # noqa: BLE001 - every failure reaches the caller as a fault
            both = exc if isinstance(exc, _LaunchAndTeardownFailed) else None
            ended_by = exc if both is None else both.raised
            if not isinstance(ended_by, Exception) or _is_signal(ended_by):
                # An interrupt, an exit request or a stop signal during a
                # call ends the worker as one between calls does (its
                # topology goes when the server stops).
                request_bringup_worker_server_shutdown()
            if both is not None:
                raise xmlrpc.client.Fault(_LAUNCH_AND_TEARDOWN_FAILED, json.dumps(both.texts)) from None
            raise xmlrpc.client.Fault(1, _describe(exc)) from None

    return call


def _is_signal(exc):
    from bremlo.bringup.signals import SignalError

    return isinstance(exc, SignalError)


def _describe(exc):
    text = str(exc)
    if isinstance(exc, BringupError) and text:
        return text  # already the user's text, naming the original failure
    return f"{type(exc).__name__}: {text}" if text else type(exc).__name__


def _dump(value):
    return yaml_dump(value, sort_keys=False) if value else ""


def _end_with_parent(parent):
    """The worker gets SIGTERM when its keeper goes away (the keeper stops
    it when the user's process goes), also in the middle of a launch: its
    signal handlers then tear the topology down."""
    if not end_with_parent(parent):
        os._exit(1)


def _worker_main(cls, keywords, secret, conn, parent):
    """Body of the worker subprocess; always leaves through os._exit, with
    status 0 only when no teardown it made failed.  Its last word on
    ``conn`` is that status: the user's side reads it when the keeper is no
    longer there to tell."""
    code = 1
    try:
        # A session of its own: signals meant for the whole run (a
        # terminal's, a process group's) reach the user's side, which
        # decides and passes an interrupt on.  Started with them held, it
        # lets them in once there.
        os.setsid()
        release_held_signals()
        _end_with_parent(parent)
        join_run()
        # Nothing the worker forks keeps the user's side from hearing its end.
        on_fork_child(conn.close)
        code = _serve_worker(cls, keywords, secret, conn)
    except BaseException:  # noqa: BLE001 - the worker leaves through os._exit whatever happens
        import traceback

        traceback.print_exc()
    finally:
        with contextlib.suppress(BaseException):  # the user's side has gone
            conn.send(("ended", code))
        os._exit(code)


def _serve_worker(cls, keywords, secret, conn):
    _state["shutdown"] = False
    parent = os.getppid()
    try:
        server = _server_class()(
            ("127.0.0.1", 0),
            requestHandler=_handler_class(f"/RPC2/{secret}"),
            allow_none=True,
            logRequests=False,
        )
        cls.authenticate()
        worker = cls(**keywords)
        teardowns = _TeardownWatch(worker)
    except BaseException as exc:  # noqa: BLE001 - any construction failure is reported to the parent
        conn.send(("error", _describe(exc)))
        return 1

    def help_lists():
        worker.update_help()
        return [list(worker.cli_usage_details), list(worker.cli_help_details)]

    def launch():
        teardowns.launching()
        try:
            return worker.launch_topology()
        except BaseException as exc:
            if teardowns.error is None:
                raise
            # What the launch raises is the teardown's failure, chained to
            # the launch's: the caller is told both, and that the teardown ran.
            raise _LaunchAndTeardownFailed(exc, teardowns.launch_error or exc, teardowns.error) from exc

    functions = {
        "launch": launch,
        "teardown": lambda: worker.tear_down_topology(),
        "set_skip_teardown": lambda value: worker.set_skip_teardown(value),
        "set_interactive": lambda value: worker.set_interactive(value),
        "help": help_lists,
        "topology_config": lambda: _dump(worker.testbed_config),
        "output_clean_config": lambda: _dump(worker.output_clean_config),
    }
    for name, fn in functions.items():
        server.register_function(_exposed(fn), name)
    conn.send(("ok", server.server_address[1]))

    signals_came = _stop_signal_record()
    keeper = open_pidfd(parent)
    with server:
        try:
            while not _state["shutdown"] and keeper is not None and os.getppid() == parent:
                # A request, or the keeper's end (the user's side gone).
                if keeper in wait_readable([server.fileno(), keeper]):
                    break
                server.handle_request()
                if signals_came():
                    # A stop signal during the call whose SignalError was
                    # swallowed on the way (the XML-RPC dispatch turns any
                    # exception into a fault): it ends the worker all the same.
                    break
        except BaseException as exc:
            # A signal between calls ends the worker: the topology goes too.
            if not _tear_down_orphaned(worker) or (isinstance(exc, Exception) and not _is_signal(exc)):
                raise
            return 1 if teardowns.failed else 0
    # The user's side went away, or a signal ended the worker in a call:
    # nobody will ask for the teardown.  Nothing to do after one.
    return 0 if _tear_down_orphaned(worker) and not teardowns.failed else 1


class _TeardownWatch:
    """Whether a teardown of the worker's has failed: one that a signal made
    in the middle of a launch stores its failure rather than raising it, and
    no call may be left to hear of it.  The worker then ends with status 1,
    so the user's side can tell that the topology may still be up."""

    def __init__(self, worker):
        self.failed = False
        self._depth = 0
        # Of the launch under way: the first failure it stored (its own) and
        # the first failure of a teardown meanwhile.
        self.launch_error = None
        self.error = None
        teardown = worker.tear_down_topology
        store = getattr(worker, "_store_exception", None)

        def tear_down_topology(*args, **kwargs):
            self._depth += 1
            try:
                return teardown(*args, **kwargs)
            except Exception as exc:
                self._failed(exc)
                raise
            finally:
                self._depth -= 1

        def store_exception(exc):
            if self._depth:
                self._failed(exc)
            elif self.launch_error is None:
                self.launch_error = exc
            return store(exc)

        # Looked up on the object by the worker base, so these are the ones
        # it calls.
        worker.tear_down_topology = tear_down_topology
        if store is not None:
            worker._store_exception = store_exception

    def launching(self):
        self.launch_error = self.error = None

    def _failed(self, exc):
        self.failed = True
        if self.error is None:
            self.error = exc


def _stop_signal_record():
    """Every signal the worker gets is written to a pipe by the interpreter
    itself, whatever its handler then does.  Returns a check: whether a stop
    signal (SIGINT, SIGTERM, SIGHUP) came since the last look."""
    reader, writer = os.pipe()
    os.set_blocking(reader, False)
    os.set_blocking(writer, False)
    signal.set_wakeup_fd(writer, warn_on_full_buffer=False)
    # What the worker forks (the readiness clean) records its own signals.
    on_fork_child(lambda: signal.set_wakeup_fd(-1))
    stops = {signal.SIGINT, signal.SIGTERM, signal.SIGHUP}

    def came():
        try:
            return any(signum in stops for signum in os.read(reader, 4096))
        except BlockingIOError:
            return False

    return came


def _tear_down_orphaned(worker):
    """Whether the worker's own teardown, if it made one, went well."""
    try:
        if not getattr(worker, "shutting_down", True):
            worker.tear_down_topology()
    except BaseException:
        log.exception("Teardown after the manager went away failed")
        return False
    return True


# What the worker calls on the orchestrator; BringUpWorkerBase provides all.
_WORKER_OPERATIONS = (
    "authenticate",
    "update_help",
    "set_skip_teardown",
    "set_interactive",
    "launch_topology",
    "tear_down_topology",
)


def _checked_orchestrator(cls, name):
    """The orchestrator class itself, or a plain failure when the name points
    at something that cannot run as one (a module, a function, a class not
    derived from BringUpWorkerBase)."""
    if not isinstance(cls, type) or not all(hasattr(cls, op) for op in _WORKER_OPERATIONS):
        raise FailedToCreateBringupWorker(
            f"The orchestrator {name!r} is not a class derived from bremlo.bringup.bases.BringUpWorkerBase."
        )
    return cls


def _stop_signal(interrupt):
    """What passes an interrupt of the user's side on to the worker: Ctrl-C
    as SIGINT, anything else as SIGTERM; nothing without one."""
    if interrupt is None:
        return None
    return signal.SIGINT if isinstance(interrupt, KeyboardInterrupt) else signal.SIGTERM


class _KeptWorker:
    """The bring-up worker, as the user's side holds it.  The worker is
    forked by a keeper: a process of its own that runs no user code and is
    the child subreaper of the worker's whole subtree, so whatever the
    orchestrator starts comes back to it however it was started (a plain
    child, in a session of its own, double-forked).  The keeper reaps each
    as it ends, tells the user's side how the worker ended as soon as it
    has, and then ends what the topology left running (unless it is kept
    up), each in one warning.  It stops the worker when the user's side
    goes.

    The user's side reaches the worker's process through the keeper alone
    (a signal sent by its pid could reach another process once the worker
    is reaped)."""

    # Control bytes to the keeper besides signal numbers.
    KEEP = 0xFF
    # Sent once the run holds the keeper's pidfd: only then does it fork the worker.
    GO = 0xFE

    def __init__(self, target, make_args, handed=()):
        """``make_args(keeper's pid)`` gives the worker's arguments;
        ``handed`` are the objects whose descriptors the worker takes over
        (the keeper closes its copies once it has forked the worker)."""
        from multiprocessing.connection import Connection

        reader, writer = os.pipe()
        control_reader, control_writer = os.pipe()
        run = os.getpid()
        try:
            # The keeper lets the stop signals in itself, once they no
            # longer end it.
            with signals_held(child_holds=True):
                self.keeper = fork_apart()
                if self.keeper == 0:
                    code = 1
                    try:
                        os.close(reader)
                        os.close(control_writer)
                        code = _keep_worker(
                            target, make_args, handed, Connection(writer, readable=False), control_reader, run
                        )
                    except BaseException:  # noqa: BLE001 - shown; the user's side hears the worker is gone
                        import traceback

                        traceback.print_exc()
                    finally:
                        os._exit(code)
        except BaseException:
            for fd in (reader, writer, control_reader, control_writer):
                os.close(fd)
            raise
        os.close(writer)
        os.close(control_reader)
        self._reader = Connection(reader, writable=False)
        self._control = control_writer
        try:
            # Its own child, not yet reaped: the pid names it for sure.
            self._keeper_fd = os.pidfd_open(self.keeper)
        except OSError:
            # No descriptor to be had: the keeper and what it forks go now.
            self._reader.close()
            os.close(control_writer)
            os.kill(self.keeper, signal.SIGKILL)
            os.waitpid(self.keeper, 0)
            raise
        os.write(control_writer, bytes([self.GO]))
        self.pid = None
        self.exitcode = None
        # The worker's own pidfd and its channel to the user's side, where
        # its last word is its exit status: how its end is known once its
        # keeper is gone.
        self._worker_fd = None
        self.last_word = None
        # How the keeper ended when it went before telling the worker's end
        # (killed, say); None while it has not.
        self.keeper_lost = None
        self.kept = False
        self._killed = False

    def wait_started(self, timeout):
        """The worker's pid once its keeper has forked it; raises
        FailedToCreateBringupWorker when it could not be."""
        message = self._receive(timeout)
        if message is None or message[0] != "started":
            detail = message[1] if message else "its keeper ended before it could start it"
            raise FailedToCreateBringupWorker(f"The bring-up worker could not be started: {detail}")
        self.pid, start = message[1], message[2]
        try:
            fd = open_pidfd(self.pid)
        except OSError:
            fd = None  # no descriptor to be had: its end is not watched without its keeper
        # The keeper's child, not reaped while it runs: the start time tells
        # the pidfd holds that very process.
        if fd is not None and process_start(self.pid) != start:
            os.close(fd)
            fd = None
        self._worker_fd = fd
        return self.pid

    def _receive(self, timeout):
        """The keeper's next message, or None (none within ``timeout``
        seconds, or the keeper gone)."""
        if self._reader.closed or not self._reader.poll(timeout):
            return None
        try:
            return self._reader.recv()
        except (EOFError, OSError):
            self._reader.close()
            return None

    def alive(self):
        return self.join(0)

    def join(self, timeout=None):
        """Waits up to ``timeout`` seconds (None: for ever) for the worker's
        end, told by its keeper as soon as it reaps it (or, the keeper
        gone, seen on the worker's own pidfd); True while it runs."""
        # Held: a stop signal whose handler raised between taking the end
        # and keeping it would lose it for good.
        with signals_held():
            if self.exitcode is None and not self._reader.closed and self._reader.poll(0):
                self._take(self._receive(0))
        end = None if timeout is None else time.monotonic() + timeout
        if self.exitcode is None and self.keeper_lost is None and timeout != 0:
            self._reader.poll(timeout)  # signal handlers run meanwhile
            with signals_held():
                if self._reader.poll(0):
                    self._take(self._receive(0))
        if self.exitcode is None and self.keeper_lost is not None:
            self._join_orphan(None if end is None else max(0, end - time.monotonic()))
        return self.exitcode is None

    def _take(self, message):
        if message is None:
            if self.exitcode is None and self.keeper_lost is None:
                self._keeper_gone()
        elif message[0] == "ended":
            self.exitcode = message[1]

    def _keeper_gone(self):
        """The keeper ended without telling the worker's end: how it ended
        is kept, and the worker, which its keeper's end asks to end (as
        the user's side going would), is watched on its own from now on."""
        wait_readable([self._keeper_fd], KEEPER_END_WAIT)  # its pipe closes as it ends
        try:
            pid, status = os.waitpid(self.keeper, os.WNOHANG)
        except ChildProcessError:
            pid, status = self.keeper, None  # taken by a wait of the program running the run
        self.keeper_lost = "unknown" if not pid or status is None else os.waitstatus_to_exitcode(status)
        if self._worker_fd is None:
            self.exitcode = "unknown"  # it cannot be watched

    def _join_orphan(self, timeout):
        if not wait_ended(self._worker_fd, timeout):
            return
        word = None
        if self.last_word is not None and self.last_word.poll(0):
            try:
                word = self.last_word.recv()
            except (EOFError, OSError):
                pass
        if word is not None and word[0] == "ended":
            self.exitcode = word[1]
        else:
            self.exitcode = -signal.SIGKILL if self._killed else "unknown"

    def _tell(self, byte):
        try:
            os.write(self._control, bytes([byte]))
        except OSError:
            pass  # the keeper is gone, and the worker with it

    def signal(self, signum):
        if self.join(0) is False:
            return
        if self.keeper_lost is None:
            self._tell(signum)
            return
        # The keeper is gone: the worker is signalled through its own pidfd.
        try:
            signal.pidfd_send_signal(self._worker_fd, signum)
            self._killed = self._killed or signum == signal.SIGKILL
        except ProcessLookupError:
            pass

    def terminate(self):
        self.signal(signal.SIGTERM)

    def kill(self):
        self.signal(signal.SIGKILL)

    def keep_topology(self):
        """What the worker leaves running is the topology kept up: the
        keeper leaves it running."""
        self.kept = True
        self._tell(self.KEEP)

    def finish(self, bound=None):
        """Once the worker has ended: waits up to ``bound`` seconds for the
        keeper to end what the topology left and end itself, and reaps it;
        one that does not is ended with everything under it.  A keeper that
        went before the worker's end left that to the run: what the run's
        records and marks tell the topology left running is ended here
        (unless it is kept up)."""
        if self._keeper_fd is None:
            return
        try:
            wait_readable([self._keeper_fd], KEEPER_WAIT if bound is None else bound)
        finally:
            with signals_held():
                if _still_running(self.keeper):
                    log.warning(
                        "The bring-up worker's keeper (pid %s) did not end in time: ended it at once.",
                        self.keeper,
                    )
                    kill_tree(self.keeper, self._keeper_fd)
                    with contextlib.suppress(ChildProcessError):
                        os.waitpid(self.keeper, 0)
                os.close(self._keeper_fd)
                self._keeper_fd = None
                self._reader.close()
                os.close(self._control)
                for handle in (self._worker_fd, self.last_word):
                    if isinstance(handle, int):
                        os.close(handle)
                    elif handle is not None:
                        handle.close()
                self._worker_fd = self.last_word = None
                if self.keeper_lost is not None and not self.kept:
                    _end_strays()


def _still_running(child):
    """Reaps ``child`` if it has ended; whether it still runs.  One that a
    wait of the program running the run took has ended."""
    try:
        return os.waitpid(child, os.WNOHANG)[0] == 0
    except ChildProcessError:
        return False


def _keep_worker(target, make_args, handed, conn, control, run):
    """The keeper's body: forks the worker, tells the user's side its pid,
    passes signals on to it, reaps whatever ends under it, tells how the
    worker ended, then ends what the topology left running (unless told
    to keep it).  When the user's side goes, it stops the worker as a
    signal would and waits for its teardown."""
    import multiprocessing
    import multiprocessing.process
    import select
    import selectors

    from bremlo.purvane.worker import _end_leftovers

    leave_stop_signals_to_parent()
    release_held_signals()
    keeper = Keeper(run)
    join_run(records_children=False)
    # The worker is forked only once the run can watch this keeper: a keeper
    # the run could not watch is ended before it has started anything, and
    # one whose run has gone starts nothing.
    poller = select.poll()
    poller.register(control, select.POLLIN)
    poller.register(keeper.parent, select.POLLIN)
    ready = {fd for fd, _ in poller.poll()}
    if control not in ready or os.read(control, 1) != bytes([_KeptWorker.GO]):
        return 1
    process = multiprocessing.get_context("fork").Process(
        target=target, args=make_args(os.getpid()), name="bringup-worker"
    )
    try:
        # The worker lets the stop signals in itself once in its session.
        with signals_held(child_holds=True):
            process.start()
    except Exception as exc:  # noqa: BLE001 - told to the user's side
        conn.send(("error", f"{type(exc).__name__}: {exc}"))
        return 1
    multiprocessing.process._children.discard(process)  # reaped here
    record_child(process.pid, None)
    for handle in handed:
        handle.close()  # the worker's now
    conn.send(("started", process.pid, process_start(process.pid)))
    keep, exitcode, stop_by = False, None, None
    with selectors.DefaultSelector() as selector:
        selector.register(keeper.wakeup, selectors.EVENT_READ)
        selector.register(keeper.parent, selectors.EVENT_READ)
        selector.register(control, selectors.EVENT_READ)
        while exitcode is None:
            timeout = None if stop_by is None else max(0, stop_by - time.monotonic())
            events = selector.select(timeout)
            if stop_by is not None and time.monotonic() >= stop_by:
                os.kill(process.pid, signal.SIGKILL)  # not yet reaped: its pid is its own
                stop_by = None
            for key, _ in events:
                if key.fd == keeper.wakeup:
                    keeper.drain()
                    for pid, code in keeper.reap():
                        if pid == process.pid:
                            exitcode = code
                elif key.fd == keeper.parent:
                    # The user's side has gone: the worker tears down as on
                    # a signal, and has its while for it.
                    selector.unregister(keeper.parent)
                    os.kill(process.pid, signal.SIGTERM)
                    stop_by = time.monotonic() + JOIN_TIMEOUT
                else:
                    asked = os.read(control, 64)
                    if not asked:
                        selector.unregister(control)
                    for byte in asked:
                        if byte == _KeptWorker.KEEP:
                            keep = True
                        elif exitcode is None:
                            try:
                                os.kill(process.pid, byte)
                            except (OSError, ValueError):
                                pass
    try:
        conn.send(("ended", exitcode))
    except OSError:
        pass  # the user's side has gone
    if not keep:
        _end_leftovers([])
    conn.close()
    return 0


class _WorkerLost(BringupError):
    """The connection to the bring-up worker was lost during a call."""


def _launch_torn_down_badly(fault_text):
    """The error of a launch that failed and whose teardown, which the
    worker then ran, failed too: what the launch raised, with
    ``teardown_told``, what the exit reports of the teardown."""
    import json

    texts = json.loads(fault_text)
    error = BringupError(texts["raised"])
    error.teardown_told = (
        f"The launch failed ({texts['launch']}), and the teardown that followed it ran but failed: "
        f"{texts['teardown']}; the topology may still be up."
    )
    return error


class _KeeperLost(BringupError):
    """The bring-up worker's keeper went before the worker's end; its
    teardown may have gone well all the same."""

    def __init__(self, text, teardown_failed=True):
        super().__init__(text)
        self.teardown_failed = teardown_failed


def _record_topology(process):
    """What the topology runs once launched (the worker, its lab elements
    however started, what the readiness clean left) is written in the
    run's records, so that the run still knows it as its own should the
    keeper, whose subtree it is, die."""
    from bremlo.purvane.worker import _record_tree

    try:
        _record_tree(process.keeper)
    except Exception as exc:  # noqa: BLE001 - the records are a fallback
        log.warning("Could not record the topology's processes: %s", reason_of(exc))


def _end_strays():
    """Ends what the run's records and marks tell is the run's but no longer
    runs under its process (what a keeper that died kept)."""
    from bremlo.purvane.worker import _end_strays as end

    try:
        end()
    except Exception as exc:  # noqa: BLE001 - a failed warning ends nothing less
        log.error("Could not end what the topology left running: %s", reason_of(exc))


def _how_it_ended(exitcode):
    if exitcode == "unknown":
        return "ended, how is not known"
    if exitcode < 0:
        try:
            return f"was killed by {signal.Signals(-exitcode).name}"
        except ValueError:
            return f"was killed by signal {-exitcode}"
    return f"ended with status {exitcode}"


def _asks_to_keep():
    """Whether the command line asks the worker to keep the topology up
    (-skip_teardown): what it then runs is the user's."""
    from bremlo.clean.utils import ArgvQuotingParser, parse_cli_args

    parser = ArgvQuotingParser(add_help=False)
    parser.add_argument("-skip_teardown", action="store_true")
    return bool(parse_cli_args(parser).get("skip_teardown"))


def _import_class(name):
    from bremlo.utils.import_utils import import_from_name

    return import_from_name(name)


class BringUp:
    """User-side handle of a dynamic topology: entering launches it, exiting
    tears it down.  The orchestrator (``module.Class``) runs in a worker
    subprocess that inherits the user's command line."""

    def __init__(self, **keywords):
        from bremlo.bringup.manager_cli_options import populate_bringup_manager_parser
        from bremlo.clean.utils import ArgvQuotingParser, parse_cli_args

        parser = ArgvQuotingParser(add_help=False)
        populate_bringup_manager_parser(parser)
        options = parse_cli_args(parser)

        self._keywords = dict(keywords)
        self._interactive = keywords.get("interactive", False)
        self.skip_teardown = keywords.get("skip_teardown", False)
        self.topology_config = None
        self.output_clean_config = None
        self.cli_usage_details = []
        self.cli_help_details = []
        self._process = None
        self._proxy = None
        # The launch is under way: a worker that ends now leaves what it
        # started up.
        self._launching = False
        # How the worker ended when that may have left the topology up and
        # no teardown call said so: the exit reports it, once.
        self._ended_badly = None
        # The topology, once launched, is kept up (-skip_teardown, given to
        # the run or to the worker): what it runs is left running.
        self._keeps = bool(self.skip_teardown) or _asks_to_keep()
        # Name of a call that an interrupt cut short: the worker may still be
        # busy with it, and the connection is left half used.
        self._interrupted = None
        # Interrupts seen so far: after the first, the worker is waited for
        # while it tears down; a second ends it at once.
        self._interrupts = 0
        # The run has asked the worker to tear the topology down.
        self._teardown_asked = False

        cls = self._resolve_orchestrator(options)
        self._start(cls)
        try:
            usage, helps = self._call("help")
        except BaseException:
            self._stop_process(wait=0)
            raise
        self.cli_usage_details = list(usage)
        self.cli_help_details = list(helps)

    # -- start and stop --------------------------------------------------

    def _resolve_orchestrator(self, options):
        bringup_clean_config = self._keywords.get("bringup_clean_config") or {}
        for candidate in (
            self._keywords.get("orchestrator"),
            options.get("orchestrator"),
            bringup_clean_config.get("class") if isinstance(bringup_clean_config, dict) else None,
        ):
            if not candidate:
                continue
            if not isinstance(candidate, str):
                return _checked_orchestrator(candidate, candidate)
            try:
                cls = _import_class(candidate)
            except Exception as exc:
                raise FailedToCreateBringupWorker(
                    f"Cannot load the orchestrator {candidate!r}: {_describe(exc)}"
                ) from exc
            return _checked_orchestrator(cls, candidate)
        raise FailedToCreateBringupWorker("No bringup orchestrator was given.")

    def _start(self, cls):
        import multiprocessing
        import secrets
        import xmlrpc.client

        secret = secrets.token_urlsafe(32)
        receiver, sender = multiprocessing.get_context("fork").Pipe(duplex=False)
        try:
            try:
                self._process = _KeptWorker(
                    _worker_main,
                    lambda keeper: (cls, self._keywords, secret, sender, keeper),
                    handed=(sender,),
                )
                sender.close()
                self._process.wait_started(START_TIMEOUT)
                status, detail = self._wait_for_start(receiver)
                # The worker's last word comes there.
                self._process.last_word, receiver = receiver, None
            except BaseException:
                # Interrupted while the worker starts: it has launched nothing.
                self._stop_process(wait=0)
                raise
        finally:
            sender.close()
            if receiver is not None:
                receiver.close()
        if status != "ok":
            self._stop_process(wait=0)
            raise FailedToCreateBringupWorker(detail)
        self._proxy = xmlrpc.client.ServerProxy(f"http://127.0.0.1:{detail}/RPC2/{secret}", allow_none=True)

    def _wait_for_start(self, receiver):
        if not receiver.poll(START_TIMEOUT):
            return "error", f"The bring-up worker did not start within {START_TIMEOUT} seconds."
        try:
            return receiver.recv()
        except EOFError:
            return "error", "The bring-up worker ended before it was ready."

    def _stop_process(self, wait=None, signal_first=None):
        """Ends the worker: it has ``wait`` seconds (JOIN_TIMEOUT by
        default) to end on its own, then SIGTERM and a grace, then
        SIGKILL."""
        if wait is None:
            wait = JOIN_TIMEOUT
        process, self._process = self._process, None
        if process is None:
            return
        try:
            self._stop(process, wait, signal_first)
        finally:
            process.finish()
        if process.keeper_lost is not None:
            self._tell_keeper_lost(process)

    def _tell_keeper_lost(self, process):
        """The worker's keeper went before the worker's end (killed, say):
        says what ended and what is known of the teardown.  A topology that
        may still be up, or that came down before the run asked, fails the
        teardown step (kept for the exit to raise); anything else is a
        warning."""
        keeper = f"The bring-up worker's keeper (pid {process.keeper}) {_how_it_ended(process.keeper_lost)}"
        code = process.exitcode
        if process.kept:
            log.warning(
                "%s; the bring-up worker %s, and the topology is kept up as -skip_teardown asks.",
                keeper,
                _how_it_ended(code),
            )
        elif code == 0 and self._teardown_asked:
            log.warning("%s; the bring-up worker tore the topology down and ended with status 0.", keeper)
        elif code == 0:
            self._ended_badly = _KeeperLost(
                f"{keeper}; the bring-up worker then tore the topology down on its own, before the run asked "
                "it to, and ended with status 0.",
                teardown_failed=False,
            )
        else:
            self._ended_badly = _KeeperLost(
                f"{keeper}; the bring-up worker then {_how_it_ended(code)} before its teardown was known to be "
                "done; the topology may still be up."
            )

    def _stop(self, process, wait, signal_first):
        if self._interrupts > 1:
            self._end_at_once(process)
            return
        if signal_first is not None:
            process.signal(signal_first)
        waited_out = False
        try:
            if self._interrupts and wait and process.alive():
                log.warning(
                    "Waiting up to %s s for the bring-up worker (pid %s) to finish its teardown; "
                    "interrupt again to end it at once.",
                    wait,
                    process.pid,
                )
            if process.join(wait):
                waited_out = bool(wait)
                process.terminate()
                process.join(TERMINATE_GRACE)
        except BaseException:
            # Interrupted while the worker still tears down (a signal there
            # only warns): the user will not wait for it.
            self._interrupts += 1
            self._end_at_once(process)
            raise
        if process.alive():
            process.kill()
            process.join(TERMINATE_GRACE)
        self._note_end(process, wait if waited_out else None)

    def _note_end(self, process, waited=None):
        """Keeps, for the exit to report, how a worker that the user's side
        did not hear tear down ended, when that may have left the topology
        up: on the interrupt road (the worker then tears down on its
        signal), or after a launch that failed.  (Its keeper lost, the stop
        tells.)"""
        code = process.exitcode
        if process.keeper_lost is not None:
            return
        if code == 0 or (not self._interrupts and self._interrupted is None and not self._launching):
            return
        how = _how_it_ended(code) if code is not None else "could not be seen to end"
        if waited is not None:
            text = (
                f"The bring-up worker was still tearing the topology down {waited:g} seconds after the "
                f"interrupt and was stopped: it {how}; the topology may still be up."
            )
        elif self._launching and not self._interrupts:
            text = (
                f"The bring-up worker {how} during its launch; what it had started was never torn down "
                "and may still be up."
            )
        elif code is not None and code > 0:
            text = f"The bring-up worker {how} after the interrupt: its teardown failed; the topology may still be up."
        else:
            text = f"The bring-up worker {how} before its teardown was done; the topology may still be up."
        self._ended_badly = text

    def _end_at_once(self, process):
        if process.alive():
            process.kill()
            if self._interrupts > 1:
                log.warning(
                    "Interrupted again: ended the bring-up worker (pid %s) at once; its teardown did not finish, "
                    "so the topology may still be up.",
                    process.pid,
                )
                self._ended_badly = (
                    "The bring-up worker was ended at once by a second interrupt before its teardown was done; "
                    "the topology may still be up."
                )
            else:  # its teardown was over; it was only ending
                log.warning("Interrupted: ended the bring-up worker (pid %s) at once.", process.pid)
        process.join(TERMINATE_GRACE)

    def _interrupt_process(self, exc):
        """Pass an interrupt of the user's side on to the worker: Ctrl-C as
        SIGINT, anything else as SIGTERM.  The worker's signal handlers turn
        either into a teardown of what is up so far."""
        self._interrupts = max(self._interrupts, 1)
        self._teardown_asked = True
        self._stop_process(signal_first=_stop_signal(exc))

    def _alive(self):
        return self._process is not None and self._process.alive()

    def _call(self, name, *args):
        import http.client
        import xmlrpc.client

        try:
            return getattr(self._proxy, name)(*args)
        except xmlrpc.client.Fault as fault:
            if fault.faultCode == _LAUNCH_AND_TEARDOWN_FAILED:
                raise _launch_torn_down_badly(fault.faultString) from None
            raise BringupError(fault.faultString) from None
        except (OSError, xmlrpc.client.ProtocolError, http.client.HTTPException) as exc:
            # The error's own text would show the secret request path.
            raise _WorkerLost(
                f"Lost the connection to the bring-up worker during {name} ({type(exc).__name__})."
            ) from None
        except BaseException as exc:
            if not isinstance(exc, Exception):
                self._interrupted = exc
                self._interrupts += 1
            if self._proxy is not None:
                self._proxy("close")()  # the next call starts on a fresh connection
            raise

    def _check_ended_well(self, when):
        """A worker gone from under the teardown is only fine when it ended
        by itself with its own teardown done (after a signal, say; it then
        exits with 0): one killed, or one whose teardown failed, may have
        left the topology up."""
        process = self._process
        process.join(TERMINATE_GRACE)
        if process.keeper_lost is not None:
            return  # told once the worker is stopped
        if process.exitcode not in (None, 0):
            raise BringupError(
                f"The bring-up worker {_how_it_ended(process.exitcode)} {when}; the topology may still be up."
            )

    # -- what the user's side reads and writes ---------------------------

    @property
    def interactive(self):
        return self._interactive

    @interactive.setter
    def interactive(self, value):
        self._interactive = value
        if self._alive() and self._interrupted is None:
            try:
                self._call("set_interactive", value)
            except Exception as exc:  # noqa: BLE001 - passing the flag on is best effort
                log.warning("Could not pass interactive=%r to the bring-up worker: %s", value, reason_of(exc))

    def __enter__(self):
        if self._process is None:
            raise BringupError("The bring-up worker is no longer running.")
        self._launching = True
        try:
            # Only a request to keep the topology is passed on: the worker's
            # own -skip_teardown option must not be undone by the default.
            if self.skip_teardown:
                self._call("set_skip_teardown", self.skip_teardown)
            self._call("set_interactive", self._interactive)
            self._call("launch")
            self.topology_config = yaml_load(self._call("topology_config")) or None
            self.output_clean_config = yaml_load(self._call("output_clean_config")) or None
            _record_topology(self._process)
        except BringupError as exc:
            # A failed launch has torn down and shut the worker's server
            # already; otherwise ask for the teardown.  Either way the worker
            # is waited for, so no process is left behind.
            process = self._process
            if self._alive():
                try:
                    self._call("teardown")
                except BringupError:
                    pass
            self._stop_process()
            told = getattr(exc, "teardown_told", None)
            if told is not None:
                # The worker ended with status 1 for the failed teardown:
                # what it had started was torn down, and how that went is told.
                self._ended_badly = told
            if isinstance(exc, _WorkerLost) and process.exitcode not in (None, 0):
                raise _WorkerLost(
                    f"{str(exc).rstrip('.')}: the bring-up worker {_how_it_ended(process.exitcode)}."
                ) from None
            raise
        except BaseException as exc:
            # Interrupted while the worker launches: the signal cuts its
            # launch short, and its handlers tear down what is up so far.
            # Came too late for that, it ends an idle worker all the same,
            # which tears down as it goes.  Either way the wait for it is
            # bounded: no call is made to a worker that may be stuck in its
            # teardown.
            self._interrupt_process(exc)
            raise
        finally:
            self._launching = False
        if self._keeps:
            self._process.keep_topology()
        return self

    def __exit__(self, exc_type, exc, tb):
        if self._process is None:
            failed, self._ended_badly = self._ended_badly, None
            if isinstance(failed, BringupError):
                raise failed
            if failed is not None:
                raise BringupError(failed)
            return False
        if self._interrupted is not None:
            # The worker cannot answer while it is still busy with the cut
            # call (a launch may take long); its signal handlers turn the
            # signal into a teardown, and an idle worker tears down when it
            # ends.
            self._interrupt_process(self._interrupted)
            return False
        try:
            try:
                if self._alive():
                    try:
                        self._teardown_asked = True
                        self._call("teardown")
                    except _WorkerLost:
                        self._check_ended_well("during its topology teardown")
                        if self._alive():
                            raise
                else:
                    self._check_ended_well("before its topology teardown")
            except BaseException as exc:
                # An interrupt that landed after the cut call had counted its own.
                if not isinstance(exc, Exception) and exc is not self._interrupted:
                    self._interrupted = exc
                    self._interrupts += 1
                raise
            finally:
                # A teardown call cut off by an interrupt may never have reached
                # the worker: the signal has it tear down (it only warns one
                # already tearing down) instead of idling through the wait.
                self._stop_process(signal_first=_stop_signal(self._interrupted))
        except Exception:
            # A keeper that went says more than the call its going cut off.
            if not isinstance(self._ended_badly, _KeeperLost):
                raise
        if isinstance(self._ended_badly, _KeeperLost):
            failed, self._ended_badly = self._ended_badly, None
            raise failed from None
        return False
