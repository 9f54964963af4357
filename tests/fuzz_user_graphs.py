"""Property checks over generated user data, run as a child process by
test_fuzz_user_graphs.py, one group per run (the first argument):

- graphs: mappings of the shapes clean files and testbeds take, with
  containers shared between places and containers that contain themselves,
  go through the clean-file loader (as mappings and as YAML files), the
  markup processor and the secret masking of the bring-up worker's log.
  Each may refuse its input, but only with an ordinary Python exception
  that has a message; none may crash or hang, and no value under a key
  naming a secret may reach the log.
- text: testbed and clean-file text with secrets where people put them
  (under secret keys, reached through references and aliases, in lists,
  flow collections, explicit keys, values over several lines), at times
  made unparseable at a random point, goes through a whole `bremlo clean`
  run: no secret appears in the run folder, its archive, the console
  output or the uploaded results zip.
- depth: deep documents (brackets, block nesting, comments and quotes that
  mimic brackets) never crash a loader, and the nesting is measured
  exactly.
"""

import glob
import io
import json
import logging
import os
import re
import string
import subprocess
import sys
import tempfile
import warnings
import zipfile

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


# ---------------------------------------------------------------- YAML text --

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BIN = os.path.dirname(sys.executable)
IMAGES = os.path.join(ROOT, "examples", "images")
NAMED_SECRET = ["password", "tftp_password", "enable_secret", "api_token", "Secret_Key"]
# Every generated secret starts so, so that none is found by chance in the
# text a run writes of its own.
secrets = st.builds(
    lambda tail: "Zq" + tail,
    st.text(string.ascii_letters + string.digits + "-_.'\"\\/é", min_size=2, max_size=8),
)
PLAIN = re.compile(r"[A-Za-z0-9_.-]+")


def yaml_text(value):
    """A value as YAML writes it: plain when it may be, double-quoted (JSON
    is YAML) otherwise."""
    return value if PLAIN.fullmatch(value) else json.dumps(value)


def placed(kind, key, secret, pad):
    """YAML lines holding ``secret`` under ``key`` in one of the forms people
    write; and whether ``key`` then holds the secret as a scalar."""
    inner = json.dumps(secret)[1:-1]
    forms = {
        "plain": (f"{pad}{key}: {yaml_text(secret)}\n", True),
        "list-at-key-indent": (f"{pad}{key}:\n{pad}- {yaml_text(secret)}\n", False),
        "flow": (f"{pad}{key}: [x1, {yaml_text(secret)}]\n", False),
        "flow-over-lines": (f"{pad}{key}: [\n{pad}    {yaml_text(secret)},\n{pad}  ]\n", False),
        "flow-mapping": (f"{pad}{key}: {{value: {yaml_text(secret)}}}\n", False),
        "explicit-key": (f"{pad}? {key}\n{pad}: {yaml_text(secret)}\n", True),
        "continued": (f'{pad}{key}: "first\n{pad}  {inner}"\n', True),
        "block": (f"{pad}{key}: |\n{pad}  {secret}\n", True),
        "anchored": (
            f"{pad}{key}: &anchor_{key} {yaml_text(secret)}\n{pad}alias_{key}: *anchor_{key}\n",
            True,
        ),
    }
    return forms[kind]


KINDS = ["plain", "list-at-key-indent", "flow", "flow-over-lines", "flow-mapping", "explicit-key", "continued",
         "block", "anchored"]  # fmt: skip
placements = st.lists(st.tuples(st.sampled_from(KINDS), secrets), min_size=1, max_size=4)
REFERENCES = [
    "    login_{n}: '%{{testbed.devices.edge1.{key}}}'\n",
    "    logins_{n}: ['%{{testbed.devices.edge1.{key}}}', other]\n",
    "    note_{n}: 'reach %{{testbed.devices.edge1.{key}}} now'\n",
]


def files_text(tb_placed, clean_placed, refs):
    """(testbed, clean file) text: the testbed's secrets under edge1, the
    clean file's under uut, and references from the clean file to the
    testbed's scalar ones; and (file, key, secret) of each secret."""
    held = []
    testbed = (
        "testbed:\n  name: fuzz-lab\ndevices:\n  edge1:\n    alias: uut\n    os: iosxe\n    platform: cat9k\n"
    )
    scalars = []
    for n, (kind, secret) in enumerate(tb_placed):
        key = f"{NAMED_SECRET[n % len(NAMED_SECRET)]}_{n}"
        secret += f"_t{n}"  # each secret of its own, found nowhere else
        lines, scalar = placed(kind, key, secret, "    ")
        testbed += lines
        held.append(("testbed", key, secret))
        if scalar:
            scalars.append(key)
    testbed += "  edge2: {os: nxos, platform: n9k}\n"
    clean = (
        "cleaners:\n  DeviceClean:\n    module: fendra.clean\n    devices: [uut, edge2]\ndevices:\n  uut:\n"
        f"    images: [{IMAGES}/cat9k-universalk9.bin]\n"
    )
    for n, key in enumerate(scalars):
        clean += refs[n % len(refs)].format(n=n, key=key)
    for n, (kind, secret) in enumerate(clean_placed):
        key = f"{NAMED_SECRET[-1 - n % len(NAMED_SECRET)]}_c{n}"
        secret += f"_c{n}"
        clean += placed(kind, key, secret, "    ")[0]
        held.append(("clean", key, secret))
    clean += f"  edge2:\n    images: [{IMAGES}/n9k-system.bin]\n"
    return testbed, clean, held


MUTATIONS = [b"[", b"{", b"\t", b"\xff", b"*", b"!", b": ", b'"', b"'", b"# ", b"\n"]


@st.composite
def mutated(draw, text):
    """``text`` as bytes, at times made unparseable at a random point."""
    raw = text.encode()
    how = draw(st.sampled_from(["none", "none", "insert", "delete", "truncate"]))
    if how == "none":
        return raw
    at = draw(st.integers(0, len(raw) - 1))
    if how == "insert":
        return raw[:at] + draw(st.sampled_from(MUTATIONS)) + raw[at:]
    if how == "delete":
        return raw[:at] + raw[at + 1 :]
    return raw[:at]


def forms_of(secret):
    """The texts that show a secret: as it is, and as JSON and repr escape it."""
    return {secret, json.dumps(secret)[1:-1], repr(secret)[1:-1]}


def kept_and_shown(runinfo, archive, output, posted):
    """(where, bytes) of everything a run kept, showed and uploaded."""
    for path in glob.glob(os.path.join(runinfo, "**", "*"), recursive=True) + glob.glob(
        os.path.join(runinfo, "**", ".*"), recursive=True
    ):
        if os.path.isfile(path):
            with open(path, "rb") as fh:
                yield path, fh.read()
    for path in glob.glob(os.path.join(archive, "**", "*.zip"), recursive=True):
        with zipfile.ZipFile(path) as zf:
            for name in zf.namelist():
                yield f"{path}:{name}", zf.read(name)
    yield "console", output
    for data in posted:
        with zipfile.ZipFile(io.BytesIO(data)) as zf:
            for name in zf.namelist():
                yield f"posted:{name}", zf.read(name)


TEXT_FUZZ = settings(max_examples=int(os.environ.get("FUZZ_RUNS", "30")), deadline=None, database=None,
                     derandomize=True, suppress_health_check=list(HealthCheck))  # fmt: skip


def check_text_runs(server, scratch):
    count = [0]

    @TEXT_FUZZ
    @given(tb_placed=placements, clean_placed=st.lists(st.tuples(st.sampled_from(KINDS), secrets), max_size=2),
           refs=st.lists(st.sampled_from(REFERENCES), min_size=1, max_size=3), data=st.data())  # fmt: skip
    def run_one(tb_placed, clean_placed, refs, data):
        testbed, clean, held = files_text(tb_placed, clean_placed, refs)
        which = data.draw(st.sampled_from(["testbed", "clean"]))
        raw = {"testbed": testbed.encode(), "clean": clean.encode()}
        raw[which] = data.draw(mutated(testbed if which == "testbed" else clean))
        count[0] += 1
        base = tempfile.mkdtemp(prefix=f"run{count[0]}-", dir=scratch)
        paths = {}
        for name, content in raw.items():
            paths[name] = os.path.join(base, f"{name}.yaml")
            with open(paths[name], "wb") as fh:
                fh.write(content)
        runinfo, archive = os.path.join(base, "runinfo"), os.path.join(base, "archive")
        before = len(server.requests())
        proc = subprocess.run(
            [os.path.join(BIN, "bremlo"), "clean", "--testbed-file", paths["testbed"], "--clean-file", paths["clean"],
             "--runinfo-dir", runinfo, "--archive-dir", archive, "--no-mail", "--result-postback-url", server.url,
             "--result-postback-token", "fuzz-token", "--result-id", "F1"],
            cwd=ROOT, env={**os.environ, "NO_PROXY": "127.0.0.1"}, stdin=subprocess.DEVNULL,
            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=120, check=False,
        )  # fmt: skip
        assert proc.returncode in (0, 1), proc.stdout[-3000:]
        for crash in (b"Fatal Python error", b"Segmentation fault", b"--- Logging error ---"):
            assert crash not in proc.stdout, proc.stdout[-3000:]
        posted = [
            data
            for request in server.requests()[before:]
            for name, _, data in request.form()
            if name == "archive"
        ]
        assert posted, "no results upload"
        # A secret is one while its key still names it: a mutation that
        # broke the key's name made the value an ordinary one.
        hidden = [secret for name, key, secret in held if len(secret) >= 4 and key.encode() in raw[name]]
        for where, content in kept_and_shown(runinfo, archive, proc.stdout, posted):
            for secret in hidden:
                for form in forms_of(secret):
                    assert form.encode() not in content, (where, secret, raw[which])

    run_one()


# -------------------------------------------------------------------- depth --

DEPTH_FUZZ = settings(max_examples=40, deadline=None, database=None, derandomize=True,
                      suppress_health_check=list(HealthCheck))  # fmt: skip

# Pieces that open a level, and pieces that only look as if they did.
OPENERS = ["[", "{a: ", "- ", "k:\n", "? ", "[ # ]\n", "{b: [", "- - "]
MIMICS = ["# ]]]\n", "'[[{'", '"]}]"', "x[y]", "# [[[[\n"]


@st.composite
def deep_texts(draw, depth):
    """YAML text nesting about ``depth`` levels, its brackets mimicked by
    comments and quotes; it may well not parse."""
    pieces = []
    for level in range(depth):
        opener = draw(st.sampled_from(OPENERS))
        if opener == "k:\n":
            opener = f"k{level}:\n" + " " * (level + 1)
        pieces.append(opener)
        if draw(st.integers(0, 9)) == 0:
            pieces.append(draw(st.sampled_from(MIMICS)))
    pieces.append("x")
    return "".join(pieces)


def node_depth(node):
    """How deep a composed document nests, walked without recursion."""
    deepest, todo = 0, [(node, 1)]
    while todo:
        current, depth = todo.pop()
        if isinstance(current, yaml.SequenceNode):
            deepest = max(deepest, depth)
            todo.extend((child, depth + 1) for child in current.value)
        elif isinstance(current, yaml.MappingNode):
            deepest = max(deepest, depth)
            for key, value in current.value:
                todo.extend([(key, depth + 1), (value, depth + 1)])
    return deepest


@DEPTH_FUZZ
@given(text=st.integers(2, 60).flatmap(deep_texts))
def check_depth_is_exact(text):
    from bremlo.utils.yaml.loader import nesting_depth

    try:
        node = yaml.compose(text, Loader=yaml.SafeLoader)
    except yaml.YAMLError:
        return  # measured on documents that parse
    depth = node_depth(node) if node is not None else 0
    if depth:
        assert nesting_depth(text, depth - 1) == depth, (text, depth)


@DEPTH_FUZZ
@given(text=st.integers(1100, 4000).flatmap(deep_texts))
def check_deep_documents_never_crash(text):
    from bremlo.clean.loader import PurvaneFileLoader
    from bremlo.purvane.purvane_main import PurvaneMain
    from bremlo.topology import loader as testbed_loader
    from bremlo.utils.yaml import Loader

    with tempfile.TemporaryDirectory() as folder:
        path = os.path.join(folder, "deep.yaml")
        with open(path, "w", encoding="utf-8") as fh:
            fh.write("devices:\n  uut:\n    password: x\n    images: " + text + "\n")
        ordinary(lambda: testbed_loader.load(path))
        ordinary(lambda: Loader().load(path))
        ordinary(lambda: PurvaneFileLoader(invoke_clean=False).load(path))
        # the run folder's copy of it, masked
        sys.argv = ["purvane"]
        try:
            PurvaneMain(clean_files=[path], runinfo_dir=os.path.join(folder, "runs"), no_mail=True)
        except SystemExit:
            pass
        copies = glob.glob(os.path.join(folder, "runs", "*", "testbed.clean.yaml"))
        assert copies and not glob.glob(os.path.join(folder, "runs", "*", ".*")), os.listdir(folder)


if __name__ == "__main__":
    warnings.simplefilter("ignore")
    group = sys.argv[1] if len(sys.argv) > 1 else "graphs"
    if group == "graphs":
        check_loader_and_markup()
        check_worker_log_masking()
    elif group == "text":
        from loopback import HttpServer

        # Every run's files go under one folder that goes with the group.
        with tempfile.TemporaryDirectory(prefix="fuzz-text-") as scratch:
            server = HttpServer(os.path.join(scratch, "http"))
            try:
                check_text_runs(server, scratch)
            finally:
                server.stop()
    elif group == "depth":
        logging.disable(logging.CRITICAL)  # the refusals of every example
        check_depth_is_exact()
        check_deep_documents_never_crash()
    print(f"fuzz {group}: no crash, no hang, no leak")
