"""Stand-in framework pieces the clean-file loader stands on."""

import re
import types
import urllib.parse

import pytest
import yaml
from bremlo.clean.bases import BaseCleaner
from bremlo.clean.schema import production_clean_schema
from bremlo.utils.dicts import recursive_setdefault, recursive_update
from bremlo.utils.fileutils import FileUtils
from bremlo.utils.import_utils import import_from_name
from bremlo.utils.yaml import Loader
from bremlo.utils.yaml.utils import yaml_apply_map_to_paths


class Processor:
    reference_pattern = re.compile(r"%(\{)\s*([A-Za-z0-9_.\-]+)\s*\}")

    def __init__(self):
        self.calls = []

    def p_reference_markup(self, match, data, index, locations=None):
        self.calls.append(list(index))
        path = match.group(2)
        if path == "loop":
            return data.replace(match.group(0), "%{loop}x")  # never settles
        if path == "keep":
            return None
        return data.replace(match.group(0), path.upper())


def test_loader_merges_and_runs_hooks_in_order(tmp_path):
    order = []
    first = tmp_path / "a.yaml"
    first.write_text("a: {x: 1, y: [1]}\nb: 1\n")
    processor = Processor()
    loader = Loader(
        lambda c: order.append("schema") or c,
        preprocessor=lambda c, loc: order.append("pre") or c,
        markupprocessor=processor,
        postprocessor=lambda c: order.append("post") or c,
    )
    second = {"a": {"y": [2], "z": ["%{v}", "%{keep}"]}}
    result = loader.load(str(first), second)
    assert order == ["pre", "schema", "post"]
    assert result == {"a": {"x": 1, "y": [2], "z": ["V", "%{keep}"]}, "b": 1}
    assert ["a", "z", "0"] in processor.calls
    assert second == {"a": {"y": [2], "z": ["%{v}", "%{keep}"]}}  # sources are copied


def test_markup_rounds_are_bounded():
    loader = Loader(markupprocessor=Processor())
    result = loader.load({"k": "%{loop}"})
    assert result["k"].startswith("%{loop}") and result["k"].count("x") == 10


@pytest.mark.parametrize(
    "text, error",
    [
        ("", None),
        ("[1, 2]\n", ValueError),
        ("a: !!python/name:os.system\n", yaml.YAMLError),
        ("a: [\n", yaml.YAMLError),
    ],
)
def test_loader_sources(tmp_path, text, error):
    path = tmp_path / "s.yaml"
    path.write_text(text)
    if error is None:
        assert Loader().load(str(path)) == {} and Loader().load_arbitrary(path.as_uri()) == {}
    else:
        with pytest.raises(error):
            Loader().load(str(path))
    assert Loader().load() == {}


@pytest.mark.parametrize(
    "data, paths, expected",
    [
        ({"devices": {"a": 1, "R1": 2, "b": 3}}, [["devices"]], {"devices": {"R1": 1, "b": 3}}),
        (
            {"c": {"x": {"devices": ["a", ["a"], "z"]}}},
            [["c", None, "devices"]],
            {"c": {"x": {"devices": ["R1", ["a"], "z"]}}},
        ),
        ({"l": [["a", "q"], ["a"]]}, [["l", None]], {"l": [["R1", "q"], ["R1"]]}),
        ({"a": 1, "k": 2}, [[]], {"R1": 1, "k": 2}),
        ({"x": 1}, [["missing", None, "devices"]], {"x": 1}),
    ],
)
def test_yaml_apply_map_to_paths(data, paths, expected):
    yaml_apply_map_to_paths(data, paths, {"a": "R1"})
    assert data == expected and list(data) == list(expected)


def test_dict_helpers():
    dst = {"a": {"x": 1, "l": [1]}, "keep": 1}
    assert recursive_update(dst, {"a": {"y": 2, "l": [2]}}) is dst
    assert dst == {"a": {"x": 1, "l": [2], "y": 2}, "keep": 1}
    recursive_update(dst, {"a": {"l": [3]}}, list_extend=True)
    assert dst["a"]["l"] == [2, 3]
    src = {"a": {"x": 9, "z": [1]}, "new": {"n": 1}}
    filled = recursive_setdefault({"a": {"x": 1}}, src)
    assert filled == {"a": {"x": 1, "z": [1]}, "new": {"n": 1}}
    assert filled["new"] is not src["new"] and filled["a"]["z"] is not src["a"]["z"]
    assert recursive_setdefault(None, src) == src


def test_import_from_name():
    assert import_from_name("os.path.join") is __import__("os").path.join
    with pytest.raises(ImportError):
        import_from_name("no_such_pkg_xyz.Thing")
    with pytest.raises(AttributeError):
        import_from_name("fendra.clean.NoSuchThing")


def test_file_utils(tmp_path):
    (tmp_path / "a.bin").write_text("a")
    utils = FileUtils()
    assert utils.is_local("/x") and utils.is_local("file:///x") and not utils.is_local("scp://h/x")
    # the scheme is the one urlsplit takes, for locations it reads oddly too
    odd = [
        "C:\\x",
        " \x01http://h/x",
        "ht\ttp://h/x",
        "1x://h",
        "a b:c",
        "rel/x:y",
        ":x",
        "a+b.c-d:x",
        "TFTP:",
    ]
    assert [utils.is_local(text) for text in odd] == [
        urllib.parse.urlsplit(text).scheme in ("", "file") for text in odd
    ]
    assert utils.dir(tmp_path.as_uri()) == [f"file://{tmp_path}/a.bin"]
    with pytest.raises(ValueError, match="remote listing not supported"):
        utils.dir("scp://h/x")


def test_schema_imports_modules_and_checks_sections():
    content = {"cleaners": {"C": {"module": "fendra.clean"}}, "bringup": {"B": None}, "devices": None}
    assert production_clean_schema(content)["cleaners"]["C"]["module"].__name__ == "fendra.clean"
    with pytest.raises(ValueError):
        production_clean_schema({"groups": []})
    with pytest.raises(ImportError):
        production_clean_schema({"cleaners": {"C": {"module": "no_such_pkg_xyz"}}})


def test_device_clean_loads_and_verifies(tmp_path):
    import contextlib

    from fendra.clean import DeviceClean

    image = tmp_path / "sys.bin"
    image.write_bytes(b"image")
    store = tmp_path / "store"
    names = []

    class Recorder:
        def start(self, name):
            names.append(name)
            return contextlib.nullcontext()

    cleaner = BaseCleaner(
        **{
            "class": "fendra.clean.DeviceClean",
            "module": "fendra.clean",
            "devices": ["R1"],
            "storage_dir": str(store),
        }
    )
    assert isinstance(cleaner.cleaner, DeviceClean)
    dev = types.SimpleNamespace(
        name="R1", clean={"images": {"sys": {"file": [image.as_uri()]}, "x": "http://h/r.bin"}}
    )
    cleaner.cleaner.clean(dev, steps=Recorder())
    assert (store / "R1" / "sys.bin").read_bytes() == b"image"
    assert names == [f"Load image {image.as_uri()}", "Load image http://h/r.bin"]
    dev.clean["images"] = [str(tmp_path / "missing.bin")]
    with pytest.raises(FileNotFoundError):
        cleaner.clean(dev)
