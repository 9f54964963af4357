"""The launchers of the clean engine, and their waits.

Every batch is forked by launchers, forked once the batch is known (one for
a small batch, one per core for a large one).  A launcher runs no user
code: it forks and watches its share of the workers and is the child
subreaper of everything they start, so it reaps whatever they leave
orphaned and ends whatever they leave running.  It sends the run what each
worker sent and how it ended as soon as the worker has ended; the run
hands each outcome to the engine, which judges it.
"""

import array
import contextlib
import errno
import gc
import heapq
import logging
import os
import pickle
import resource
import selectors
import signal
import threading
import time

from bremlo.log.utils import reason_of
from bremlo.utils.lifetime import (
    Keeper,
    fork_apart,
    held_through,
    join_run,
    kill_tree,
    leave_stop_signals_to_parent,
    on_fork_child,
    record_child,
    record_descendants,
    release_held_signals,
    signals_held,
)

logger = logging.getLogger(__name__)

DEFAULT_TIMEOUT = 3600
# Forks between two looks at the workers already running.
REAP_EVERY = 16
# Descriptors that starting a worker holds at once (its result pipe and the
# process's own two pipes), with room to spare.
START_DESCRIPTORS = 8
TERMINATE_GRACE = 5.0
# Seconds a launcher asked to stop has, beyond its workers' grace, to wait
# for them after SIGKILL, end what they left running (a grace and a kill of
# its own), send what they sent and end.
LAUNCHER_STOP_WAIT = 8.0
# Seconds a launcher waits for its workers to go after SIGKILL (one in
# uninterruptible sleep may take a moment) before it gives them up.
KILL_WAIT = 2.0
# How often the run's wait for its launchers wakes to run the handler of a
# stop signal that another thread took, where the program has a wakeup
# descriptor of its own (an asyncio loop's) that the run leaves to it.
SIGNAL_LOOK = 0.5
# Seconds a worker has to end once its result came; its time-out no longer
# counts then.
EXIT_AFTER_RESULT = 30.0
# Batches of at least this many workers are spread over several launchers
# (one per core, each forking its share): the forks of one process, each
# copying the whole run, would otherwise set the pace.
SPAWN_MIN = 16
# Devices per launcher at the least, so a launcher's own fork pays off.
SPAWN_SHARE = 8
# Batches of at least this many workers have the run's heap mapped with
# huge pages first: each fork then copies a few page-table entries, where
# it would copy one for every page of the run's memory.  The mapping may
# take this many seconds per worker at most (what it saves grows with the
# workers forked).
COLLAPSE_MIN = 256
COLLAPSE_SECONDS = 5e-5
# Descriptors that a live worker holds in the launcher that forked it (the
# reading end of its result channel and the end its process watches for its
# parent's exit); the report server holds one more, its connection.
WORKER_DESCRIPTORS = 2
# Descriptors that the run holds for each launcher (the reading end of its
# outcomes, the writing end of its stop pipe, its pidfd).
LAUNCHER_DESCRIPTORS = 3
# Descriptors kept free beyond the workers' own (at least this many, or an
# eighth of the limit): every worker starts with a copy of its parent's
# table and opens its report connection and whatever its cleaner opens.
DESCRIPTOR_RESERVE = 32


def _fork():
    # Imported with the first clean rather than with the command, whose
    # --help needs none of it.
    import multiprocessing

    return multiprocessing.get_context("fork")


def _open_descriptors():
    """How many descriptors this process holds now."""
    for folder in ("/proc/self/fd", "/dev/fd"):
        try:
            return len(os.listdir(folder)) - 1  # less the listing's own
        except OSError:
            continue
    return DESCRIPTOR_RESERVE


def worker_slots(launchers):
    """How many workers may run at a time within the descriptor limit (at
    least one for each of the ``launchers``; None: no limit).

    Each launcher holds its share's pipes in a table of its own (a copy of
    the run's), and the report server, whose limit is the run's, then
    bounds them all with one connection each."""
    limit = resource.getrlimit(resource.RLIMIT_NOFILE)[0]
    if limit == resource.RLIM_INFINITY:
        return None
    spare = limit - _open_descriptors() - max(DESCRIPTOR_RESERVE, limit // 8)
    each = max(1, spare // WORKER_DESCRIPTORS)
    return max(launchers, min(spare, each * launchers))


def launcher_count(workers):
    """How many launchers fork a batch of ``workers``: one, or one per core
    for a large batch, as many as the run's free descriptors allow."""
    count = 1
    if workers >= SPAWN_MIN:
        count = max(1, min(len(os.sched_getaffinity(0)), workers // SPAWN_SHARE))
    limit = resource.getrlimit(resource.RLIMIT_NOFILE)[0]
    if limit == resource.RLIM_INFINITY:
        return count
    free = limit - _open_descriptors() - START_DESCRIPTORS
    return max(1, min(count, free // LAUNCHER_DESCRIPTORS))


def _end_leftovers(keep, only=None):
    """Ends what the workers of this launcher left running (its processes
    but ``keep``, its live workers, and what runs under them): those of the
    devices in ``only``, or all with None.  One warning per device, as the
    worker module gives it."""
    from bremlo.purvane.worker import _end_leftovers as end

    try:
        end(keep, only)
    except Exception as exc:  # noqa: BLE001 - a failed warning ends nothing less
        _could_not_end(exc)


def _end_strays(devices):
    """Ends what the run's records and marks tell the cleaners of
    ``devices`` left running outside the run's own processes."""
    from bremlo.purvane.worker import _end_strays as end

    try:
        end(devices)
    except Exception as exc:  # noqa: BLE001 - a failed warning ends nothing less
        _could_not_end(exc)


def _could_not_end(exc):
    logger.error("Could not end what the cleaners left running: %s", reason_of(exc))


def _begin_ending(keep, device):
    """What ``device``'s worker left running under this launcher (beside
    ``keep``, its live workers), being ended while the launcher watches
    the rest; None when it left nothing."""
    from bremlo.purvane.worker import _LeftoverEnding

    try:
        ending = _LeftoverEnding(keep, {device})
    except Exception as exc:  # noqa: BLE001 - a failed look ends nothing less
        _could_not_end(exc)
        return None
    if ending.done():
        ending.close()
        return None
    return ending


class _Launcher:
    """A process that forks its share of a batch's workers, keeps what they
    start (see Keeper), and sends the run how each ended as it ends.  It
    ends its workers, and what they left, when the run goes.  Forked
    plainly, so that nothing it forks holds its exit signal open.

    Stop signals meant for the whole run (its process group's) do not end
    it: the run asks it to stop (a byte on its stop pipe: ``STOP`` to stop
    its workers with a grace, ``AT_ONCE`` to kill them), and it still sends
    what they sent."""

    STOP = b"s"
    AT_ONCE = b"k"

    def __init__(self, batch, first, slots, siblings=()):
        from multiprocessing.connection import Connection

        reader, writer = os.pipe()
        try:
            stop_reader, self._stop_writer = os.pipe()
        except OSError:
            os.close(reader)
            os.close(writer)
            raise
        run_pid = os.getpid()
        try:
            self.pid = fork_apart()
        except OSError:
            for fd in (reader, writer, stop_reader, self._stop_writer):
                os.close(fd)
            raise
        if self.pid == 0:
            code = 1
            try:
                os.close(reader)
                os.close(self._stop_writer)
                # Nothing of the launchers forked before it: their pipes are
                # the run's.
                for sibling in siblings:
                    sibling.close_in_child()
                code = self._main(
                    batch, first, slots, Connection(writer, readable=False), run_pid, stop_reader
                )
            except BaseException:  # noqa: BLE001 - shown, and the run fails the share
                import traceback

                traceback.print_exc()
            finally:
                os._exit(code)
        os.close(writer)
        os.close(stop_reader)
        self.first = first
        self.reader = Connection(reader, writable=False)
        self.exitcode = None
        try:
            # Its own child, not yet reaped: the pid names it for sure.
            self.pidfd = os.pidfd_open(self.pid)
        except OSError:
            self.reader.close()
            os.close(self._stop_writer)
            os.kill(self.pid, signal.SIGKILL)
            os.waitpid(self.pid, 0)
            raise

    def close_in_child(self):
        self.reader.close()
        for fd in (self._stop_writer, self.pidfd):
            if fd is not None:
                os.close(fd)

    @staticmethod
    def _main(batch, first, slots, conn, run_pid, stop_reader):
        # Forked with the stop signals held: they are let in once they no
        # longer end the launcher.
        leave_stop_signals_to_parent()
        release_held_signals()
        step = batch.count
        try:
            keeper = Keeper(run_pid)
        except (OSError, ValueError):
            return 1  # the run has gone
        join_run(records_children=False)
        # A worker that leaves a process behind must not hold this pipe
        # open: the run reads to its end to know the launcher is done.
        on_fork_child(conn.close)
        os.set_blocking(stop_reader, False)
        stop = os.fdopen(stop_reader, "rb", buffering=0)
        on_fork_child(stop.close)

        def finished(job):
            outcome = (
                first + job.index * step,
                job.raw,
                job.exitcode,
                job.timed_out,
                job.lingered,
                job.start_error,
                job.interrupted,
                job.never_started,
                job.at_once,
            )
            try:
                conn.send_bytes(pickle.dumps(outcome))
            except OSError:
                pass  # the run has gone: the watch hears so and stops

        _launch(batch.planned[first::step], slots, stop, keeper, finished, batch)
        conn.close()
        return 0

    def reap(self):
        """Reaps the launcher once it has ended; True while it runs."""
        if self.exitcode is None:
            # Held: a stop signal whose handler raised between the reaping
            # and the keeping would lose the status for good.
            with signals_held():
                self._take_status(os.WNOHANG)
        return self.exitcode is None

    def _take_status(self, options):
        try:
            pid, status = os.waitpid(self.pid, options)
        except ChildProcessError:
            # Taken by a wait of the program that runs the run: its status
            # is lost, not its end.
            pid, status = self.pid, None
        if pid:
            self.exitcode = "unknown" if status is None else os.waitstatus_to_exitcode(status)
            os.close(self.pidfd)
            self.pidfd = None

    def ask(self, how):
        """Asks the launcher to stop its workers (``STOP`` or ``AT_ONCE``)."""
        if self._stop_writer is None:
            return
        try:
            os.write(self._stop_writer, how)
        except OSError:
            pass  # the launcher is gone

    def close(self):
        self.reader.close()
        if self._stop_writer is not None:
            os.close(self._stop_writer)
            self._stop_writer = None

    def kill(self):
        """Ends the launcher and everything under it at once, and reaps it."""
        if self.reap():
            kill_tree(self.pid, self.pidfd)
            with signals_held():
                self._take_status(0)


def _end_launchers(launchers):
    """Closes the launchers' pipes and reaps them; one still running (its
    wait ran out, or an interrupt cut it short) is ended with everything
    under it."""
    with signals_held():
        for launcher in launchers:
            launcher.close()
            if launcher.reap():
                logger.warning(
                    "The launcher of devices (pid %s) did not end in time: ended it and its workers at once.",
                    launcher.pid,
                )
                launcher.kill()


class _ResultChannel:
    """One worker's way back to the engine: the worker puts its result
    message, the parent reads it.  Each worker has a channel of its own, so a
    worker killed in the middle of a message spoils only its own channel and
    can never hold a lock the other workers need."""

    def __init__(self):
        self._reader, self._writer = _fork().Pipe(duplex=False)
        self.closed = False
        # Called before the reading end closes, while its descriptor is
        # still this channel's.
        self.on_close = None

    def put(self, message):
        # The message is pickled whole before a byte is written, here in the
        # worker, so one that cannot travel fails the worker's own put
        # instead of vanishing after the device was reported as passed.
        self._writer.send(message)

    def forked(self):
        """Called in the parent once the worker runs: the worker now holds
        the only writing end, so its death reads as the end of the channel
        (also in the middle of a message) rather than a wait forever."""
        self._writer.close()

    def fileno(self):
        return self._reader.fileno()

    def receive(self):
        """Every message already sent, still pickled, without waiting for more."""
        messages = []
        while not self.closed and self._reader.poll():
            try:
                messages.append(self._reader.recv_bytes())
            except EOFError:
                self.close()
            except OSError as exc:
                # Cut off by the worker's death: kept, for the engine to
                # name as unreadable.
                messages.append(exc)
                self.close()
        return messages

    def close(self):
        self.closed = True
        if self.on_close is not None:
            self.on_close(self)
        self._reader.close()
        if not self._writer.closed:
            self._writer.close()


def _must_wait(watch, slots):
    """Whether the next worker waits for a running one to end: the batch's
    slots are taken, or the descriptors a start needs are held by others
    (the limit is the whole process's)."""
    if not watch.pending:
        return False
    if slots is not None and len(watch.pending) >= slots:
        return True
    return not _descriptors_free(START_DESCRIPTORS)


def _descriptors_free(count):
    """True when ``count`` more descriptors can be opened now."""
    opened = []
    try:
        while len(opened) < count:
            opened.extend(os.pipe())
    except OSError as exc:
        if exc.errno not in (errno.EMFILE, errno.ENFILE):
            raise
        return False
    finally:
        for fd in opened:
            os.close(fd)
    return True


class _StopAsked(BaseException):
    """The run asked a launcher to stop its batch (or went away)."""

    def __init__(self, at_once):
        super().__init__()
        self.at_once = at_once


# The entries of a watch's selector that are not a worker's channel.
_STOP = object()
_WAKEUP = object()
_PARENT = object()


def _keep_parent_end(process):
    """Right after the start of a worker: drops the launcher's copy of the
    worker's exit signal (SIGCHLD tells its end) and takes over the end
    that the worker watches for its parent's exit, which the launcher keeps
    open while the worker runs; its descriptor."""
    popen = process._popen
    sentinel, parent_end = popen.finalizer._args
    popen.finalizer.cancel()  # closed here and by the watch, not by the handle
    os.close(sentinel)
    return parent_end


class _Job:
    """One device's worker and what came back from it."""

    def __init__(self, device, worker, channel, timeout, index=None):
        self.device = device
        self.worker = worker
        self.channel = channel
        self.timeout = timeout
        self.index = index
        self.order = None  # its place among the batch's workers once watched
        self.raw = []  # the messages as they came, pickled
        self.messages = []
        self.started = None
        self.timed_out = False
        self.lingered = False  # did not end soon after its result
        self.done = False
        self.judged = False
        self.exitcode = None
        self.start_error = None  # why the worker could not start
        # The run's interrupt came while it ran, or before it started.
        self.interrupted = False
        self.never_started = False
        # Its launcher ended before its outcome came: (the launcher's pid, its
        # status, whether it had forked the worker; None: not known).
        self.lost = None
        # Killed at once by a second interrupt.
        self.at_once = False
        self.parent_end = None  # the end its worker watches for the launcher's exit

    def take(self):
        self.raw.extend(self.channel.receive())


class _Watch:
    """A launcher's running workers: wakes on a worker's message or end (the
    keeper's wakeup), on the run's stop request or end, or at the next
    deadline, and handles only what came, so each event costs the same
    however many workers run.  Each worker that ends is handed to
    ``finished`` with what it sent and how it ended, once what it left
    running is ended."""

    def __init__(self, stop, keeper, finished):
        from multiprocessing import util

        self.selector = selectors.DefaultSelector()
        self.keeper = keeper
        self.finished = finished
        # A pipe (its reading end, non-blocking) whose byte asks the batch
        # to stop.
        self.stop = stop
        self.selector.register(stop, selectors.EVENT_READ, _STOP)
        self.selector.register(keeper.wakeup, selectors.EVENT_READ, _WAKEUP)
        self.selector.register(keeper.parent, selectors.EVENT_READ, _PARENT)
        self.pending = set()
        self.by_pid = {}
        # The descriptors of the live workers' channels and parent ends, which
        # a worker forked meanwhile closes.
        self.inherited = array.array("i")
        # What ended workers left, being ended side by side: each ending and
        # the job whose verdict waits for it.
        self.endings = {}
        # Off once the batch is stopped: one sweep then ends what all left.
        self.sweeping = True
        self.deadlines = []  # (deadline, order, job), earliest first
        # Workers whose result came: (end of EXIT_AFTER_RESULT, order, job).
        self.after_result = []
        # Workers sent SIGTERM for either: (time of SIGKILL, order, job).
        self.stopping = []
        self.order = 0
        # A worker forked while this watch runs keeps none of its siblings'
        # descriptors: each would hold a copy of every pipe forked before it.
        util.register_after_fork(self, _Watch._close_in_child)

    def _close_in_child(self):
        # By number, from one array: the objects that hold them are left
        # untouched (each touch would copy a page of the launcher's).  Once:
        # what this process forks in turn must not close the same numbers
        # again (its own files may have them by then).
        fds = sorted(self.inherited)
        del self.inherited[:]
        first = 0
        for at in range(1, len(fds) + 1):
            # Runs of consecutive numbers, each closed in one call.
            if at == len(fds) or fds[at] != fds[at - 1] + 1:
                os.closerange(fds[first], fds[at - 1] + 1)
                first = at
        self.selector.close()

    def add(self, job):
        self.pending.add(job)
        self.by_pid[job.worker.pid] = job
        self.inherited.extend((job.channel.fileno(), job.parent_end))
        self.selector.register(job.channel.fileno(), selectors.EVENT_READ, job)
        job.channel.on_close = self._forget_channel
        self.order += 1
        job.order = self.order
        heapq.heappush(self.deadlines, (job.started + job.timeout, self.order, job))

    def _unregister(self, fd):
        try:
            self.selector.unregister(fd)
        except (KeyError, ValueError, OSError):
            pass

    def _forget_channel(self, channel):
        channel.on_close = None
        fd = channel.fileno()
        self._unregister(fd)
        # Its number may be another's once it is closed.
        self.inherited.remove(fd)

    def _reap(self):
        """Reaps every child that has ended: a worker is done with, an
        orphan one of them left is gone."""
        self.keeper.drain()
        # All out of the live workers first: each one's sweep then counts
        # only the workers still running, and finds what any of them left.
        ended = []
        for pid, code in self.keeper.reap():
            job = self.by_pid.pop(pid, None)
            if job is not None:
                job.worker._popen.returncode = code
                ended.append(job)
        for job in ended:
            self._done(job)

    def _done(self, job):
        self.pending.discard(job)
        if not job.channel.closed:
            self._forget_channel(job.channel)
        job.take()
        job.exitcode = job.worker.exitcode
        # Its process handle, parent end and channel go now: every later
        # fork would copy their descriptors.
        self.inherited.remove(job.parent_end)
        job.worker.close()
        os.close(job.parent_end)
        job.channel.close()
        job.done = True
        # What its cleaner left running ends before its verdict is sent;
        # the other workers are watched meanwhile.
        if self.sweeping and self.keeper.holds_more_than(len(self.by_pid)):
            ending = _begin_ending(list(self.by_pid), job.device.name)
            if ending is not None:
                self.endings[ending] = job
                fd = ending.fileno()
                if fd >= 0:
                    self.selector.register(fd, selectors.EVENT_READ, ending)
                    self.inherited.append(fd)
                return
        self.finished(job)

    def _advance(self, ending):
        """Takes what the ending's processes did; once it is done, its
        device's verdict goes."""
        try:
            ending.advance(list(self.by_pid))
        except Exception as exc:  # noqa: BLE001 - a failed warning ends nothing less
            _could_not_end(exc)
        if ending.done():
            self.finished(self._close_ending(ending))

    def _close_ending(self, ending):
        """Closes an ending; the job that waited for it."""
        fd = ending.fileno()
        if fd >= 0:
            self._unregister(fd)
            self.inherited.remove(fd)
        ending.close()
        return self.endings.pop(ending)

    def drop_endings(self):
        """The jobs of the endings not done, which are closed."""
        return [self._close_ending(ending) for ending in list(self.endings)]

    def stop_asked(self):
        """Raises _StopAsked once the batch is asked to stop."""
        # None: nothing yet.  A byte, or the end of the pipe (the run gone):
        # either way the end.
        asked = self.stop.read(64)
        if asked is None:
            return
        if not asked:
            self._unregister(self.stop)  # it stays readable from now on
        raise _StopAsked(at_once=_Launcher.AT_ONCE in asked or not asked)

    def step(self, timeout=None):
        """Handle what is ready now, waiting up to ``timeout`` seconds (None:
        until the next deadline) for it."""
        now = time.monotonic()
        heads = [heap[0][0] - now for heap in (self.deadlines, self.after_result, self.stopping) if heap]
        heads += [ending.seconds_left() for ending in self.endings]
        if heads:
            timeout = max(0, min(heads)) if timeout is None else min(timeout, max(0, min(heads)))
        ready = self.selector.select(timeout)
        self._handle(ready)

    def _handle(self, ready):
        for key, _ in ready:
            job = key.data
            if job is _STOP:
                self.stop_asked()
            elif job is _PARENT:
                self._unregister(key.fd)
                raise _StopAsked(at_once=True)  # the run has gone
            elif job is _WAKEUP:
                self._reap()
            elif job in self.endings:
                self._advance(job)
            elif job in self.pending:
                had_result = bool(job.raw)
                job.take()
                if job.raw and not had_result:
                    heapq.heappush(self.after_result, (time.monotonic() + EXIT_AFTER_RESULT, job.order, job))
        now = time.monotonic()
        # A worker past its time-out (or, its result sent, past the end it
        # has since) gets SIGTERM and its grace time runs while the others
        # run theirs: it is reaped like any other once it ends, and gets
        # SIGKILL when the grace is over.  What it sent or how it ended is
        # looked at first: a launcher that was stopped (SIGSTOP) wakes past
        # deadlines with results and ends that it has not handled yet.
        while self.deadlines and self.deadlines[0][0] < now:
            job = heapq.heappop(self.deadlines)[2]
            if job in self.pending and not self._caught_up(job) and not job.raw:
                job.timed_out = True
                self._terminate(job, now)
        while self.after_result and self.after_result[0][0] < now:
            job = heapq.heappop(self.after_result)[2]
            if job in self.pending and not self._caught_up(job):
                job.lingered = True
                self._terminate(job, now)
        while self.stopping and self.stopping[0][0] < now:
            job = heapq.heappop(self.stopping)[2]
            if job in self.pending:
                self._signal(job, signal.SIGKILL)
        for ending in [ending for ending in self.endings if ending.seconds_left() <= 0]:
            self._advance(ending)

    def _caught_up(self, job):
        """Takes what the worker has sent; True when it has ended (and is
        done with)."""
        self._reap()
        if job in self.pending:
            job.take()
            return False
        return True

    @staticmethod
    def _signal(job, signum):
        # Not yet reaped (only this process reaps it): the pid is its own.
        try:
            os.kill(job.worker.pid, signum)
        except ProcessLookupError:
            pass

    def _terminate(self, job, now):
        # What runs under it now is its cleaner's, whatever becomes of it.
        record_descendants(job.worker.pid, job.device.name)
        self._signal(job, signal.SIGTERM)
        heapq.heappush(self.stopping, (now + TERMINATE_GRACE, job.order, job))

    def stop_all(self, at_once):
        """Stops every running worker: SIGTERM and a grace, then SIGKILL
        (at once when ``at_once``, or when asked again meanwhile); each is
        handed over as it ends.  One that outlives SIGKILL for KILL_WAIT is
        given up.  What ended workers left is ended meanwhile (at once when
        ``at_once``), their jobs handed over as each is done."""
        self.sweeping = False
        for job in self.pending:
            job.interrupted = True
            record_descendants(job.worker.pid, job.device.name)
        killed = given_up = False
        deadline = time.monotonic() + TERMINATE_GRACE
        if not at_once:
            for job in list(self.pending):
                self._signal(job, signal.SIGTERM)
        while (self.pending and not given_up) or self.endings:
            now = time.monotonic()
            if at_once:
                for ending in self.endings:
                    ending.hurry()
            waits = [ending.seconds_left() for ending in self.endings]
            if self.pending and not given_up:
                if (at_once or now >= deadline) and not killed:
                    killed = True
                    deadline = now + KILL_WAIT
                    for job in list(self.pending):
                        job.at_once = at_once
                        self._signal(job, signal.SIGKILL)
                elif killed and now >= deadline:
                    given_up = True
                    continue
                waits.append(max(0, deadline - now))
            try:
                self._handle(self.selector.select(min(waits)))
            except _StopAsked as again:
                at_once = at_once or again.at_once

    def close(self):
        for job in self.pending:
            job.channel.on_close = None
        self.drop_endings()
        self.selector.close()


class _SignalWakeup:
    """While the run waits for its launchers: a descriptor that a stop
    signal makes readable, whichever thread of the program the kernel gave
    it to (one that does not hold it back; the run holds the stop signals
    back now and then).  A signal taken by another thread only flags its
    handler for the main thread, which would sleep on in its wait.  Set only
    on the main thread (the only one that runs signal handlers), and only
    where the program has no wakeup descriptor of its own (an asyncio
    loop's), which is left to it: the wait then wakes now and then
    (``look``)."""

    def __init__(self):
        self.fd = self._writer = None
        self.look = False

    def __enter__(self):
        if threading.current_thread() is not threading.main_thread():
            return self
        reader, writer = os.pipe2(os.O_NONBLOCK | os.O_CLOEXEC)
        try:
            previous = signal.set_wakeup_fd(writer, warn_on_full_buffer=False)
        except (ValueError, OSError):
            os.close(reader)
            os.close(writer)
            return self
        if previous != -1:
            signal.set_wakeup_fd(previous)
            os.close(reader)
            os.close(writer)
            self.look = True
            return self
        self.fd, self._writer = reader, writer
        return self

    def drain(self):
        with contextlib.suppress(OSError):
            while os.read(self.fd, 512):
                pass

    def __exit__(self, *exc):
        if self.fd is not None:
            with contextlib.suppress(ValueError, OSError):
                signal.set_wakeup_fd(-1)
            os.close(self.fd)
            os.close(self._writer)
            self.fd = self._writer = None


def _launch(planned, slots, stop, keeper, finished, batch):
    """In a launcher: forks a worker for each (device, cleaner,
    definition) of ``planned`` (its share of ``batch``), at most ``slots``
    running at a time
    (None: no bound), and hands each job to ``finished`` as soon as its
    worker has ended (or could not start).  A byte on the ``stop`` pipe,
    or the run's end, stops the workers: their jobs are still handed
    over, with what each sent, and those never started too.  Whatever
    ends the launch, no worker, and nothing a worker left, runs on."""
    import multiprocessing.process

    from bremlo.purvane.worker import PurvaneWorker

    reporter = batch.reporter
    logfile = getattr(reporter, "logfile", None)
    # A device's time-out counts from the batch's start (whatever the run
    # waited for before this launcher ran), or from the moment a slot came
    # free for it.
    since = batch.begun
    watch = _Watch(stop, keeper, finished)
    # Objects that exist at a fork are left out of the collector's
    # passes, so a worker's collections do not touch (and copy) the
    # parent's pages.
    unfreeze = gc.get_freeze_count() == 0
    forked = 0  # planned[:forked] have been handed a worker (or failed to)
    stopped = None
    try:
        try:
            for index, (device, cleaner, definition) in enumerate(planned):
                watch.stop_asked()
                if _must_wait(watch, slots):
                    logger.debug("Device %s waits for a free slot", device.name)
                    while _must_wait(watch, slots):
                        running = len(watch.pending)
                        while len(watch.pending) >= running:
                            watch.step()
                    since = time.monotonic()
                timeout = definition.get("timeout") or DEFAULT_TIMEOUT
                job = _Job(device, None, None, timeout, index)
                forked = index + 1
                # Held from the fork until the worker is watched.
                with signals_held():
                    try:
                        job.channel = _ResultChannel()
                        job.worker = PurvaneWorker(
                            cleaner,
                            device,
                            reporter,
                            logfile,
                            job.channel,
                            timeout,
                            debug_=batch.debug,
                        )
                        gc.freeze()
                        job.worker.start()
                        job.started = since
                    except Exception as exc:  # noqa: BLE001 - a worker that cannot start fails its device only
                        if job.channel is not None:
                            job.channel.close()
                        job.worker, job.done = None, True
                        job.start_error = f"{type(exc).__name__}: {exc}"
                        finished(job)
                        continue
                    # Reaped by the watch alone (multiprocessing would
                    # look at every earlier worker at each start).
                    multiprocessing.process._children.discard(job.worker)
                    job.parent_end = _keep_parent_end(job.worker)
                    record_child(job.worker.pid, device.name)
                    # Before the next fork, so no other worker inherits
                    # this worker's writing end.
                    job.channel.forked()
                    watch.add(job)
                # Workers that are done already are reaped every few
                # forks, so the descriptors and zombies the next fork
                # copies stay few.
                if forked % REAP_EVERY == 0:
                    watch.step(0)
            while watch.pending or watch.endings:
                watch.step()
        except _StopAsked as asked:
            stopped = asked
        finally:
            # An error of the launcher's own ends its workers too.
            if watch.pending or watch.endings:
                watch.stop_all(at_once=stopped is None or stopped.at_once)
            if unfreeze:
                gc.unfreeze()
        if stopped is not None:
            for index in range(forked, len(planned)):
                device, _, definition = planned[index]
                job = _Job(device, None, None, definition.get("timeout") or DEFAULT_TIMEOUT, index)
                job.never_started = job.done = True
                finished(job)
        # Outlived SIGKILL (uninterruptible sleep): given up.
        for job in list(watch.pending):
            job.interrupted = True
            job.take()
            finished(job)
        for job in watch.drop_endings():
            finished(job)
    finally:
        watch.close()
        _end_leftovers(list(watch.by_pid))


class Batch:
    """The run's side of a batch of workers: ``planned`` (device, cleaner,
    definition) forked by ``count`` launchers, each forking every count-th
    worker and running its share of the ``slots`` (None: no bound).  Each
    outcome goes to ``judge`` as it comes; the run's interrupt, once it
    came, to ``interrupted``."""

    def __init__(self, planned, count, slots, reporter, debug, judge, interrupted):
        self.planned, self.count, self.slots = planned, count, slots
        self.reporter, self.debug = reporter, debug
        self.judge, self.interrupted = judge, interrupted
        self.jobs = [
            _Job(device, None, None, definition.get("timeout") or DEFAULT_TIMEOUT, index)
            for index, (device, _, definition) in enumerate(planned)
        ]
        # The first share of each launcher forked -> that launcher.
        self.forked = {}
        # When run() began, on the monotonic clock (the machine's, which the
        # launchers read too).
        self.begun = None

    def run(self):
        """Forks the launchers and takes their outcomes until each has
        ended (or is ended); the batch's jobs.  A job that is not done
        had its launcher end before its outcome came, or was never
        forked: what its cleaner left is ended by the run's records."""
        planned, count, slots, jobs = self.planned, self.count, self.slots, self.jobs
        self.begun = time.monotonic()
        # Imported once here rather than by every launcher.
        import ctypes  # noqa: F401 - each launcher keeps its workers through it
        import multiprocessing.popen_fork  # noqa: F401

        import bremlo.purvane.worker

        if len(planned) >= COLLAPSE_MIN:
            bremlo.purvane.worker._collapse_heap(len(planned) * COLLAPSE_SECONDS)
        launchers = []
        try:
            try:
                for first in range(count):
                    try:
                        share = None if slots is None else slots // count + (first < slots % count)
                        # The launcher lets the stop signals in itself, once
                        # they no longer end it.
                        with signals_held(child_holds=True):
                            launchers.append(_Launcher(self, first, share, launchers))
                    except OSError as exc:
                        # No process to be had: that share fails, the others run.
                        for job in jobs[first::count]:
                            job.done, job.start_error = True, f"{type(exc).__name__}: {exc}"
                self._gather(launchers, jobs)
            except KeyboardInterrupt as exc:
                self.interrupted(exc)
                self._stop_launchers(launchers, jobs)
        except BaseException:
            # An error of the run's own: the workers go at once, and the
            # devices without a verdict fail with the error.
            for launcher in launchers:
                launcher.ask(_Launcher.AT_ONCE)
            with contextlib.suppress(BaseException):
                self._gather(launchers, jobs, KILL_WAIT + LAUNCHER_STOP_WAIT, judge=False)
            raise
        finally:
            _end_launchers(launchers)
        self.forked = {launcher.first: launcher for launcher in launchers}
        lost = [job for job in jobs if not job.done and job.index % count in self.forked]
        if lost:
            # Their launcher ended before their outcomes came (it was killed,
            # say), and what their cleaners left went away from under it:
            # the run ends it, by its records and marks.
            self.interrupted(held_through(lambda: _end_strays({job.device.name for job in lost})))
        return jobs

    def _stop_launchers(self, launchers, jobs):
        """The run's interrupt came: each launcher stops its workers and
        sends what they sent.  A second interrupt has them killed at once; a
        third leaves what came so far."""
        for launcher in launchers:
            launcher.ask(_Launcher.STOP)
        try:
            try:
                self._gather(launchers, jobs, TERMINATE_GRACE + LAUNCHER_STOP_WAIT)
            except KeyboardInterrupt:
                for launcher in launchers:
                    launcher.ask(_Launcher.AT_ONCE)
                self._gather(launchers, jobs, KILL_WAIT + LAUNCHER_STOP_WAIT)
        except KeyboardInterrupt:
            pass
        at_once = [job.device.name for job in jobs if job.at_once]
        if at_once:
            logger.warning(
                "Interrupted again: ended the workers of device(s) %s at once.", ", ".join(at_once)
            )

    def _gather(self, launchers, jobs, bound=None, judge=True):
        """Reads every launcher's outcomes, judging each device as its
        outcome comes (unless not to ``judge``), until each launcher has
        ended (or for ``bound`` seconds at most)."""
        end = None if bound is None else time.monotonic() + bound
        with selectors.DefaultSelector() as selector, _SignalWakeup() as wakeup:
            for launcher in launchers:
                if not launcher.reader.closed:
                    selector.register(launcher.reader, selectors.EVENT_READ, launcher)
                if launcher.pidfd is not None:
                    selector.register(launcher.pidfd, selectors.EVENT_READ, launcher)
            if wakeup.fd is not None:
                selector.register(wakeup.fd, selectors.EVENT_READ, None)
            while len(selector.get_map()) > (wakeup.fd is not None):
                timeout = None if end is None else end - time.monotonic()
                if timeout is not None and timeout <= 0:
                    return
                if wakeup.look:
                    timeout = SIGNAL_LOOK if timeout is None else min(timeout, SIGNAL_LOOK)
                for key, _ in selector.select(timeout):
                    launcher = key.data
                    if launcher is None:
                        wakeup.drain()  # a signal's handler runs as this returns
                        continue
                    if key.fileobj is not launcher.reader:
                        # It has ended; what it sent is read to the end still.
                        selector.unregister(key.fileobj)
                        launcher.reap()
                        continue
                    # Taken whole, judged and kept with the stop signals held.
                    with signals_held():
                        try:
                            outcome = launcher.reader.recv_bytes()
                        except (EOFError, OSError):
                            # The launcher is done, or was killed mid-message.
                            selector.unregister(launcher.reader)
                            continue
                        job = self._outcome(jobs, outcome)
                        if judge:
                            self.judge(job)

    @staticmethod
    def _outcome(jobs, outcome):
        index, raw, exitcode, timed_out, lingered, start_error, interrupted, never_started, at_once = (
            pickle.loads(outcome)
        )
        job = jobs[index]
        job.raw, job.exitcode, job.timed_out, job.lingered = raw, exitcode, timed_out, lingered
        job.start_error, job.interrupted, job.never_started = start_error, interrupted, never_started
        job.at_once = at_once
        job.done = True
        return job
