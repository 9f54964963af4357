"""The testbed and clean file copies of the run folder: a copy whose bytes
name no secret is the plain byte copy and is never parsed; one that does is
parsed and written with the compiled YAML classes, masked; one that cannot
be parsed is masked line by line."""

import glob
import sys
from pathlib import Path

import pytest
import yaml


def construct(runner_cls, monkeypatch, tmp_path, clean, testbed=None):
    """Builds PurvaneMain on the files; the run folder, and the failure if any."""
    words = ["-clean_file", clean, "-runinfo_dir", tmp_path / "runs"]
    if testbed is not None:
        words += ["-testbed_file", testbed]
    monkeypatch.setattr(sys, "argv", ["purvane", *map(str, words)])
    try:
        runner_cls(commandline=True)
        failure = None
    except SystemExit as exc:
        failure = exc
    (run_dir,) = glob.glob(str(tmp_path / "runs" / "Purvane_*"))
    return run_dir, failure


UNPARSABLE = [
    ("devices: {R1: {images: [a.bin\n  tftp_password: pw-one\n", ["pw-one"], "tftp_password: ***"),
    (
        "devices:\n  R1:\n    enable_secret: |\n      pw-two\n      pw-three\n    images: [x\n",
        ["pw-two", "pw-three"],
        "    enable_secret: ***\n      ***\n      ***\n    images: [x\n",
    ),
    ('cleaners: {\n  "API_Token" = pw-four\n', ["pw-four"], '"API_Token" = ***'),
    ("{user: admin, password: pw-five, port: [\n", ["pw-five"], "{user: admin, password: ***"),
    ("devices:\n  R1: {images: [\xff]}\n  password: pw-six\n", ["pw-six"], "password: ***"),
]


@pytest.mark.parametrize(
    "text, secrets, kept", UNPARSABLE, ids=["flow", "block", "quoted", "mapping", "latin1"]
)
def test_unparsable_copy_is_masked_by_lines(runner_cls, reported, monkeypatch, tmp_path, text, secrets, kept):
    clean = tmp_path / "clean.yaml"
    clean.write_bytes(text.encode("latin-1"))
    run_dir, failure = construct(runner_cls, monkeypatch, tmp_path, clean)
    assert failure is not None and failure.code == 1
    copied = Path(run_dir, "testbed.clean.yaml").read_bytes().decode("latin-1")
    for secret in secrets:
        assert secret not in copied
    assert kept in copied


@pytest.fixture
def compiled_use(monkeypatch):
    """Records which YAML parser and emitter classes the copy masking builds
    (the stand-in clean-file loader bound its own at import)."""
    if not hasattr(yaml, "CSafeLoader"):
        pytest.skip("PyYAML without libyaml")
    used = []

    def recording(cls):
        class Recording(cls):
            def __init__(self, *args, **kwargs):
                used.append(cls.__name__)
                super().__init__(*args, **kwargs)

        return Recording

    for name in ("CSafeLoader", "CSafeDumper", "SafeLoader", "SafeDumper"):
        monkeypatch.setattr(yaml, name, recording(getattr(yaml, name)))
    return used


def test_copy_without_a_secret_word_is_not_parsed(runner_cls, monkeypatch, tmp_path, compiled_use):
    clean = tmp_path / "clean.yaml"
    clean.write_text("# lab\ndevices:\n  R1: {images: [/a.bin], note: 'PASS-WORD'}\n")
    run_dir, failure = construct(runner_cls, monkeypatch, tmp_path, clean)
    assert failure is None
    assert Path(run_dir, "testbed.clean.yaml").read_bytes() == clean.read_bytes()
    assert compiled_use == ["CSafeDumper"]  # the saved clean configuration's, not the copy's


@pytest.mark.parametrize(
    "note, used",
    [
        # the copy's loader and dumper, then the saved clean configuration's
        ("a long plain note " * 8, ["CSafeLoader", "CSafeDumper", "CSafeDumper"]),
        # folded at other points by the compiled emitter: written as before
        ("Grüße, a long note " * 8, ["CSafeLoader", "SafeDumper", "SafeDumper"]),
        ("tab\tseparated " * 8, ["CSafeLoader", "SafeDumper", "SafeDumper"]),
    ],
    ids=["plain", "non-ascii", "control"],
)
def test_copy_with_a_secret_is_masked_with_compiled_classes_text_unchanged(
    runner_cls, monkeypatch, tmp_path, compiled_use, note, used
):
    content = {
        "devices": {
            "R1": {
                "images": ["/a.bin", "/b.bin"],
                "TFTP_Password": "pw-seven",
                "note": note,
                "when": 3.5,
            }
        },
        "cleaners": {"DeviceClean": {"module": "fendra.clean", "devices": ["R1"]}},
    }
    clean = tmp_path / "clean.yaml"
    clean.write_text(yaml.safe_dump(content, allow_unicode=True, sort_keys=False), encoding="utf-8")
    compiled_use.clear()
    run_dir, _ = construct(runner_cls, monkeypatch, tmp_path, clean)
    content["devices"]["R1"]["TFTP_Password"] = "***"
    expected = yaml.safe_dump(content, default_flow_style=False, sort_keys=False)
    assert Path(run_dir, "testbed.clean.yaml").read_text(encoding="utf-8") == expected
    # then the dumper of `expected`
    assert compiled_use == [*used, "SafeDumper"]
