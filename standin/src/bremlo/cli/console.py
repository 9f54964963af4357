"""The console commands `bremlo` and `purvane`: each runs its entry and exits
with its status.  Once the entry is done, threads that user code left
running and its exit handlers get a short bound; past it the command exits
all the same, with one warning.  A program that calls the entries itself
keeps its own way out."""

import logging
import os
import signal
import sys
import threading
import time

from bremlo.log.utils import reason_of

# Seconds that threads left running and exit handlers get once the
# command's work is done.
EXIT_BOUND = 5.0

logger = logging.getLogger(__name__)


def _exit_code(status):
    """The process status that sys.exit(status) gives."""
    if status is None:
        return 0
    if isinstance(status, int):
        return status & 0xFF
    return 1


def _left_threads():
    main = threading.main_thread()
    current = threading.current_thread()
    return [
        t
        for t in threading.enumerate()
        if t is not main and t is not current and not t.daemon and t.is_alive()
    ]


def _flush():
    for handler in logging.getLogger().handlers:
        try:
            handler.flush()
        except Exception:  # noqa: BLE001, S110 - the exit goes ahead whatever a handler does
            pass
    for stream in (sys.stdout, sys.stderr):
        try:
            stream.flush()
        except Exception:  # noqa: BLE001, S110 - a console that is gone takes nothing more
            pass


def _end_within(bound, code):
    """Ends the process with status ``code`` ``bound`` seconds from now
    unless it has ended by then."""

    def watch():
        time.sleep(bound)
        left = _left_threads()
        if left:
            names = ", ".join(thread.name for thread in left)
            logger.warning("Exiting although user code left threads running: %s", names)
        else:
            logger.warning("Exiting although an exit handler of user code has not returned")
        _flush()
        os._exit(code)

    # A daemon thread: it never holds the exit up itself.
    try:
        threading.Thread(target=watch, name="console-exit-bound", daemon=True).start()
    except RuntimeError as exc:
        # No thread to be had (an address-space limit leaves no room for
        # its stack): the command still exits with its own status.
        logger.warning("Exiting without a bound on what user code leaves running: %s", reason_of(exc))


def _quiet_interrupt(previous):
    """An excepthook that tells an interrupt in one line; anything else
    goes to ``previous``."""

    def hook(kind, value, tb):
        if not issubclass(kind, KeyboardInterrupt):
            previous(kind, value, tb)
            return
        try:
            sys.stderr.write("Interrupted.\n")
            sys.stderr.flush()
        except Exception:  # noqa: BLE001, S110 - a console that is gone takes nothing more
            pass

    return hook


def _run(entry):
    try:
        status = entry()
    except SystemExit as exc:
        _end_within(EXIT_BOUND, _exit_code(exc.code))
        raise
    except KeyboardInterrupt:
        # The status a shell gives a command that Ctrl-C ended.
        _end_within(EXIT_BOUND, 128 + signal.SIGINT)
        # Raised on, the interrupt still ends the command as one (the
        # interpreter ends it by SIGINT once exit handlers have run), told
        # in one line rather than a traceback.
        sys.excepthook = _quiet_interrupt(sys.excepthook)
        raise
    except BaseException:
        _end_within(EXIT_BOUND, 1)
        raise
    _end_within(EXIT_BOUND, _exit_code(status))
    return status


def bremlo():
    """The framework's command."""

    def entry():
        from bremlo.cli.main import main

        return main()

    return _run(entry)


def purvane():
    """The stand-alone clean command."""

    def entry():
        from bremlo.purvane import main

        return main()

    return _run(entry)
