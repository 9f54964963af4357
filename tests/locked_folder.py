"""A folder in which no file may be created, while the files already in it
stay writable: what a user meets in a folder of someone else's that holds a
file they were given to write."""

import contextlib
import os
import subprocess

import pytest


@contextlib.contextmanager
def locked_folder(folder):
    """No new file in `folder` while the block runs.  Without root rights
    its write permission is taken away; root passes over permissions, so the
    folder is made immutable instead (skipped where the file system or the
    container does not allow it)."""
    folder = str(folder)
    if os.geteuid() != 0:
        mode = os.stat(folder).st_mode
        os.chmod(folder, 0o555)
        try:
            yield
        finally:
            os.chmod(folder, mode)
        return
    try:
        locked = subprocess.run(["chattr", "+i", folder], capture_output=True, check=False)
    except FileNotFoundError:
        pytest.skip("cannot lock a folder here: no chattr")
    if locked.returncode != 0:
        pytest.skip(f"cannot lock a folder here: {locked.stderr.decode(errors='replace').strip()}")
    try:
        probe = os.path.join(folder, ".probe")
        try:
            os.close(os.open(probe, os.O_WRONLY | os.O_CREAT | os.O_EXCL))
        except PermissionError:
            pass
        else:
            os.unlink(probe)
            pytest.skip("cannot lock a folder here: it still takes new files")
        yield
    finally:
        subprocess.run(["chattr", "-i", folder], check=True)
