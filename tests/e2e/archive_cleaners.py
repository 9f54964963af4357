"""Cleaners that pass, leaving in the run directory what a zip finds hard to
take: names that are not UTF-8, times outside the years zip holds, a folder
a tool removes while the run is archived, a path too long to open and a file
whose reads fail.  The run directory is found through E2E_RUNINFO."""

import glob
import os

# Names that are not UTF-8 (an overlong form, an encoded surrogate, a
# Latin-1 byte) and one that is.
ODD_NAMES = [
    b"overlong-\xc0\xaf.log",
    b"surrogate-\xed\xa0\x80.log",
    b"latin1-caf\xe9.log",
    b"emoji-\xf0\x9f\x98\x80.log",
]
# Time stamps outside 1980 to 2107: a device whose clock was never set, and
# one far ahead.
ODD_TIMES = {"clock-never-set.log": 0, "far-ahead.log": 2**33}


def run_dir():
    (folder,) = glob.glob(os.path.join(os.environ["E2E_RUNINFO"], "Purvane_*"))
    return folder


class OddEntries:
    def __init__(self, **settings):
        self.settings = settings

    def clean(self, device):
        folder = os.fsencode(run_dir())
        for raw in ODD_NAMES:
            with open(os.path.join(folder, raw), "wb") as fh:
                fh.write(raw)
        for name, stamp in ODD_TIMES.items():
            path = os.path.join(run_dir(), name)
            with open(path, "w") as fh:
                fh.write(name)
            os.utime(path, (stamp, stamp))


def folders_too_deep(root, length=4096 + 600):
    """Folders one in another under `root` until the path is `length` bytes
    long, made through folder descriptors, with a file at the bottom."""
    name = "d" * 250
    os.makedirs(root)
    fd = os.open(root, os.O_RDONLY | os.O_DIRECTORY)
    path = root
    while len(path) < length:
        os.mkdir(name, dir_fd=fd)
        below = os.open(name, os.O_RDONLY | os.O_DIRECTORY, dir_fd=fd)
        os.close(fd)
        fd, path = below, f"{path}/{name}"
    os.close(os.open("bottom.log", os.O_CREAT | os.O_WRONLY, 0o644, dir_fd=fd))
    os.close(fd)


class Untidy:
    """Leaves `big.bin` (noise that takes a while to deflate; the test
    removes `scratch` once the archive reads it), the `scratch` folder, a
    folder too deep to name and a link to a file whose reads fail."""

    def __init__(self, size_mb=48, **settings):
        self.size = int(size_mb) << 20

    def clean(self, device):
        folder = run_dir()
        with open(os.path.join(folder, "big.bin"), "wb") as fh:
            fh.writelines(os.urandom(1 << 20) for _ in range(self.size >> 20))
        os.makedirs(os.path.join(folder, "scratch", "tmp"))
        for i in range(20):
            for sub in ("scratch", os.path.join("scratch", "tmp")):
                with open(os.path.join(folder, sub, f"part{i}.log"), "w") as fh:
                    fh.write(f"scratch {i}\n")
        folders_too_deep(os.path.join(folder, "deep"))
        os.symlink("/proc/self/mem", os.path.join(folder, "unreadable"))


class Noisy:
    """Leaves `size_mb` of noise, so that archiving the run takes a while."""

    def __init__(self, size_mb=64, **settings):
        self.size = int(size_mb) << 20

    def clean(self, device):
        with open(os.path.join(run_dir(), f"{device.name}.noise"), "wb") as fh:
            fh.writelines(os.urandom(1 << 20) for _ in range(self.size >> 20))
