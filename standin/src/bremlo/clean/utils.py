"""Command-line and clean-configuration helpers of the clean package."""

import argparse
import contextlib
import json
import os
import sys
import types
from collections.abc import Mapping

import yaml

from bremlo.utils.secret_keys import Keys, keys_under, names_secret
from bremlo.utils.yaml.loader import yaml_dump

__all__ = [
    "ArgsParseError",
    "ArgvQuotingParser",
    "bringup_globals",
    "get_image_sets",
    "help_suppress_purvane",
    "parse_cli_args",
    "save_clean_config_to_file",
    "update_cleandefs_with_actual_device_names",
    "validate_clean_devices",
]

# Every bring-up worker made in this process, in construction order.  The one
# dict object is shared: workers append to its list and nothing removes them.
bringup_globals = {"bringup_instances": []}

CLEAN_CONFIG_FILE = "clean_config.yaml"
_HELP_WORDS = ("-help", "--help")


class ArgsParseError(Exception):
    """A command line that the parser rejects."""


class ArgvQuotingParser(argparse.ArgumentParser):
    """Argument parser for tools whose command line is shared by several tables.

    Option words match exactly: an option of another table (``-topology``)
    is never taken as an abbreviation of one of ours (``-topology_name``).
    Errors raise ``ArgsParseError`` instead of ending the process.
    """

    def __init__(self, *args, **kwargs):
        kwargs["allow_abbrev"] = False
        super().__init__(*args, **kwargs)

    def _get_option_tuples(self, option_string):
        # Keep only the joined short form (-x5 for -x); argparse would still
        # prefix-match long single-dash options here despite allow_abbrev.
        chars = self.prefix_chars
        if len(option_string) > 2 and option_string[0] in chars and option_string[1] not in chars:
            short = option_string[:2]
            action = self._option_string_actions.get(short)
            if action is not None:
                return [(action, short, "", option_string[2:])]
        return []

    def error(self, message):
        raise ArgsParseError(message)


def _defines(parser, word):
    return word in getattr(parser, "_option_string_actions", {})


def _argv_for(parser):
    """The process arguments, with -help and --help read as the one the parser knows."""
    words = list(sys.argv[1:])
    defined = [word for word in _HELP_WORDS if _defines(parser, word)]
    if len(defined) == 1:
        words = [defined[0] if word in _HELP_WORDS else word for word in words]
    return words


def parse_cli_args(parser):
    """Parse the process command line with ``parser``, ignoring what it does not define.

    Returns a new dict of destination to value without the options whose value
    is None, so that the caller's own defaults survive absent options.
    """
    words = _argv_for(parser)
    if isinstance(parser, ArgvQuotingParser):
        namespace, _ = parser.parse_known_args(words)
    else:
        # Another parser (the framework's subcommand parser) would end the
        # process on a bad command line; make it raise like ours.
        def error(message):
            raise ArgsParseError(message)

        parser.error = error
        try:
            namespace, _ = parser.parse_known_args(words)
        finally:
            del parser.error
    return {key: value for key, value in vars(namespace).items() if value is not None}


def help_suppress_purvane(text):
    """Show ``text`` in the help of bring-up tools, hide it elsewhere."""
    prog = os.path.basename(sys.argv[0]) if sys.argv else ""
    return text if prog.endswith("bringup") else argparse.SUPPRESS


# -------------------------------------------------------------- image sets --

_NAMED_IMAGE_OPTIONS = (
    ("device_image_deprecated", "device"),
    ("os_image_deprecated", "os"),
    ("device_image", "device"),
    ("os_image", "os"),
    ("group_image", "group"),
    ("platform_image", "platform"),
)


def _split_image(text, separator):
    name, sep, image = str(text).partition(separator)
    if not sep or not name or not image:
        raise ValueError(f"Expected an image in the form name{separator}image, got {text!r}")
    return name, image


_IMAGE_SET_LEVELS = ("os", "platform", "group", "device")


def _image_set_from_json(text):
    try:
        image_set = json.loads(text)
    except ValueError as e:
        raise ValueError(f"Clean image JSON is not valid JSON ({e}): {text!r}") from None
    if not isinstance(image_set, dict):
        raise ValueError(f"Clean image JSON must be a mapping, got {text!r}")  # noqa: TRY004
    for level in _IMAGE_SET_LEVELS:
        names = image_set.get(level)
        if names is not None and not isinstance(names, dict):
            raise ValueError(f"Clean image JSON '{level}' must map names to images, got {text!r}")
    return image_set


def get_image_sets(cliargs):
    """Image sets from the parsed image options.

    One set from the name/image options (split at the first separator, since
    image URLs hold ':'), then one set per JSON text of ``image_set``.
    """
    separator = cliargs.get("clean_separator") or ":"
    named = {}
    for option, level in _NAMED_IMAGE_OPTIONS:
        for occurrence in cliargs.get(option) or []:
            for text in occurrence:
                name, image = _split_image(text, separator)
                named.setdefault(level, {}).setdefault(name, []).append(image)
    image_sets = [named] if named else []
    for occurrence in cliargs.get("image_set") or []:
        for text in occurrence:
            image_sets.append(_image_set_from_json(text))
    return image_sets


# ---------------------------------------------------------- clean devices --


def _device_name(value):
    if not isinstance(value, str):
        raise TypeError(f"Unexpected entry {value!r} in the clean devices")
    return value


def validate_clean_devices(value):
    """Groups of device names to clean, one group after another.

    None stays None.  A text starting with "[" is a flow list ("[[d1, d2], d3]");
    any other text holds names separated by blanks or commas.  A flat list is
    one group; in a nested list each inner list is a group and each bare name
    a group of its own.
    """
    if value is None:
        return None
    if isinstance(value, str):
        text = value.strip()
        if text.startswith("["):
            # BaseLoader keeps every scalar as text: a device named 123 stays "123".
            try:
                value = yaml.load(text, Loader=yaml.BaseLoader)
            except yaml.YAMLError as e:
                problem = getattr(e, "problem", None) or "not a list"
                raise ValueError(f"Cannot read the clean devices {text!r}: {problem}") from None
        else:
            value = [word for word in text.replace(",", " ").split()]
    if not isinstance(value, (list, tuple)):
        raise TypeError(f"Cannot read the clean devices {value!r}")
    if not any(isinstance(item, (list, tuple)) for item in value):
        names = [_device_name(item) for item in value]
        return [names] if names else []
    groups = []
    for item in value:
        if isinstance(item, (list, tuple)):
            groups.append([_device_name(name) for name in item])
        else:
            groups.append([_device_name(item)])
    return groups


# ------------------------------------------------------ clean configuration --


def _dotted_name(obj):
    if isinstance(obj, types.ModuleType):
        return obj.__name__
    module = getattr(obj, "__module__", None)
    qualname = getattr(obj, "__qualname__", None) or getattr(obj, "__name__", None)
    return f"{module}.{qualname}" if module else str(qualname)


def _plain(value, memo=None, keys=Keys.SETTINGS):
    """A copy of ``value`` that the safe YAML dumper accepts, secrets masked.

    A container that aliases share is copied once (``memo``, by identity):
    the dumper writes it as an anchor, and a cycle ends.  ``keys``: what the
    keys of this mapping are (names of devices, cleaners..., or settings).
    """
    if value is None or isinstance(value, (bool, int, float, str)):
        return value
    if memo is None:
        memo = {}
    if not isinstance(value, Mapping):
        keys = Keys.SETTINGS
    if isinstance(value, (Mapping, list, tuple)) and (id(value), keys) in memo:
        return memo[id(value), keys]
    if isinstance(value, Mapping):
        out = memo[id(value), keys] = {}
        for key, item in value.items():
            if keys is Keys.SETTINGS and names_secret(key) and item is not None:
                out[_plain_key(key)] = "***"
            else:
                out[_plain_key(key)] = _plain(item, memo, keys_under(key, keys))
        return out
    if isinstance(value, (list, tuple)):
        out = memo[id(value), keys] = []
        out.extend(_plain(item, memo) for item in value)
        return out
    if isinstance(value, (type, types.FunctionType, types.BuiltinFunctionType, types.ModuleType)):
        return _dotted_name(value)
    return repr(value)


def _plain_key(key):
    if key is None or isinstance(key, (bool, int, float, str)):
        return key
    return _plain(key) if not isinstance(key, tuple) else repr(key)


def _same_scalar(a, b):
    # A float by its text: 0.0 and -0.0 are written apart, nan is nan.
    return type(a) is type(b) and (repr(a) == repr(b) if isinstance(a, float) else a == b)


def _same_document(one, other):
    """Whether the dumper writes ``one`` and ``other`` (plain forms) as the
    same text: the same values of the same types, keys in the same order,
    and containers shared (anchors) in the same places."""
    pairs, paired, taken = [(one, other)], {}, set()
    while pairs:
        a, b = pairs.pop()
        if not isinstance(a, (dict, list)) or type(a) is not type(b):
            if not _same_scalar(a, b):
                return False
            continue
        if id(a) in paired:
            if paired[id(a)] is not b:
                return False
            continue
        if id(b) in taken or len(a) != len(b):
            return False
        paired[id(a)] = b
        taken.add(id(b))
        if isinstance(a, dict):
            # Pairwise, in order: a key is never looked up (nan is no key of
            # a mapping but the one holding that very object).
            for (key_a, value_a), (key_b, value_b) in zip(a.items(), b.items()):
                if not _same_scalar(key_a, key_b):
                    return False
                pairs.append((value_a, value_b))
        else:
            pairs.extend(zip(a, b))
    return True


# The configuration a first save wrote, for the next save to compare with:
# (its path, the file's identity once written, the plain form written).
# The clean phase saves the configuration again once it has reloaded it,
# most often unchanged: a file that still holds it is then left as it is.
# Only the next save looks at it, and it is dropped then.
_last_saved = None


def _identity(path):
    try:
        st = os.stat(path)
    except OSError:
        return None
    return (st.st_dev, st.st_ino, st.st_size, st.st_mtime_ns)


def save_clean_config_to_file(cleaninfo, directory):
    """Write the clean configuration as clean_config.yaml into ``directory``.

    ``cleaninfo`` is left as it is; no directory means nothing is written.
    Secrets are written masked.
    """
    global _last_saved
    if not directory:
        return
    path = os.path.join(os.fspath(directory), CLEAN_CONFIG_FILE)
    plain = _plain(cleaninfo)
    last, _last_saved = _last_saved, None
    if last is not None and last[0] == path and last[1] == _identity(path) and _same_document(last[2], plain):
        return
    # Written beside it and renamed when complete: a failed write (a full
    # disk) never leaves a half configuration under the kept name.
    partial = os.path.join(os.fspath(directory), f".{CLEAN_CONFIG_FILE}.{os.getpid()}.tmp")
    try:
        with open(partial, "w", encoding="utf-8") as fh:
            yaml_dump(plain, fh, default_flow_style=False, sort_keys=False)
        os.replace(partial, path)
    except BaseException:
        with contextlib.suppress(OSError):
            os.remove(partial)
        raise
    # A save that had nothing of its own file to compare with is a first
    # one (what another run left is another file's).
    if last is None or last[0] != path:
        _last_saved = (path, _identity(path), plain)


def update_cleandefs_with_actual_device_names(testbed, *cleandefs):
    """Rename, in place, each cleaner definition's devices to the testbed's device names."""
    if testbed is None:
        return
    for cleandef in cleandefs:
        if not isinstance(cleandef, Mapping):
            continue
        devices = cleandef.get("devices")
        if not isinstance(devices, list):
            continue
        for position, name in enumerate(devices):
            try:
                devices[position] = testbed.devices[name].name
            except (KeyError, TypeError):
                pass
