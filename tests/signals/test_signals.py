"""Signals of a bring-up worker process.

Importing the signals module binds SIGUSR1 and the tests bind the teardown
signals, so every scenario runs in a child interpreter of its own.
"""

import json
import subprocess
import sys
import textwrap

import pytest

PRELUDE = textwrap.dedent(
    """
    import json, logging, signal, sys, types, warnings
    from bremlo.clean.utils import bringup_globals
    from bremlo.bringup import signals

    log_lines = []

    class Collect(logging.Handler):
        def emit(self, record):
            log_lines.append(record.getMessage())

    signals.logger.addHandler(Collect())
    signals.logger.setLevel(logging.DEBUG)

    class Worker:
        def __init__(self, shutting_down=False):
            self.shutting_down = shutting_down
            self.teardowns = 0

        def tear_down_topology(self):
            self.teardowns += 1
            self.shutting_down = True

    class HalfBuilt:
        '''Registered, but its construction failed before shutting_down was set.'''

    def register(*workers):
        bringup_globals["bringup_instances"][:] = workers

    def send(sig):
        '''Deliver sig to this process; what the handler raised, or None.'''
        try:
            signal.raise_signal(sig)
        except signals.SignalError as exc:
            return {"signum": exc.signum, "signame": exc.signame, "text": str(exc),
                    "has_frame": exc.frame is not None}
        return None

    out = {}
    """
)


def run_child(body, tmp_path, stdin=""):
    script = tmp_path / "child.py"
    script.write_text(PRELUDE + textwrap.dedent(body) + "\nprint('RESULT ' + json.dumps(out))\n")
    proc = subprocess.run(
        [sys.executable, str(script)],
        check=False,
        input=stdin,
        capture_output=True,
        text=True,
        timeout=120,
        cwd=tmp_path,
    )
    assert proc.returncode == 0, proc.stderr
    # Console and debugger prompts may precede the result on its line.
    result = proc.stdout.rsplit("RESULT ", 1)[1].splitlines()[0]
    return json.loads(result), proc


def test_module_surface_and_sigusr1_bound_on_import(tmp_path):
    out, _ = run_child(
        """
        out["doc"] = signals.__doc__
        out["all"] = signals.__all__
        out["usr1"] = signal.getsignal(signal.SIGUSR1) is signals._break_into_debug
        out["logger"] = signals.logger.name
        out["same_globals"] = signals.bringup_globals is bringup_globals
        out["base"] = signals.SignalError.__mro__[1].__name__
        out["doc_start"] = signals.SignalError.__doc__.splitlines()[0]
        try:
            signals.install_signal_handlers(1)
        except TypeError:
            out["arity"] = "TypeError"
        """,
        tmp_path,
    )
    assert out == {
        "doc": " Signal handling to ensure graceful topology termination.  ",
        "all": ["install_signal_handlers"],
        "usr1": True,
        "logger": "bremlo.bringup.signals",
        "same_globals": True,
        "base": "Exception",
        "doc_start": "A signal was received.",
        "arity": "TypeError",
    }


def test_signal_error_names_and_texts(tmp_path):
    out, _ = run_child(
        """
        for value in [100, 11, 2, 1, 6, 15, 17, 29, 12, 0, 33, None]:
            exc = signals.SignalError(value, None)
            out[str(value)] = [exc.signame, str(exc), list(exc.args)]
        exc = signals.SignalError(signum=15, frame=None)
        exc.signame = "renamed"
        out["renamed"] = [str(exc), list(exc.args)]

        class Custom(signals.SignalError):
            def _get_signame(self):
                return "CUSTOM"

        out["custom"] = str(Custom(15, None))
        """,
        tmp_path,
    )
    expected_names = {
        "100": "100", "11": "SIGSEGV", "2": "SIGINT", "1": "SIGHUP", "6": "SIGABRT", "15": "SIGTERM",
        "17": "SIGCHLD", "29": "SIGIO", "12": "SIGUSR2", "0": "0", "33": "33", "None": "None",
    }  # fmt: skip
    for key, name in expected_names.items():
        assert out[key] == [name, f"SIGNAL RECEIVED: {name}", [f"SIGNAL RECEIVED: {name}"]], key
    assert out["renamed"] == ["SIGNAL RECEIVED: renamed", ["SIGNAL RECEIVED: SIGTERM"]]
    assert out["custom"] == "SIGNAL RECEIVED: CUSTOM"


WARN_1 = "Ignoring received 1 signal -- shutting down already"
WARN_15 = "Ignoring received 15 signal -- shutting down already"


@pytest.mark.parametrize(
    "workers, sig, raised, logs, warned",
    [
        ("", "SIGTERM", None, [], []),
        ("None, Worker()", "SIGTERM", 15, ["Received 15 signal"], []),
        ("None, Worker()", "SIGINT", 2, ["Received 2 signal"], []),
        ("Worker(True), Worker()", "SIGTERM", 15, ["Received 15 signal"], [WARN_15]),
        ("Worker(True), Worker(True)", "SIGHUP", None, [], [WARN_1, WARN_1]),
        (
            "Worker(True), Worker(True)",
            "SIGUSR2",
            12,
            ["Received exit signal due to async exception (SIGUSR2)"],
            [],
        ),
        # A half-built worker is passed over as if it were not registered.
        ("HalfBuilt(), Worker()", "SIGTERM", 15, ["Received 15 signal"], []),
        ("HalfBuilt()", "SIGTERM", None, [], []),
        ("HalfBuilt()", "SIGUSR2", None, [], []),
    ],
)
def test_teardown_signal_roads(tmp_path, workers, sig, raised, logs, warned):
    out, _ = run_child(
        f"""
        signals.install_signal_handlers()
        register({workers})
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            out["raised"] = send(signal.{sig})
        out["warned"] = [[str(w.message), w.category.__name__] for w in caught]
        out["logs"] = log_lines
        """,
        tmp_path,
    )
    assert out["logs"] == logs
    assert out["warned"] == [[text, "UserWarning"] for text in warned]
    if raised is None:
        assert out["raised"] is None
    else:
        name = {15: "SIGTERM", 2: "SIGINT", 12: "SIGUSR2"}[raised]
        assert out["raised"] == {
            "signum": raised,
            "signame": name,
            "text": f"SIGNAL RECEIVED: {name}",
            "has_frame": True,
        }


def test_all_ten_signals_bound_and_silent_without_workers(tmp_path):
    out, _ = run_child(
        """
        names = ["SIGUSR2", "SIGHUP", "SIGINT", "SIGQUIT", "SIGABRT", "SIGPIPE", "SIGTERM", "SIGBUS", "SIGSYS", "SIGTRAP"]
        signals.install_signal_handlers()
        signals.install_signal_handlers()
        out["bound"] = [signal.getsignal(getattr(signal, n)) is signals._signal_handler for n in names]
        register(None)
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            out["raised"] = [send(getattr(signal, n)) for n in names]
        out["warned"] = len(caught)
        out["logs"] = log_lines
        """,
        tmp_path,
    )
    assert out == {"bound": [True] * 10, "raised": [None] * 10, "warned": 0, "logs": []}


# A process forked from the one that bound the teardown signals (a lab
# element): the signal does there what it does by default, or what the
# element set up itself.  Its request loop survives any ordinary exception.
FORKED_ELEMENT = """
import multiprocessing, os, time

def element(setup, ready):
    if setup == "own-handler":
        signal.signal(signal.SIGTERM, lambda signum, frame: sys.exit(7))
    elif setup == "binds-its-own":
        signals.install_signal_handlers()
        register(Worker())
    try:
        ready.set()  # the signal may come before this returns
    except signals.SignalError:
        sys.exit(5)
    while True:
        try:
            time.sleep(0.02)
        except signals.SignalError:
            sys.exit(5)
        except Exception:
            pass

signals.install_signal_handlers()
register(Worker())
context = multiprocessing.get_context("fork")
ready = context.Event()
child = context.Process(target=element, args=({setup!r}, ready))
child.start()
ready.wait(30)
for sig in {sent}:
    os.kill(child.pid, getattr(signal, sig))
    time.sleep(0.3)
child.join(30)
if child.is_alive():
    child.kill()
    child.join()
out["exitcode"] = child.exitcode
out["parent"] = (send(signal.SIGTERM) or {{}}).get("text")
"""


@pytest.mark.parametrize(
    "setup, sent, exitcode",
    [
        ("plain", ["SIGTERM"], -15),
        ("plain", ["SIGHUP"], -1),
        ("plain", ["SIGUSR2"], -12),
        ("plain", ["SIGINT"], 1),  # a KeyboardInterrupt, which the loop does not survive
        ("plain", ["SIGPIPE", "SIGTERM"], -15),  # ignored, as the interpreter does
        ("own-handler", ["SIGTERM"], 7),
        ("binds-its-own", ["SIGTERM"], 5),
    ],
    ids=["SIGTERM", "SIGHUP", "SIGUSR2", "SIGINT", "SIGPIPE-ignored", "own-handler", "binds-its-own"],
)
def test_a_forked_process_takes_the_signal_as_it_would_without_the_binding(tmp_path, setup, sent, exitcode):
    out, _ = run_child(FORKED_ELEMENT.format(setup=setup, sent=sent), tmp_path)
    # the process that bound them still turns them into a SignalError
    assert out == {"exitcode": exitcode, "parent": "SIGNAL RECEIVED: SIGTERM"}


def test_sigquit_starts_the_debugger_once_per_worker(tmp_path):
    out, _ = run_child(
        """
        starts = []
        signals.pdb = types.SimpleNamespace(set_trace=lambda *a: starts.append(a))
        signals.install_signal_handlers()
        register(Worker(), None, Worker(True))
        out["raised"] = send(signal.SIGQUIT)
        out["starts"] = starts
        out["logs"] = log_lines
        """,
        tmp_path,
    )
    assert out == {"raised": None, "starts": [[], []], "logs": ["Received SIGQUIT : entering debugger"] * 2}


def test_sigquit_real_debugger_driven_through_a_pipe(tmp_path):
    out, proc = run_child(
        """
        signals.install_signal_handlers()
        register(Worker())
        marker = 40
        out["raised"] = send(signal.SIGQUIT)
        """,
        tmp_path,
        stdin="p marker + 2\ncontinue\n",
    )
    assert out == {"raised": None}
    assert "42" in proc.stdout


def test_signal_error_leaves_a_running_event_loop(tmp_path):
    out, _ = run_child(
        """
        import asyncio

        async def launch():
            signal.raise_signal(signal.SIGTERM)
            await asyncio.sleep(0)
            return "finished"

        signals.install_signal_handlers()
        register(Worker())
        loop = asyncio.new_event_loop()
        try:
            out["result"] = loop.run_until_complete(launch())
        except signals.SignalError as exc:
            out["result"] = str(exc)
        finally:
            loop.close()
        """,
        tmp_path,
    )
    assert out == {"result": "SIGNAL RECEIVED: SIGTERM"}


def test_missing_worker_list_raises_key_error(tmp_path):
    out, _ = run_child(
        """
        signals.install_signal_handlers()
        bringup_globals.clear()
        try:
            send(signal.SIGTERM)
        except KeyError as exc:
            out["error"] = str(exc)
        try:
            signals._exit_handler()
        except KeyError as exc:
            out["exit_error"] = str(exc)
        """,
        tmp_path,
    )
    assert out == {"error": "'bringup_instances'", "exit_error": "'bringup_instances'"}


def test_exit_handler_tears_down_idle_workers_once(tmp_path):
    out, proc = run_child(
        """
        busy, idle = Worker(True), Worker()
        register(busy, None, HalfBuilt(), idle)
        signals._exit_handler()
        signals._exit_handler()
        out["teardowns"] = [busy.teardowns, idle.teardowns]
        out["logs"] = list(log_lines)

        class Loud(Worker):
            def tear_down_topology(self):
                super().tear_down_topology()
                print("torn down at exit")

        register(Loud())
        signals._install_exit_handler()
        signals._install_exit_handler()
        signals.logger.addHandler(logging.StreamHandler(sys.stdout))
        """,
        tmp_path,
    )
    assert out == {"teardowns": [0, 1], "logs": ["In _exit_handler.", "In _exit_handler."]}
    # Registered twice: both runs happen at exit, the second finds the worker shutting down.
    at_exit = proc.stdout.splitlines()[1:]
    assert at_exit == ["In _exit_handler.", "torn down at exit", "In _exit_handler."]


def test_exit_handler_logs_to_the_logger_global_in_place_at_the_call(tmp_path):
    out, _ = run_child(
        """
        seen = []
        signals.logger = types.SimpleNamespace(debug=lambda *args: seen.append(args))
        signals._exit_handler()
        out["seen"] = seen
        out["collected"] = list(log_lines)
        """,
        tmp_path,
    )
    assert out == {"seen": [["In _exit_handler."]], "collected": []}


def test_console_namespace_and_banner(tmp_path):
    out, _ = run_child(
        """
        _frame = "module global"
        shadowed = "global"
        seen = {}

        class FakeConsole:
            def __init__(self, namespace):
                seen["namespace"] = namespace

            def interact(self, banner):
                seen["banner"] = banner

        signals.code = types.SimpleNamespace(InteractiveConsole=FakeConsole)

        def interrupted():
            shadowed = "local"
            signal.raise_signal(signal.SIGUSR1)
            return "resumed"

        out["result"] = interrupted()
        ns = seen["namespace"]
        out["ns"] = [ns["_frame"], ns["shadowed"], "interrupted" in ns]
        out["banner_head"] = seen["banner"].split("\\n")[:2]
        out["banner_has_stack"] = "in interrupted" in seen["banner"] and seen["banner"].endswith("\\n")
        """,
        tmp_path,
    )
    assert out == {
        "result": "resumed",
        "ns": ["module global", "local", True],
        "banner_head": ["Signal recieved : entering python shell.", "Traceback:"],
        "banner_has_stack": True,
    }


def test_real_console_on_sigusr1_reads_a_pipe(tmp_path):
    out, proc = run_child(
        """
        def interrupted():
            secret_number = 6
            signal.raise_signal(signal.SIGUSR1)
            return "resumed"

        out["result"] = interrupted()
        """,
        tmp_path,
        stdin="print('console sees', secret_number * 7)\n",
    )
    assert out == {"result": "resumed"}
    assert "console sees 42" in proc.stdout
    assert "Signal recieved : entering python shell." in proc.stderr


# The module loaded on a thread that is not the main one: there no signal
# can be bound.  A process forked afterwards, from any thread, gets the
# console on SIGUSR1 as if the module had been loaded on the main thread,
# unless the program has bound SIGUSR1 itself since.
OFF_THE_MAIN_THREAD = """
import json, os, signal, threading, warnings
warnings.simplefilter("ignore", DeprecationWarning)  # fork() of a process with threads
loaded = {}

def load():
    try:
        from bremlo.bringup import signals
        loaded["signals"] = signals
    except BaseException as exc:
        loaded["error"] = repr(exc)

def in_child():
    r, w = os.pipe()
    pid = os.fork()
    if pid == 0:
        handler = signal.getsignal(signal.SIGUSR1)
        os.write(w, b"console" if handler is loaded["signals"]._break_into_debug else repr(handler).encode())
        os._exit(0)
    os.close(w)
    os.waitpid(pid, 0)
    return os.read(r, 200).decode()

out = {}
thread = threading.Thread(target=load)
thread.start()
thread.join()
out["loaded"] = loaded.get("error", "loaded")
out["here"] = signal.getsignal(signal.SIGUSR1) == signal.SIG_DFL
thread = threading.Thread(target=lambda: out.update({"forked from a thread": in_child()}))
thread.start()
thread.join()
out["forked from main"] = in_child()
signal.signal(signal.SIGUSR1, signal.SIG_IGN)
out["bound by the program since"] = in_child()
print(json.dumps(out))
"""


def test_loaded_off_the_main_thread_the_console_is_bound_in_forks():
    proc = subprocess.run(
        [sys.executable, "-c", OFF_THE_MAIN_THREAD], capture_output=True, text=True, timeout=60, check=False
    )
    assert proc.returncode == 0, proc.stderr
    assert json.loads(proc.stdout) == {
        "loaded": "loaded",
        "here": True,
        "forked from a thread": "console",
        "forked from main": "console",
        "bound by the program since": "<Handlers.SIG_IGN: 1>",
    }
