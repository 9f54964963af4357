"""Shared pieces of the whole-command runs: each test starts the real console
command (``bremlo clean`` or ``purvane``) from the repo root, with run and
archive folders under its tmp folder and e-mail going to a loopback sink."""

import glob
import json
import os
import re
import selectors
import signal
import subprocess
import sys
import textwrap
import time
import zipfile
from typing import ClassVar

import yaml
from markers import wait_for_marker

HERE = os.path.dirname(os.path.abspath(__file__))
TESTS = os.path.dirname(HERE)
ROOT = os.path.dirname(TESTS)
EXAMPLES = os.path.join(ROOT, "examples")
ORCHESTRATORS = os.path.join(EXAMPLES, "orchestrator")
BIN = os.path.dirname(sys.executable)
USER = "e2e-user"
# Bounds for a whole run; a run that passes them has hung.
RUN_TIMEOUT = 120
# Put first on the commands' PYTHONPATH: `purvane` skips its pause there.
NO_PAUSE = os.path.join(os.path.dirname(HERE), "no_pause")


def example(name):
    return os.path.join(EXAMPLES, name)


class Run:
    """One finished command: exit status, combined output and the folders."""

    def __init__(self, proc, output, runinfo, archive):
        self.returncode = proc.returncode
        self.output = output
        self.runinfo = runinfo
        self.archive = archive

    @property
    def run_dir(self):
        dirs = glob.glob(os.path.join(self.runinfo, "Purvane_*"))
        assert len(dirs) == 1, (dirs, self.output)
        return dirs[0]

    def read(self, name):
        with open(os.path.join(self.run_dir, name), encoding="utf-8") as fh:
            return fh.read()

    def report(self):
        return json.loads(self.read("report.json"))

    def device_results(self):
        sections = self.report()["plugins"][0]["sections"]
        return {section["id"]: section["result"] for section in sections}

    def archive_zip(self):
        zips = run_archives(self.archive)
        assert len(zips) == 1, zips
        return zips[0]


class Runner:
    """Starts whole commands; every command it hands out is checked, once
    the test is over, against the rule that the log, the report and the
    exit status agree (`verdict_problems`).  A test that starts a command
    itself (from `command`) hands its process over with `track`, or its
    exit status with `ended`."""

    # The runners of the test under way, checked when it ends.
    live: ClassVar[list] = []

    def __init__(self, tmp_path, sink):
        self.tmp = tmp_path
        self.sink = sink
        self.count = 0
        self.launched = {}  # runinfo folder -> [Launch], in the order handed out
        Runner.live.append(self)

    def env(self, *, pause=False, **extra):
        """The commands' environment, with ``extra``; `purvane` pauses only
        with ``pause``."""
        env = dict(os.environ)
        env.update(self.sink.env)
        env.update(USER=USER, NO_PROXY="127.0.0.1,localhost", PYTHONDONTWRITEBYTECODE="1")
        env.pop("PYTHONPATH", None)
        env.update(extra)
        # Last: the helpers shared by the tests and the code they hand the
        # commands (markers.py).
        first = [] if pause else [NO_PAUSE]
        env["PYTHONPATH"] = os.pathsep.join(filter(None, [*first, env.get("PYTHONPATH"), TESTS]))
        return env

    def folders(self):
        self.count += 1
        base = self.tmp / f"run{self.count}"
        return str(base / "runinfo"), str(base / "archive")

    def command(self, program, *args, legacy=False, cwd=None):
        """The command line; with `cwd`, the run and archive folders are
        given relative to it, as a user in that folder would give them."""
        runinfo, archive = self.folders()
        given = [os.path.relpath(folder, cwd) if cwd else folder for folder in (runinfo, archive)]
        if legacy:
            where = ["-runinfo_dir", given[0], "-archive_dir", given[1]]
            cmd = [os.path.join(BIN, program), *args, *where]
        else:
            where = ["--runinfo-dir", given[0], "--archive-dir", given[1]]
            cmd = [os.path.join(BIN, program), *(["clean"] if program == "bremlo" else []), *args, *where]
        self.launched.setdefault(runinfo, []).append(Launch(cmd, runinfo))
        return cmd, runinfo, archive

    def given(self, cmd, runinfo):
        """A command line the test wrote itself (as a user would), whose run
        goes to ``runinfo``: checked as the others, once its end is handed
        over with `ended`."""
        self.launched.setdefault(runinfo, []).append(Launch(cmd, runinfo))

    def track(self, runinfo, proc):
        """The process started for the command of ``runinfo``: its exit
        status is read when the test is over."""
        self.launched[runinfo][-1].proc = proc

    def ended(self, runinfo, returncode):
        """The exit status of the command of ``runinfo``."""
        self.launched[runinfo][-1].returncode = returncode

    def verdict_problems(self):
        """Where the commands handed out disagree with themselves."""
        problems = []
        for runinfo, launches in self.launched.items():
            problems += [f"{runinfo}: {problem}" for problem in Launch.shared_problems(launches)]
        return problems

    def __call__(
        self, *args, program="bremlo", legacy=False, timeout=RUN_TIMEOUT, cwd=None, pause=False, **env
    ):
        """One whole run, started in `cwd` (the repo root by default)."""
        cmd, runinfo, archive = self.command(program, *args, legacy=legacy, cwd=cwd)
        proc = self.finish(cmd, runinfo, self.env(pause=pause, **env), cwd=cwd, timeout=timeout)
        return Run(proc, proc.stdout, runinfo, archive)

    def finish(self, cmd, runinfo, env, *, cwd=None, timeout=RUN_TIMEOUT, **streams):
        """Runs `cmd`, a whole run into `runinfo`, to its end and notes the
        end; the finished process.  `streams` say where its output goes
        (by default one text of both)."""
        streams = streams or {"stdout": subprocess.PIPE, "stderr": subprocess.STDOUT, "text": True}
        proc = subprocess.run(
            cmd, check=False, cwd=cwd or ROOT, env=env, stdin=subprocess.DEVNULL, timeout=timeout, **streams
        )
        self.ended(runinfo, proc.returncode)
        return proc

    def start(self, *args, program="bremlo", **env):
        """A run in a session of its own, for tests that signal its group."""
        cmd, runinfo, _ = self.command(program, *args)
        log = open(self.tmp / f"run{self.count}.out", "w+")  # noqa: SIM115 - the caller closes it
        proc = start_in_session(cmd, self.env(**env), stdout=log)
        self.track(runinfo, proc)
        return proc, log


# A verdict in the run's log: "Device NAME failed to clean: ..." or "Device
# NAME passed the clean", NAME followed by the device's id in the report, in
# brackets, where the two differ.
_VERDICT = re.compile(
    r"^[^:]+:[^:]+:[^:]+: (?:ERROR|INFO): bremlo\.purvane\.(?:engine|purvane_main): Device (?P<label>.+?) "
    r"(?P<verdict>failed to clean:|passed the clean$)"
)
# What the log says of a phase of the run that failed.
_PHASE_FAILED = re.compile(
    r"^[^:]+:[^:]+:[^:]+: (?:ERROR|CRITICAL): bremlo\.purvane\.purvane_main: "
    r"(?P<text>Purvane has failed at an early stage.*|Disk full: .*|Topology teardown failed: .*)$"
)


def _text(value):
    """A name as the log and the report write it (undecodable bytes escaped)."""
    return str(value).encode("utf-8", "backslashreplace").decode("utf-8")


def _strict_json(text):
    def refuse(word):
        raise ValueError(f"{word} is not JSON")

    return json.loads(text, parse_constant=refuse)


def _option(cmd, *spellings):
    """The words given to an option of the command line (None: not given)."""
    words = None
    cmd = [os.fspath(word) for word in cmd]
    for index, word in enumerate(cmd):
        name, equals, value = word.partition("=")
        if name not in spellings:
            continue
        if equals:
            words = [value]
            continue
        words = []
        for following in cmd[index + 1 :]:
            if following.startswith("-") and following != "-":
                break
            words.append(following)
    return words


def _load_yaml(path):
    try:
        with open(path, encoding="utf-8", errors="surrogateescape") as fh:
            return yaml.safe_load(fh)
    except (OSError, yaml.YAMLError, RecursionError):
        return None


def _plain_file(path):
    """Whether `path` names a regular file by a path of its own: a FIFO, a
    device or a stream (/dev/stdout) is never read back."""
    streams = ("/proc/", "/dev/")
    return os.path.isfile(path) and not any(
        name.startswith(streams) for name in (os.path.abspath(path), os.path.realpath(path))
    )


def _flat(groups):
    """Device names of a clean_devices value (a list, maybe of lists)."""
    if isinstance(groups, (list, tuple)):
        return [name for group in groups for name in _flat(group)]
    return [] if groups is None else [groups]


class Launch:
    """One command handed out by the runner, and its end."""

    def __init__(self, cmd, runinfo):
        self.cmd = cmd
        self.runinfo = runinfo
        self.proc = None
        self.returncode = None

    def status(self):
        if self.returncode is None and self.proc is not None:
            self.returncode = self.proc.poll()
        return self.returncode

    def problems(self):
        """How the run's log, report.json, report.txt and exit status
        disagree, when the run made its directory: each device named for
        cleaning has a verdict in the log and appears once in each report,
        with that verdict; report.json is strict JSON; status 0 only when
        every device passed and every phase succeeded.  A run that wrote no
        report (it failed before its clean, or its disk was full) must not
        end with 0 once devices were cleaned."""
        dirs = glob.glob(os.path.join(self.runinfo, "Purvane_*"))
        if not dirs:
            return []
        if len(dirs) > 1:
            return [f"more than one run directory: {dirs}"]
        code = self.status()
        if code is None:
            return ["the command's exit status never reached the runner (Runner.track or Runner.ended)"]
        return self.dir_problems(dirs[0], code)

    @staticmethod
    def shared_problems(launches):
        """The problems of the commands that were given one runinfo folder:
        each run directory there agrees with itself, and each command that
        ended with 0 has a directory of its own that passes."""
        if len(launches) == 1:
            return launches[0].problems()
        dirs = sorted(glob.glob(os.path.join(launches[0].runinfo, "Purvane_*")))
        codes = [launch.status() for launch in launches]
        if None in codes:
            return ["the command's exit status never reached the runner (Runner.track or Runner.ended)"]
        if len(dirs) > len(launches):
            return [f"more run directories than runs: {dirs}"]
        problems, passing = [], 0
        for run_dir in dirs:
            found = launches[0].dir_problems(run_dir, 1)
            problems += [f"{os.path.basename(run_dir)}: {problem}" for problem in found]
            passing += not found and not launches[0].dir_problems(run_dir, 0)
        if codes.count(0) > passing:
            problems.append(
                f"{codes.count(0)} runs exited with 0, but only {passing} of their directories pass"
            )
        return problems

    def dir_problems(self, run_dir, code):
        """The problems of ``run_dir``, made by the command that ended with ``code``."""
        if code == -signal.SIGKILL:
            return []  # killed outright: nothing could be written after
        try:
            with open(
                os.path.join(run_dir, "Purvane.log"), encoding="utf-8", errors="backslashreplace"
            ) as fh:
                log = fh.read().splitlines()
        except FileNotFoundError:
            return []
        problems = []
        verdicts, known_ids = self._log_verdicts(log)
        reports = self._reports(run_dir, problems)
        if reports is None:
            # A run that failed before its clean, or could not write its
            # files (a full disk); it must not pass.
            if code == 0 and any(
                " INFO: bremlo.purvane.worker: Starting to clean device " in line for line in log
            ):
                problems.append("exit status 0, but devices were cleaned and the run has no report")
            return problems
        in_json, in_text = reports
        named = self._named(run_dir, known_ids)
        for device in sorted(set(named) | set(verdicts) | set(in_json) | set(in_text)):
            problems += self._device_problems(device, verdicts.get(device), in_json, in_text, device in named)
        if code == 0:
            failed = sorted(d for d, results in in_json.items() if results != ["passed"])
            if failed:
                problems.append(f"exit status 0, but the report does not pass {failed}")
            failures = [found["text"] for found in map(_PHASE_FAILED.match, log) if found]
            if failures:
                problems.append(f"exit status 0, but a phase of the run failed: {failures[:3]}")
        return problems

    @staticmethod
    def _log_verdicts(log):
        """{report id: [verdicts]} from the log, and {name: report id} of the
        devices it names both ways."""
        verdicts, ids = {}, {}
        for line in log:
            found = _VERDICT.match(line)
            if not found:
                continue
            label = found["label"]
            verdict = "passed" if found["verdict"].startswith("passed") else "failed"
            name, device = label, label
            if label.endswith(")") and " (" in label:
                name, device = label[:-1].rsplit(" (", 1)
            ids[name] = device
            verdicts.setdefault(device, []).append(verdict)
        return verdicts, ids

    @staticmethod
    def _reports(run_dir, problems):
        """{id: [results]} of the devices in report.json and in report.txt;
        None when the run wrote neither."""
        json_path = os.path.join(run_dir, "report.json")
        text_path = os.path.join(run_dir, "report.txt")
        if not os.path.exists(json_path) and not os.path.exists(text_path):
            return None
        in_json, in_text = {}, {}
        try:
            with open(json_path, "rb") as fh:
                report = _strict_json(fh.read().decode("utf-8"))
            for holder in [*report.get("plugins", []), {"sections": report.get("orphans", [])}]:
                for section in holder.get("sections", []):
                    if section.get("type") == "Device":
                        in_json.setdefault(section.get("id"), []).append(section.get("result"))
        except (OSError, ValueError, AttributeError) as exc:
            problems.append(f"report.json is not a strict JSON report: {exc}")
        try:
            with open(text_path, encoding="utf-8") as fh:
                for line in fh:
                    found = re.match(
                        r"^    Device (?P<id>.+): (?P<result>[A-Z][A-Z ]*?)(?: cleaner .*)?$", line
                    )
                    if found:
                        result = found["result"].lower()
                        in_text.setdefault(found["id"], []).append(
                            None if result == "not finished" else result
                        )
        except (OSError, ValueError) as exc:
            problems.append(f"report.txt cannot be read: {exc}")
        return in_json, in_text

    def _named(self, run_dir, known_ids):
        """Report ids of the devices named for cleaning: those the command
        line or the clean files select (all the cleaners name when none
        do), each by the id the log or the testbed gives it."""
        config = _load_yaml(os.path.join(run_dir, "clean_config.yaml"))
        config = config if isinstance(config, dict) else {}
        given = _option(self.cmd, "--clean-devices", "-clean_devices")
        if given:
            from bremlo.clean.utils import validate_clean_devices

            names = _flat(validate_clean_devices(" ".join(given)))
        elif config.get("clean_devices") is not None:
            names = _flat(config["clean_devices"])
        else:
            cleaners = config.get("cleaners")
            names = []
            for cleaner in (cleaners or {}).values() if isinstance(cleaners, dict) else ():
                if isinstance(cleaner, dict):
                    names += _flat(cleaner.get("devices"))
        aliases = {}
        for option in (("--testbed-file", "-testbed_file"), ("-tb_yaml_output_file_name",)):
            path = (_option(self.cmd, *option) or [None])[0]
            testbed = _load_yaml(path) if path and _plain_file(path) else None
            devices = testbed.get("devices") if isinstance(testbed, dict) else None
            for name, device in (devices or {}).items() if isinstance(devices, dict) else ():
                alias = device.get("alias") if isinstance(device, dict) else None
                if alias is not None:
                    aliases[_text(name)] = _text(alias)
        aliases.update(known_ids)
        return {aliases.get(_text(name), _text(name)) for name in names}

    @staticmethod
    def _device_problems(device, logged, in_json, in_text, named):
        problems = []
        if named or device in in_json or device in in_text:
            for where, found in (("report.json", in_json), ("report.txt", in_text)):
                if len(found.get(device, [])) != 1:
                    problems.append(f"device {device} is in {where} {len(found.get(device, []))} times")
        if named and logged is None:
            problems.append(f"the log gives device {device} no verdict")
        if logged is not None and len(set(logged)) != 1:
            problems.append(f"the log gives device {device} the verdicts {logged}")
        verdict = logged[-1] if logged else None
        for where, found in (("report.json", in_json), ("report.txt", in_text)):
            for result in found.get(device, []):
                passed = result == "passed"
                if verdict is None and passed:
                    problems.append(f"{where} passes device {device}, but the log gives it no verdict")
                elif verdict is not None and passed != (verdict == "passed"):
                    problems.append(f"{where} says {result} for device {device}, the log says {verdict}")
        return problems


def flag(program, words):
    """An option in the command's own spelling."""
    return "-" + words if program == "purvane" else "--" + words.replace("_", "-")


def write_clean_file(tmp_path, cls, devices, *, module="e2e_cleaners", **settings):
    """A clean file naming `cls` of `module` (e2e_cleaners by default), with
    `settings`, for `devices`."""
    text = textwrap.dedent(
        f"""
        cleaners:
          {cls}:
            module: {module}
            devices: {json.dumps(devices)}
        """
    )
    text += "".join(f"    {key}: {value}\n" for key, value in settings.items())
    text += "devices:\n" + "".join(f"  {name}: {{}}\n" for name in devices)
    path = tmp_path / f"{cls.lower()}.yaml"
    path.write_text(text)
    return str(path)


def write_testbed(tmp_path, devices):
    """A testbed of simulated routers named `devices`."""
    text = "testbed:\n  name: hardening-lab\ndevices:\n"
    text += "".join(f"  {name}: {{os: simos, type: router}}\n" for name in devices)
    path = tmp_path / "testbed.yaml"
    path.write_text(text)
    return str(path)


def start_in_session(cmd, env, stdout=subprocess.PIPE, **extra):
    """The whole command in a session of its own (so that its group can be
    signalled alone), its output and errors together (on one text pipe
    unless `stdout` says where)."""
    return subprocess.Popen(
        cmd,
        cwd=ROOT,
        env=env,
        stdin=subprocess.DEVNULL,
        stdout=stdout,
        stderr=subprocess.STDOUT,
        text=True,
        errors="replace",
        start_new_session=True,
        **extra,
    )


def alive(pid):
    """Whether a process still runs; an unreaped zombie counts as gone."""
    try:
        with open(f"/proc/{pid}/stat") as fh:
            state = fh.read().rsplit(")", 1)[1].split()[0]
    except (FileNotFoundError, ProcessLookupError):
        return False
    return state not in ("Z", "X")


def wait_gone(pids, bound=30):
    """Pids still alive after up to ``bound`` seconds (an orphan may take a
    moment to be noticed and reaped)."""
    end = time.monotonic() + bound
    left = [pid for pid in pids if alive(pid)]
    while left and time.monotonic() < end:
        time.sleep(0.1)
        left = [pid for pid in left if alive(pid)]
    return left


# What the console shows of a device's verdict.
_VERDICT_SAID = re.compile(rb"Device .+ (?:failed to clean:|passed the clean)")


def output_while_judged(proc, stall=RUN_TIMEOUT):
    """The output of the run ``proc`` (started with its output on a pipe)
    once it has ended.  A run of many devices takes what the machine gives
    it: it is bounded by its progress alone, and fails (its group ended) only
    when ``stall`` seconds pass without a verdict, from its start or from
    the last."""
    fd, chunks, line, judged = proc.stdout.fileno(), [], b"", 0
    last = time.monotonic()
    with selectors.DefaultSelector() as selector:
        selector.register(fd, selectors.EVENT_READ)
        while True:
            if not selector.select(max(0.0, last + stall - time.monotonic())):
                kill_group(proc)
                raise AssertionError(f"the run gave no verdict for {stall} s after {judged} verdicts")
            data = os.read(fd, 1 << 16)
            if not data:
                break
            chunks.append(data)
            *whole, line = (line + data).split(b"\n")
            said = sum(1 for each in whole if _VERDICT_SAID.search(each))
            if said:
                judged, last = judged + said, time.monotonic()
    proc.wait()
    proc.stdout.close()
    return b"".join(chunks).decode("utf-8", "replace")


def wait_until(condition, proc, what, bound=RUN_TIMEOUT, step=0.05):
    """Waits until ``condition()`` holds while the run ``proc`` goes on;
    fails naming ``what`` when the run ends first or ``bound`` passes."""
    end = time.monotonic() + bound
    while not condition():
        assert proc.poll() is None, f"the run ended before {what}"
        assert time.monotonic() < end, f"no sign of {what} in {bound} s"
        time.sleep(step)


def wait_for_file(path, proc, bound=RUN_TIMEOUT):
    """The record in the marker ``path`` once the run ``proc`` has written it."""
    return json.loads(wait_for_marker(path, bound, going=lambda: proc.poll() is None))


def ended_output(proc, log):
    """What a run started with Runner.start wrote, once it has ended: one
    still going (stopped, even), because the test was cut short, is ended
    with its group first."""
    if proc.poll() is None:
        kill_group(proc)
    log.seek(0)
    output = log.read()
    log.close()
    return output


def run_archives(archive_dir):
    """The run archives written under `archive_dir`."""
    return glob.glob(os.path.join(archive_dir, "*", "Purvane_*.zip"))


def writing_into(pid, folder):
    """Whether process `pid` has a file open in `folder` or below it: the run
    archive being written, which has no name there until it is whole."""
    prefix = os.path.join(folder, "")
    for fd in glob.glob(f"/proc/{pid}/fd/*"):
        try:
            if os.readlink(fd).startswith(prefix):
                return True
        except OSError:
            pass
    return False


def children(pid):
    """Pids of the process's own children; one that ends meanwhile is no
    error."""
    pids = []
    for task in glob.glob(f"/proc/{pid}/task/*/children"):
        try:
            with open(task) as fh:
                pids += [int(child) for child in fh.read().split()]
        except OSError:
            pass
    return pids


def kill_group(proc):
    try:
        os.killpg(proc.pid, signal.SIGKILL)
    except ProcessLookupError:
        pass
    proc.wait()


def zip_names(path):
    with zipfile.ZipFile(path) as zf:
        return {os.path.basename(n): zf.read(n) for n in zf.namelist() if not n.endswith("/")}


def mail_headers(message):
    head = message["data"].split("\r\n\r\n", 1)[0].split("\n\n", 1)[0]
    headers = {}
    for line in head.splitlines():
        key, _, value = line.partition(":")
        headers[key.strip().lower()] = value.strip()
    return headers
