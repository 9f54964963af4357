"""Testbed and clean files whose aliases make a cycle or expand without
bound, files nested about as deep as the interpreter's recursion limit, and
files that cannot be parsed: the whole command ends with status 1, a
message naming the file, the run folder and its archive, and no secret of
the files in the clear."""

import itertools
import os
import sys
import time

import pytest
from wholerun import ORCHESTRATORS, example, zip_names

PASSWORD = "en-pa55-in-clear"
TESTBED = (
    "testbed: {name: lab}\n"
    f"devices:\n  edge1: {{alias: uut, os: iosxe, platform: cat9k, enable_password: {PASSWORD}}}\n"
)
CYCLE = "loop: &x [*x]\n"


def alias_bomb(levels=9, width=10):
    """Aliases nesting `levels` deep, `width` uses each: width**levels values."""
    names = [chr(ord("a") + i) for i in range(levels)]
    lines = [f"{names[0]}: &{names[0]} [{', '.join(['x'] * width)}]"]
    for prev, name in itertools.pairwise(names):
        lines.append(f"{name}: &{name} [{', '.join([f'*{prev}'] * width)}]")
    return "\n".join(lines) + "\n"


def graph_files(tmp_path, where, tail):
    """(testbed, clean file) paths, `tail` appended to the one `where` names."""
    testbed, clean = tmp_path / "tb.yaml", tmp_path / "clean.yaml"
    with open(example("clean.yaml"), encoding="utf-8") as fh:
        clean_text = fh.read()
    testbed.write_text(TESTBED + (tail if where == "testbed" else ""))
    clean.write_text(clean_text + (tail if where == "clean" else ""))
    return testbed, clean, testbed if where == "testbed" else clean


def assert_refused(result, named, message):
    assert result.returncode == 1, result.output
    assert str(named) in result.output and message in result.output, result.output
    for crash in ("Segmentation fault", "Fatal Python error", "core dumped"):
        assert crash not in result.output
    archived = zip_names(result.archive_zip())
    assert "Purvane.log" in archived and "testbed.static.yaml" in archived
    # the copy of a testbed that contains itself is masked all the same
    for name, data in archived.items():
        assert PASSWORD.encode() not in data, name


@pytest.mark.parametrize("where", ["testbed", "clean"])
@pytest.mark.parametrize(
    "tail, message",
    [(CYCLE, "contains itself at 'loop[0]'"), (alias_bomb(), "expand to more than")],
    ids=["cycle", "alias-bomb"],
)
def test_graph_documents_are_refused_naming_the_file(run, tmp_path, where, tail, message):
    assert len(tail) < 10_000
    testbed, clean, named = graph_files(tmp_path, where, tail)
    started = time.monotonic()
    result = run("--testbed-file", testbed, "--clean-file", clean, "--no-mail", timeout=60)
    assert_refused(result, named, message)
    # follows the file's size, not its expansion (generous for a loaded machine)
    assert time.monotonic() - started < 30


@pytest.mark.parametrize(
    "where, tail, message",
    [("testbed", CYCLE, "contains itself"), ("clean", alias_bomb(), "expand to more than")],
    ids=["cycle-in-testbed", "alias-bomb-in-clean-file"],
)
def test_purvane_refuses_graph_documents_too(run, tmp_path, where, tail, message):
    testbed, clean, named = graph_files(tmp_path, where, tail)
    result = run(
        "-testbed_file", testbed, "-clean_file", clean, "-no_mail",
        program="purvane", legacy=True, timeout=90,
    )  # fmt: skip
    assert_refused(result, named, message)


def nested(levels):
    """A top-level key whose mappings make the document `levels` deep."""
    keys = "".join(" " * (2 + i) + "k:\n" for i in range(levels - 1))
    return "extra:\n" + keys + " " * (levels + 1) + "x\n"


LIMIT = sys.getrecursionlimit()


@pytest.mark.parametrize("levels", [LIMIT - 10, LIMIT + 1], ids=["under-the-limit", "over-the-limit"])
@pytest.mark.parametrize("where", ["testbed", "clean", "logical"])
def test_deep_documents_never_crash_and_errors_name_the_file(run, tmp_path, where, levels):
    if where == "logical":
        with open(example("logical_testbed.yaml"), encoding="utf-8") as fh:
            named = tmp_path / "logical.yaml"
            named.write_text(fh.read() + nested(levels))
        result = run(
            f"-logical_testbed_file={named}", "--clean-file", example("clean-bringup.yaml"),
            "--orchestrator", "sim_topology.SimTopology", "-tb_yaml_output_file_name", tmp_path / "actual.yaml",
            "--no-mail", PYTHONPATH=ORCHESTRATORS,
        )  # fmt: skip
    else:
        testbed, clean, named = graph_files(tmp_path, where, nested(levels))
        result = run("--testbed-file", testbed, "--clean-file", clean, "--clean-devices", "uut", "--no-mail")
    for crash in ("Segmentation fault", "Fatal Python error", "core dumped"):
        assert crash not in result.output
    assert "Purvane.log" in zip_names(result.archive_zip())
    if levels > LIMIT:
        assert result.returncode == 1
        assert f"{named}: the YAML text nests deeper than the interpreter's recursion limit" in result.output
    # Under the limit the run may go through, or fail for the depth of a
    # walk after the loaders: then the error names the file.
    errors = [line for line in result.output.splitlines() if "RecursionError" in line]
    if result.returncode == 0:
        assert errors == []
    else:
        assert result.returncode == 1 and errors, result.output[-3000:]
        assert str(named) in errors[-1], result.output[-3000:]


SECRET = "tftp-pa55-in-clear"
# A typo that stops the parse, and a secret in each of the forms people write.
UNPARSABLE = {
    "list-at-key-indent": f"devices:\n  uut:\n    images: [unclosed\n    tftp_password:\n    - {SECRET}\n",
    "explicit-key": f"devices:\n  uut:\n    images: [unclosed\n    ? enable_secret\n    : {SECRET}\n",
    "flow-over-lines": f"devices:\n  uut:\n    api_tokens: [\n      {SECRET} ]\n    images: [unclosed\n",
    "continued-scalar": f"devices:\n  uut:\n    password: first\n      {SECRET}\n    images: [unclosed\n",
}


@pytest.mark.parametrize(
    "program, form",
    [*(("bremlo", form) for form in UNPARSABLE), ("purvane", "list-at-key-indent")],
)
def test_unparsable_clean_file_copy_carries_no_secret(run, tmp_path, program, form):
    clean = tmp_path / "clean.yaml"
    clean.write_text(UNPARSABLE[form])
    if program == "bremlo":
        result = run("--testbed-file", example("testbed.yaml"), "--clean-file", clean, "--no-mail")
    else:
        result = run(
            "-testbed_file", example("testbed.yaml"), "-clean_file", clean, "-no_mail",
            program="purvane", legacy=True,
        )  # fmt: skip
    assert result.returncode == 1, result.output
    copy = os.path.join(result.run_dir, "testbed.clean.yaml")
    with open(copy, encoding="utf-8") as fh:
        text = fh.read()
    # every value masked, keys and layout kept, so the typo can be found
    assert (
        SECRET not in text and "    images: [***" in text and text.count("\n") == UNPARSABLE[form].count("\n")
    )
    for name, data in zip_names(result.archive_zip()).items():
        assert SECRET.encode() not in data, name
    assert SECRET not in result.output
