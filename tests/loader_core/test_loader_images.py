"""Image forms, their checks, base_dir expansion and command-line images."""

import copy
import os
import subprocess
import sys

import pytest


@pytest.fixture
def loader(lc, testbed):
    return lc.PurvaneFileLoader(testbed=testbed)


# ------------------------------------------------------------------ checks


def test_list_and_role_checks_warn_in_order(loader, tmp_path, logs):
    present = tmp_path / "present.bin"
    present.write_text("x")
    info = {
        "images": {
            "k1": "/images/k1",
            "k2": [],
            "k3": None,
            "k4": ["host:/remote.bin", "http://srv/x.bin", str(present), "/images/k4"],
        }
    }
    assert loader._load_image_dict(device_name="R1", device_info=info, done_loading="flag") == "flag"
    assert logs.messages("WARNING") == [
        "Cannot verify existence of image '/images/k1' for device 'R1'",
        "No clean image provided for device R1 role k2",
        "Cannot verify existence of image '/images/k4' for device 'R1'",
    ]
    assert info["images"]["k1"] == "/images/k1"


def test_best_effort_loader_skips_empty_role_warning(lc, logs):
    loader = lc.PurvaneFileLoader(invoke_clean=False)
    loader._load_role_based_image_list(device_name="R1", device_info={}, image_role="k1", images=[])
    loader._load_role_based_image_dict(
        device_name="R1", device_info={}, image_role="k1", images={"file": []}, done_loading=True
    )
    assert logs.messages("WARNING") == []


def test_remote_images_are_never_checked(loader, monkeypatch, lc, logs):
    monkeypatch.setattr(lc.file_utils, "is_local", lambda image: False)
    loader._load_image_list(device_name="R1", device_info={"images": ["/images/a"]})
    assert logs.messages("WARNING") == []


def test_text_images_checked_as_one_image(loader, logs):
    loader._load_image_list(device_name="R1", device_info={"images": "/images/a"})
    assert logs.messages("WARNING") == ["Cannot verify existence of image '/images/a' for device 'R1'"]


@pytest.mark.parametrize(
    "role_images, expected, expands",
    [
        ({"file": ["x:/a"], "base_dir": None, "transfer_options": {}}, {"file": ["x:/a"]}, False),
        (
            {"file": ["x:/a"], "base_dir": "", "transfer_options": {"a": 1}},
            {"file": ["x:/a"], "transfer_options": {"a": 1}},
            False,
        ),
        ({"base_dir": "DIR"}, {}, True),
        (
            {"base_dir": "DIR", "include": ".*", "file": ["x:/first"]},
            {"include": ".*", "file": ["x:/first", "LISTED"]},
            True,
        ),
        ({"base_dir": "DIR", "include": "image1"}, {"include": "image1"}, True),
        (
            {"base_dir": "DIR", "include": ".*", "exclude": ".*image2"},
            {"include": ".*", "exclude": ".*image2", "file": ["IMG1"]},
            True,
        ),
        (
            {"base_dir": "DIR", "include": ".*image", "cardinality": 2, "transfer_options": None},
            {"include": ".*image", "cardinality": 2, "transfer_options": None, "file": ["LISTED"]},
            True,
        ),
    ],
)
def test_role_based_specification(loader, tmp_path, role_images, expected, expands):
    directory = tmp_path / "imgs"
    directory.mkdir()
    for name in ("image1", "image2"):
        (directory / name).write_text(name)
    (directory / "subdir").mkdir()
    # Regular files only, in the directory's own listing order.
    listed = [f"file://{directory}/{n}" for n in os.listdir(directory) if n != "subdir"]

    def fill(value):
        if isinstance(value, list):
            out = []
            for v in value:
                out.extend(
                    listed if v == "LISTED" else [f"file://{directory}/image1"] if v == "IMG1" else [v]
                )
            return out
        return str(directory) if value == "DIR" else value

    role_images = {k: fill(v) for k, v in role_images.items()}
    flag = loader._load_role_based_image_dict(
        device_name="R1", device_info={}, image_role="sys", images=role_images, done_loading=True
    )
    assert role_images == {k: fill(v) for k, v in expected.items()}
    assert flag is (not expands)


def test_base_dir_result_and_flag_passthrough(loader, tmp_path):
    run = loader._load_role_based_image_dict
    assert (
        run(
            device_name="R1",
            device_info={},
            image_role="r",
            images={"base_dir": str(tmp_path)},
            done_loading=True,
        )
        is False
    )
    assert (
        run(device_name="R1", device_info={}, image_role="r", images={"file": ["x:/a"]}, done_loading=False)
        is False
    )
    assert (
        run(device_name="R1", device_info={}, image_role="r", images={"file": ["x:/a"]}, done_loading=True)
        is True
    )


def test_relative_base_dir_gives_relative_file_urls(loader, tmp_path, monkeypatch):
    (tmp_path / "images").mkdir()
    (tmp_path / "images" / "a.bin").write_text("a")
    monkeypatch.chdir(tmp_path)
    role_images = {"base_dir": "images", "include": ".*"}
    loader._load_role_based_image_dict(
        device_name="R1", device_info={}, image_role="r", images=role_images, done_loading=True
    )
    assert role_images["file"] == ["file:images/a.bin"]


def test_remote_base_dir_lists_through_file_utils(loader, lc, monkeypatch, testbed):
    calls = []

    class RemoteFiles:
        def __init__(self, testbed=None):
            self.testbed = testbed

        def dir(self, location, **options):
            calls.append((self.testbed, location, options))
            return ["scp://srv/img/a.bin", "scp://srv/img/b.txt"]

    monkeypatch.setattr(lc, "FileUtils", RemoteFiles)
    role_images = {"base_dir": "scp://srv/img", "include": r".*\.bin", "transfer_options": {"timeout": 5}}
    loader._load_role_based_image_dict(
        device_name="R1", device_info={}, image_role="r", images=role_images, done_loading=True
    )
    assert role_images["file"] == ["scp://srv/img/a.bin"]
    assert calls == [(testbed, "scp://srv/img", {"timeout": 5})]


@pytest.mark.parametrize(
    "role_images, error",
    [
        ({"base_dir": "scp://srv/img", "transfer_options": None}, TypeError),
        ({"base_dir": "scp://srv/img"}, ValueError),  # the stand-in cannot reach remote servers
        ({"base_dir": "/no/such/dir", "include": ".*"}, OSError),
        ({"base_dir": "DIR", "exclude": "("}, Exception),
        ({"base_dir": "DIR", "include": ".*", "file": "notalist"}, AttributeError),
        ({"file": None}, TypeError),
    ],
)
def test_role_based_specification_errors(loader, tmp_path, role_images, error):
    (tmp_path / "a.bin").write_text("a")
    role_images = {k: (str(tmp_path) if v == "DIR" else v) for k, v in role_images.items()}
    with pytest.raises(error):
        loader._load_role_based_image_dict(
            device_name="R1", device_info={}, image_role="r", images=role_images, done_loading=True
        )


# ------------------------------------------------------------ merge rule


@pytest.mark.parametrize(
    "yaml_images, cli_images, expected, same_as",
    [
        ({"k1": ["a"]}, ["b"], ["b"], "cli"),
        ({"k1": ["a"], "k2": {"x": [1]}}, {"k2": {"x": [2]}}, {"k1": ["a"], "k2": {"x": [2]}}, "yaml"),
        (["a"], {"k1": ["b"]}, {"k1": ["b"]}, "cli"),
        (None, "text", "text", "cli"),
    ],
)
def test_get_merged_images(lc, yaml_images, cli_images, expected, same_as):
    result = lc.BasePurvaneFileLoader._get_merged_images(yaml_images, cli_images)
    assert result == expected
    assert result is (yaml_images if same_as == "yaml" else cli_images)


# ---------------------------------------------------- command-line images


def load(lc, content, image_sets, **kwargs):
    return lc.PurvaneFileLoader(invoke_clean=False, **kwargs).load(content, image_sets=image_sets)


def test_device_level_wins(lc, testbed):
    info = load(
        lc,
        {"devices": {"R1": {"images": ["a"]}}},
        [{"os": {"iosxe": ["b"]}, "device": {"R1": ["c"]}}],
        testbed=testbed,
    )
    assert info["devices"]["R1"]["images"] == ["c"]


def test_role_mappings_accumulate(lc, testbed):
    info = load(
        lc,
        {"devices": {"R1": {"images": {"k1": ["a"], "k2": ["b"]}}}},
        [{"os": {"iosxe": {"k1": ["x"]}}, "device": {"R1": {"k2": ["y"]}}}],
        testbed=testbed,
    )
    assert info["devices"]["R1"]["images"] == {"k1": ["x"], "k2": ["y"]}


def test_last_level_decides_form(lc, testbed):
    content = {"groups": {"G": {"devices": ["R1"]}}, "devices": {"R1": {}}}
    info = load(lc, content, [{"platform": {"cat9k": {"k": ["p"]}}, "group": {"G": ["g"]}}], testbed=testbed)
    assert info["devices"]["R1"]["images"] == ["g"]


def test_alias_key_and_later_sets(lc, testbed):
    sets = [
        {"device": {"r1-alias": ["one"]}},
        {"device": {"R1": None}},
        {"device": {"R1": ["two"], "R9": ["x"]}},
    ]
    info = load(lc, {"devices": {"R1": {}, "R2": {}}}, sets, testbed=testbed)
    assert info["devices"]["R1"]["images"] == ["two"]
    assert info["devices"]["R2"]["images"] == []
    assert "R9" not in info["devices"]


def test_without_testbed_only_group_and_device_levels(lc):
    content = {"groups": {"G": {"devices": ["R2"]}}, "devices": {"R1": {}}}
    sets = [
        {"os": {"iosxe": ["o"]}, "platform": {"cat9k": ["p"]}, "group": {"G": ["g"]}, "device": {"R1": ["d"]}}
    ]
    info = load(lc, content, sets)
    assert info["devices"]["R1"]["images"] == ["d"]
    assert info["devices"]["R2"]["images"] == ["g"]


def test_logical_testbed_file_gives_os_and_platform(lc, tmp_path):
    logical = tmp_path / "logical.yaml"
    logical.write_text("devices:\n  L1: {os: iosxe}\n  L2: {platform: cat9k}\n")
    sets = [{"os": {"iosxe": ["o"]}, "platform": {"cat9k": ["p"]}}]
    info = load(lc, {"devices": {"L1": {}, "L2": {}}}, sets, logical_testbed_file=str(logical))
    assert info["devices"]["L1"]["images"] == ["o"]
    assert info["devices"]["L2"]["images"] == ["p"]


def test_broken_logical_testbed_fails_even_without_images(lc, tmp_path):
    with pytest.raises(OSError):
        load(lc, {"devices": {"L1": {}}}, [], logical_testbed_file=str(tmp_path / "absent.yaml"))


@pytest.mark.parametrize("image_sets", [None, [], [{"device": {"R1": ["x"]}}, 5], {"device": {"R1": ["x"]}}])
def test_invalid_or_empty_image_sets_change_nothing(lc, image_sets):
    assert load(lc, {"devices": {"R1": {"images": ["a"]}}}, image_sets)["devices"]["R1"]["images"] == ["a"]


def test_devices_get_their_own_copies(lc, testbed, tmp_path):
    """One image set entry reaching several devices is copied per device."""
    directory = tmp_path / "imgs"
    directory.mkdir()
    (directory / "sys.bin").write_text("s")
    image_sets = [
        {"os": {"nxos": {"sys": {"base_dir": str(directory), "include": ".*"}}}},
        {"platform": {"cat9k": ["shared.bin"]}},
    ]
    pristine = copy.deepcopy(image_sets)
    content = {"devices": {"R1": {}, "R2": {}, "R3": {}, "R4": {"images": {"boot": ["b"]}}}}
    info = lc.PurvaneFileLoader(testbed=testbed, invoke_clean=False).load(content, image_sets=image_sets)
    devices = info["devices"]
    url = f"file://{directory}/sys.bin"
    assert devices["R3"]["images"] == {"sys": {"include": ".*", "file": [url]}}
    assert devices["R4"]["images"] == {"boot": ["b"], "sys": {"include": ".*", "file": [url]}}
    assert devices["R3"]["images"]["sys"] is not devices["R4"]["images"]["sys"]
    devices["R1"]["images"].append("only-R1")
    assert devices["R2"]["images"] == ["shared.bin"]
    assert image_sets == pristine


# Run in a child: image data that once crashed the interpreter must not take
# the test session down with it.
SELF_CONTAINED_IMAGES = """
from bremlo.clean.loader import PurvaneFileLoader
images = {"boot": ["x:/a"]}
images["again"] = images
info = PurvaneFileLoader(invoke_clean=False).load({"devices": {"R1": {}}}, image_sets=[{"device": {"R1": images}}])
copied = info["devices"]["R1"]["images"]
print(copied is not images and copied["again"] is copied and copied["boot"] == ["x:/a"])
"""

DEEPLY_NESTED_IMAGES = """
from bremlo.clean.loader import PurvaneFileLoader
images = ["x:/a"]
for _ in range(200000):
    images = [images]
try:
    PurvaneFileLoader(invoke_clean=False).load({"devices": {"R1": {}}}, image_sets=[{"device": {"R1": images}}])
except RecursionError:
    print(True)
"""


@pytest.mark.parametrize("code", [SELF_CONTAINED_IMAGES, DEEPLY_NESTED_IMAGES], ids=["cycle", "deep"])
def test_image_set_copies_never_crash(tmp_path, code):
    out = subprocess.run(
        [sys.executable, "-W", "ignore", "-c", code],
        check=False,
        capture_output=True,
        text=True,
        cwd=tmp_path,
    )
    assert (out.returncode, out.stdout.strip()) == (0, "True"), out.stderr
