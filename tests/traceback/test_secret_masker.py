"""The run's matcher of secrets: every stretch of a text that secrets cover
is one "***", found in one pass whatever the number of secrets."""

import hypothesis
import pytest
from bremlo.clean.traceback import _SecretMasker
from hypothesis import strategies as st


@pytest.mark.parametrize(
    "secrets, text, masked",
    [
        # where several start at one place, the longest
        (["abcd", "abcdef"], "1 abcdefg 2 abcdxy", "1 ***g 2 ***xy"),
        # one that overlaps the next: all they cover is one mask
        (["abcd", "cdefgh"], "abcdefghi", "***i"),
        (["abcd", "bcdefg", "fghi"], "_abcdefghi_", "_***_"),
        # one inside another, anywhere in it
        (["pass", "my-password-1"], "my-password-1 pass", "*** ***"),
        (["word", "my-password-1"], "my-password-1", "***"),
        # side by side, and one repeated over itself
        (["abcd", "efgh"], "abcdefgh abcdabcd", "****** ******"),
        (["abab"], "ababab", "***"),
        # a text that starts like a secret and falls back into another
        (["aaab", "aab"], "aaaab", "a***"),
        # unicode: code points of every width, regex characters as they are
        (["pä55-é", "😀-🐍-x", "a.b*c"], "<pä55-é|😀-🐍-x|a.b*c|aXbXc>", "<***|***|***|aXbXc>"),
        (["😀-🐍-x"], "😀-🐍-😀-🐍-x", "😀-🐍-***"),
        # nothing to find
        (["abcd"], "", ""),
        (["abcd"], "abc", "abc"),
        ([], "abcd", "abcd"),
        (["", "abcd"], "abcd", "***"),
    ],
)
def test_masks_each_stretch_the_secrets_cover(secrets, text, masked):
    assert _SecretMasker(secrets)(text) == masked


def test_text_without_a_secret_comes_back_as_it_was():
    text = "nothing here " * 100
    assert _SecretMasker(["abcd"])(text) is text
    assert _SecretMasker(["abcd"])(b"abcd") == b"abcd"


def reference(secrets, text):
    """Every occurrence of every secret, those that overlap joined, each
    stretch masked."""
    found = sorted(
        (at, at + len(secret))
        for secret in filter(None, secrets)
        for at in range(len(text))
        if text.startswith(secret, at)
    )
    stretches = []
    for first, last in found:
        if stretches and first < stretches[-1][1]:
            stretches[-1][1] = max(stretches[-1][1], last)
        else:
            stretches.append([first, last])
    out, at = [], 0
    for first, last in stretches:
        out += [text[at:first], "***"]
        at = last
    return "".join([*out, text[at:]])


@hypothesis.settings(max_examples=300, deadline=None, database=None)
@hypothesis.given(
    st.lists(st.text("abé😀", min_size=1, max_size=5), max_size=6), st.text("abé😀x", max_size=40)
)
def test_agrees_with_a_search_for_each_secret(secrets, text):
    assert _SecretMasker(secrets)(text) == reference(secrets, text)


# Secrets longer than the first characters the automaton holds: the rest is
# compared where those are found.  Many share their start, some are starts
# of others, and one runs past the end of the text.
LONG = "abcdefghijklmnop"  # as long as the start the automaton holds


@pytest.mark.parametrize(
    "secrets, text, masked",
    [
        ([LONG + "qrs", LONG + "qrt"], f"<{LONG}qrt|{LONG}qrs|{LONG}qr>", "<***|***|abcdefghijklmnopqr>"),
        ([LONG, LONG + "q", LONG + "qrstu"], f"{LONG}qrst {LONG}qrstu", "***rst ***"),
        ([LONG + "xyz", "opxy"], f"{LONG}xy", "abcdefghijklmn***"),
        ([LONG + "xyz", "zzzz"], f"{LONG}xyzzzz", "***"),
    ],
)
def test_masks_secrets_longer_than_the_start_it_holds(secrets, text, masked):
    assert _SecretMasker(secrets)(text) == masked


@hypothesis.settings(max_examples=300, deadline=None, database=None)
@hypothesis.given(st.lists(st.text("ab", min_size=12, max_size=40), min_size=1, max_size=6), st.data())
def test_agrees_with_a_search_for_each_long_secret(secrets, data):
    # texts made of the secrets, their starts and a little else
    piece = st.one_of(
        st.sampled_from(secrets),
        st.sampled_from(secrets).flatmap(
            lambda secret: st.integers(1, len(secret)).map(lambda n: secret[:n])
        ),
        st.text("abx", max_size=3),
    )
    text = "".join(data.draw(st.lists(piece, max_size=12)))
    assert _SecretMasker(secrets)(text) == reference(secrets, text)


def test_twenty_thousand_secrets():
    secrets = [f"pw-{i:05d}-k7Q" for i in range(20000)]
    masker = _SecretMasker(secrets)
    text = " ".join(f"login pw-{i:05d}-k7Q" for i in range(0, 20000, 997))
    assert masker(text) == " ".join("login ***" for _ in range(0, 20000, 997))
    assert masker("pw-00001-k7 pw-0000-k7Q") == "pw-00001-k7 pw-0000-k7Q"
