"""Clean files and testbeds whose sections have the wrong shape fail with the
error their use raises, its message naming the file, the key and the shape
wanted; documents that contain themselves or whose aliases expand without
bound are refused naming the file (in a child process: a fault there used
to end the interpreter)."""

import subprocess
import sys
import textwrap

import pytest
from bremlo.topology import loader as testbed_loader


@pytest.mark.parametrize(
    "text, error, fragments",
    [
        (
            "devices: [R1, R2]\n",
            AttributeError,
            ["section 'devices' is a list", "expected a mapping of device names"],
        ),
        (
            "platforms: [cat9k]\n",
            AttributeError,
            ["section 'platforms' is a list", "expected a mapping of platform names"],
        ),
        (
            "devices:\n  R1: [a.bin]\n",
            AttributeError,
            [
                "device 'R1' in section 'devices' is a list",
                "expected a mapping of the device's clean settings",
            ],
        ),
        (
            "cleaners:\n  CleanerA: labclean.CleanerA\n",
            AttributeError,
            ["cleaner 'CleanerA' in section 'cleaners' is a str"],
        ),
        (
            "clean_devices: 5\n",
            TypeError,
            ["section 'clean_devices' is an int", "expected a list of device names"],
        ),
    ],
    ids=["devices-list", "platforms-list", "device-entry-list", "cleaner-entry-text", "clean-devices-int"],
)
def test_wrong_shapes_name_file_key_and_shape(lc, testbed, write_yaml, text, error, fragments):
    path = write_yaml(text)
    with pytest.raises(error) as info:
        lc.PurvaneFileLoader(testbed=testbed).load(path)
    message = str(info.value)
    assert message.startswith(f"{path}: ")
    for fragment in fragments:
        assert fragment in message


def test_wrong_shape_in_a_mapping_source_is_named_as_clean_content(lc):
    with pytest.raises(AttributeError, match="^clean content: section 'devices' is a list"):
        lc.PurvaneFileLoader().load({"devices": ["R1"]})


@pytest.mark.parametrize(
    "entry, error",
    [("5", TypeError), ("lab-router", ValueError), ("[a, b]", ValueError)],
    ids=["int", "text", "list"],
)
def test_testbed_device_of_wrong_shape_names_file_and_device(tmp_path, entry, error):
    path = tmp_path / "tb.yaml"
    path.write_text(f"testbed: {{name: lab}}\ndevices:\n  R1: {{os: iosxe}}\n  R2: {entry}\n")
    with pytest.raises(error) as info:
        testbed_loader.load(str(path))
    assert f"{path}: device 'R2' in section 'devices'" in str(info.value)
    assert "expected a mapping of the device's settings" in str(info.value)


def test_testbed_devices_as_a_list_names_the_section(tmp_path):
    path = tmp_path / "tb.yaml"
    path.write_text("devices: [R1]\n")
    with pytest.raises(AttributeError, match="section 'devices' is a list"):
        testbed_loader.load(str(path))


BOMB = "".join(
    f"{name}: &{name} [{', '.join([f'*{prev}'] * 10) if prev else ', '.join(['x'] * 10)}]\n"
    for prev, name in zip([None, *"abcdefgh"], "abcdefghi")
)

CHILD = """
import sys
from bremlo.clean.loader import loader_core
try:
    loader_core.PurvaneFileLoader(invoke_clean=False).load(sys.argv[1])
except BaseException as exc:
    print(type(exc).__name__ + ": " + str(exc))
"""


@pytest.mark.parametrize(
    "text, expected",
    [
        ("devices:\n  R1: &r {images: [a.bin], again: *r}\n", "RecursionError: {path}: the YAML document contains "
         "itself at 'devices.R1.again'"),
        ("loop: &x [*x]\n", "RecursionError: {path}: the YAML document contains itself at 'loop[0]'"),
        (BOMB, "ValueError: {path}: the YAML aliases at 'f' expand to more than 1000000 values"),
        ("devices:\n  R1: {images: " + "[" * 5000 + "]" * 5000 + "}\n", "RecursionError: "),
    ],
    ids=["device-contains-itself", "list-contains-itself", "alias-bomb", "deep-nesting"],
)  # fmt: skip
def test_graph_clean_files_are_refused_naming_the_file(tmp_path, text, expected):
    path = tmp_path / "clean.yaml"
    path.write_text(text)
    proc = subprocess.run(
        [sys.executable, "-c", textwrap.dedent(CHILD), str(path)],
        capture_output=True,
        text=True,
        timeout=60,
    )
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.startswith(expected.format(path=path)), proc.stdout
