import textwrap

import pytest
from bremlo.topology import loader as testbed_loader

LOGGER = "bremlo.clean.loader.loader_core"

LAB_MODULE = """
class CleanerA:
    def __init__(self, **settings):
        self.settings = settings

class CleanerB(CleanerA):
    pass

class Orchestrator:
    pass
"""

TESTBED = {
    "testbed": {"name": "lab"},
    "devices": {
        "R1": {"alias": "r1-alias", "os": "iosxe", "platform": "cat9k"},
        "R2": {"os": "iosxe", "platform": "cat9k"},
        "R3": {"os": "nxos", "platform": "n9k"},
        "R4": {"os": "nxos", "platform": "n9k", "clean": {"template": {"name": "t1"}}},
    },
    "clean_templates": {"t1": {"images": ["tpl.bin"], "timeout": 5, "nested": {"a": 1, "b": 2}}},
}


@pytest.fixture
def lab(tmp_path, monkeypatch):
    """An importable module ``labclean`` holding cleaner and orchestrator classes."""
    (tmp_path / "labclean.py").write_text(textwrap.dedent(LAB_MODULE))
    monkeypatch.syspath_prepend(str(tmp_path))
    import labclean

    return labclean


@pytest.fixture
def testbed():
    return testbed_loader.load(TESTBED)


@pytest.fixture
def lc():
    from bremlo.clean.loader import loader_core

    return loader_core


@pytest.fixture
def logger_name():
    return LOGGER


@pytest.fixture
def write_yaml(tmp_path):
    counter = iter(range(1000))

    def write(text):
        path = tmp_path / f"clean{next(counter)}.yaml"
        path.write_text(textwrap.dedent(text))
        return str(path)

    return write
