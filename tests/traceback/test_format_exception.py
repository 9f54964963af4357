"""Exception reports with a filtered stack."""

import traceback

import pytest
from bremlo.clean import traceback as filtered


def inner():
    raise ValueError("inner failure")


def outer():
    try:
        inner()
    except ValueError as exc:
        raise RuntimeError("outer failure") from exc


@pytest.fixture
def chained():
    try:
        outer()
    except RuntimeError as exc:
        return exc


def names(lines):
    return [line.split(", in ")[1].split("\n")[0] for line in lines if line.startswith("  File ")]


def test_module_surface():
    assert filtered.__all__ == ["format_exception"]
    assert filtered.__doc__.startswith(" Utilities to filter and format exceptions.")
    assert filtered.format_exception.__doc__.startswith("Format a stack trace and the exception information.")


@pytest.mark.parametrize("limit", [None, 1])
@pytest.mark.parametrize("chain", [True, False])
@pytest.mark.parametrize("pred", [None, lambda entry: True], ids=["no-pred", "keep-all"])
def test_unfiltered_report_matches_the_standard_one(chained, limit, chain, pred):
    expected = traceback.format_exception(chained, limit=limit, chain=chain)
    got = filtered.format_exception(RuntimeError, chained, chained.__traceback__, limit, chain, pred)
    assert got == expected
    assert all(line.endswith("\n") for line in got)


def test_report_names_the_exceptions_own_type(chained):
    lines = filtered.format_exception(KeyError, chained, chained.__traceback__, chain=False)
    assert lines[-1] == "RuntimeError: outer failure\n"


@pytest.mark.parametrize(
    "chain, expected",
    [
        # The cause keeps all its frames; the exception's own are dropped.
        (True, ["outer", "inner"]),
        (False, []),
    ],
)
def test_rejected_frames_are_left_out_of_the_exceptions_own_stack(chained, chain, expected):
    lines = filtered.format_exception(
        None, chained, chained.__traceback__, chain=chain, skip_pred=lambda e: False
    )
    assert names(lines) == expected
    assert lines[-1] == "RuntimeError: outer failure\n"


def test_predicate_keeps_entries_it_accepts_and_sees_only_those_within_the_limit(chained):
    seen = []

    def keep_outer(entry):
        seen.append(entry.name)
        return entry.name == "outer"

    tb = chained.__traceback__
    lines = filtered.format_exception(None, chained, tb, limit=1, chain=False, skip_pred=keep_outer)
    assert seen == ["chained"]
    assert names(lines) == []

    seen.clear()
    lines = filtered.format_exception(None, chained, tb, chain=False, skip_pred=keep_outer)
    assert seen == ["chained", "outer"]
    assert names(lines) == ["outer"]


def test_failure_of_the_predicate_reaches_the_caller(chained):
    def broken(entry):
        raise LookupError("predicate failed")

    with pytest.raises(LookupError, match="predicate failed"):
        filtered.format_exception(None, chained, chained.__traceback__, skip_pred=broken)


def test_arguments_by_keyword(chained):
    lines = filtered.format_exception(
        etype=None, value=chained, tb=chained.__traceback__, limit=None, chain=False, skip_pred=None
    )
    assert lines == traceback.format_exception(chained, chain=False)
