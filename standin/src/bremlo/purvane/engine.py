"""The clean engine: one forked ``PurvaneWorker`` per device.

Groups of devices are cleaned one after another, the devices of a group in
parallel, as many at a time as the run's descriptors allow: the rest wait
for a free slot.  A device passes only when its worker sent exactly one
result message without an error and exited with status 0; anything else (an
error, no message, a non-zero exit, a time-out before its result, no end
soon after its result, no cleaner for it) fails it.

Every batch is forked by launchers (bremlo.utils.launchers), which send the
run what each worker sent and how it ended as soon as the worker has ended;
the engine judges each device as its outcome comes.
"""

import importlib
import logging
import pickle
import signal

from bremlo.log.utils import as_logged, reason_of
from bremlo.results.result import Failed
from bremlo.utils import launchers
from bremlo.utils.dicts import recursive_update
from bremlo.utils.lifetime import held_through, recorded_children

logger = logging.getLogger(__name__)


class CleanFailedError(Exception):
    """One or more devices failed to clean; ``results`` and ``reasons`` say which and why."""

    def __init__(self, results, reasons):
        self.results = results
        self.reasons = reasons
        failed = [name for name, verdict in results.items() if verdict == "failed"]
        super().__init__("Clean failed on device(s): {}".format(", ".join(failed)))


def _resolve_class(cls):
    if isinstance(cls, str):
        module, _, name = cls.rpartition(".")
        if not module:
            raise ImportError(f"cleaner class {cls!r} is not a dotted name")
        return getattr(importlib.import_module(module), name)
    return cls


def _section_id(device):
    """The id of the device's section in the run report (its alias)."""
    return str(getattr(device, "alias", None) or device.name)


def _label(device):
    """The device as the log names it: by name, and by the id the report
    gives it too when that differs."""
    section = _section_id(device)
    return device.name if section == device.name else f"{device.name} ({section})"


# The most of a device's failure text that its log line repeats when the
# traceback that follows holds it whole.
REASON_SHOWN = 4096


def _told_by(reason, tb):
    """The failure text as the log line gives it before its traceback: a
    very long one is given once, in the traceback, where that holds it."""
    if len(reason) <= REASON_SHOWN:
        return reason
    # Masked as the log line will be, before the cut.
    reason, tb = as_logged(reason), as_logged(tb)
    if len(reason) <= REASON_SHOWN:
        return reason
    # The failure's own exception is the last the traceback prints.
    rest = reason[REASON_SHOWN:]
    if tb.find(rest, max(0, len(tb) - len(rest) - REASON_SHOWN)) < 0:
        return reason
    return f"{reason[:REASON_SHOWN]} [... {len(reason)} characters in all; the traceback below has the rest]"


def _interrupt_of(exc):
    """The interrupt behind ``exc``: itself, or one in its chain of causes
    (an interrupt that broke off an import surfaces as the import's
    error); None for an error of its own."""
    seen, chain = exc, set()
    while seen is not None and id(seen) not in chain:
        if not isinstance(seen, Exception):
            return seen if isinstance(seen, KeyboardInterrupt) else None
        chain.add(id(seen))
        seen = seen.__cause__ or seen.__context__
    return None


# The signals that end a run as its interrupt.
_STOP_SIGNALS = frozenset({signal.SIGINT, signal.SIGTERM, signal.SIGHUP})


def _signal_name(num):
    try:
        return signal.Signals(num).name
    except ValueError:
        return str(num)


class PurvaneEngine:
    def __init__(self, cleaners, debug_=None, reporter=None):
        # device name -> (cleaner object, definition)
        self.cleaners = cleaners
        self.debug = bool(debug_)
        self.reporter = reporter
        self.results = {}
        self.reasons = {}
        self._slot_wait_told = False
        # (class name, error, definition) of each cleaner that could not be
        # created: no device of the run is cleaned then, and each is
        # reported so.
        self.broken = []
        # The run's interrupt, once it came: the clean ends with it, every
        # device with its verdict.
        self._interrupted = None

    @staticmethod
    def update_testbed(testbed, /, **sections):
        if testbed is None:
            return
        for name, section in sections.items():
            try:
                device = testbed.devices[name]
            except KeyError:
                logger.debug("Device %s of the clean file is not in the testbed", name)
                continue
            recursive_update(device.clean, dict(section or {}))

    @classmethod
    def from_cleandefs(cls, *cleandefs, debug_=None, reporter=None):
        cleaners = {}
        broken = []
        for definition in cleandefs:
            settings = dict(definition)
            devices = settings.pop("devices", None) or []
            settings.pop("module", None)
            cleaner_cls = settings.pop("class")
            # One that cannot be created leaves every device of the run
            # reported as not cleaned.
            try:
                cleaner_cls = _resolve_class(cleaner_cls)
                cleaner = cleaner_cls(**settings)
            except Exception as exc:
                name = getattr(cleaner_cls, "__name__", None) or str(cleaner_cls)
                logger.error("Cleaner %s could not be created", name, exc_info=exc)
                broken.append((name, f"{type(exc).__name__}: {exc}", definition))
                cleaner = None
            for name in devices:
                cleaners[name] = (cleaner, definition)
        engine = cls(cleaners, debug_=debug_, reporter=reporter)
        engine.broken = broken
        return engine

    # -- cleaning ------------------------------------------------------------
    def clean_testbed(self, testbed):
        if not self.cleaners:
            return {}
        if testbed is None:
            raise ValueError("No testbed to clean")
        devices = [device for name, device in testbed.devices.items()]
        group = [device for device in devices if self._lookup(device) is not None]
        known = {d.name for d in devices} | {d.alias for d in devices if getattr(d, "alias", None)}
        # A device that a cleaner names but the testbed lacks cannot be
        # cleaned: it fails, so a mistyped name never passes as a clean run.
        missing = [name for name in self.cleaners if name not in known]
        results = None
        try:
            results = self.clean(devices=[group])
        except CleanFailedError:
            if not missing:
                raise
        except KeyboardInterrupt as exc:
            # Raised once the missing devices have their verdicts too.
            self._note_interrupt(exc)
        except BaseException:
            # Cut short by an error: the missing devices are named all the same.
            self._take(self._fail_missing, missing)
            raise
        self._take(self._fail_missing, missing)
        if self._interrupted is not None:
            raise self._interrupted
        if missing:
            raise CleanFailedError(dict(self.results), dict(self.reasons))
        return results

    def _fail_missing(self, name):
        self.results[name] = "failed"
        self.reasons[name] = "not in the testbed"
        logger.error("Device %s failed to clean: it is named for cleaning but is not in the testbed", name)
        self._report_not_cleaned(name, "the device is named for cleaning but is not in the testbed")

    def clean(self, devices):
        self.results, self.reasons = {}, {}
        self._interrupted = None
        for group in devices or []:
            unique = {}
            for device in group:
                unique.setdefault(device.name, device)
            batches = [[d] for d in unique.values()] if self.debug else [list(unique.values())]
            for batch in batches:
                try:
                    self._run_batch(batch)
                except BaseException as exc:
                    interrupt = _interrupt_of(exc)
                    if interrupt is None:
                        # An error cut the clean short: every device
                        # without a verdict fails with it.
                        reason = f"the clean was cut short: {type(exc).__name__}: {exc}"
                        left = [d for g in devices for d in g if d.name not in self.results]
                        self._take(lambda device, why=reason: self._fail_open_section(device, why), left)
                        raise
                    # Cut short where it holds no worker (also an interrupt
                    # that broke off an import, and surfaced as its error):
                    # what has no verdict yet never started.
                    self._note_interrupt(interrupt)
                    left = [device for device in batch if device.name not in self.results]
                    self._take(self._fail_unstarted, left)
        if self._interrupted is not None:
            # Every device has its verdict: the run goes on with the interrupt.
            raise self._interrupted
        if any(v == "failed" for v in self.results.values()):
            raise CleanFailedError(dict(self.results), dict(self.reasons))
        return dict(self.results)

    def _lookup(self, device):
        entry = self.cleaners.get(device.name)
        if entry is None and getattr(device, "alias", None) is not None:
            entry = self.cleaners.get(device.alias)
        return entry

    def _fail(self, device, reason, tb=None):
        self.results[device.name] = "failed"
        self.reasons[device.name] = reason
        if tb:
            logger.error("Device %s failed to clean: %s\n%s", _label(device), _told_by(reason, tb), tb)
        else:
            logger.error("Device %s failed to clean: %s", _label(device), reason)

    def _fail_open_section(self, device, reason, tb=None):
        """A device whose worker left the report without its verdict
        (stopped at its time-out, killed, or the clean cut short): its
        section gives the reason the log gives, rather than an ended
        reporting process or a pass, and one it never opened is made."""
        self._fail(device, reason, tb)
        self._settle_section(device, "failed", reason)

    def _settle_section(self, device, result, reason=None):
        """The device's verdict for its section, in case its worker ended
        with the section open."""
        client = getattr(self.reporter, "client", None)
        if client is None:
            return
        try:
            client.settle_section(id=_section_id(device), result=result, reason=reason)
        except Exception as exc:  # noqa: BLE001 - the device has its verdict either way
            logger.error("Could not report the verdict on device %s: %s", device.name, reason_of(exc))

    def _not_cleaned(self, device, reason):
        """A device that no worker ran for fails, and the report says why."""
        self._fail(device, reason)
        self._report_not_cleaned(_section_id(device), reason)

    def _broken_reason(self, device):
        """Why a device is not cleaned when a cleaner could not be created."""
        entry = self._lookup(device)
        for name, error, definition in self.broken:
            if entry is not None and entry[1] is definition:
                return f"its cleaner {name} could not be created: {error}"
        names = ", ".join(name for name, _, _ in self.broken)
        return f"the run's cleaner {names} could not be created"

    def _report_not_cleaned(self, name, reason):
        """A device that no worker ran for has no section of its own in the
        run report: it gets one here, failed, with the reason."""
        client = getattr(self.reporter, "client", None)
        if client is None:
            return
        text = f"Not cleaned: {reason}."
        try:
            client.start_section(type="Device", id=name)
            try:
                client.add_detail(text)
            finally:
                # Closed in any case, so that no later section lands inside it.
                client.stop_section(result=Failed.clone(reason=text))
        except Exception as exc:  # noqa: BLE001 - the device has failed either way
            logger.error("Could not report device %s as not cleaned: %s", name, reason_of(exc))

    def _run_batch(self, devices):
        planned = []
        for device in devices:
            entry = self._lookup(device)
            if self.broken:
                self._not_cleaned(device, self._broken_reason(device))
                continue
            if entry is None:
                self._not_cleaned(device, "no cleaner definition names this device")
                continue
            planned.append((device, *entry))
        if self._interrupted is not None:
            # An earlier batch was interrupted: this one never starts.
            self._take(self._fail_unstarted, [device for device, _, _ in planned])
            return
        if not planned:
            return  # nothing to fork a launcher for
        count = launchers.launcher_count(len(planned))
        slots = launchers.worker_slots(count)
        if slots is not None and len(planned) > slots and not self._slot_wait_told:
            self._slot_wait_told = True
            logger.info(
                "%d devices wait for a free slot: the descriptor limit allows %d workers at a time",
                len(planned) - slots,
                slots,
            )
        jobs = self._launch_spread(planned, count, slots)
        # Those whose outcome never came (their launcher failed, or the
        # run was interrupted before they started).
        self._take(self._verdict, [job for job in jobs if not job.judged])

    def _take(self, verdict, items):
        """Gives each of ``items`` its device's verdict: a stop signal
        meanwhile is taken once they all have one, as the run's interrupt."""
        self._note_interrupt(held_through(lambda: [verdict(item) for item in items]))

    def _note_interrupt(self, exc):
        """The run's interrupt is the first that came (None: none came)."""
        if self._interrupted is None:
            self._interrupted = exc

    def _verdict(self, job):
        if job.judged:
            return None
        job.judged = True
        if job.never_started:
            return self._fail_unstarted(job.device)
        if job.lost is not None:
            return self._fail_lost(job)
        if job.start_error is not None:
            return self._not_cleaned(job.device, f"could not start its worker: {job.start_error}")
        if not job.interrupted and self._ended_on_interrupt(job):
            job.interrupted = True
        self._collect(job)
        return self._judge(job)

    def _ended_on_interrupt(self, job):
        """Whether the job's worker ended on the run's interrupt before its
        launcher was asked to stop it: a stop signal meant for the whole
        run (a terminal's Ctrl-C, a process group's SIGTERM) reaches the
        workers with the run, and one that ends on it at once (status 1 from
        its KeyboardInterrupt, or killed by the signal) may end first.  The
        kernel makes the signal pending in the run before any worker can
        end on it, so by now the run has taken it or holds it."""
        code = job.exitcode
        if job.timed_out or job.lingered or not isinstance(code, int):
            return False
        if code != 1 and -code not in _STOP_SIGNALS:
            return False
        return self._interrupted is not None or bool(signal.sigpending() & _STOP_SIGNALS)

    def _fail_lost(self, job):
        """A device whose launcher ended before the device's outcome came."""
        pid, status, started = job.lost
        if status == "unknown":
            how = "ended"  # a wait of the program running the run took its status
        elif status < 0:
            how = f"was killed by {_signal_name(-status)}"
        else:
            how = f"ended with status {status}"
        if started is False:
            return self._not_cleaned(job.device, f"its launcher (pid {pid}) {how} before its clean started")
        when = "while it was cleaning" if started else "before its worker's end was known"
        return self._fail_open_section(job.device, f"its launcher (pid {pid}) {how} {when}")

    def _fail_unstarted(self, device):
        self._not_cleaned(device, "the run was interrupted before its clean started")

    def _launch_spread(self, planned, count, slots=None):
        """``planned`` forked by ``count`` launchers, each forking every
        count-th worker and running its share of the ``slots``.  Each
        device is judged as its outcome comes."""
        batch = launchers.Batch(
            planned, count, slots, self.reporter, self.debug, self._verdict, self._note_interrupt
        )
        jobs = batch.run()
        started = {}  # launcher pid -> the devices whose workers it forked
        reported = None  # the ids of the report's sections, asked once
        for job in jobs:
            if not job.done:
                job.done = True
                if self._interrupted is not None:
                    # Its share's launcher was never forked, or never told.
                    job.never_started = job.index % count not in batch.forked
                    job.interrupted = not job.never_started
                    continue
                launcher = batch.forked[job.index % count]
                if launcher.pid not in started:
                    started[launcher.pid] = recorded_children(launcher.pid)
                devices = started[launcher.pid]
                began = None if devices is None else job.device.name in devices
                if began is False:
                    # A launcher killed as it forked the worker did not write
                    # it down: a section the worker opened in the report
                    # shows that its clean began all the same.
                    if reported is None:
                        reported = self._reported_sections()
                    began = _section_id(job.device) in reported
                job.lost = (launcher.pid, launcher.exitcode, began)
        return jobs

    def _reported_sections(self):
        """The ids of the sections in the run report so far."""
        client = getattr(self.reporter, "client", None)
        if client is None:
            return set()
        try:
            tree = client.tree()
        except Exception:  # noqa: BLE001 - then only the ledger tells
            return set()
        found, todo = set(), [*tree.get("orphans", ())]
        for plugin in tree.get("plugins", ()):
            todo += plugin.get("sections", ())
        while todo:
            section = todo.pop()
            found.add(str(section.get("id")))
            todo += section.get("sections", ())
        return found

    @staticmethod
    def _collect(job):
        # A worker writes its message before it exits, so what it sent is
        # read to the end once it has gone.
        raw, job.raw = job.raw, []
        for data in raw:
            try:
                if isinstance(data, Exception):
                    raise data
                message = pickle.loads(data)
            except Exception as exc:  # noqa: BLE001 - whatever a message unpickles into, the others are still read
                logger.warning("Unreadable clean result message: %s", reason_of(exc))
                continue
            # The worker's own channel: a message naming another device is
            # its own, from a cleaner that renamed the device.
            if not (isinstance(message, tuple) and len(message) == 3):
                logger.warning("Ignoring unexpected clean result message: %.200r", message)
                continue
            job.messages.append(message)

    def _judge(self, job):
        device = job.device
        code = job.exitcode
        if job.messages:
            clean = job.messages[-1][2]
            if isinstance(device.clean, dict) and isinstance(clean, dict):
                device.clean.clear()
                device.clean.update(clean)
            elif clean is not None:
                device.clean = clean
        if job.timed_out:
            return self._fail_open_section(device, f"timed out after {job.timeout} seconds")
        if job.lingered:
            return self._fail_open_section(
                device,
                f"its worker did not end within {launchers.EXIT_AFTER_RESULT:g} seconds after its clean result",
            )
        if len(job.messages) > 1:
            return self._fail_open_section(device, f"its worker sent {len(job.messages)} result messages")
        if code is not None and code < 0:
            how = f"was killed by {_signal_name(-code)}"
        else:
            how = f"exited with status {code}"
        if not job.messages:
            if job.interrupted:
                ended = "" if code is None else f" (its worker {how})"
                return self._fail_open_section(
                    device, f"stopped by the run's interrupt before it sent a clean result{ended}"
                )
            return self._fail_open_section(device, f"its worker {how} without sending a clean result")
        sent_name, err = job.messages[0][:2]
        if err is not None:
            if job.interrupted:
                # Its worker may have been stopped with the section open.
                return self._fail_open_section(device, str(err), getattr(err, "tb", None))
            return self._fail(device, str(err), getattr(err, "tb", None))
        if sent_name != device.name:
            return self._fail_open_section(device, f"its cleaner changed the device's name to {sent_name!r}")
        if code != 0 and not job.interrupted:
            return self._fail_open_section(
                device, f"its worker exited with status {code} after a clean result"
            )
        # Its result came before the run's interrupt ended its worker: it
        # stands, also where the worker went with its section still open.
        self.results[device.name] = "passed"
        self.reasons.pop(device.name, None)
        logger.info("Device %s passed the clean", _label(device))
        if job.interrupted and code != 0:
            self._settle_section(device, "passed")
