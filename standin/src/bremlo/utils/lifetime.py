"""A helper process that must not outlive the run that started it, the
start of a child with nothing that could lose it or a signal on the way, and
how the run tells its own processes from everyone else's."""

import _thread
import contextlib
import io
import os
import select
import signal
import sys
import time

_PR_SET_PDEATHSIG = 1

# The signals that stop a run or a worker: held while a child starts.
HELD_SIGNALS = frozenset(
    {signal.SIGINT, signal.SIGTERM, signal.SIGHUP, signal.SIGQUIT, signal.SIGUSR1, signal.SIGUSR2}
)

# (The mask in force before, whether a child lets them in itself, the
# holding thread) of each open signals_held(), outermost first.
_held = []
# Stop signals whose handler ran during a hold: handed to it again once the
# outermost hold is over.
_handed_back = set()


def end_with_parent(parent, signum=signal.SIGTERM):
    """Asks for ``signum`` when the parent goes, however it ends.  Returns
    False when ``parent`` (its pid, known before this process started) is
    gone already, so the caller ends at once."""
    import ctypes  # only where a helper process starts

    try:
        ctypes.CDLL(None, use_errno=True).prctl(_PR_SET_PDEATHSIG, signum)
    except (OSError, AttributeError):
        pass  # no such call here: callers also watch their parent
    return os.getppid() == parent


@contextlib.contextmanager
def signals_held(child_holds=False):
    """Holds the stop signals back while a child is started and its handle
    kept.  A signal handler raising in between would be lost where Python
    swallows it (the at-fork callbacks) or would leave a child that nobody
    stops; held, the signal is handled once the block is left, in the parent
    (the child starts with the signals it had before).  With
    ``child_holds``, a child forked meanwhile starts with them still held,
    and lets them in itself (release_held_signals) once its own handlers
    are set."""
    # The mask call runs the handlers of signals that came before it once
    # the mask is set: one raising there must not leave them held.  Taking
    # the mask first changes nothing; what it raises comes before the hold.
    previous = signal.pthread_sigmask(signal.SIG_BLOCK, ())
    try:
        signal.pthread_sigmask(signal.SIG_BLOCK, HELD_SIGNALS)
    except BaseException:
        signal.pthread_sigmask(signal.SIG_SETMASK, previous)
        raise
    entry = (previous, child_holds, _thread.get_ident())
    _held.append(entry)
    try:
        yield
    finally:
        if _held and _held[-1] is entry:
            _held.pop()
        # Handlers of signals that came meanwhile run here, in the caller.
        signal.pthread_sigmask(signal.SIG_SETMASK, previous)
        if not _held:
            while _handed_back:
                _thread.interrupt_main(_handed_back.pop())


def hand_back_after_hold(signum):
    """For the run's handler of a stop signal, which found ``signum``
    blocked on its thread: whether a hold of the run's is on there, which
    hands the signal to the handler again once it is over (the mask it
    puts back may still block the signal: the program's own).  False: the
    program blocks it there itself, and the handler takes it now."""
    if not _held or _held[0][2] != _thread.get_ident():
        return False
    _handed_back.add(signum)
    return True


def held_through(body):
    """Runs ``body`` with the stop signals held; the interrupt that one of
    them brings is returned rather than raised (None without one).  One
    that came before the hold took effect is taken first, and ``body``
    still runs whole."""
    late, done = None, False
    while not done:
        try:
            with signals_held():
                body()
                done = True
        except KeyboardInterrupt as exc:
            late = late or exc
    return late


# -- waiting for a process's end -------------------------------------------
#
# A process's pidfd is readable exactly once the process has ended and can
# be reaped: a process killed by a signal closes its descriptors (and a
# pipe it held) before it has written its core dump, but its pidfd waits
# for that.  Waits are made on pidfds, never on a timed look.


def open_pidfd(pid):
    """A pidfd of process ``pid`` (close-on-exec), or None when it is gone.
    Call it while the process cannot have been reaped by anyone else (a
    child of this process not yet waited for), or the pid may name another
    process by then."""
    try:
        return os.pidfd_open(pid)
    except ProcessLookupError:
        return None


def wait_readable(fds, timeout=None):
    """Waits until one of ``fds`` is readable, or ``timeout`` seconds (None:
    for ever); the readable ones.  Signal handlers run meanwhile."""
    poller = select.poll()
    for fd in fds:
        poller.register(fd, select.POLLIN)
    ms = None if timeout is None else max(0, int(timeout * 1000 + 0.999))
    return [fd for fd, _ in poller.poll(ms)]


def wait_ended(pidfd, timeout=None):
    """Whether the process of ``pidfd`` ends within ``timeout`` seconds."""
    return bool(wait_readable([pidfd], timeout))


# In a child forked under signals_held(child_holds=True): the mask it lets
# in again, the one from before the outermost hold.
_mask_to_release = []


def release_held_signals():
    """In a program started while its parent held the stop signals (the mask
    survives exec), or a child forked under signals_held(child_holds=True):
    lets them in again, but for those the parent had held itself.  Call once
    its own handlers are set."""
    if _mask_to_release:
        signal.pthread_sigmask(signal.SIG_SETMASK, _mask_to_release.pop())
    else:
        signal.pthread_sigmask(signal.SIG_UNBLOCK, HELD_SIGNALS)


def leave_stop_signals_to_parent():
    """In a helper process of the run: SIGINT, SIGTERM and SIGHUP meant for
    the whole run (a terminal's, a process group's) no longer end it; the
    run decides when it ends, and asks.  A process forked from it takes
    them again as it would have (only the ones that were not ignored are
    touched).  Call it from the main thread."""
    helper = os.getpid()
    for signum in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        previous = signal.getsignal(signum)
        if previous is signal.SIG_IGN:
            continue

        def handler(num, frame, previous=previous):
            if os.getpid() == helper:
                return
            # A child forked from the helper: the signal takes its own road.
            signal.signal(num, signal.SIG_DFL if previous is None else previous)
            if callable(previous):
                previous(num, frame)
            else:
                os.kill(os.getpid(), num)

        signal.signal(signum, handler)


# -- launchers: processes that keep a subtree of the run ---------------------

_PR_SET_CHILD_SUBREAPER = 36


def _child_ended(signum, frame):
    """SIGCHLD's handler in a launcher: the signal only wakes its wait
    (through the wakeup descriptor), which then reaps."""


class Keeper:
    """What makes a process forked by the run (a launcher) the keeper of
    everything it forks: it is their child subreaper, so whatever they
    leave orphaned comes back to it rather than to the run's process or to
    init, and it reaps every child (its workers and those orphans) as it
    ends.  ``wakeup`` becomes readable when a child has ended (SIGCHLD,
    sent exactly when a child can be reaped); ``parent`` is a pidfd of the
    run's process, readable once the run has gone.  SIGCHLD is let in
    whatever mask the keeper inherited (a program may block it, and its
    mask survives exec and fork).

    Its workers get back the SIGCHLD setting and mask the run had, and
    nothing of the keeper's own."""

    def __init__(self, parent):
        import ctypes
        from multiprocessing import util

        self.parent = open_pidfd(parent)
        if self.parent is None or os.getppid() != parent:
            raise ProcessLookupError(f"the run's process {parent} has gone")
        ctypes.CDLL(None, use_errno=True).prctl(_PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0)
        # A handler of Python's own comes back as it was; anything else as
        # the default: the run keeps its children's statuses (SIGCHLD not
        # ignored) under whatever the signal module last heard of.
        handler = signal.getsignal(signal.SIGCHLD)
        self._sigchld = handler if callable(handler) else signal.SIG_DFL
        self.wakeup, self._writer = os.pipe2(os.O_NONBLOCK | os.O_CLOEXEC)
        signal.set_wakeup_fd(self._writer, warn_on_full_buffer=False)
        signal.signal(signal.SIGCHLD, _child_ended)
        self._sigchld_blocked = signal.SIGCHLD in signal.pthread_sigmask(signal.SIG_UNBLOCK, {signal.SIGCHLD})
        # In the workers it forks (multiprocessing children) only: a process
        # a cleaner forks in turn has nothing of the keeper's left to undo.
        util.register_after_fork(self, Keeper._in_worker)

    def _in_worker(self):
        # Once: what the worker forks in turn (its own multiprocessing
        # children) has nothing of the keeper's to undo, and the numbers may
        # be its own files by then.
        if self.wakeup is None:
            return
        signal.set_wakeup_fd(-1)
        signal.signal(signal.SIGCHLD, self._sigchld)
        if self._sigchld_blocked:
            signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGCHLD})
            # Also where the worker lets its held signals in itself later.
            _mask_to_release[:] = [mask | {signal.SIGCHLD} for mask in _mask_to_release]
        for fd in (self.wakeup, self._writer, self.parent):
            try:
                os.close(fd)
            except OSError:
                pass
        self.wakeup = self._writer = self.parent = None

    def drain(self):
        """Empties the wakeup descriptor."""
        try:
            while os.read(self.wakeup, 4096):
                pass
        except BlockingIOError:
            pass

    @staticmethod
    def reap():
        """(pid, exit code) of every child that has ended, each reaped."""
        ended = []
        while True:
            try:
                pid, status = os.waitpid(-1, os.WNOHANG)
            except ChildProcessError:
                break
            if pid == 0:
                break
            ended.append((pid, os.waitstatus_to_exitcode(status)))
        return ended

    @staticmethod
    def holds_more_than(count):
        """Whether this process has more than ``count`` children: orphans
        beside its ``count`` workers."""
        return len(children_of(os.getpid())) > count


# What a forked child does first, while the signals held across its fork
# are still held (on_fork_child).
_child_hooks = []
# The thread whose fork_apart() is under way (its ident), as the child sees it.
_apart = None


def on_fork_child(hook):
    """Calls ``hook()`` in every child forked from now on, as
    os.register_at_fork(after_in_child=...) does, but before the stop
    signals held across the fork are let in: a handler raising inside an
    at-fork callback would be lost, and the rest of the callback with it."""
    _child_hooks.append(hook)


def _release_in_child():
    global _apart
    hooks = list(_child_hooks)
    if _apart == _thread.get_ident():
        _apart = None
        # First: the hooks after it may write (a failed one's traceback).
        hooks.insert(0, _start_apart)
    try:
        for hook in hooks:
            try:
                hook()
            except Exception:  # noqa: BLE001 - shown, as Python shows a failed at-fork callback
                import traceback

                traceback.print_exc()
    finally:
        # A forked child starts with the mask from before the outermost
        # hold, unless the innermost asks the child to let them in itself.
        _handed_back.clear()
        if _held:
            mask, child_holds = _held[0][0], _held[-1][1]
            _held.clear()
            if child_holds:
                _mask_to_release[:] = [mask]
            else:
                signal.pthread_sigmask(signal.SIG_SETMASK, mask)


os.register_at_fork(after_in_child=_release_in_child)


# -- forking from any thread of any program ---------------------------------
#
# The run's helpers are forked from whatever thread called the run, while
# the program's other threads go on: a lock that one of them holds at the
# fork would be held for ever in the child, and the first record the child
# logs through it would hang.

# Seconds a handler's lock is waited for before the locks taken so far are
# let go and taken again: a thread that holds one may be waiting for another.
LOCK_TRY = 0.05
# Seconds a fork waits in all for the handlers' locks that other threads
# hold.  One still held then (a thread stuck in its handler, such as a log
# shipper whose peer stopped reading) is left to that thread and made anew
# in the child, as Python makes its handlers' locks anew at a fork; later
# forks do not wait for it again while it stays held.
LOCK_WAIT = 1.0
# id -> lock of the handlers' locks that the last fork found held past
# LOCK_WAIT.
_stuck = {}
# Where the standard library's thread pools keep their threads, which their
# exit hooks join: (module, registry).
_POOL_THREADS = (
    ("concurrent.futures.thread", "_threads_queues"),
    ("concurrent.futures.process", "_threads_wakeups"),
)
# The parent's stream objects that a child replaced: never closed nor freed
# there, which would flush them under a lock that may be held for ever.
_parents_streams = []


def fork_apart():
    """``os.fork()`` for a helper process of the run, which may be forked
    from any thread of any program; the pid (0 in the child).  No lock the
    child uses can be held by another thread at the fork: the logging
    module's lock and every handler's are taken first (a thread writing a
    record holds its handler's, and so its stream) and let go on both sides,
    and the child writes the standard streams, which any thread may write
    without a handler, through objects of its own.  Nor does the child keep
    the program's thread pools' threads, which their exit hooks would join
    (the one that forked it from itself)."""
    global _apart
    locks, left = _logging_locks_taken()
    _apart = _thread.get_ident()
    try:
        pid = os.fork()
    finally:
        _apart = None
        # In the child too: a lock the logging module did not reset there.
        for lock in reversed(locks):
            with contextlib.suppress(RuntimeError):
                lock.release()
    if pid == 0:
        for handler in left:
            _lock_anew(handler)
    return pid


def _lock_anew(handler):
    """In a child: ``handler``'s lock, which another thread of the parent
    held at the fork, free again."""
    lock = getattr(handler, "lock", None)
    try:
        lock._at_fork_reinit()
    except AttributeError:
        with contextlib.suppress(Exception):  # a handler that makes no lock of its own keeps its own
            handler.createLock()


def _logging_handlers():
    """Every handler of the program's loggers, and logging's last resort."""
    import logging

    loggers = [logging.root]
    loggers += [
        each for each in list(logging.root.manager.loggerDict.values()) if isinstance(each, logging.Logger)
    ]
    found = {id(logging.lastResort): logging.lastResort} if logging.lastResort is not None else {}
    for logger in loggers:
        for handler in list(logger.handlers):
            found[id(handler)] = handler
    return list(found.values())


def _logging_locks_taken():
    """The logging module's lock and every handler's, taken in that order
    (the module's own), and held: none is then held by another thread, but
    those held past LOCK_WAIT.  The locks taken, and the handlers whose
    lock was left."""
    import logging

    end = time.monotonic() + LOCK_WAIT
    while True:
        taken = []
        module_lock = getattr(logging, "_lock", None)
        if module_lock is not None:
            module_lock.acquire()
            taken.append(module_lock)
        # Handlers are made under the module's lock: none comes meanwhile.
        locks = {}
        for handler in _logging_handlers():
            lock = getattr(handler, "lock", None)
            if lock is not None:
                locks[id(lock)] = (lock, handler)
        patient = time.monotonic() < end
        left = []
        for key, (lock, handler) in locks.items():
            if lock.acquire(blocking=False) if key in _stuck else lock.acquire(timeout=LOCK_TRY):
                taken.append(lock)
            elif patient and key not in _stuck:
                break
            else:
                left.append((key, lock, handler))
        else:
            _stuck.clear()
            _stuck.update((key, lock) for key, lock, _ in left)
            return taken, [handler for _, _, handler in left]
        for lock in reversed(taken):
            lock.release()
        if not HELD_SIGNALS.isdisjoint(signal.sigpending()):
            # A stop signal held across the fork waits for it: a thread
            # that keeps a handler's lock does not hold the fork up then.
            return [], [handler for _, handler in locks.values()]
        time.sleep(LOCK_TRY)


def _start_apart():
    """In a child of fork_apart(): its own standard streams, and none of
    the program's pool threads."""
    fresh = {}
    for name in ("stdout", "stderr", "__stdout__", "__stderr__"):
        stream = getattr(sys, name, None)
        if id(stream) not in fresh:
            own = _own_stream(stream)
            if own is None:
                continue
            fresh[id(stream)] = own
            _parents_streams.append(stream)
        setattr(sys, name, fresh[id(stream)])
    if fresh:
        for handler in _logging_handlers():
            stream = getattr(handler, "stream", None)
            if id(stream) in fresh:
                with contextlib.suppress(AttributeError):  # one it cannot be given
                    handler.stream = fresh[id(stream)]
    for module, registry in _POOL_THREADS:
        threads = getattr(sys.modules.get(module), registry, None)
        if threads is not None:
            threads.clear()


def _own_stream(stream):
    """A stream of this process's own on the file of ``stream``, a buffered
    text stream of the parent's; None for anything else."""
    if type(stream) is not io.TextIOWrapper or not isinstance(stream.buffer, io.BufferedWriter):
        return None
    try:
        if stream.closed:
            return None
        raw = io.FileIO(stream.fileno(), "w", closefd=False)
        return io.TextIOWrapper(
            io.BufferedWriter(raw),
            encoding=stream.encoding,
            errors=stream.errors,
            line_buffering=stream.line_buffering,
            write_through=stream.write_through,
        )
    except (OSError, ValueError):
        return None


# -- the run's own processes ---------------------------------------------
#
# Every process started for a run carries the run's mark in its
# environment, so what it executes carries it too.  A process forked without
# exec does not show a mark set after its start (/proc shows the environment
# of the last exec), so each process forked for the run, and each process
# forked (at Python level) from those, also writes itself in the run's
# ledger: its pid, start time, parent and device.  Only the run's own
# process reads the ledger.

RUN_ENV = "BREMLO_RUN"
DEVICE_ENV = "BREMLO_CLEAN_DEVICE"


class _Run:
    def __init__(self):
        self.owner = os.getpid()
        self.mark = f"{self.owner}-{os.urandom(8).hex()}"
        self.ledger = None
        self.ident = None
        self.read = 0
        self.records = {}
        try:
            import fcntl

            fd = os.memfd_create("bremlo-run-ledger", os.MFD_CLOEXEC)
            fcntl.fcntl(fd, fcntl.F_SETFL, fcntl.fcntl(fd, fcntl.F_GETFL) | os.O_APPEND)
        except (OSError, AttributeError):
            return  # no ledger here: the run knows its processes by their mark alone
        info = os.fstat(fd)
        self.ledger, self.ident = fd, (info.st_dev, info.st_ino)


_run = None
_recorder_armed = False
# The device whose cleaner runs in this process (and what it forks), if any.
_device = None
# Whether the processes forked from this one are written in the ledger as
# they start (a launcher's workers write themselves).
_records_children = True


def begin_run():
    """In the process that runs a run, as it starts: a fresh mark and ledger.
    Returns the mark, or None when a run of this process is on already (it
    stays the one)."""
    global _run
    if _run is not None and _run.owner == os.getpid():
        return None
    _run = _Run()
    return _run.mark


def end_run(mark):
    """The run of `mark` is over: its processes are no longer told apart."""
    global _run
    if _run is None or _run.mark != mark or _run.owner != os.getpid():
        return
    run, _run = _run, None
    if run.ledger is not None:
        os.close(run.ledger)


def run_mark():
    """The mark of the run this process serves, or None."""
    return None if _run is None else _run.mark


def run_environ(env=None):
    """A copy of `env` (the environment by default) for a program the run
    starts: with the run's mark while a run is on."""
    env = dict(os.environ if env is None else env)
    if _run is not None:
        env[RUN_ENV] = _run.mark
        env.pop(DEVICE_ENV, None)  # a device's name from a run that started this one
    return env


def join_run(device=None, records_children=True):
    """In a process just forked for the run: it carries the run's mark (and
    `device`, the device whose cleaner runs in it), and it and every process
    forked from it later are written in the run's ledger.  A launcher passes
    ``records_children=False``: it writes each worker it forks itself
    (record_child), as soon as it has forked it, so that the worker, whose
    every touch of the interpreter copies a page, has nothing to write.
    Nothing outside a run."""
    global _recorder_armed, _device, _records_children
    if _run is None:
        return
    _device = device
    written = not _records_children  # by the launcher that forked this process
    _records_children = records_children
    if os.environ.get(RUN_ENV) != _run.mark:
        os.environ[RUN_ENV] = _run.mark
    if device is None:
        os.environ.pop(DEVICE_ENV, None)  # a device's name from a run that started this one
    elif os.environ.get(DEVICE_ENV) != device:
        os.environ[DEVICE_ENV] = device
    if not written:
        record_self()
    if not _recorder_armed:
        _recorder_armed = True
        os.register_at_fork(before=_note_forker)
        on_fork_child(_record_forked)


# The process that forks, noted before the fork: a child that looks only
# after its start may find its parent gone already (a double fork).
_forker = None


def _note_forker():
    global _forker
    _forker = os.getpid()


def _record_forked():
    if _records_children:
        record_self(_forker)


def record_self(parent=None):
    """Writes this process in the run's ledger, with `parent` (this
    process's parent by default): safe between a fork and an exec, it takes
    no lock and sets nothing."""
    run = _run
    if run is None or run.ledger is None or os.getpid() == run.owner:
        return
    _write_record(run, os.getpid(), parent or os.getppid(), _device)


def record_child(pid, device):
    """In a launcher: writes ``pid``, a worker it has just forked, in the
    run's ledger as ``device``'s."""
    run = _run
    if run is not None and run.ledger is not None:
        _write_record(run, pid, os.getpid(), device)


def record_process(pid, parent, device=None):
    """Writes process ``pid`` (a child of ``parent``) in the run's ledger as
    ``device``'s (none: no device's).  Only where a run is on."""
    run = _run
    if run is not None and run.ledger is not None:
        _write_record(run, pid, parent, device)


def recorded_children(parent):
    """The devices of the processes written in the run's ledger as forked by
    ``parent`` (a launcher's workers); None without a ledger."""
    if _run is None or _run.ledger is None:
        return None
    return {device for by, device in run_processes().values() if by == parent}


def record_descendants(root=None, device=None):
    """Writes the live descendants of process ``root`` (this process by
    default) in the run's ledger as processes of ``device`` (by default the
    device of this process): once ``root`` is gone they are orphans, which
    the ledger still names.  Only where a run is on."""
    run = _run
    if run is None or run.ledger is None:
        return
    if device is None:
        device = _device
    root = os.getpid() if root is None else root
    for pid in descendants(root):
        _write_record(run, pid, root, device)


def kill_tree(pid, pidfd):
    """Kills process ``pid`` (a child of this process not yet reaped, held
    by ``pidfd``) and everything under it at once; the caller reaps it.
    It is stopped first: its children, which it alone reaps, then keep
    their pids while they are killed."""
    try:
        signal.pidfd_send_signal(pidfd, signal.SIGSTOP)
    except ProcessLookupError:
        pass
    for below in reversed(descendants(pid)):
        try:
            os.kill(below, signal.SIGKILL)
        except OSError:
            pass
    try:
        signal.pidfd_send_signal(pidfd, signal.SIGKILL)
    except ProcessLookupError:
        pass  # ended already


def descendants(root):
    """The pids of the processes under ``root`` (those ended but not yet
    reaped too), parents first."""
    found, parents = [], [root]
    while parents:
        for child in children_of(parents.pop()):
            found.append(child)
            parents.append(child)
    return found


def children_of(pid):
    """The direct children of process ``pid`` (the kernel lists them per
    thread)."""
    pids = []
    try:
        tasks = os.listdir(f"/proc/{pid}/task")
    except OSError:
        return pids
    for task in tasks:
        try:
            with open(f"/proc/{pid}/task/{task}/children", "rb") as fh:
                pids.extend(int(child) for child in fh.read().split())
        except OSError:
            continue
    return pids


def _write_record(run, pid, parent, device):
    start = process_start(pid)
    if start is None:
        return
    name = (device or "").encode("utf-8", "surrogateescape").hex() or "-"
    line = f"{pid} {start} {parent} {name}\n".encode()
    try:
        # Only into the ledger itself: code that closed every descriptor may
        # have opened a file of its own under the same number since.
        info = os.fstat(run.ledger)
        if (info.st_dev, info.st_ino) == run.ident:
            os.write(run.ledger, line)
    except OSError:
        pass


def run_processes():
    """{(pid, start time): (parent, device)} of every process written in
    the run's ledger so far ("" for no device), read by the run's own
    process or one of its launchers (each holds the ledger)."""
    run = _run
    if run is None or run.ledger is None:
        return {}
    while True:
        chunk = os.pread(run.ledger, 1 << 16, run.read)
        end = chunk.rfind(b"\n") + 1
        if not end:
            break
        run.read += end
        for line in chunk[:end].splitlines():
            try:
                pid, start, parent, device = line.split()
                name = (
                    ""
                    if device == b"-"
                    else bytes.fromhex(device.decode()).decode("utf-8", "surrogateescape")
                )
                run.records[(int(pid), int(start))] = (int(parent), name)
            except ValueError:
                continue  # a line written by something else: not a record
    return run.records


def process_start(pid):
    """The start time of process `pid` (clock ticks since boot), or None
    when it is gone."""
    try:
        with open(f"/proc/{pid}/stat", "rb") as fh:
            return int(fh.read().rsplit(b")", 1)[1].split()[19])
    except (OSError, IndexError, ValueError):
        return None
