"""Shared pieces of the whole-command runs: each test starts the real console
command (``bremlo clean`` or ``purvane``) from the repo root, with run and
archive folders under its tmp folder and e-mail going to a loopback sink."""

import glob
import json
import os
import signal
import subprocess
import sys
import textwrap
import time
import zipfile

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
EXAMPLES = os.path.join(ROOT, "examples")
ORCHESTRATORS = os.path.join(EXAMPLES, "orchestrator")
BIN = os.path.dirname(sys.executable)
USER = "e2e-user"
# Bounds for a whole run; a run that passes them has hung.
RUN_TIMEOUT = 120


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
    def __init__(self, tmp_path, sink):
        self.tmp = tmp_path
        self.sink = sink
        self.count = 0

    def env(self, **extra):
        env = dict(os.environ)
        env.update(self.sink.env)
        env.update(USER=USER, NO_PROXY="127.0.0.1,localhost", PYTHONDONTWRITEBYTECODE="1")
        env.pop("PYTHONPATH", None)
        env.update(extra)
        return env

    def folders(self):
        self.count += 1
        base = self.tmp / f"run{self.count}"
        return str(base / "runinfo"), str(base / "archive")

    def command(self, program, *args, legacy=False):
        runinfo, archive = self.folders()
        if legacy:
            where = ["-runinfo_dir", runinfo, "-archive_dir", archive]
            cmd = [os.path.join(BIN, program), *args, *where]
        else:
            where = ["--runinfo-dir", runinfo, "--archive-dir", archive]
            cmd = [os.path.join(BIN, program), *(["clean"] if program == "bremlo" else []), *args, *where]
        return cmd, runinfo, archive

    def __call__(self, *args, program="bremlo", legacy=False, timeout=RUN_TIMEOUT, **env):
        cmd, runinfo, archive = self.command(program, *args, legacy=legacy)
        proc = subprocess.run(
            cmd,
            check=False,
            cwd=ROOT,
            env=self.env(**env),
            stdin=subprocess.DEVNULL,
            stdout=subprocess.PIPE,
            stderr=subprocess.STDOUT,
            text=True,
            timeout=timeout,
        )
        return Run(proc, proc.stdout, runinfo, archive)

    def start(self, *args, program="bremlo", **env):
        """A run in a session of its own, for tests that signal its group."""
        cmd, _, _ = self.command(program, *args)
        log = open(self.tmp / f"run{self.count}.out", "w+")  # noqa: SIM115 - the caller closes it
        return start_in_session(cmd, self.env(**env), stdout=log), log


def flag(program, words):
    """An option in the command's own spelling."""
    return "-" + words if program == "purvane" else "--" + words.replace("_", "-")


def write_clean_file(tmp_path, cls, devices, **settings):
    """A clean file naming `cls` of e2e_cleaners, with `settings`, for
    `devices`."""
    text = textwrap.dedent(
        f"""
        cleaners:
          {cls}:
            module: e2e_cleaners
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


def wait_for_file(path, proc, bound=RUN_TIMEOUT):
    end = time.monotonic() + bound
    while not os.path.exists(path):
        assert proc.poll() is None, "the run ended before the marker was written"
        assert time.monotonic() < end, "no marker"
        time.sleep(0.05)
    with open(path) as fh:
        return json.load(fh)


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
