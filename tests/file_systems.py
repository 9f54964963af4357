"""File systems as a test needs them, for a forked child (or a command it
starts) only, never for the test runner: a small tmpfs that fills up, in a
mount namespace of the child's own, and a process whose file systems make no
unnamed files (``O_TMPFILE`` refused, as on NFS).  Also files that are not
regular ones, made in a test's own folder: a device node and a FIFO's
reader."""

import contextlib
import ctypes
import errno
import os
import platform

_MS_REC = 0x4000
_MS_PRIVATE = 1 << 18


def mount_small_tmpfs(folder, size="64k"):
    """Mounts a tmpfs of `size` on `folder`, seen by this process and what it
    starts only.  Raises OSError where the host allows no mount namespace."""
    libc = ctypes.CDLL(None, use_errno=True)
    uid, gid = os.geteuid(), os.getegid()
    if uid == 0:
        os.unshare(os.CLONE_NEWNS)
    else:
        os.unshare(os.CLONE_NEWUSER | os.CLONE_NEWNS)
        for name, text in (("setgroups", "deny"), ("uid_map", f"0 {uid} 1"), ("gid_map", f"0 {gid} 1")):
            with open(f"/proc/self/{name}", "w") as fh:
                fh.write(text)
    private = (None, b"/", None, _MS_REC | _MS_PRIVATE, None)
    small = (b"tmpfs", os.fsencode(folder), b"tmpfs", 0, f"size={size}".encode())
    for args in (private, small):
        if libc.mount(*args) != 0:
            err = ctypes.get_errno()
            raise OSError(err, os.strerror(err), "mount")


# For each machine: its audit architecture, and the open calls with the
# offset of their flags' low word in struct seccomp_data (nr, arch, ip,
# then the arguments, 8 bytes each from offset 16).
_OPEN_CALLS = {
    "x86_64": (0xC000003E, {257: 32, 2: 24}),  # openat, open
    "aarch64": (0xC00000B7, {56: 32}),  # openat
}
_O_TMPFILE_BIT = 0o20000000  # without O_DIRECTORY, which O_TMPFILE includes

_LD_ABS, _JEQ, _AND, _RET = 0x20, 0x15, 0x54, 0x06
_ALLOW = 0x7FFF0000
_ERRNO = 0x00050000


class _SockFilter(ctypes.Structure):
    _fields_ = [
        ("code", ctypes.c_ushort),
        ("jt", ctypes.c_ubyte),
        ("jf", ctypes.c_ubyte),
        ("k", ctypes.c_uint),
    ]


class _SockFprog(ctypes.Structure):
    _fields_ = [("len", ctypes.c_ushort), ("filter", ctypes.POINTER(_SockFilter))]


def _assemble(lines):
    """Classic BPF from (code, k, true label, false label) lines and label
    names; a jump's labels are turned into offsets."""
    where, code = {}, []
    for line in lines:
        if isinstance(line, str):
            where[line] = len(code)
        else:
            code.append(line)
    out = []
    for at, (op, k, yes, no) in enumerate(code):
        jt = where[yes] - at - 1 if yes else 0
        jf = where[no] - at - 1 if no else 0
        out.append(_SockFilter(op, jt, jf, k))
    return out


def unnamed_files_refusable():
    return platform.machine() in _OPEN_CALLS


def refuse_unnamed_files():
    """From now on, in this process and what it starts, an open with
    O_TMPFILE fails with EOPNOTSUPP, as on a file system without unnamed
    files.  For a child process or a preexec_fn only."""
    arch, calls = _OPEN_CALLS[platform.machine()]
    lines = [(_LD_ABS, 4, None, None), (_JEQ, arch, "call", "allow"), "call"]
    for number, flags_at in calls.items():
        lines += [
            (_LD_ABS, 0, None, None),
            (_JEQ, number, f"flags{number}", f"not{number}"),
            f"flags{number}",
            (_LD_ABS, flags_at, None, None),
            (_AND, _O_TMPFILE_BIT, None, None),
            (_JEQ, _O_TMPFILE_BIT, "refuse", f"not{number}"),
            f"not{number}",
        ]
    lines += ["allow", (_RET, _ALLOW, None, None), "refuse", (_RET, _ERRNO | errno.EOPNOTSUPP, None, None)]
    code = _assemble(lines)
    program = _SockFprog(len(code), (_SockFilter * len(code))(*code))
    libc = ctypes.CDLL(None, use_errno=True)
    pr_set_no_new_privs, pr_set_seccomp, seccomp_mode_filter = 38, 22, 2
    ulong = ctypes.c_ulong
    if libc.prctl(pr_set_no_new_privs, ulong(1), ulong(0), ulong(0), ulong(0)) != 0:
        raise OSError(ctypes.get_errno(), "PR_SET_NO_NEW_PRIVS")
    if libc.prctl(pr_set_seccomp, ulong(seccomp_mode_filter), ctypes.byref(program), ulong(0), ulong(0)) != 0:
        raise OSError(ctypes.get_errno(), "PR_SET_SECCOMP")


def null_device(folder, name="null"):
    """A character device node that acts as /dev/null (1, 3), made in
    `folder`, so that no test ever writes near the machine's own.  Skips the
    test where no node can be made (no root) or opened (a nodev mount)."""
    import pytest

    path = os.path.join(folder, name)
    try:
        os.mknod(path, 0o20666, os.makedev(1, 3))  # S_IFCHR | 0o666
        os.close(os.open(path, os.O_WRONLY))
    except OSError as exc:
        if exc.errno not in (errno.EPERM, errno.EACCES):
            raise
        pytest.skip(f"no device node can be used here: {exc}")
    return path


@contextlib.contextmanager
def fifo_reader(path):
    """A reader of the FIFO at `path`, open before a write comes; yields a
    list that then holds what was written (less than a pipe's buffer)."""
    fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK)
    got = []
    try:
        yield got
        got.append(os.read(fd, 1 << 16).decode())
    finally:
        os.close(fd)
