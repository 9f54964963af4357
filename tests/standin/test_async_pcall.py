import os
import pathlib
import time

import pytest
from bremlo.async_ import pcall


def write_marker(device):
    with open(device, "w") as fh:
        fh.write(str(os.getpid()))


def fail_on_r2(device):
    if device.endswith("r2"):
        raise RuntimeError("r2 is down")
    write_marker(device)


def hang(device):
    write_marker(device)
    time.sleep(60)


def test_every_call_runs_in_its_own_process(tmp_path):
    devices = [str(tmp_path / name) for name in ("r1", "r2", "r3")]
    assert pcall(targets=[write_marker] * 3, timeout=30, device=devices) is None
    pids = {pathlib.Path(d).read_text() for d in devices}
    assert len(pids) == 3 and str(os.getpid()) not in pids


def test_a_failed_call_names_its_device(tmp_path):
    devices = [str(tmp_path / name) for name in ("r1", "r2")]
    with pytest.raises(RuntimeError, match="r2"):
        pcall(targets=[fail_on_r2] * 2, timeout=30, device=devices)
    assert os.path.exists(devices[0])


def test_time_out_terminates_the_children(tmp_path):
    device = str(tmp_path / "slow")
    with pytest.raises(TimeoutError, match="slow"):
        pcall(targets=[hang], timeout=0.5, device=[device])
    pid = int(pathlib.Path(device).read_text())
    with pytest.raises(ProcessLookupError):
        os.kill(pid, 0)


@pytest.mark.parametrize("targets, devices, error", [([], [], None), ([write_marker], [], ValueError)])
def test_empty_and_mismatched_inputs(targets, devices, error):
    if error is None:
        assert pcall(targets=targets, timeout=1, device=devices) is None
    else:
        with pytest.raises(error):
            pcall(targets=targets, timeout=1, device=devices)


def nap(device):
    time.sleep(0.5)
    write_marker(device)


def test_the_wait_is_on_the_calls_ends_not_on_a_timed_look(tmp_path, monkeypatch):
    # The parent sleeps not a moment: it wakes when a call ends.  (A child
    # appends to its own copy of the list.)
    naps = []
    real_sleep = time.sleep

    def sleep(seconds):
        naps.append(seconds)
        real_sleep(seconds)

    monkeypatch.setattr(time, "sleep", sleep)
    devices = [str(tmp_path / name) for name in ("r1", "r2")]
    pcall(targets=[nap] * 2, timeout=30, device=devices)
    assert all(os.path.exists(device) for device in devices)
    assert naps == []


def no_pidfd_held(device):
    held = [fd for fd in os.listdir("/proc/self/fd") if "pidfd" in _link(f"/proc/self/fd/{fd}")]
    if held:
        raise RuntimeError(f"holds the pidfds {held} of the calls forked before it")


def _link(path):
    try:
        return os.readlink(path)
    except OSError:
        return ""


def test_a_call_holds_none_of_its_siblings_pidfds(tmp_path):
    devices = [str(tmp_path / f"r{i}") for i in range(6)]
    assert pcall(targets=[no_pidfd_held] * 6, timeout=30, device=devices) is None


def _pcall_out_of_descriptors(folder):
    """pcall whose third child's pidfd cannot be had: the error, and the
    children this process still has."""
    from forked import with_pidfd_refused

    devices = [os.path.join(folder, f"r{i}") for i in range(4)]
    return with_pidfd_refused(lambda: pcall(targets=[hang] * 4, timeout=30, device=devices), refused_at=3)


def test_a_child_whose_pidfd_cannot_be_had_is_ended_with_the_others(tmp_path):
    from forked import run_in_child

    raised, children = run_in_child(_pcall_out_of_descriptors, str(tmp_path), patience=60)
    assert raised == "[Errno 24] Too many open files"
    assert children == []
