"""Property checks over generated user data, run as a child process by
test_fuzz_user_graphs.py: mappings of the shapes clean files and testbeds
take, with containers shared between places and containers that contain
themselves, go through the clean-file loader (as mappings and as YAML
files), the markup processor and the secret masking of the bring-up
worker's log.  Each may refuse its input, but only with an ordinary Python
exception that has a message; none may crash or hang, and no value under
a key naming a secret may reach the log."""

import logging
import tempfile
import warnings

import yaml
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

KEYS = [
    "devices", "platforms", "cleaners", "clean_devices", "groups", "images", "module", "os", "platform",
    "testbed", "name", "alias", "R1", "R2", "bringup", "clean", "template", "password", "tftp_password",
    "API_Token", "enable_secret",
]  # fmt: skip
SECRET_KEYS = [k for k in KEYS if any(w in k.lower() for w in ("password", "secret", "token"))]
SENTINEL = "hidden-value"

scalars = st.one_of(
    st.none(),
    st.booleans(),
    st.integers(-5, 5),
    st.sampled_from(["R1", "R2", "cat9k", "iosxe", "a.bin", "%{testbed.devices.R1.os}", "%{testbed.name}",
                     "%{testbed.devices.%{self}.platform}", "%{self}"]),
    st.text(max_size=8),
)  # fmt: skip
trees = st.recursive(
    scalars,
    lambda inner: st.one_of(
        st.lists(inner, max_size=4),
        st.dictionaries(st.sampled_from(KEYS), inner, max_size=5),
    ),
    max_leaves=25,
)


def containers(value, found=None):
    """Every dict and list below value, each once."""
    found = [] if found is None else found
    if isinstance(value, (dict, list)) and not any(value is f for f in found):
        found.append(value)
        for child in value.values() if isinstance(value, dict) else value:
            containers(child, found)
    return found


def hide_secrets(value, seen=None):
    """Scalars under secret keys become the sentinel, so that a leak shows."""
    seen = set() if seen is None else seen
    if id(value) in seen or not isinstance(value, (dict, list)):
        return
    seen.add(id(value))
    items = value.items() if isinstance(value, dict) else enumerate(value)
    for key, child in list(items):
        if key in SECRET_KEYS and not isinstance(child, (dict, list)):
            value[key] = SENTINEL
        else:
            hide_secrets(child, seen)


@st.composite
def graphs(draw):
    """A mapping whose containers are linked into one another: shared nodes,
    and cycles when a link points back up."""
    root = draw(st.dictionaries(st.sampled_from(KEYS), trees, min_size=1, max_size=5))
    nodes = containers(root)
    for _ in range(draw(st.integers(0, 4))):
        parent = nodes[draw(st.integers(0, len(nodes) - 1))]
        child = nodes[draw(st.integers(0, len(nodes) - 1))]
        if isinstance(parent, dict):
            parent[draw(st.sampled_from(KEYS))] = child
        else:
            parent.append(child)
    hide_secrets(root)
    return root


def ordinary(call):
    """Runs call; an ordinary exception must carry a message."""
    try:
        return call()
    except Exception as exc:  # noqa: BLE001 - any ordinary refusal is fine, if it says why
        assert str(exc).strip(), f"{type(exc).__name__} without a message"
        return None


FUZZ = settings(
    max_examples=60,
    deadline=None,
    database=None,
    derandomize=True,
    suppress_health_check=list(HealthCheck),
)


@FUZZ
@given(clean=graphs(), raw=graphs())
def check_loader_and_markup(clean, raw):
    from bremlo.clean.loader import PurvaneFileLoader
    from bremlo.topology import loader as testbed_loader

    testbed = ordinary(lambda: testbed_loader.load(raw))
    ordinary(lambda: PurvaneFileLoader(testbed=testbed, invoke_clean=False).load(clean))
    with tempfile.NamedTemporaryFile("w", suffix=".yaml", encoding="utf-8") as fh:
        yaml.safe_dump(clean, fh)
        fh.flush()
        ordinary(lambda: PurvaneFileLoader(testbed=testbed, invoke_clean=False).load(fh.name))


@FUZZ
@given(clean=graphs())
def check_worker_log_masking(clean):
    import bremlo.bringup.bases as bases

    records = []

    class Keep(logging.Handler):
        def emit(self, record):
            records.append(record.getMessage())

    logger = logging.getLogger("bremlo.bringup.bases")
    handler = Keep()
    logger.addHandler(handler)
    try:
        worker = type(
            "Orchestrator",
            (bases.BringUpWorkerBase,),
            {
                "_get_logical_virtual_devices": lambda self: [],
                "_get_logical_physical_devices": lambda self: [],
                "_get_logical_devices": lambda self: [],
            },
        )
        built = ordinary(
            lambda: worker(bringup_log_level="debug", clean_config=clean, bringup_clean_config=clean)
        )
    finally:
        logger.removeHandler(handler)
    if built is not None:
        assert any("clean_config=" in message for message in records), records
    for message in records:
        assert SENTINEL not in message, message


if __name__ == "__main__":
    warnings.simplefilter("ignore")
    check_loader_and_markup()
    check_worker_log_masking()
    print("fuzz: no crash, no hang, no leak")
