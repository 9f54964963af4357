"""What set-up (scripts/bootstrap.sh) needs to know of the virtual environment
whose interpreter runs this file; the standard library only, since pip may be
missing or broken.

    broken              the distributions that are not whole, one
                        ``name version`` a line: no RECORD, no METADATA, or a
                        file that RECORD lists is missing (an install that an
                        interruption cut short)
    forget NAME         removes NAME's metadata, so that pip installs it anew
                        over whatever of its files are left
    compare NAME WHEEL  ``same`` when WHEEL is installed as it is, whole;
                        ``differs`` when it is not (or NAME is not installed);
                        ``unrecorded`` when NAME is installed without a RECORD,
                        so that pip cannot uninstall it
    check FILE          every ``name==version`` of FILE (a requirements
                        file) is installed here, whole, at that version, and
                        its top-level modules import; otherwise prints what
                        is not, one line each, and exits with status 1
    user-install FILE...
                        the first of the pip configuration files FILE that
                        asks for per-user installs (``user`` true in its
                        ``global`` or ``install`` section), as
                        ``FILE<tab>SECTION<tab>VALUE``; exits with status 1
                        when none does

Only the environment's own site-packages count: a distribution the
interpreter merely sees (through a .pth file, say) is not installed here.
"""

import base64
import configparser
import csv
import hashlib
import os
import re
import shutil
import sys
import sysconfig
import zipfile

# What pip adds to an installed distribution beyond the wheel's files.
_INSTALLER_FILES = {"INSTALLER", "REQUESTED", "direct_url.json", "RECORD"}


def _normalized(name):
    return re.sub(r"[-_.]+", "-", name).lower()


def _site_dirs():
    paths = sysconfig.get_paths()
    return sorted({paths["purelib"], paths["platlib"]})


class Installed:
    """One ``.dist-info`` folder of the environment."""

    def __init__(self, site, folder):
        self.site = site
        self.path = os.path.join(site, folder)
        stem = folder[: -len(".dist-info")]
        self.name, _, self.version = stem.partition("-")
        self.has_metadata = False
        try:
            with open(os.path.join(self.path, "METADATA"), encoding="utf-8", errors="replace") as fh:
                for line in fh:
                    if not line.strip():
                        break
                    key, _, value = line.partition(":")
                    if key == "Name":
                        self.name = value.strip()
                    elif key == "Version":
                        self.version = value.strip()
            self.has_metadata = True
        except OSError:
            pass

    def record(self):
        """{path relative to site-packages: hash} from RECORD, or None."""
        try:
            with open(os.path.join(self.path, "RECORD"), newline="", encoding="utf-8") as fh:
                return {row[0]: (row[1] if len(row) > 1 else "") for row in csv.reader(fh) if row}
        except OSError:
            return None

    def whole(self):
        record = self.record()
        if not self.has_metadata or record is None:
            return False
        # Byte code is the interpreter's business: it writes it again.
        return all(
            os.path.lexists(os.path.join(self.site, path)) for path in record if "__pycache__" not in path
        )

    def modules(self):
        """The top-level modules and packages the distribution installs."""
        names = set()
        for path in self.record() or {}:
            first, _, rest = path.partition("/")
            if first.endswith((".dist-info", ".data")) or first in ("..", "__pycache__"):
                continue
            if rest == "__init__.py":
                names.add(first)
            elif not rest and first.endswith((".py", ".so")):
                names.add(first.partition(".")[0])
        # A mypyc or similar helper library is no module of its own.
        return sorted(name for name in names if name.isidentifier())


def installed():
    for site in _site_dirs():
        try:
            folders = sorted(os.listdir(site))
        except FileNotFoundError:
            continue
        for folder in folders:
            if folder.endswith(".dist-info") and os.path.isdir(os.path.join(site, folder)):
                yield Installed(site, folder)


def _named(name):
    return [dist for dist in installed() if _normalized(dist.name) == _normalized(name)]


def _file_hash(path):
    digest = hashlib.sha256()
    with open(path, "rb") as fh:
        for block in iter(lambda: fh.read(1 << 20), b""):
            digest.update(block)
    return "sha256=" + base64.urlsafe_b64encode(digest.digest()).rstrip(b"=").decode()


def _wheel_record(wheel):
    with zipfile.ZipFile(wheel) as archive:
        names = [n for n in archive.namelist() if re.fullmatch(r"[^/]+\.dist-info/RECORD", n)]
        if len(names) != 1:
            raise SystemExit(f"{wheel}: not a wheel (no single RECORD)")
        text = archive.read(names[0]).decode("utf-8")
    return {row[0]: row[1] for row in csv.reader(text.splitlines()) if row and not row[0].endswith("/RECORD")}


def _pip_added(path):
    folder, _, base = path.rpartition("/")
    return (
        path.startswith("../")
        or "__pycache__" in path
        or (folder.endswith(".dist-info") and "/" not in folder and base in _INSTALLER_FILES)
    )


def compare(name, wheel):
    dists = _named(name)
    if not dists:
        return "differs"
    if any(dist.record() is None for dist in dists):
        return "unrecorded"
    if len(dists) != 1:
        return "differs"
    dist = dists[0]
    wanted = _wheel_record(wheel)
    recorded = dist.record()
    if {path for path in recorded if not _pip_added(path)} != set(wanted):
        return "differs"
    for path, digest in wanted.items():
        try:
            if _file_hash(os.path.join(dist.site, path)) != digest:
                return "differs"
        except OSError:
            return "differs"
    return "same" if dist.whole() else "differs"


def _pins(path):
    pins = []
    with open(path, encoding="utf-8") as fh:
        for line in fh:
            line = line.partition("#")[0].strip()
            if line:
                name, sep, version = line.partition("==")
                if not sep or not name.strip() or not version.strip():
                    raise SystemExit(f"{path}: {line!r} is no exact pin (name==version)")
                pins.append((name.strip(), version.strip()))
    return pins


def check(requirements):
    """What of ``requirements`` this environment does not have, one line each."""
    import importlib
    import warnings

    faults = []
    for name, version in _pins(requirements):
        dists = [dist for dist in _named(name) if dist.version == version]
        if not dists:
            found = ", ".join(dist.version for dist in _named(name)) or "none"
            faults.append(f"{name}=={version}: not installed here (versions here: {found})")
            continue
        if not dists[0].whole():
            faults.append(f"{name}=={version}: installed only in part")
            continue
        for module in dists[0].modules():
            try:
                with warnings.catch_warnings():
                    warnings.simplefilter("ignore")
                    importlib.import_module(module)
            except Exception as exc:  # noqa: BLE001 - any failure to import is the finding
                faults.append(f"{name}=={version}: import {module} fails: {type(exc).__name__}: {exc}")
    return faults


# The words pip reads as true in its configuration files.
_TRUE_WORDS = {"y", "yes", "t", "true", "on", "1"}


def user_install(files):
    """(file, section, value) of the first configuration file that asks pip
    for per-user installs, or None."""
    for path in files:
        config = configparser.RawConfigParser(strict=False)
        try:
            config.read(path, encoding="utf-8")
        except (OSError, UnicodeError, configparser.Error):
            continue
        for section in ("global", "install"):
            value = config.get(section, "user", fallback="")
            if value.strip().lower() in _TRUE_WORDS:
                return path, section, value.strip()
    return None


def main(argv):
    match argv:
        case ["broken"]:
            for dist in installed():
                if not dist.whole():
                    print(_normalized(dist.name), dist.version)
        case ["forget", name]:
            for dist in _named(name):
                shutil.rmtree(dist.path)
        case ["compare", name, wheel]:
            print(compare(name, wheel))
        case ["check", requirements]:
            faults = check(requirements)
            print("\n".join(faults))
            if faults:
                sys.exit(1)
        case ["user-install", *files]:
            found = user_install(files)
            if found is None:
                sys.exit(1)
            print("\t".join(found))
        case _:
            raise SystemExit(__doc__)


if __name__ == "__main__":
    main(sys.argv[1:])
