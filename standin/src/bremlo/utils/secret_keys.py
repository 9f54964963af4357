"""Which configuration keys hold secrets, and which hold names.

A key names a secret when one of its words is password, passwd, secret or
token (or its plural), in any case: words are split at every character that
is neither a letter nor a digit, at changes of case and between letters and
digits (``enable_password``, ``auth-token``, ``clientSecret``; not
``tokenizer``).  The keys of a mapping held by ``devices``, ``interfaces``,
``cleaners`` and the like are names, never settings: a device called
``token-gw1`` holds no secret.  What a name holds is settings (a device
called ``links`` has its own), but for ``links`` beside the device names of
a testbed's ``topology``: its keys are the names of the links.

Standard library only: the report server imports it without the site set-up.
"""

import enum
import re

MASK = "***"

SECRET_WORDS = frozenset({"password", "passwd", "secret", "token"})

NAME_MAPPINGS = frozenset(
    {
        "devices",
        "topology",
        "interfaces",
        "links",
        "cleaners",
        "groups",
        "platforms",
        "bringup",
        "images",
        "servers",
        "clean_templates",
        "connections",
        "dev_name_xref",
        "dev_intf_xref",
    }
)

# A word: a capital and what follows in lower case, a run of capitals not
# followed by lower case, lower case alone, or digits.
_WORD = re.compile(r"[A-Z][a-z]+|[A-Z]+(?![a-z])|[a-z]+|[0-9]+")


def _words(text):
    for word in _WORD.findall(text):
        yield word.lower()


def names_secret(key):
    """Whether ``key`` (text) names a secret."""
    if not isinstance(key, str):
        return False
    return any(
        word in SECRET_WORDS or (word[-1] == "s" and word[:-1] in SECRET_WORDS) for word in _words(key)
    )


class Keys(enum.Enum):
    """What the keys of a mapping are."""

    SETTINGS = "settings"
    NAMES = "names"
    # a testbed's topology: device names, and ``links``, which holds names
    TOPOLOGY_NAMES = "topology names"


def keys_under(key, among=Keys.SETTINGS):
    """What the keys of the mapping held by ``key`` are, in a mapping whose
    keys are ``among``."""
    if not isinstance(key, str) or among is Keys.NAMES:
        return Keys.SETTINGS
    if among is Keys.TOPOLOGY_NAMES:
        return Keys.NAMES if key == "links" else Keys.SETTINGS
    if key == "topology":
        return Keys.TOPOLOGY_NAMES
    return Keys.NAMES if key in NAME_MAPPINGS else Keys.SETTINGS


def masked_settings(value, keys=Keys.SETTINGS):
    """A copy of plain data with the values of keys naming a secret shown as
    "***" (a None value stays None: there is nothing to hide).  ``keys``:
    what the keys of ``value`` are when it is a mapping."""
    if isinstance(value, dict):
        out = {}
        for key, item in value.items():
            if keys is Keys.SETTINGS and names_secret(key) and item is not None:
                out[key] = MASK
            else:
                out[key] = masked_settings(item, keys_under(key, keys))
        return out
    if isinstance(value, list):
        return [masked_settings(item) for item in value]
    return value
