"""Generated user data through the loaders, the masking and whole runs
(fuzz_user_graphs.py): graphs of mappings, YAML text holding secrets, deep
documents.  Each group runs in a child process with a time bound."""

import os
import subprocess
import sys

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))


@pytest.mark.parametrize(
    "group, bound",
    [
        # Bounds for a hang: some 40 times what each takes on an idle
        # machine, room for one loaded many times over.
        pytest.param("graphs", 600, marks=pytest.mark.long(12)),
        pytest.param("text", 900, marks=pytest.mark.long(20)),
        pytest.param("depth", 900, marks=pytest.mark.long(23)),
    ],
)
def test_generated_user_data_never_crashes_hangs_or_leaks(tmp_path, group, bound):
    proc = subprocess.run(
        [sys.executable, os.path.join(HERE, "fuzz_user_graphs.py"), group],
        cwd=tmp_path,
        env={**os.environ, "TMPDIR": str(tmp_path)},
        capture_output=True,
        text=True,
        timeout=bound,
    )
    assert proc.returncode == 0, proc.stdout[-3000:] + proc.stderr[-3000:]
    assert f"fuzz {group}: no crash, no hang, no leak" in proc.stdout
