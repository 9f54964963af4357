"""Shared pieces of the set-up and packaging tests: a clone of this checkout,
the scripts run in a session of their own with a time bound, virtual
environments made for a test, and small wheels of made-up packages."""

import base64
import csv
import hashlib
import io
import os
import shutil
import signal
import subprocess
import sys
import sysconfig
import time
import zipfile

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
# The interpreter the suite's venv was made from.
BASE_PYTHON = getattr(sys, "_base_executable", sys.executable)
SUITE_SITE = sysconfig.get_paths()["purelib"]
# A whole fresh set-up (a C++ build from nothing) on a busy machine.
SETUP_TIMEOUT = 1200
STEP_TIMEOUT = 180
# Arguments of scripts/test.sh that run one quick test of the suite.
ONE_TEST = ["-n", "0", "-k", "test_report_names_the_exceptions_own_type"]


def clone(dest):
    """A git clone of this checkout as it stands, its uncommitted changes
    included, at ``dest`` (a path that may hold blanks and any letters)."""
    dest = str(dest)
    subprocess.run(["git", "clone", "--quiet", "--shared", ROOT, dest], check=True, timeout=STEP_TIMEOUT)
    listed = subprocess.run(
        ["git", "-C", ROOT, "ls-files", "-z", "--cached", "--others", "--exclude-standard"],
        check=True,
        capture_output=True,
        timeout=STEP_TIMEOUT,
    ).stdout
    for name in filter(None, os.fsdecode(listed).split("\0")):
        source, target = os.path.join(ROOT, name), os.path.join(dest, name)
        if os.path.lexists(source):
            os.makedirs(os.path.dirname(target), exist_ok=True)
            shutil.copy2(source, target, follow_symlinks=False)
        elif os.path.lexists(target):
            os.remove(target)
    return dest


def script(checkout, name):
    """The command that runs ``name`` of the checkout's scripts."""
    return ["bash", os.path.join(checkout, "scripts", name)]


def script_env(**extra):
    """The environment of a script run: the machine's, without the settings
    of the venv, the build or pip that the suite itself runs with."""
    env = {key: value for key, value in os.environ.items() if not key.startswith(("BREMLO_", "PIP_"))}
    env.pop("VIRTUAL_ENV", None)
    env.update({key: str(value) for key, value in extra.items()})
    return env


def offline_env(find_links=None, **extra):
    """As script_env, with pip reaching no index: what is not in
    ``find_links`` cannot be installed, and fails at once."""
    settings = {"PIP_CONFIG_FILE": os.devnull, "PIP_NO_INDEX": "1"}
    if find_links is not None:
        settings["PIP_FIND_LINKS"] = find_links
    return script_env(**settings, **extra)


class Started:
    """A command in a session of its own (its whole group can be stopped),
    its output and errors together in a file."""

    def __init__(self, cmd, *, cwd, env, log):
        self.cmd = cmd
        self.log = str(log)
        with open(self.log, "wb") as out:
            self.proc = subprocess.Popen(
                cmd,
                cwd=cwd,
                env=env,
                stdin=subprocess.DEVNULL,
                stdout=out,
                stderr=subprocess.STDOUT,
                start_new_session=True,
            )

    @property
    def output(self):
        with open(self.log, "rb") as fh:
            return fh.read().decode("utf-8", "replace")

    def _fail(self, what):
        self.stop()
        raise AssertionError(f"{' '.join(map(str, self.cmd))}: {what}\n--- output ---\n{self.output[-6000:]}")

    def wait(self, bound=SETUP_TIMEOUT):
        """The exit status; a command still running after ``bound`` seconds
        has hung: it is stopped and the test fails."""
        try:
            return self.proc.wait(bound)
        except subprocess.TimeoutExpired:
            self._fail(f"still running after {bound} s")

    def wait_for(self, condition, what, bound=STEP_TIMEOUT):
        end = time.monotonic() + bound
        while not condition():
            if self.proc.poll() is not None:
                self._fail(f"ended (status {self.proc.returncode}) before {what}")
            if time.monotonic() > end:
                self._fail(f"no sign of {what} in {bound} s")
            time.sleep(0.05)

    def stop(self):
        """Ends the command and everything it started (a build included).
        A command reaped already is left alone: its group's number may be
        another's by now."""
        if self.proc.returncode is not None:
            return
        try:
            os.killpg(self.proc.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        # Ended but not reaped: the group's number is still its own, for
        # what outlived the leader.
        os.waitid(os.P_PID, self.proc.pid, os.WEXITED | os.WNOWAIT)
        try:
            os.killpg(self.proc.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        self.proc.wait()


def run_to_end(cmd, *, cwd, env, log, bound=SETUP_TIMEOUT):
    """Runs a command to its end within ``bound`` seconds: (status, output)."""
    started = Started(cmd, cwd=cwd, env=env, log=log)
    status = started.wait(bound)
    return status, started.output


def make_venv(path, *, pip=True):
    args = [BASE_PYTHON, "-m", "venv", str(path)]
    if not pip:
        args.insert(3, "--without-pip")
    subprocess.run(args, check=True, timeout=STEP_TIMEOUT, capture_output=True)
    return str(path)


def venv_site(venv):
    return os.path.join(
        str(venv), "lib", f"python{sys.version_info[0]}.{sys.version_info[1]}", "site-packages"
    )


def venv_python(venv):
    return os.path.join(str(venv), "bin", "python")


def pip_works(venv):
    result = subprocess.run(
        [venv_python(venv), "-m", "pip", "--version"], capture_output=True, timeout=STEP_TIMEOUT, check=False
    )
    return result.returncode == 0


def with_suite_packages(venv, checkout):
    """Gives a new venv the pinned dependencies without installing them: the
    suite's own site-packages are put on its path (a .pth file), and the
    record of installed requirements says they are in.  Set-up then goes
    straight to building the stand-in and the plug-ins; what it installs
    lands in the new venv alone (pip leaves what lies outside it alone)."""
    with open(os.path.join(venv_site(venv), "suite-packages.pth"), "w") as fh:
        fh.write(SUITE_SITE + "\n")
    shutil.copy(
        os.path.join(checkout, "requirements.txt"), os.path.join(str(venv), ".requirements.installed")
    )
    return str(venv)


def _record_hash(data):
    return "sha256=" + base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()


def make_wheel(folder, name, version, files=None):
    """A pure-Python wheel of a made-up release; ``files`` maps paths in it
    to their text (by default one module named after the package)."""
    stem = name.replace("-", "_")
    files = dict(files or {f"{stem.lower()}_stub.py": f"VERSION = {version!r}\n"})
    info = f"{stem}-{version}.dist-info"
    files[f"{info}/METADATA"] = f"Metadata-Version: 2.1\nName: {name}\nVersion: {version}\n"
    files[f"{info}/WHEEL"] = (
        "Wheel-Version: 1.0\nGenerator: setup-tests\nRoot-Is-Purelib: true\nTag: py3-none-any\n"
    )
    record = io.StringIO()
    writer = csv.writer(record, lineterminator="\n")
    for path, text in files.items():
        writer.writerow([path, _record_hash(text.encode()), len(text.encode())])
    writer.writerow([f"{info}/RECORD", "", ""])
    files[f"{info}/RECORD"] = record.getvalue()
    os.makedirs(folder, exist_ok=True)
    path = os.path.join(str(folder), f"{stem}-{version}-py3-none-any.whl")
    with zipfile.ZipFile(path, "w") as archive:
        for member, text in files.items():
            archive.writestr(member, text)
    return path


def can_unshare():
    """Whether this process may make mount and network namespaces of its own
    (root, with util-linux's unshare)."""
    if os.geteuid() != 0 or shutil.which("unshare") is None:
        return False
    probe = subprocess.run(["unshare", "-m", "-n", "true"], capture_output=True, timeout=30, check=False)
    return probe.returncode == 0


def read_only(checkout, *cmd):
    """``cmd`` run where ``checkout`` is mounted read-only (a mount namespace
    of its own; nothing changes outside it)."""
    script = 'mount -o bind,ro "$1" "$1" && shift && exec "$@"'
    return ["unshare", "-m", "sh", "-c", script, "sh", str(checkout), *cmd]
