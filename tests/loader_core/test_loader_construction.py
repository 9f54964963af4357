"""Loader construction and the default cleaner class."""

import types
import warnings

import pytest
from bremlo.clean.schema import production_clean_schema


@pytest.mark.parametrize(
    "name, value",
    [
        ("__all__", ["PurvaneFileLoader"]),
        ("__purvane_infra__", True),
        ("MAX_LOAD_PASSES", 2),
        ("IGNORE_TEMPLATE", "ignore"),
        ("MERGE_TEMPLATE", "merge"),
        ("OVERRIDE_TEMPLATE", "override"),
        ("DEFAULT_PURVANE_ENTRYPOINT", "bremlo.purvane.defaults"),
        ("DEFAULT_PURVANE_CLEANER_CLS_ENTRYPOINT_KEY", "default_cleaner_class"),
        ("DEFAULT_CLEANER_CLS", "fendra.clean.DeviceClean"),
    ],
)
def test_module_constants(lc, name, value):
    assert getattr(lc, name) == value


def test_module_objects(lc):
    from bremlo.clean.loader import PurvaneFileLoader
    from bremlo.utils.fileutils import FileUtils
    from bremlo.utils.yaml import Loader

    assert PurvaneFileLoader is lc.PurvaneFileLoader
    assert lc.logger.name == "bremlo.clean.loader.loader_core"
    assert isinstance(lc.file_utils, FileUtils)
    assert lc.YamlLoader is Loader
    assert issubclass(lc.PurvaneFileLoader, lc.BasePurvaneFileLoader)
    assert issubclass(lc.BasePurvaneFileLoader, Loader)


def test_import_keeps_setuptools_notice_away(tmp_path):
    """Importing the loader under -W error must not trip on pkg_resources."""
    import subprocess
    import sys

    code = "import bremlo.clean.loader.loader_core as m; print(m.iter_entry_points.__module__)"
    out = subprocess.run(
        [sys.executable, "-W", "error", "-c", code], capture_output=True, text=True, cwd=tmp_path, check=False
    )
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == "pkg_resources"


def test_entry_points_are_bound_on_first_read(tmp_path):
    """pkg_resources is imported by the default-cleaner lookup, not by the
    module's import; the bound name is then a plain, replaceable attribute."""
    import subprocess
    import sys

    code = (
        "import sys, bremlo.clean.loader.loader_core as m\n"
        "print('pkg_resources' in sys.modules)\n"
        "first = m.iter_entry_points\n"
        "print('iter_entry_points' in vars(m), first is sys.modules['pkg_resources'].iter_entry_points)\n"
        "m.iter_entry_points = 'replaced'\n"
        "print(m.iter_entry_points)\n"
        "try:\n"
        "    m.no_such_name\n"
        "except AttributeError as exc:\n"
        "    print(exc)\n"
    )
    out = subprocess.run(
        [sys.executable, "-W", "error", "-c", code],
        capture_output=True,
        text=True,
        cwd=tmp_path,
        check=False,
        timeout=60,
    )
    assert out.returncode == 0, out.stderr
    assert out.stdout.splitlines() == [
        "False",
        "True True",
        "replaced",
        "module 'bremlo.clean.loader.loader_core' has no attribute 'no_such_name'",
    ]


def test_plain_loader_has_no_testbed(lc):
    loader = lc.PurvaneFileLoader()
    assert loader.testbed is None
    assert loader.markupprocessor.testbed is None
    assert loader._testbed_device_alias_to_name == {}
    assert loader.invoke_clean is True
    assert loader.logical_testbed_file is None
    assert loader.device_name_to_group is None
    assert loader.bringup_class_name is None
    assert loader.schema is production_clean_schema
    # Hooks are the instance's own bound methods.
    assert loader.preprocessor == loader.pre_process_content
    assert loader.postprocessor == loader.post_process_content


def test_constructor_stores_arguments(lc, testbed):
    loader = lc.PurvaneFileLoader(testbed=testbed, invoke_clean=False, logical_testbed_file="x.yaml")
    assert loader.testbed is testbed
    assert loader.markupprocessor.testbed is testbed
    assert loader.invoke_clean is False
    assert loader.logical_testbed_file == "x.yaml"
    assert loader._testbed_device_alias_to_name == {"r1-alias": "R1"}


@pytest.mark.parametrize("schema", [None, {}, ""])
def test_empty_schema_means_production_schema(lc, schema):
    assert lc.BasePurvaneFileLoader(schema).schema is production_clean_schema


def test_own_schema_and_preprocessor_are_used(lc, testbed):
    seen = []

    def schema(content):
        seen.append("schema")
        return content

    def pre(content, locations):
        seen.append("pre")
        return content

    loader = lc.BasePurvaneFileLoader(schema, preprocessor=pre, testbed=testbed)
    content = loader.load({"platforms": {"cat9k": {"images": ["a"]}}, "cleaners": {}})
    assert seen == ["pre", "schema"]
    # The own pre-processor replaces the platform expansion.
    assert content["platforms"] == {"cat9k": {"images": ["a"]}}


def test_subclass_post_processor_override_is_registered(lc):
    class Mine(lc.PurvaneFileLoader):
        def post_process_content(self, content):
            content = super().post_process_content(content)
            content["seen"] = True
            return content

    assert Mine().load()["seen"] is True


@pytest.mark.parametrize(
    "make, message",
    [
        (lambda lc: lc.PurvaneFileLoader(schema=production_clean_schema), "schema"),
        (lambda lc: lc.PurvaneFileLoader(production_clean_schema), "schema"),
        (
            lambda lc: lc.PurvaneFileLoader(default_cleaner_cls="fendra.clean.DeviceClean"),
            "'fendra.clean.DeviceClean': not a class",
        ),
        (lambda lc: lc.BasePurvaneFileLoader(default_cleaner_cls=42), "42: not a class"),
    ],
)
def test_construction_type_errors(lc, make, message):
    with pytest.raises(TypeError) as info:
        make(lc)
    assert message in str(info.value)


# ----------------------------------------------------------- default cleaner


class FakeEntryPoint:
    def __init__(self, name, module_name="pkg.mod", obj=None, error=None):
        self.name = name
        self.module_name = module_name
        self._obj = obj
        self._error = error

    def load(self):
        if self._error:
            raise self._error
        return self._obj


@pytest.fixture
def entry_points(lc, monkeypatch):
    """Replace the loader's entry-point lookup with a list of fakes."""
    group = []
    calls = []

    def iter_entry_points(group=None, name=None):
        calls.append(group)
        return iter(entries)

    entries = group
    monkeypatch.setattr(lc, "iter_entry_points", iter_entry_points)
    return types.SimpleNamespace(entries=group, calls=calls)


class Found:
    pass


def test_given_class_is_used_without_lookup(lc, entry_points):
    entry_points.entries.append(FakeEntryPoint("other"))
    loader = lc.PurvaneFileLoader(default_cleaner_cls=Found)
    assert loader.default_cleaner_cls is Found
    assert entry_points.calls == []


def test_installed_entry_point_is_found(lc, logs):
    """The stand-in device library registers its cleaner as an entry point."""
    from fendra.clean import DeviceClean

    loader = lc.PurvaneFileLoader()
    assert loader.default_cleaner_cls is DeviceClean
    assert logs.messages("DEBUG") == ["Loading default default_cleaner_class from fendra.clean"]
    assert loader.default_cleaner_cls is DeviceClean
    assert len(logs.messages("DEBUG")) == 1  # cached: no second lookup


def test_unknown_entry_point_name_fails_every_read(lc, entry_points, monkeypatch):
    entry_points.entries.extend([FakeEntryPoint("other"), FakeEntryPoint("default_cleaner_class", obj=Found)])
    loader = lc.PurvaneFileLoader()
    for _ in range(2):
        with pytest.raises(ValueError, match="^Unknown bremlo.clean.loader.loader_core entrypoint: other$"):
            _ = loader.default_cleaner_cls
    assert loader._default_cleaner_cls is None


def test_failing_entry_point_warns_and_falls_back(lc, entry_points):
    from fendra.clean import DeviceClean

    entry_points.entries.append(
        FakeEntryPoint("default_cleaner_class", "broken.mod", error=RuntimeError("boom"))
    )
    loader = lc.PurvaneFileLoader()
    with pytest.warns(ImportWarning) as record:
        assert loader.default_cleaner_cls is DeviceClean
    assert [str(w.message) for w in record] == [
        "Could not load default_cleaner_class from broken.mod. Caught: \nboom"
    ]
    assert loader._default_cleaner_cls is DeviceClean


def test_next_entry_point_after_a_failure(lc, entry_points):
    entry_points.entries.extend(
        [
            FakeEntryPoint("default_cleaner_class", error=ImportError("gone")),
            FakeEntryPoint("default_cleaner_class", obj=Found),
        ]
    )
    with pytest.warns(ImportWarning):
        assert lc.PurvaneFileLoader().default_cleaner_cls is Found


def test_nothing_found_returns_none_and_retries(lc, entry_points, monkeypatch):
    monkeypatch.setattr(lc, "DEFAULT_CLEANER_CLS", "no_such_library.clean.DeviceClean")
    loader = lc.PurvaneFileLoader()
    assert loader.default_cleaner_cls is None
    assert loader.default_cleaner_cls is None
    assert entry_points.calls == ["bremlo.purvane.defaults"] * 2


def test_fallback_missing_class_returns_none(lc, entry_points, monkeypatch):
    monkeypatch.setattr(lc, "DEFAULT_CLEANER_CLS", "fendra.clean.NoSuchCleaner")
    assert lc.PurvaneFileLoader().default_cleaner_cls is None


def test_fallback_other_error_propagates(lc, entry_points, monkeypatch):
    def broken(name):
        raise RuntimeError("broken library")

    monkeypatch.setattr(lc, "import_from_name", broken)
    with pytest.raises(RuntimeError, match="broken library"):
        _ = lc.PurvaneFileLoader().default_cleaner_cls


@pytest.mark.parametrize("falsy", [0, "", False, None])
def test_false_values_are_stored_and_trigger_lookup(lc, entry_points, falsy):
    entry_points.entries.append(FakeEntryPoint("default_cleaner_class", obj=Found))
    loader = lc.PurvaneFileLoader(default_cleaner_cls=Found)
    loader.default_cleaner_cls = falsy
    assert loader._default_cleaner_cls is falsy
    assert loader.default_cleaner_cls is Found


def test_setter_keeps_old_value_on_error(lc):
    loader = lc.PurvaneFileLoader(default_cleaner_cls=Found)
    with pytest.raises(TypeError, match="^'x': not a class$"):
        loader.default_cleaner_cls = "x"
    assert loader.default_cleaner_cls is Found


def test_non_class_from_entry_point_is_cached(lc, entry_points):
    marker = object()
    entry_points.entries.append(FakeEntryPoint("default_cleaner_class", obj=marker))
    loader = lc.PurvaneFileLoader()
    assert loader.default_cleaner_cls is marker
    entry_points.entries.clear()
    assert loader.default_cleaner_cls is marker


def test_property_docs(lc):
    prop = lc.BasePurvaneFileLoader.__dict__["default_cleaner_cls"]
    assert prop.__doc__.startswith("default_cleaner_cls property")
    assert prop.fset.__doc__ == "default_cleaner_cls property setter"
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        assert lc.BasePurvaneFileLoader.process_groups.__doc__.startswith("process groups")
