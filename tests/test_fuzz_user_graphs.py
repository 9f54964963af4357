"""Generated clean and testbed mappings, shared and self-containing ones
included, through the loader, the markup processor and the secret masking
(fuzz_user_graphs.py), in a child process with a time bound."""

import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))


def test_generated_user_graphs_never_crash_hang_or_leak(tmp_path):
    proc = subprocess.run(
        [sys.executable, os.path.join(HERE, "fuzz_user_graphs.py")],
        cwd=tmp_path,
        capture_output=True,
        text=True,
        timeout=180,
    )
    assert proc.returncode == 0, proc.stdout[-3000:] + proc.stderr[-3000:]
    assert "fuzz: no crash, no hang, no leak" in proc.stdout
