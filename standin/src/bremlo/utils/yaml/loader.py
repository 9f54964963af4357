"""The framework's YAML loader: safe parsing, merging and load hooks."""

import json
import logging
import os
import re
import urllib.parse
import urllib.request

import yaml

from bremlo.utils.deadline import exchange_deadline

logger = logging.getLogger("bremlo.utils.yaml.loader")

# Markups whose resolution yields new markups are rescanned; this bounds the
# rescans so that a reference that never resolves cannot loop forever.
MAX_MARKUP_ROUNDS = 10

# Seconds to wait for a clean or testbed file served over http(s).
URL_TIMEOUT = 30

# libyaml's classes when PyYAML was built with it: same documents, same
# text, several times faster than the pure-Python ones.
_SafeLoader = getattr(yaml, "CSafeLoader", yaml.SafeLoader)


def yaml_load(stream):
    """``yaml.safe_load`` through the fastest safe loader there is."""
    return yaml.load(stream, Loader=_SafeLoader)


def _folded_text(value):
    """Text the emitters write double-quoted and may fold over lines (long,
    with control or non-ASCII characters): libyaml folds it at other points
    than the pure-Python emitter.  Each container is looked at once."""
    todo, seen = [value], set()
    while todo:
        item = todo.pop()
        if isinstance(item, str):
            if len(item) > 16 and not (item.isascii() and item.isprintable()):
                return True
        elif isinstance(item, (dict, list, tuple)) and id(item) not in seen:
            seen.add(id(item))
            if isinstance(item, dict):
                todo.extend(item.keys())
                todo.extend(item.values())
            else:
                todo.extend(item)
    return False


def yaml_dump(data, stream=None, **kwds):
    """``yaml.safe_dump`` through the fastest safe dumper there is; text the
    compiled emitter would fold differently keeps the pure-Python one, so the
    file reads as it always has."""
    fast = getattr(yaml, "CSafeDumper", None)
    dumper = yaml.SafeDumper if fast is None or _folded_text(data) else fast
    return yaml.dump(data, stream, Dumper=dumper, **kwds)


def _copy_containers(value, memo=None):
    """Copy dicts and lists at every depth; other leaves are shared.

    Content may hold classes and modules (a second load pass), which must
    never be deep-copied.  YAML aliases share nodes and may make cycles: a
    shared container is copied once (``memo``, by identity), so the copy
    shares and cycles the same way.
    """
    if not isinstance(value, (dict, list)):
        return value
    if memo is None:
        memo = {}
    copied = memo.get(id(value))
    if copied is not None:
        return copied
    if isinstance(value, dict):
        out = memo[id(value)] = {}
        for k, v in value.items():
            out[k] = _copy_containers(v, memo)
        return out
    out = memo[id(value)] = []
    out.extend(_copy_containers(v, memo) for v in value)
    return out


def _merge(dst, src, seen=None):
    """Merge ``src`` into ``dst``: mappings level by level, later wins.

    Each pair of mappings is merged once, so shared and cyclic content ends.
    Every value placed is a copy of its own: entries that aliases share in
    the file (two devices, say) may then change apart.
    """
    if seen is None:
        seen = set()
    pair = (id(dst), id(src))
    if pair in seen:
        return dst
    seen.add(pair)
    for key, value in src.items():
        if isinstance(value, dict):
            current = dst.get(key)
            if isinstance(current, dict):
                _merge(current, value, seen)
                continue
            dst[key] = _copy_containers(value)
        elif isinstance(value, list):
            dst[key] = _copy_containers(value)
        else:
            dst[key] = value
    return dst


# The compiled parser recurses without a bound; text that may nest deeper
# than this (its deepest open flow brackets plus its longest line bound its
# nesting) goes to the pure-Python parser, which raises RecursionError
# instead.
_SAFE_DEPTH = 2000


def _flow_depth(text):
    """The deepest run of open flow brackets ("[" and "{") in the text."""
    depth = deepest = 0
    for match in re.finditer(r"[\[{\]}]", text):
        if match.group() in "[{":
            depth += 1
            deepest = max(deepest, depth)
        elif depth:
            depth -= 1
    return deepest


def _loader_for(text):
    if len(text) <= _SAFE_DEPTH:
        return _SafeLoader  # nests no deeper than it is long
    if isinstance(text, bytes):
        text = text.decode("utf-8", "surrogateescape")
    longest = max((len(line) for line in text.split("\n")), default=0)
    if _flow_depth(text) + longest > _SAFE_DEPTH:
        return yaml.SafeLoader
    return _SafeLoader


def _parse_text(text, origin):
    data = yaml.load(text, Loader=_loader_for(text))
    if data is None:
        return {}
    if not isinstance(data, dict):
        raise ValueError(f"{origin}: the YAML document is not a mapping")  # noqa: TRY004 - bad file content, not a bad argument
    return data


def _read_source(source):
    path = os.fspath(source)
    parsed = urllib.parse.urlparse(path)
    scheme = parsed.scheme.lower()
    if scheme in ("http", "https"):
        with exchange_deadline(URL_TIMEOUT, f"reading {path}"):
            with urllib.request.urlopen(path, timeout=URL_TIMEOUT) as resp:
                text = resp.read()
        return _parse_text(text, path)
    if scheme == "file":
        path = urllib.request.url2pathname(parsed.path)
    elif scheme and len(scheme) > 1:
        raise ValueError(f"{path}: unsupported location scheme '{scheme}'")
    with open(path, "rb") as fh:
        return _parse_text(fh.read(), path)


class Loader:
    """Loads YAML sources into one mapping and runs the load hooks.

    ``schema`` validates (and may convert) the merged content; the
    pre-processor, markup processor and post-processor run around it.  A
    loader made without arguments only merges its sources.
    """

    def __init__(
        self,
        schema=None,
        enable_extensions=False,
        preprocessor=None,
        markupprocessor=None,
        postprocessor=None,
    ):
        self.schema = schema
        # Accepted for callers that ask for extensions; loading stays safe.
        self.enable_extensions = enable_extensions
        self.preprocessor = preprocessor
        self.markupprocessor = markupprocessor
        self.postprocessor = postprocessor

    def load_arbitrary(self, source):
        """One source (path, file/http URL, or mapping) as a new mapping."""
        if isinstance(source, dict):
            return _copy_containers(source)
        if isinstance(source, (str, os.PathLike)):
            return _read_source(source)
        raise TypeError(f"cannot load YAML from {type(source).__name__}")

    def load(self, *contents, locations=None):
        """Merge ``contents`` in order (later wins) and run the hooks."""
        content = {}
        for source in contents:
            data = source if isinstance(source, dict) else self.load_arbitrary(source)
            _merge(content, data)
        if self.preprocessor is not None:
            content = self.preprocessor(content, locations)
        if self.markupprocessor is not None:
            self._resolve_markups(content, locations)
        if self.schema is not None:
            content = self.schema(content)
        if self.postprocessor is not None:
            content = self.postprocessor(content)
        return content

    # -- markups ---------------------------------------------------------
    def _resolve_markups(self, content, locations):
        self._walk(content, (), self.markupprocessor.reference_pattern.search, locations, set())

    def _walk(self, node, index, search, locations, seen):
        """Resolve markups in text values below ``node``, in document order.

        A container shared by aliases is resolved in place once (``seen``).
        """
        if id(node) in seen:
            return
        seen.add(id(node))
        if isinstance(node, dict):
            entries = node.items()
        else:
            entries = [(str(pos), value) for pos, value in enumerate(node)]
        changes = []
        for key, value in entries:
            if isinstance(value, str):
                if search(value) is not None:
                    new = self._resolve_text(value, [*index, key], locations)
                    if new is not value:
                        changes.append((key, new))
            elif isinstance(value, (dict, list)):
                self._walk(value, (*index, key), search, locations, seen)
        for key, new in changes:
            node[key if isinstance(node, dict) else int(key)] = new

    def _resolve_text(self, text, index, locations):
        pattern = self.markupprocessor.reference_pattern
        process = self.markupprocessor.p_reference_markup
        for _ in range(MAX_MARKUP_ROUNDS):
            changed = False
            for match in pattern.finditer(text):
                result = process(match, text, index, locations)
                if result is not None and result != text:
                    text = result
                    changed = True
                    break
            if not changed:
                break
        return text


def dump_json(content):
    """Text form of loaded content for log lines."""
    return json.dumps(content, default=repr, indent=2)
