"""The testbed and clean file copies of the run folder: a copy whose bytes
name no secret is the plain byte copy and is never parsed; one that does is
the file's text with each secret value replaced, read once by the compiled
parser (or, where a secret value holds an anchor, written from its loaded
document); one that cannot be parsed has every value masked."""

import datetime
import glob
import itertools
import json
import sys
from pathlib import Path

import hypothesis
import pytest
import yaml
from hypothesis import strategies as st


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


# Each has a typo that stops the parse and a secret in some form; the copy
# keeps keys, comments and layout, every value masked.
UNPARSABLE = [
    ("devices: {R1: {images: [a.bin\n  tftp_password: pw-one\n", ["pw-one", "a.bin"], "tftp_password: ***"),
    (
        "devices:\n  R1:\n    enable_secret: |\n      pw-two\n      pw-three\n    images: [x\n",
        ["pw-two", "pw-three"],
        "    enable_secret: |\n      ***\n      ***\n    images: [***\n",
    ),
    ('cleaners: {\n  "API_Token" = pw-four\n', ["pw-four"], 'cleaners: {\n  "***" ***'),
    ("{user: admin, password: pw-five, port: [\n", ["pw-five", "admin"], "{user: ***, password: ***, port: [\n"),
    ("devices:\n  R1: {images: [\xff]}\n  password: pw-six\n", ["pw-six"], "password: ***"),
    # a list at its key's indent
    ("images: [unclosed\n# lab\ntftp_password:\n- hunter2\n", ["hunter2"], "# lab\ntftp_password:\n- ***\n"),
    # explicit key
    ("images: [x\n? enable_secret\n: S3CRET\n", ["S3CRET"], "? enable_secret\n: ***\n"),
    # a flow list carried over lines, keys inside it masked too
    ("api_tokens: [\n  S3CRET, {k1: v1}\n  ]\nimages: [x\n", ["S3CRET", "k1", "v1"], "api_tokens: [\n  ***, {***: ***}\n"),
    # a plain value that goes on over the next line, one that looks like a key
    ("password: first-half\n  second: half\nimages: [x\n", ["first-half", "second", "half"], "password: ***\n  ***\n"),
    # what reads as a key inside a secret's value, and a comment beside it
    ("images: [x\npassword: pw-twelve: pw-13  # pw-14\nnote: kept  # kept\n# old password: pw-15\n",
     ["pw-twelve", "pw-13", "pw-14", "pw-15"], "password: ***: ***  # ***\nnote: ***  # kept\n# old password: ***\n"),
    # a quoted value over lines, and a mapping under a secret key
    ('note: "pw-seven\n  pw-eight" # kept\ntokens:\n  tk-nine: tk-ten\nimages: [x\n', ["pw-seven", "pw-eight", "tk-nine", "tk-ten"],
     '"***\n  ***" # kept\ntokens:\n  ***: ***\n'),
    # names that hold a secret word, in block and flow mappings of names
    ("devices:\n  token-gw1:\n    os: simos\n    password: pw-16\n  R2: [x\n", ["simos", "pw-16"],
     "devices:\n  token-gw1:\n    os: ***\n    password: ***\n"),
    ("devices: {token-gw1: {os: simos, password: pw-17}, R2: [x\n", ["simos", "pw-17"],
     "devices: {token-gw1: {os: ***, password: ***}"),
    # a key is judged word by word; an entry of a list under `devices` is no name
    ("tokenizer:\n  mode: fast\npassword: pw-18\nimages: [x\n", ["fast", "pw-18"],
     "tokenizer:\n  mode: ***\npassword: ***\n"),
    ("devices:\n  - token:\n      k1: v1\nimages: [x\n", ["k1", "v1"], "  - token:\n      ***: ***\n"),
    # links holds names also where it stands among a topology's device names,
    # but no other name does, nor links among other names
    ("topology:\n  links:\n    secret-link: {type: eth}\n  images:\n    password: pw-19\n  R2: [x\n",
     ["eth", "pw-19"], "  links:\n    secret-link: {type: ***}\n  images:\n    password: ***\n"),
    ("topology: {links: {secret-link: {type: eth}}, R2: [x\n", ["eth"], "{links: {secret-link: {type: ***}}"),
    ("devices:\n  links:\n    tokens:\n      tk-20: tk-21\n  R2: [x\n", ["tk-20", "tk-21"],
     "  links:\n    tokens:\n      ***: ***\n"),
    ("servers: {links: {tokens: {tk-22: tk-23}}, R2: [x\n", ["tk-22", "tk-23"], "{links: {tokens: {***: ***}}"),
]  # fmt: skip


@pytest.mark.parametrize(
    "text, secrets, kept",
    UNPARSABLE,
    ids=["flow", "block", "quoted", "mapping", "latin1", "list-at-key-indent", "explicit-key", "flow-over-lines",
         "continued-plain", "key-in-value", "continued-quoted", "name-block", "name-flow", "word-rule",
         "entry-under-names", "links-among-names", "links-among-names-flow", "device-named-links",
         "server-named-links-flow"],
)  # fmt: skip
def test_unparsable_copy_has_every_value_masked(
    runner_cls, reported, monkeypatch, tmp_path, text, secrets, kept
):
    clean = tmp_path / "clean.yaml"
    clean.write_bytes(text.encode("latin-1"))
    run_dir, failure = construct(runner_cls, monkeypatch, tmp_path, clean)
    assert failure is not None and failure.code == 1
    copied = Path(run_dir, "testbed.clean.yaml").read_bytes().decode("latin-1")
    for secret in secrets:
        assert secret not in copied
    assert kept in copied


def test_text_deeper_than_the_loaders_take_is_read_no_deeper(runner_cls, reported, monkeypatch, tmp_path):
    # The parser's time grows with the square of the depth: text the loaders
    # refuse for its depth is read for its secrets only as deep as they go,
    # and its copy is masked as one that cannot be parsed.
    levels = 5 * sys.getrecursionlimit()
    clean = tmp_path / "clean.yaml"
    clean.write_text(
        "devices:\n  R1:\n    password: pw-deep\n    images: " + "[" * levels + "]" * levels + "\n"
    )
    parse, deepest = yaml.parse, []

    def counted(*args, **kwargs):
        depth = 0
        for event in parse(*args, **kwargs):
            depth += isinstance(event, yaml.CollectionStartEvent) - isinstance(event, yaml.CollectionEndEvent)
            deepest.append(depth)
            yield event

    monkeypatch.setattr(yaml, "parse", counted)
    run_dir, failure = construct(runner_cls, monkeypatch, tmp_path, clean)
    assert failure is not None and failure.code == 1
    assert deepest and max(deepest) <= sys.getrecursionlimit() + 1
    copied = Path(run_dir, "testbed.clean.yaml").read_text()
    assert "pw-deep" not in copied and "password: ***" in copied


@pytest.mark.filterwarnings("ignore:Device 'R1' is missing a cleaner definition")
@pytest.mark.parametrize(
    "written, note, masked",
    [
        # a password YAML reads as no text: by the text the file shows, and
        # by its value's str()
        ("password: 0x1F2E", "0x1F2E", True),
        ("password: 0x1F2E", "7982", True),
        ("password: 190:20:30.5", "190:20:30.5", True),
        ("password: 2001-12-14t21:59:43.10-05:00", "2001-12-14 21:59:43.100000-05:00", True),
        # through an alias of a scalar, or of a collection
        ("anchors: {pin: &pin 0x1F2E}\npassword: *pin", "0x1F2E", True),
        ("anchors: &pins [0x1F2E, 190:20:30]\ntokens: *pins", "190:20:30", True),
        ("a: &a [0x1F2E]\nb: &b [*a, *a]\nc: &c [*b, {k: *b}]\ntokens: [*c, *c]", "0x1F2E", True),
        # a boolean or a null written at length, and one written short
        ("password: true", "True", True),
        ("password: NULL", "None", True),
        ("password: yes", "True", False),
        ("password: ~", "None", False),
        # the settings of a link are no secret, whatever its name; those of a
        # server called links are settings like any other
        ("topology: {links: {secret-link: {pin: 0x1F2E}}}", "0x1F2E", False),
        ("servers: {links: {password: 0x1F2E}}", "0x1F2E", True),
        ("servers: {links: {password: 0x1F2E}}", "7982", True),
    ],
)
def test_secrets_are_known_by_the_text_the_file_shows(
    runner_cls, monkeypatch, tmp_path, written, note, masked
):
    testbed = tmp_path / "tb.yaml"
    testbed.write_text(f"devices:\n  R1: {{os: simos}}\n{written}\n")
    clean = tmp_path / "clean.yaml"
    clean.write_text(f"devices:\n  R1: {{images: [/a.bin], note: '{note}'}}\n")
    run_dir, _ = construct(runner_cls, monkeypatch, tmp_path, clean, testbed)
    copied = yaml.safe_load(Path(run_dir, "testbed.clean.yaml").read_text())
    assert copied["devices"]["R1"]["note"] == ("***" if masked else note)


def test_unparsable_copy_masks_known_secrets_and_url_passwords_in_comments(
    runner_cls, reported, monkeypatch, tmp_path
):
    testbed = tmp_path / "tb.yaml"
    testbed.write_text("devices:\n  R1:\n    credentials: {default: {password: TbPassw0rd-77}}\n")
    clean = tmp_path / "clean.yaml"
    clean.write_text("# mirror http://bob:UrlPw-4242@mirror.lab/\n# old login TbPassw0rd-77\nimages: [x\n")
    run_dir, failure = construct(runner_cls, monkeypatch, tmp_path, clean, testbed)
    assert failure is not None and failure.code == 1
    copied = Path(run_dir, "testbed.clean.yaml").read_text()
    assert copied.startswith("# mirror http://bob:***@mirror.lab/\n# old login ***\n")


def test_unparsable_copy_in_a_wide_encoding_is_left_out(runner_cls, reported, monkeypatch, tmp_path):
    clean = tmp_path / "clean.yaml"
    clean.write_bytes("devices: [\npassword: pw-eleven\n".encode("utf-16"))
    run_dir, failure = construct(runner_cls, monkeypatch, tmp_path, clean)
    assert failure is not None and failure.code == 1
    copied = Path(run_dir, "testbed.clean.yaml").read_text(encoding="utf-8")
    assert copied.startswith(f"# The copy of {clean} is left out: it could not be parsed (")
    assert "pw-eleven" not in copied and len(copied.splitlines()) == 1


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
    "note, dumper",
    [
        ("a long plain note " * 8, "CSafeDumper"),
        # the saved clean configuration folds such text with the pure-Python
        # emitter; the copy is the file's own text
        ("Grüße, a long note " * 8, "SafeDumper"),
        ("tab\tseparated " * 8, "SafeDumper"),
    ],
    ids=["plain", "non-ascii", "control"],
)
def test_copy_with_a_secret_is_the_file_text_with_the_secret_replaced(
    runner_cls, monkeypatch, tmp_path, compiled_use, note, dumper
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
    text = "# the lab's clean file\n" + yaml.safe_dump(content, allow_unicode=True, sort_keys=False)
    clean = tmp_path / "clean.yaml"
    clean.write_text(text, encoding="utf-8")
    compiled_use.clear()
    run_dir, _ = construct(runner_cls, monkeypatch, tmp_path, clean)
    expected = text.replace("TFTP_Password: pw-seven\n", "TFTP_Password: '***'\n")
    assert Path(run_dir, "testbed.clean.yaml").read_text(encoding="utf-8") == expected
    # one pass of the compiled parser reads the secrets and plans the copy;
    # no document is loaded or dumped for it (the dumper is the saved clean
    # configuration's)
    assert compiled_use == ["CSafeLoader", dumper]


TESTBED_HEAD = "# lab testbed\ndevices:\n  R1: {os: simos}  # the one router\n"


# Each value of a key naming a secret becomes '***' from the key's colon to
# its end; the rest of the file stays as it was written.
@pytest.mark.parametrize(
    "written, copied",
    [
        ("creds: {username: admin, password: pw-flow-1}\n", "creds: {username: admin, password: '***'}\n"),
        ('creds: {"password":"pw-json-2", "user": "x"}\n', 'creds: {"password": \'***\', "user": "x"}\n'),
        # an anchor on a secret is kept for its aliases
        ("enable: {password: &en pw-anchor-3}\nagain: *en\n", "enable: {password: &en '***'}\nagain: *en\n"),
        ("password: |\n  pw-line-4\n  pw-line-5\n\n# kept\nnext: 1\n", "password: '***'\n\n# kept\nnext: 1\n"),
        ("tokens:\n  - tk-6\n  - {k: tk-7}\nnext: 1\n", "tokens: '***'\nnext: 1\n"),
        ("tokens:\n- tk-6\n- tk-7\nnext: 1\n", "tokens: '***'\nnext: 1\n"),
        ("secret:\nnext: 1\nsecret2:\n", "secret: '***'\nnext: 1\nsecret2: '***'\n"),
        ("passwd: !!binary cHctYmluLTg=\n", "passwd: '***'\n"),
        ("? password\n: pw-explicit-9\n", "? password\n: '***'\n"),
        ("password:   # the lab's\n  pw-comment-10\nnext: 1\n", "password: '***'\nnext: 1\n"),
        # a secret that another value writes otherwise: escaped, or folded
        # over lines
        ('password: pw-esc-11\nnote: "pw-\\x65sc-11 there"\n', "password: '***'\nnote: '*** there'\n"),
        ("password: pw fold 12\nnote: >\n  pw fold\n  12 here\nnext: 1\n",
         "password: '***'\nnote: \"*** here\\n\"\nnext: 1\n"),
        # another value that is no text shows a secret's form: the mask's
        # text there, so that the copy still loads
        ("password: 12345\nport: 12345  # kept\nlist: [12345, x]\n",
         "password: '***'\nport: '***'  # kept\nlist: ['***', x]\n"),
        ("password: .inf\nratio: !!float .inf\n", "password: '***'\nratio: !!str '***'\n"),
        ("password: 2024-01-05\nsince: 2024-01-05\n", "password: '***'\nsince: '***'\n"),
    ],
    ids=["flow", "json", "anchor", "block-scalar", "list", "list-at-key-indent", "empty", "tagged",
         "explicit-key", "comment", "escaped-elsewhere", "folded-elsewhere", "same-number", "same-float",
         "same-date"],
)  # fmt: skip
def test_copy_replaces_each_secret_value_in_the_file_text(runner_cls, monkeypatch, tmp_path, written, copied):
    testbed = tmp_path / "tb.yaml"
    testbed.write_text(TESTBED_HEAD + written)
    clean = tmp_path / "clean.yaml"
    clean.write_text("devices:\n  R1: {images: [/a.bin]}\n")
    run_dir, _ = construct(runner_cls, monkeypatch, tmp_path, clean, testbed)
    copy = Path(run_dir, "testbed.static.yaml").read_text()
    assert copy == TESTBED_HEAD + copied
    assert yaml.safe_load(copy).keys() == yaml.safe_load(testbed.read_text()).keys()


# Documents of every YAML type and of nested secrets, written by the dumper
# in block and flow style, quoted either way, folded at a narrow width, with
# shared nodes as anchors and aliases.
SECRET_KEYS = ["password", "api_token", "secrets"]
PLAIN_KEYS = ["note", "addr", "x y", "é-key"]
COPIED_TEXT = st.text("ab cé😀'\"\n#:-{}[],&*!|>%@`\t\\", max_size=14)
COPIED_SCALARS = st.one_of(
    COPIED_TEXT,
    st.integers(-(10**9), 10**9),
    st.floats(allow_nan=False),
    st.dates(datetime.date(1990, 1, 1), datetime.date(2030, 1, 1)),
)


def copied_values(keys, scalars=COPIED_SCALARS):
    return st.recursive(
        scalars,
        lambda inner: st.one_of(
            st.lists(inner, max_size=3), st.dictionaries(st.sampled_from(keys), inner, max_size=3)
        ),
        max_leaves=6,
    )


def leaf_texts(value):
    if isinstance(value, dict):
        return [text for item in value.values() for text in leaf_texts(item)]
    if isinstance(value, list):
        return [text for item in value for text in leaf_texts(item)]
    # and the form YAML writes it in (.inf for an infinite float)
    return [str(value), repr(value), yaml.safe_dump(value).removesuffix("\n...\n").strip()]


def test_copy_reads_as_the_document_with_each_secret_value_masked(runner_cls, monkeypatch, tmp_path):
    clean = tmp_path / "clean.yaml"
    clean.write_text("devices:\n  R1: {images: [/a.bin]}\n")
    runs = iter(range(1_000_000))

    @hypothesis.settings(
        max_examples=100,
        deadline=None,
        database=None,
        suppress_health_check=[hypothesis.HealthCheck.function_scoped_fixture],
    )
    @hypothesis.given(
        st.dictionaries(st.sampled_from(SECRET_KEYS), copied_values(PLAIN_KEYS + SECRET_KEYS), max_size=2),
        # booleans and nulls are no secrets here: `true` or `null` written
        # at length would mask such values everywhere
        st.dictionaries(
            st.sampled_from(PLAIN_KEYS),
            copied_values(PLAIN_KEYS, st.one_of(COPIED_SCALARS, st.booleans(), st.none())),
            min_size=1,
            max_size=3,
        ),
        st.fixed_dictionaries(
            {
                "default_flow_style": st.sampled_from([False, True, None]),
                "allow_unicode": st.booleans(),
                "width": st.sampled_from([12, 80]),
                "default_style": st.sampled_from([None, '"', "'"]),
            }
        ),
        st.booleans(),
    )
    def copied(secret, plain, style, shared):
        if shared and len(plain) >= 2:
            first, second = list(plain)[:2]
            plain[second] = plain[first]
        # the secrets are no part of what the file holds besides
        secrets = [
            text for text in leaf_texts(secret) if len(text) >= 4 and text not in ("True", "False", "None")
        ]
        head = {"devices": {"R1": {"os": "simos"}}}
        ordinary = " ".join(
            leaf_texts(plain) + leaf_texts(head) + PLAIN_KEYS + SECRET_KEYS + ["simos", "devices"]
        )
        hypothesis.assume(not any(text in ordinary for text in secrets))
        document = {**head, **secret, **plain}
        testbed = tmp_path / "tb.yaml"
        testbed.write_text(yaml.safe_dump(document, sort_keys=False, **style), encoding="utf-8")
        run_dir, _ = construct(runner_cls, monkeypatch, tmp_path / str(next(runs)), clean, testbed)
        copy = Path(run_dir, "testbed.static.yaml").read_text(encoding="utf-8")
        assert yaml.safe_load(copy) == {**document, **dict.fromkeys(secret, "***")}
        for text in secrets:
            assert text.strip() not in copy

    copied()


def masked_in(text, secret):
    """`text` with all that occurrences of `secret` cover as one ***."""
    covered = [False] * len(text)
    for at in range(len(text) - len(secret) + 1):
        if text.startswith(secret, at):
            covered[at : at + len(secret)] = [True] * len(secret)
    out = []
    for at, char in enumerate(text):
        if not covered[at]:
            out.append(char)
        elif at == 0 or not covered[at - 1]:
            out.append("***")
    return "".join(out)


def masked_document(value, secret):
    """A loaded document with every text that shows `secret`, key or value,
    masked (a masked key that meets another numbered), and every password
    '***'."""
    if isinstance(value, dict):
        shows = {key for key in value if isinstance(key, str) and masked_in(key, secret) != key}
        taken = set(value) - shows
        out = {}
        for key, item in value.items():
            name = key
            if key in shows:
                name = base = masked_in(key, secret)
                for n in itertools.count(2):
                    if name not in taken:
                        break
                    name = f"{base}{n}"
                taken.add(name)
            out[name] = "***" if key == "password" else masked_document(item, secret)
        return out
    if isinstance(value, list):
        return [masked_document(item, secret) for item in value]
    return masked_in(value, secret) if isinstance(value, str) else value


# Passwords of YAML's indicators, quotes, escapes and blanks, placed where a
# copy must mask them as values and keep its layout: keys, whole and in
# part, a list, a block scalar, a flow mapping and a comment, in the testbed
# and in the clean file.
LAYOUT_PASSWORDS = st.text(" \t-?:,[]{}#&!|>'\"%@`\\ab9é", min_size=4, max_size=10).filter(
    lambda password: password.strip(" \t")
)


def placed_testbed(password):
    quoted = json.dumps
    return (
        "testbed: {name: lab}\n"
        "devices:\n"
        "  R1:\n"
        "    os: simos\n"
        f"    credentials: {{default: {{username: admin, password: {quoted(password)}}}}}\n"
        "    custom:\n"
        f"      {quoted(password)}: whole-key\n"
        f"      {quoted('k-' + password)}: part-key\n"
        "      images:\n"
        f"      - {quoted('img-' + password + '.bin')}\n"
        "      - plain.bin\n"
        "      banner: |\n"
        "        before\n"
        f"        line {password} inside\n"
        f"      flow: {{a: {quoted(password + '-x')}, b: plain}}\n"
        f"      # note {password}\n"
        "      last: kept\n"
    )


def placed_clean(password):
    quoted = json.dumps
    return (
        "devices:\n"
        "  R1:\n"
        "    images: [/a.bin]\n"
        f"    {quoted(password)}: whole-key  # {password}\n"
        f"    note: {quoted('n ' + password)}\n"
    )


@pytest.mark.filterwarnings("ignore")
def test_copies_mask_a_password_of_yaml_syntax_as_values_and_keep_the_layout(
    runner_cls, monkeypatch, tmp_path
):
    runs = iter(range(1_000_000))

    @hypothesis.settings(
        max_examples=60,
        deadline=None,
        database=None,
        suppress_health_check=[hypothesis.HealthCheck.function_scoped_fixture],
    )
    @hypothesis.given(LAYOUT_PASSWORDS)
    @hypothesis.example(" Secr3t")
    @hypothesis.example(" 999")
    @hypothesis.example(": {a")
    @hypothesis.example("  - ")
    @hypothesis.example("# '\\")
    def copied(password):
        texts = {
            "testbed.static.yaml": placed_testbed(password),
            "testbed.clean.yaml": placed_clean(password),
        }
        folder = tmp_path / str(next(runs))
        folder.mkdir()
        (folder / "tb.yaml").write_text(texts["testbed.static.yaml"], encoding="utf-8")
        (folder / "clean.yaml").write_text(texts["testbed.clean.yaml"], encoding="utf-8")
        run_dir, _ = construct(runner_cls, monkeypatch, folder, folder / "clean.yaml", folder / "tb.yaml")
        for name, text in texts.items():
            copy = Path(run_dir, name).read_text(encoding="utf-8")
            assert yaml.safe_load(copy) == masked_document(yaml.safe_load(text), password), copy
        copy = Path(run_dir, "testbed.static.yaml").read_text(encoding="utf-8")
        assert "      #" + masked_in(f" note {password}", password) + "\n" in copy
        saved = yaml.safe_load(Path(run_dir, "clean_config.yaml").read_text(encoding="utf-8"))
        assert saved["devices"]["R1"]["***"] == "whole-key"

    copied()


@pytest.mark.parametrize(
    "written, loaded",
    [
        # an alias elsewhere of what a secret value holds would find nothing
        ("tokens: {a: &inner tk-13}\nb: *inner\n", {"tokens": "***", "b": "***"}),
        # a secret that is also the name of an anchor, which is no value
        # to mask
        ("password: base\ndefaults: &base {os: simos}\nuse: *base\n",
         {"password": "***", "defaults": {"os": "simos"}, "use": {"os": "simos"}}),
    ],
    ids=["anchor-in-secret", "secret-names-an-anchor"],
)  # fmt: skip
def test_copy_that_its_text_cannot_give_is_written_from_its_document(
    runner_cls, monkeypatch, tmp_path, written, loaded
):
    testbed = tmp_path / "tb.yaml"
    testbed.write_text(TESTBED_HEAD + written)
    clean = tmp_path / "clean.yaml"
    clean.write_text("devices:\n  R1: {images: [/a.bin]}\n")
    run_dir, _ = construct(runner_cls, monkeypatch, tmp_path, clean, testbed)
    copy = Path(run_dir, "testbed.static.yaml").read_text()
    assert "tk-13" not in copy and not copy.startswith("#")
    assert yaml.safe_load(copy) == {"devices": {"R1": {"os": "simos"}}, **loaded}


@pytest.mark.parametrize(
    "key, secret",
    [
        ("enable_password", True),
        ("auth-token", True),
        ("clientSecret", True),
        ("API_Token", True),
        ("TokenRing", True),
        ("passwd", True),
        ("PASSWORD", True),
        ("tokens", True),
        ("password2", True),
        ("tokenizer", False),
        ("passwordless", False),
        ("secretary", False),
        ("mytoken", False),
    ],
)
def test_a_key_names_a_secret_by_its_words(runner_cls, monkeypatch, tmp_path, key, secret):
    clean = tmp_path / "clean.yaml"
    clean.write_text(f"devices:\n  R1: {{images: [/a.bin], {key}: value-under-key}}\n")
    run_dir, _ = construct(runner_cls, monkeypatch, tmp_path, clean)
    copied = yaml.safe_load(Path(run_dir, "testbed.clean.yaml").read_text())
    assert copied["devices"]["R1"][key] == ("***" if secret else "value-under-key")


def test_keys_of_mappings_of_names_are_names(runner_cls, monkeypatch, tmp_path):
    # each name holds a secret word; what is under a name is judged as ever
    content = {
        "devices": {
            "token-gw1": {"images": {"token_images": ["/a.bin"]}, "os": "simos", "enable_password": "pw-one"},
        },
        "cleaners": {"TokenRingClean": {"module": "fendra.clean", "devices": ["token-gw1"]}},
        "groups": {"secret-lab": {"devices": ["token-gw1"], "os": "simos"}},
        "platforms": {"token9k": {"images": ["/b.bin"]}},
        "bringup": {"PasswordlessOrchestrator": {"log_level": "INFO", "api_token": "pw-two"}},
        # a server called links has settings like any other
        "servers": {"links": {"address": "10.0.0.9", "password": "pw-four"}},
        # links holds names also where it stands among a topology's device names
        "topology": {
            "links": {"secret-link": {"type": "ethernet", "auth_token": "pw-three"}},
            "token-gw1": {"interfaces": {"password-uplink": {"link": "secret-link"}}},
        },
    }
    clean = tmp_path / "clean.yaml"
    clean.write_text(yaml.safe_dump(content, sort_keys=False))
    run_dir, _ = construct(runner_cls, monkeypatch, tmp_path, clean)
    copied = yaml.safe_load(Path(run_dir, "testbed.clean.yaml").read_text())
    content["devices"]["token-gw1"]["enable_password"] = "***"
    content["bringup"]["PasswordlessOrchestrator"]["api_token"] = "***"
    content["servers"]["links"]["password"] = "***"
    content["topology"]["links"]["secret-link"]["auth_token"] = "***"
    assert copied == content


def test_a_value_of_another_file_that_shows_a_secret_is_masked_and_still_reads(
    runner_cls, monkeypatch, tmp_path
):
    testbed = tmp_path / "tb.yaml"
    testbed.write_text(TESTBED_HEAD + "password: 12345\n")
    clean = tmp_path / "clean.yaml"
    clean.write_text("# pins\ndevices:\n  R1: {images: [/a.bin], pin: 12345}\n")
    run_dir, _ = construct(runner_cls, monkeypatch, tmp_path, clean, testbed)
    copy = Path(run_dir, "testbed.clean.yaml").read_text()
    assert yaml.safe_load(copy) == {"devices": {"R1": {"images": ["/a.bin"], "pin": "***"}}}
    # the saved clean configuration too
    saved = yaml.safe_load(Path(run_dir, "clean_config.yaml").read_text())
    assert saved["devices"]["R1"]["pin"] == "***"
