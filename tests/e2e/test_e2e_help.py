"""What `bremlo clean --help` offers, the README explains."""

import os
import re

from wholerun import ORCHESTRATORS, ROOT


def test_every_option_the_help_lists_is_in_the_readme(run):
    result = run("--help", "--orchestrator", "sim_topology.SimTopology", PYTHONPATH=ORCHESTRATORS)
    assert result.returncode == 0, result.output
    options = set(re.findall(r"^  (-{1,2}[a-z][\w-]*)", result.output, re.MULTILINE))
    assert {"--testbed-file", "--watchdeck-port", "-logical_testbed_file"} <= options, result.output
    with open(os.path.join(ROOT, "README.md"), encoding="utf-8") as fh:
        readme = fh.read()
    explained = {
        option for option in options if re.search(rf"(?<![\w-]){re.escape(option)}(?![\w-])", readme)
    }
    assert sorted(options - explained) == []
