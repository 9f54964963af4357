"""The load pipeline: sources, aliases, passes, platforms and the bringup entry."""

import subprocess
import sys

import pytest
import yaml


def test_no_source_gives_empty_cleaninfo(lc, logs):
    assert lc.PurvaneFileLoader().load() == {"cleaners": {}, "devices": {}, "bringup": {}}
    assert "None is not a valid action for templates!" in logs.messages("DEBUG")


def test_later_file_wins(lc, lab, write_yaml):
    first = write_yaml("""
        cleaners: {CleanerA: {module: labclean, devices: [R1], retries: 1}}
        devices: {R1: {images: [a.bin], timeout: 10}}
    """)
    second = write_yaml("""
        cleaners: {CleanerA: {retries: 2}}
        devices: {R1: {images: [b.bin]}}
    """)
    info = lc.PurvaneFileLoader(invoke_clean=False).load(first, second)
    assert info["devices"] == {"R1": {"images": ["b.bin"], "timeout": 10}}
    assert info["cleaners"] == {"CleanerA": {"class": lab.CleanerA, "devices": ["R1"], "retries": 2}}


def test_aliases_become_device_names(lc, lab, testbed):
    nested = {
        "clean_devices": [["r1-alias", "R2"], ["unknown"]],
        "cleaners": {"CleanerA": {"module": "labclean", "devices": ["r1-alias", "R3"]}},
        "devices": {"r1-alias": {"images": ["x:/a"]}, "stray": {"images": ["x:/b"]}},
    }
    flat = {"clean_devices": ["r1-alias", ["r1-alias"]]}
    info = lc.PurvaneFileLoader(testbed=testbed).load(nested)
    assert info["clean_devices"] == [["R1", "R2"], ["unknown"]]
    assert info["cleaners"]["CleanerA"]["devices"] == ["R1", "R3"]
    # R3, cleaned with no entry of its own, gets one with no images.
    assert list(info["devices"]) == ["R1", "stray", "R3"]
    assert info["devices"]["R3"] == {"images": []}
    # A list mixing names and lists is flat: only its top level is mapped.
    info = lc.PurvaneFileLoader(testbed=testbed).load(flat)
    assert info["clean_devices"] == ["R1", ["r1-alias"]]


# One device written in one file by its name and by its alias (R1 is
# r1-alias), in either order: the entries merge level by level, the later
# one winning where both set a key, as two files' entries would.
NAMED = ("R1", "{timeout: 900, reload: true, images: [old.bin], opts: {a: 1, b: 1}}")
ALIASED = ("r1-alias", "{images: [a.bin], opts: {b: 2}}")


@pytest.mark.parametrize(
    "first, second, merged",
    [
        (NAMED, ALIASED, {"images": ["a.bin"], "opts": {"a": 1, "b": 2}}),
        (ALIASED, NAMED, {"images": ["old.bin"], "opts": {"a": 1, "b": 1}}),
        (NAMED, ("r1-alias", ""), {"images": ["old.bin"], "opts": {"a": 1, "b": 1}}),
    ],
    ids=["name-first", "alias-first", "null-alias-entry"],
)
def test_a_device_written_by_name_and_by_alias_keeps_both_entries(
    lc, testbed, write_yaml, logs, first, second, merged
):
    entries = [f"  {key}: {entry}\n" for key, entry in (first, second)]
    path = write_yaml("devices:\n" + "".join(entries) + "  R2: {images: [r2.bin]}\n")
    info = lc.PurvaneFileLoader(testbed=testbed).load(path)
    assert info["devices"] == {"R1": {"timeout": 900, "reload": True, **merged}, "R2": {"images": ["r2.bin"]}}
    assert list(info["devices"]) == ["R1", "R2"]
    assert [m for m in logs.messages("WARNING") if "written both as" in m] == [
        f"{path}: device 'R1' is written both as '{first[0]}' and as '{second[0]}'; their entries are merged, "
        "the later one winning where both set a key"
    ]
    if second[1]:  # as the same entries in two files merge
        files = [write_yaml("devices:\n" + entry) for entry in entries]
        assert lc.PurvaneFileLoader(testbed=testbed).load(*files)["devices"]["R1"] == info["devices"]["R1"]


@pytest.mark.parametrize(
    "texts, devices",
    [
        (["devices:\n"], {}),
        (["devices:\n#  R1: {images: [a.bin]}\n", "cleaners: {}\n"], {}),
        (["devices: {R1: {images: [a.bin]}}\n", "devices:\n"], {"R1": {"images": ["a.bin"]}}),
        (
            ["devices:\nplatforms: {cat9k: {images: [p.bin]}}\n"],
            {"R1": {"images": ["p.bin"]}, "R2": {"images": ["p.bin"]}},
        ),
    ],
    ids=["alone", "every-entry-commented-out", "after-a-file-with-devices", "with-platforms"],
)
def test_a_devices_section_without_entries_is_an_empty_one(lc, testbed, write_yaml, texts, devices):
    info = lc.PurvaneFileLoader(testbed=testbed, invoke_clean=False).load(*map(write_yaml, texts))
    assert info["devices"] == devices
    content = {"devices": None}
    lc.PurvaneFileLoader(testbed=testbed).pre_process_content(content)
    assert content == {"devices": {}}


# A key the format does not read is warned of where the format takes no
# keys of the user's own, naming the file and the key likely meant; where it
# does (a cleaner's, a device's or a bring-up's settings, a group with
# members) nothing is said.
@pytest.mark.parametrize(
    "text, warned",
    [
        (
            "cleaner: {CleanerA: {module: labclean, devices: [R1]}}\nDevices: {R1: {}}\n",
            [
                "unknown key 'cleaner' is not read; did you mean 'cleaners'?",
                "unknown key 'Devices' is not read; did you mean 'devices'?",
            ],
        ),
        (
            "common: &c {images: [a.bin]}\ndevices: {R1: *c}\n",
            [
                "unknown key 'common' is not read; the keys of a clean file are bringup, clean_devices, "
                "cleaners, devices, groups, platforms"
            ],
        ),
        (
            "groups: {G: {device: [R1], images: [a.bin]}, H: {devices: [R2], devise: 1}}\n",
            [
                "group 'G' has no devices, platforms or os, and its key 'device' is taken as a setting of its "
                "members; did you mean 'devices'?"
            ],
        ),
        (
            "cleaners: {CleanerA: {module: labclean, devices: [R1], device: 1, timeout: 5}}\n"
            "devices: {R1: {image: a.bin, clean_devices: 1}}\nplatforms: {cat9k: {cleaner: x}}\n"
            "groups: {G: {os: [nxos], platform: x}}\nbringup: {Orchestrator: {module: labclean, devices: 1}}\n"
            "clean_devices: [R1]\n",
            [],
        ),
    ],
    ids=["top-level-typos", "no-close-key", "group-without-members", "settings-are-the-users"],
)
def test_mistyped_keys_are_warned_of_once_per_file(lc, lab, testbed, write_yaml, logs, text, warned):
    path = write_yaml(text)
    lc.PurvaneFileLoader(testbed=testbed, invoke_clean=False).load(path)
    said = [m for m in logs.messages("WARNING") if "key" in m]
    assert said == [f"{path}: {message}" for message in warned]
    # The run's later loads of the same file are quiet.
    quiet = lc.PurvaneFileLoader(testbed=testbed, invoke_clean=False)
    quiet._warn_unknown_keys = False
    quiet.load(path)
    assert [m for m in logs.messages("WARNING") if "key" in m] == said


def test_caller_mapping_is_left_alone(lc, lab, testbed):
    source = {
        "cleaners": {"CleanerA": {"module": "labclean", "devices": ["r1-alias"]}},
        "devices": {"r1-alias": None},
    }
    snapshot = yaml.safe_dump(source)
    lc.PurvaneFileLoader(testbed=testbed).load(source)
    assert yaml.safe_dump(source) == snapshot


@pytest.mark.parametrize("entry", [None, {"images": None}, {"images": []}, {"images": {}}])
def test_missing_images_become_empty_list(lc, logs, entry):
    info = lc.PurvaneFileLoader().load({"devices": {"R1": entry}})
    assert info["devices"]["R1"] == {"images": []}
    assert logs.messages("WARNING").count("No clean image provided for device R1") == 1


def test_best_effort_load_does_not_warn(lc, logs):
    info = lc.PurvaneFileLoader(invoke_clean=False).load({"devices": {"R1": None}})
    assert info["devices"]["R1"] == {"images": []}
    assert logs.messages("WARNING") == []


def test_cleaner_without_devices_fails(lc, lab):
    content = {"cleaners": {"CleanerA": {"module": "labclean"}}, "devices": {"R1": {"images": ["x:/a"]}}}
    with pytest.raises(ValueError, match="^No devices are being cleaned by 'CleanerA'$"):
        lc.PurvaneFileLoader().load(content)


@pytest.mark.parametrize(
    "timeout, shown",
    [
        ('"5"', "'5'"),
        ("1e+300", "'1e+300'"),  # YAML reads an exponent without a dot as text
        ("true", "True"),
        ("false", "False"),
        ("0", "0"),
        ("-2.5", "-2.5"),
        (".nan", "nan"),
        (".inf", "inf"),
        ("-.inf", "-inf"),
        ("1" + "0" * 400, "1" + "0" * 400),  # beyond any clock
        ("[5]", "[5]"),
    ],
)
def test_a_cleaner_timeout_must_be_a_positive_number_of_seconds(lc, lab, write_yaml, timeout, shown):
    source = write_yaml(f"cleaners: {{CleanerA: {{module: labclean, devices: [R1], timeout: {timeout}}}}}\n")
    message = f"Cleaner 'CleanerA' has a 'timeout' of {shown}: it must be a positive number of seconds"
    with pytest.raises(ValueError) as info:
        lc.PurvaneFileLoader().load(source)
    assert str(info.value) == message


@pytest.mark.parametrize("timeout, kept", [("5", 5), ("0.25", 0.25), ("1.0e+3", 1000.0), ("", None)])
def test_a_cleaner_timeout_in_seconds_is_kept(lc, lab, write_yaml, timeout, kept):
    source = write_yaml(f"cleaners: {{CleanerA: {{module: labclean, devices: [R1], timeout: {timeout}}}}}\n")
    assert lc.PurvaneFileLoader().load(source)["cleaners"]["CleanerA"]["timeout"] == kept


@pytest.mark.parametrize(
    "text, error",
    [
        ("devices: [unclosed\n", yaml.YAMLError),
        ("- just\n- a list\n", ValueError),
        ("a: !!python/object/apply:os.system [echo hi]\n", yaml.YAMLError),
        ("cleaners: {X: {module: no_such_module_here, devices: [R1]}}\n", ImportError),
        # A non-mapping section fails where the loader first walks it.
        ("devices: [R1]\n", AttributeError),
    ],
)
def test_bad_sources_raise(lc, write_yaml, text, error):
    with pytest.raises(error):
        lc.PurvaneFileLoader().load(write_yaml(text))


def test_missing_file_raises(lc, tmp_path):
    with pytest.raises(OSError):
        lc.PurvaneFileLoader().load(str(tmp_path / "absent.yaml"))


def test_markups_resolve_against_the_testbed(lc, testbed):
    content = {
        "devices": {"R3": {"images": ["img-%{testbed.devices.R3.platform}.bin"], "me": "%{testbed.self.os}"}}
    }
    info = lc.PurvaneFileLoader(testbed=testbed, invoke_clean=False).load(content)
    assert info["devices"]["R3"] == {"images": ["img-n9k.bin"], "me": "nxos"}


# ------------------------------------------------------------ load passes


def test_base_dir_runs_exactly_one_more_pass(lc, lab, tmp_path, logs):
    images = tmp_path / "images"
    images.mkdir()
    (images / "k1.bin").write_text("x")
    content = {
        "cleaners": {"CleanerA": {"module": "labclean", "devices": ["R1", "R2"]}},
        "devices": {
            "R1": {"images": {"sys": {"base_dir": str(images), "include": ".*"}}},
            "R2": {"images": ["/no/such/image.bin"]},
        },
    }
    info = lc.PurvaneFileLoader().load(content)
    assert info["devices"]["R1"]["images"]["sys"] == {"include": ".*", "file": [f"file://{images}/k1.bin"]}
    # The second pass leaves cleaners with their class and the module as text.
    assert info["cleaners"]["CleanerA"] == {
        "class": lab.CleanerA,
        "devices": ["R1", "R2"],
        "module": "labclean",
    }
    missing = "Cannot verify existence of image '/no/such/image.bin' for device 'R2'"
    assert logs.messages("WARNING").count(missing) == 2


def test_without_base_dir_one_pass(lc, lab, logs):
    content = {
        "cleaners": {"CleanerA": {"module": "labclean", "devices": ["R2"]}},
        "devices": {"R2": {"images": ["/no/such/image.bin"]}},
    }
    info = lc.PurvaneFileLoader().load(content)
    assert "module" not in info["cleaners"]["CleanerA"]
    assert len(logs.messages("WARNING")) == 1


# ------------------------------------------------------------- platforms


def test_platforms_fill_matching_devices(lc, testbed, logs):
    content = {
        "platforms": {
            "n9k": {"images": ["n.bin"], "nested": {"x": 1}},
            "CAT9K": {"images": ["never"]},
            "cat9k": {"images": ["c.bin"], "k": 5, "nested": {"x": 1, "y": 2}},
        },
        "devices": {"R1": {"images": ["own.bin"], "nested": {"x": 9}}},
    }
    loader = lc.PurvaneFileLoader(testbed=testbed, invoke_clean=False)
    info = loader.load(content)
    assert "platforms" not in info
    devices = info["devices"]
    assert devices["R1"] == {"images": ["own.bin"], "nested": {"x": 9, "y": 2}, "k": 5}
    assert devices["R2"] == {"images": ["c.bin"], "k": 5, "nested": {"x": 1, "y": 2}}
    assert devices["R3"] == devices["R4"] == {"images": ["n.bin"], "nested": {"x": 1}}
    devices["R3"]["nested"]["x"] = 7
    assert devices["R4"]["nested"]["x"] == 1
    platform_warnings = [m for m in logs.messages("WARNING") if m.startswith("Platform")]
    assert platform_warnings == ["Platform CAT9K not found in any testbed device.  Ignoring..."]


def test_platform_self_reference_resolves_per_device(lc, testbed):
    content = {"platforms": {"n9k": {"images": ["%{self}.bin"]}}}
    info = lc.PurvaneFileLoader(testbed=testbed, invoke_clean=False).load(content)
    assert info["devices"]["R3"]["images"] == ["R3.bin"]
    assert info["devices"]["R4"]["images"] == ["R4.bin"]


def test_platforms_without_testbed_are_dropped_silently(lc, logs):
    info = lc.PurvaneFileLoader(invoke_clean=False).load({"platforms": {"cat9k": {"images": ["c"]}}})
    assert info["devices"] == {} and "platforms" not in info
    assert logs.messages("WARNING") == []


@pytest.mark.parametrize("locations", [None, {"platforms": {"cat9k": {}}, "devices": {"R1": {}}}])
def test_null_device_entry_filled_by_platform(lc, testbed, monkeypatch, locations):
    # The fill helpers are only ever handed a mapping for the device entry.
    def strict(fill):
        def checked(dst, src, *location_args):
            assert isinstance(dst, dict), dst
            return fill(dst, src, *location_args)

        return checked

    monkeypatch.setattr(lc, "recursive_setdefault", strict(lc.recursive_setdefault))
    monkeypatch.setattr(lc, "recursive_location_setdefault", strict(lc.recursive_location_setdefault))
    loader = lc.PurvaneFileLoader(testbed=testbed, invoke_clean=False)
    content = {"platforms": {"cat9k": {"images": ["c.bin"]}}, "devices": {"R1": None}}
    assert loader.pre_process_content(content, locations) is content
    assert content["devices"]["R1"] == {"images": ["c.bin"]}


def test_device_without_platform_attribute_never_matches(lc, testbed):
    del testbed.devices["R2"].platform
    content = {"platforms": {"cat9k": {"k": 1}}, "devices": {}}
    lc.PurvaneFileLoader(testbed=testbed).pre_process_content(content)
    assert content["devices"] == {"R1": {"k": 1}}


def test_pre_processor_is_idempotent(lc, testbed):
    loader = lc.PurvaneFileLoader(testbed=testbed)
    content = loader.pre_process_content({"platforms": {"cat9k": {"k": 1}}, "devices": {"R3": None}})
    again = yaml.safe_dump(content)
    loader.pre_process_content(content)
    assert yaml.safe_dump(content) == again


def test_location_tree_follows_platform_fill(lc, testbed):
    loader = lc.PurvaneFileLoader(testbed=testbed)
    content = {"platforms": {"cat9k": {"k": 1}}, "devices": {"R1": {"own": 2}}}
    locations = {"platforms": {"cat9k": {"k": "line 3"}}, "devices": {}}
    loader.pre_process_content(content, locations)
    assert content["devices"] == {"R1": {"own": 2, "k": 1}, "R2": {"k": 1}}
    # R1 had no location branch: it is merged, and the tree gains no branch.
    assert locations == {"devices": {"R2": {"k": "line 3"}}}


# ---------------------------------------------------------- bringup entry


def test_bringup_entry_resolves_to_class(lc, lab):
    content = {"bringup": {"Orchestrator": {"module": "labclean", "log_level": "debug"}}}
    loader = lc.PurvaneFileLoader()
    info = loader.load(content)
    assert info["bringup"] == {"Orchestrator": {"log_level": "debug", "class": lab.Orchestrator}}
    assert list(info["bringup"]["Orchestrator"]) == ["log_level", "class"]
    assert loader.bringup_class_name == "Orchestrator"
    # A later load without a bringup entry keeps the name.
    assert loader.load()["bringup"] == {}
    assert loader.bringup_class_name == "Orchestrator"


@pytest.mark.parametrize("entry", [None, {"log_level": "info"}])
def test_unresolvable_bringup_entry_is_kept(lc, logs, entry):
    loader = lc.PurvaneFileLoader()
    assert loader.load({"bringup": {"Orchestrator": entry}})["bringup"] == {"Orchestrator": entry}
    assert "Did not find bringup class defined in clean configuration." in logs.messages("DEBUG")
    assert loader.bringup_class_name is None


def test_second_post_processing_leaves_bringup_alone(lc, lab, logs):
    loader = lc.PurvaneFileLoader()
    info = loader.load({"bringup": {"Orchestrator": {"module": "labclean"}}})
    assert loader.post_process_content(info) is info
    assert info["bringup"] == {"Orchestrator": {"class": lab.Orchestrator}}
    assert "Did not find bringup class defined in clean configuration." in logs.messages("DEBUG")


@pytest.mark.parametrize(
    "bringup, error, message",
    [
        (
            {"Orchestrator": {"module": "labclean"}, "CleanerA": {"module": "labclean"}},
            AssertionError,
            "Multiple bringup definitions found, at most one is allowed.",
        ),
        ({"Missing": {"module": "labclean"}}, AttributeError, "Missing"),
    ],
)
def test_bad_bringup_section(lc, lab, bringup, error, message):
    with pytest.raises(error, match=message):
        lc.PurvaneFileLoader().load({"bringup": bringup})


def test_two_bringup_files_rejected_even_with_assertions_off(tmp_path, lab):
    code = (
        "from bremlo.clean.loader import PurvaneFileLoader\n"
        "try:\n"
        "    PurvaneFileLoader().load({'bringup': {'A': None}}, {'bringup': {'B': None}})\n"
        "except AssertionError as exc:\n"
        "    print(exc)\n"
    )
    out = subprocess.run(
        [sys.executable, "-O", "-c", code], capture_output=True, text=True, cwd=tmp_path, check=False
    )
    assert out.stdout.strip() == "Multiple bringup definitions found, at most one is allowed.", out.stderr
