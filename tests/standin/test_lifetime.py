"""Holding the stop signals around a fork: what the caller's mask was is
what it gets back, in the parent and in the child.  A fork from any thread
waits for the log handlers' locks, but never past a stop signal."""

import logging
import os
import signal
import threading

import pytest
from bremlo.utils import lifetime
from forked import run_in_child


@pytest.fixture
def usr1_blocked_by_the_caller():
    before = signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGUSR1})
    yield before | {signal.SIGUSR1}
    signal.pthread_sigmask(signal.SIG_SETMASK, before)


def test_a_handler_raising_as_the_hold_begins_leaves_the_mask_as_it_was(
    usr1_blocked_by_the_caller, monkeypatch
):
    # The mask call runs the handlers of signals that came just before it,
    # after it has set the mask; one raising there comes before the hold.
    real = signal.pthread_sigmask

    def sigmask(how, mask):
        previous = real(how, mask)
        if how == signal.SIG_BLOCK and set(mask) == set(lifetime.HELD_SIGNALS):
            raise KeyboardInterrupt
        return previous

    monkeypatch.setattr(signal, "pthread_sigmask", sigmask)
    with pytest.raises(KeyboardInterrupt):
        with lifetime.signals_held():
            pytest.fail("the block ran")
    monkeypatch.undo()
    assert signal.pthread_sigmask(signal.SIG_BLOCK, ()) == usr1_blocked_by_the_caller


@pytest.mark.parametrize("child_holds", [False, True])
def test_a_child_forked_in_a_hold_gets_the_callers_mask(usr1_blocked_by_the_caller, child_holds):
    reader, writer = os.pipe()
    with lifetime.signals_held(child_holds=child_holds):
        pid = os.fork()
        if pid == 0:
            try:
                if child_holds:
                    held = signal.pthread_sigmask(signal.SIG_BLOCK, ())
                    assert lifetime.HELD_SIGNALS <= held
                    lifetime.release_held_signals()
                mask = signal.pthread_sigmask(signal.SIG_BLOCK, ())
                os.write(writer, ",".join(sorted(s.name for s in mask)).encode())
            finally:
                os._exit(0)
    os.close(writer)
    with os.fdopen(reader) as fh:
        names = fh.read()
    os.waitpid(pid, 0)
    assert names == ",".join(sorted(s.name for s in usr1_blocked_by_the_caller))
    assert signal.pthread_sigmask(signal.SIG_BLOCK, ()) == usr1_blocked_by_the_caller


def _fork_past_a_handler_held_for_ever():
    handler = logging.StreamHandler()
    logging.getLogger("held-for-ever").addHandler(handler)
    taken = threading.Event()

    def hold():
        handler.acquire()
        taken.set()
        threading.Event().wait()

    threading.Thread(target=hold, daemon=True).start()
    taken.wait()
    signal.signal(signal.SIGUSR1, lambda *_: None)
    with lifetime.signals_held():
        # To this thread, which holds it (the other would take one sent to
        # the process).
        signal.pthread_kill(threading.get_ident(), signal.SIGUSR1)
        pid = lifetime.fork_apart()
        if pid == 0:
            os._exit(0)
    return os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1])


def test_a_stop_signal_is_not_held_up_by_a_thread_that_keeps_a_handlers_lock():
    assert run_in_child(_fork_past_a_handler_held_for_ever, patience=30) == 0
