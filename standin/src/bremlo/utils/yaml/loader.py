"""The framework's YAML loader: safe parsing, merging and load hooks."""

import json
import logging
import os
import re
import sys
import urllib.parse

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


def yaml_load(stream, origin="<YAML text>"):
    """``yaml.safe_load`` through the fastest safe loader there is, with
    the nesting guard and named errors of ``parse_yaml``."""
    raw = stream.read() if hasattr(stream, "read") else stream
    return parse_yaml(raw, origin)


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
    shares and cycles the same way.  The walk keeps its own stack, so a
    document as deep as the parser takes costs no recursion.
    """
    if memo is None:
        memo = {}

    def copy_of(item, todo):
        if not isinstance(item, (dict, list)):
            return item
        copied = memo.get(id(item))
        if copied is None:
            copied = memo[id(item)] = {} if isinstance(item, dict) else []
            todo.append((item, copied))
        return copied

    todo = []
    top = copy_of(value, todo)
    while todo:
        source, out = todo.pop()
        if isinstance(source, dict):
            for k, v in source.items():
                out[k] = copy_of(v, todo)
        else:
            out.extend(copy_of(v, todo) for v in source)
    return top


def _merge(dst, src, seen=None):
    """Merge ``src`` into ``dst``: mappings level by level, later wins.

    Each pair of mappings is merged once, so shared and cyclic content ends.
    Every value placed is a copy of its own: entries that aliases share in
    the file (two devices, say) may then change apart.  The walk keeps its
    own stack, in the order a recursion would take.
    """
    if seen is None:
        seen = set()
    stack = []

    def enter(into, source):
        pair = (id(into), id(source))
        if pair not in seen:
            seen.add(pair)
            stack.append((into, iter(source.items())))

    enter(dst, src)
    while stack:
        into, items = stack[-1]
        for key, value in items:
            if isinstance(value, dict):
                current = into.get(key)
                if isinstance(current, dict):
                    enter(current, value)  # merged before the keys after it, as a recursion would
                    break
                into[key] = _copy_containers(value)
            elif isinstance(value, list):
                into[key] = _copy_containers(value)
            else:
                into[key] = value
        else:
            stack.pop()
    return dst


# Token classes that open and close a collection, for the nesting count.
_OPEN_TOKENS = {
    yaml.BlockMappingStartToken: "m",
    yaml.BlockSequenceStartToken: "s",
    yaml.FlowMappingStartToken: "f",
    yaml.FlowSequenceStartToken: "f",
}
_CLOSE_TOKENS = (yaml.BlockEndToken, yaml.FlowMappingEndToken, yaml.FlowSequenceEndToken)


_LINE_MARKS = re.compile(rb"[\[\]{}\"'#]")
_OPENER = re.compile(rb"[\[{]")


def _depth_bound(raw):
    """An upper bound of the nesting, from the bytes alone.  Block levels
    need a column each (two for a list at its key's indent).  A bracket
    closed on its own line with no quote or "#" between is in the same
    place as its opener (both text of a comment or a quoted value, or both
    a collection that nests no further than the line is long); every other
    opening bracket may open a level."""
    if isinstance(raw, str):
        raw = raw.encode("utf-8", "surrogateescape")
    longest = max(map(len, raw.split(b"\n")))
    unclosed = 0
    # Only the lines with an opening bracket count; they are found by a
    # search of the whole text rather than by looking at every line.
    found = _OPENER.search(raw)
    while found is not None:
        start = raw.rfind(b"\n", 0, found.start()) + 1
        end = raw.find(b"\n", found.start())
        end = len(raw) if end < 0 else end
        open_here = 0  # openers of this line still unmatched, after the last quote or "#"
        for char in _LINE_MARKS.findall(raw, start, end):
            if char in b"[{":
                open_here += 1
            elif char in b"]}":
                open_here = max(open_here - 1, 0)
            else:
                unclosed += open_here  # nothing before a quote or "#" matches after it
                open_here = 0
        unclosed += open_here
        found = _OPENER.search(raw, end)
    return unclosed + 3 * longest + 2


def nesting_depth(raw, limit):
    """How deep the collections of YAML text nest, counted exactly on the
    scanner's tokens (the scanner does not recurse, whatever the depth);
    counting stops once ``limit`` is passed.  A list at its key's indent
    opens a level without a token of its own."""
    if _depth_bound(raw) <= limit:
        return 0
    stack, deepest = [], 0
    for token in yaml.scan(raw, Loader=_SafeLoader):
        kind = type(token)
        if stack and stack[-1] == "i" and kind in (yaml.KeyToken, yaml.BlockEndToken):
            stack.pop()  # the list at its key's indent has ended
        opened = _OPEN_TOKENS.get(kind)
        if opened is None and kind is yaml.BlockEntryToken and stack and stack[-1] == "m":
            opened = "i"
        if opened is not None:
            stack.append(opened)
            deepest = max(deepest, len(stack))
            if deepest > limit:
                break
        elif kind in _CLOSE_TOKENS and stack:
            stack.pop()
    return deepest


def _plain_mark(mark, origin):
    """A mark that names the file as given and shows no snippet: the line
    of a failed text may hold a password."""
    if mark is None:
        return None
    return yaml.Mark(origin, mark.index, mark.line, mark.column, None, None)


def _reader_error(raw, origin, exc):
    """A ReaderError (bytes that are not text, a forbidden character) as a
    marked error with the line and column of its position."""
    problem = str(exc).split("\n", 1)[0]
    if isinstance(raw, bytes) and not isinstance(exc.character, str):
        before = raw[: exc.position]
        line = before.count(b"\n")
        column = len(before) - before.rfind(b"\n") - 1
    else:
        text = raw if isinstance(raw, str) else raw.decode("utf-8", "surrogateescape")
        before = text[: exc.position]
        line = before.count("\n")
        column = len(before) - before.rfind("\n") - 1
    return yaml.MarkedYAMLError(
        problem=problem, problem_mark=yaml.Mark(origin, exc.position, line, column, None, None)
    )


# A quoted piece of a parser message: a character, a token name, or text of
# the file (an alias or tag name, which may be a password written where it
# is read as one).
_QUOTED = re.compile(r"'((?:[^'\\\n]|\\.)*)'")
_ONE_CHARACTER = re.compile(r"\\(x[0-9a-fA-F]{2}|u[0-9a-fA-F]{4}|U[0-9a-fA-F]{8}|.)")


def _without_file_text(message):
    """A parser message with the file's text it quotes left out; a single
    character and a token name ('<stream end>') stay."""
    if not message:
        return message

    def keep(match):
        inner = match.group(1)
        if len(inner) <= 1 or inner.startswith("<") or _ONE_CHARACTER.fullmatch(inner):
            return match.group(0)
        return "'...'"

    return _QUOTED.sub(keep, message)


def _named_error(raw, origin, error, limit):
    """The error of a text that failed to load, naming ``origin`` with line
    and column.  The pure-Python parser says more (the offending character,
    the alias name), so the text is read again with it; errors are rare, so
    the good path never pays for it.  Read for its events alone, a text is
    read no deeper than ``limit``: the scanner's cost at each token grows
    with the depth."""
    found = error
    for step in (yaml.compose, yaml.parse):
        try:
            result = step(raw, Loader=yaml.SafeLoader)
            if step is yaml.parse:
                depth = 0
                for event in result:
                    if isinstance(event, yaml.CollectionStartEvent):
                        depth += 1
                        if depth > limit:
                            break
                    elif isinstance(event, yaml.CollectionEndEvent):
                        depth -= 1
            break
        except RecursionError:
            continue  # deeper than the composer can go: the events still tell
        except yaml.reader.ReaderError as exc:
            found = exc
            break
        except yaml.MarkedYAMLError as exc:
            found = exc
            break
    if isinstance(found, yaml.reader.ReaderError):
        return _reader_error(raw, origin, found)
    if isinstance(found, yaml.MarkedYAMLError):
        found.context_mark = _plain_mark(found.context_mark, origin)
        found.problem_mark = _plain_mark(found.problem_mark, origin)
        found.context = _without_file_text(found.context)
        found.problem = _without_file_text(found.problem)
    return found


def parse_yaml(raw, origin):
    """The document of YAML text (bytes or str) read from ``origin``.

    Text nested deeper than the interpreter's recursion limit is refused
    with RecursionError; a parse error names ``origin`` with line, column
    and the offending character.  Both are measured before the compiled
    parser, which recurses without a bound, ever sees the text."""
    limit = sys.getrecursionlimit()
    try:
        if nesting_depth(raw, limit) > limit:
            raise RecursionError(
                f"{origin}: the YAML text nests deeper than the interpreter's recursion limit ({limit} levels)"
            )
        return yaml.load(raw, Loader=_SafeLoader)
    except yaml.YAMLError as exc:
        raise _named_error(raw, origin, exc, limit) from None
    except (ValueError, TypeError, LookupError, AttributeError) as exc:
        # A tagged value its type refuses (!!int on a word): the message of
        # the refusal quotes the value, which may be a password.
        raise yaml.constructor.ConstructorError(
            None, None, f'a tagged value of "{origin}" could not be read ({type(exc).__name__})', None
        ) from None


def _parse_text(text, origin):
    data = parse_yaml(text, origin)
    if data is None:
        return {}
    if not isinstance(data, dict):
        raise ValueError(f"{origin}: the YAML document is not a mapping")  # noqa: TRY004 - bad file content, not a bad argument
    return data


def read_source(source):
    """The bytes of a path, or of a file: or http(s): URL (read with a
    time-out over the whole exchange)."""
    path = os.fspath(source)
    parsed = urllib.parse.urlparse(path)
    scheme = parsed.scheme.lower()
    if scheme in ("http", "https"):
        # Only URL inputs need the HTTP stack, costly to import.
        from urllib.request import urlopen

        with exchange_deadline(URL_TIMEOUT, f"reading {path}"):
            with urlopen(path, timeout=URL_TIMEOUT) as resp:
                return resp.read()
    if scheme == "file":
        path = urllib.parse.unquote(parsed.path)
    elif scheme and len(scheme) > 1 and not os.path.exists(path):
        raise ValueError(f"{path}: unsupported location scheme '{scheme}'")
    with open(path, "rb") as fh:
        return fh.read()


def _read_source(source):
    return _parse_text(read_source(source), os.fspath(source))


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
        The changes to a container are made once everything below it is
        done.  The walk keeps its own stack, in the order a recursion would
        take, so depth costs no recursion.
        """
        stack = []

        def enter(container, where):
            if id(container) in seen:
                return
            seen.add(id(container))
            if isinstance(container, dict):
                entries = container.items()
            else:
                entries = [(str(pos), value) for pos, value in enumerate(container)]
            stack.append((container, where, iter(entries), []))

        enter(node, index)
        while stack:
            container, where, entries, changes = stack[-1]
            for key, value in entries:
                if isinstance(value, str):
                    if search(value) is not None:
                        new = self._resolve_text(value, [*where, key], locations)
                        if new is not value:
                            changes.append((key, new))
                elif isinstance(value, (dict, list)):
                    enter(value, (*where, key))
                    break
            else:
                stack.pop()
                for key, new in changes:
                    container[key if isinstance(container, dict) else int(key)] = new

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
