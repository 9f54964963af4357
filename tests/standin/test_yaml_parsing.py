"""The framework's YAML parsing under the testbed and clean-file loaders: the
nesting measured exactly before the compiled parser sees the text, and
parse errors that name the file, the line, the column and the character."""

import re

import pytest
import yaml
from bremlo.topology import loader as testbed_loader
from bremlo.utils.yaml import Loader
from bremlo.utils.yaml.loader import nesting_depth
from forked import run_in_child


@pytest.mark.parametrize(
    "text, depth",
    [
        ("[[[a]]]\n", 3),
        ("a:\n  b:\n    c: 1\n", 3),
        # lists at their key's indent open a level without a token of their own
        ("a:\n- b:\n  - c\n- d\n", 4),
        ("- - - a\n", 3),
        ("? - k\n: v\n", 2),
        # brackets in comments and quotes are no brackets
        ("a: [1, {b: [2]}]  # ]]]] [[[[\n", 4),
        ("a: '[[[[ ]]'\nb: \"{{{{\"\nc: x[y]\n", 1),
        ("a: [ # ]\n" * 40 + "]" * 40 + "\n", 41),
        # brackets closed on their own line, inside one left open
        ("a: [\n  [[b]], {c: [d]}, '[', \"]\",\n]\n", 4),
    ],
    ids=[
        "flow", "block", "lists-at-key-indent", "compact", "explicit-key", "comments", "quotes",
        "comments-mimic-closing", "closed-on-their-line",
    ],
)  # fmt: skip
def test_nesting_is_counted_exactly(text, depth):
    # counting stops past the limit, so a limit one short returns the depth itself
    assert nesting_depth(text, depth - 1) == depth
    assert nesting_depth(text.encode(), depth - 1) == depth
    assert nesting_depth(text, depth) <= depth


DEEP = {
    "commented-brackets": "devices:\n  uut:\n    images: " + "[ # ]\n" * 100_000,
    "brackets-on-a-line": "extra: " + "[" * 100_000 + "]" * 100_000 + "\n",
    "block-nesting": "".join(" " * i + f"k{i}:\n" for i in range(3000)),
    "compact-lists": "- " * 5000 + "x\n",
}


def load_each(path):
    """What each loader makes of the file: (class name, message) or 'loaded'."""
    outcome = {}
    for name, load in (
        ("testbed", lambda: testbed_loader.load(path)),
        ("yaml", lambda: Loader().load_arbitrary(path)),
    ):
        try:
            load()
            outcome[name] = "loaded"
        except Exception as exc:  # noqa: BLE001 - reported to the test
            outcome[name] = (type(exc).__name__, str(exc))
    return outcome


@pytest.mark.parametrize("text", DEEP.values(), ids=DEEP)
def test_deep_text_is_refused_naming_the_file(tmp_path, text):
    path = tmp_path / "deep.yaml"
    path.write_text(text)
    # in a child with a time bound: this text once crashed the interpreter
    outcome = run_in_child(load_each, str(path), patience=120)
    expected = (
        "RecursionError",
        f"{path}: the YAML text nests deeper than the interpreter's recursion limit (1000 levels)",
    )
    assert outcome == {"testbed": expected, "yaml": expected}


class Markups:
    """Resolves one markup, "%{x}"."""

    reference_pattern = re.compile(r"%\{x\}")

    def p_reference_markup(self, match, text, index, locations):
        return text.replace("%{x}", "resolved")


def deep_document(levels):
    """Mappings, then lists, nested `levels` deep in all, a markup at the bottom."""
    half = levels // 2
    mappings = "".join(" " * i + "k:\n" for i in range(half))
    return (
        mappings
        + " " * half
        + "k: "
        + "[" * (levels - half - 1)
        + "'%{x}'"
        + "]" * (levels - half - 1)
        + "\n"
    )


def merge_deep(paths):
    """Loads and merges the files (copies, merges, markups), then walks down."""
    node, levels = Loader(markupprocessor=Markups()).load(*paths), 0
    while isinstance(node, (dict, list)):
        node, levels = node["k"] if isinstance(node, dict) else node[0], levels + 1
    return levels, node


def test_text_under_the_limit_is_merged_copied_and_resolved_at_any_depth(tmp_path):
    # Under the recursion limit, yet deeper than a walk that recursed could
    # go below the frames of the test itself.
    levels = 950
    first, second = tmp_path / "a.yaml", tmp_path / "b.yaml"
    first.write_text(deep_document(levels))
    second.write_text(deep_document(levels))
    assert run_in_child(merge_deep, [str(first), str(second)], patience=120) == (levels, "resolved")


@pytest.mark.parametrize(
    "raw, message",
    [
        (b"devices:\n\tuut: {}\n", "found character '\\t' that cannot start any token\n  in \"{path}\", line 2, column 1"),
        (b"devices:\n  uut: {images: [a\xff]}\n", "#x00ff: invalid start byte\n  in \"{path}\", line 2, column 19"),
        (b"devices:\n  uut: {os: a\x00}\n", "#x0000: special characters are not allowed\n  in \"{path}\", line 2, column 14"),
        # a password written where it reads as an alias, a tag, a number
        (b"devices:\n  uut: {password: *hunter2}\n",
         "found undefined alias '...'\n  in \"{path}\", line 2, column 19"),
        (b"devices:\n  uut: {password: !hunter2 x}\n",
         "could not determine a constructor for the tag '...'\n  in \"{path}\", line 2, column 19"),
        (b"devices:\n  uut: {password: !!int hunter2}\n", 'a tagged value of "{path}" could not be read (ValueError)'),
        (b"devices: [uut,\n  password: hunter2\n",
         "expected ',' or ']', but got '<stream end>'\n  in \"{path}\", line 3, column 1"),
    ],
    ids=["tab", "not-utf-8", "nul", "alias", "tag", "int", "flow"],
)  # fmt: skip
@pytest.mark.parametrize("which", ["testbed", "yaml"])
def test_parse_error_names_the_file_line_column_and_character(tmp_path, raw, message, which):
    path = tmp_path / "broken.yaml"
    path.write_bytes(raw)
    load = testbed_loader.load if which == "testbed" else Loader().load_arbitrary
    with pytest.raises(yaml.YAMLError) as info:
        load(str(path))
    text = str(info.value)
    assert message.format(path=path) in text
    # no snippet of the failed line, which may hold a password
    assert "hunter2" not in text and "^" not in text


def test_testbed_from_a_file_url_is_named_as_given(tmp_path):
    path = tmp_path / "lab.yaml"
    path.write_text("devices:\n  R1: {os: iosxe}\n  R2: [\n")
    with pytest.raises(yaml.YAMLError, match=f'in "{path.as_uri()}", line 4, column 1'):
        testbed_loader.load(path.as_uri())
    path.write_text("devices:\n  R1: {os: iosxe}\n")
    testbed = testbed_loader.load(path.as_uri())
    assert testbed.name == "lab" and list(testbed.devices) == ["R1"]
