"""Mapping helpers of the framework."""


def _copy_tree(value, memo=None):
    """Copy dicts, lists, sets and tuples at every depth; other leaves shared.

    Classes and modules may sit in loaded content; they are never copied.
    A container shared by YAML aliases is copied once (``memo``, by
    identity), so a cycle ends and the copy shares as the original does.
    """
    if not isinstance(value, (dict, list, tuple, set)):
        return value
    if memo is None:
        memo = {}
    if id(value) in memo:
        return memo[id(value)]
    if isinstance(value, dict):
        out = memo[id(value)] = {}
        for k, v in value.items():
            out[k] = _copy_tree(v, memo)
        return out
    if isinstance(value, list):
        out = memo[id(value)] = []
        out.extend(_copy_tree(v, memo) for v in value)
        return out
    # a tuple or set is built from its copied parts; a cycle through one
    # ends at the list or dict it passes
    out = memo[id(value)] = type(value)(_copy_tree(v, memo) for v in value)
    return out


def recursive_update(dst, src, list_extend=False, _seen=None):
    """Merge ``src`` into ``dst`` in place, level by level; ``src`` wins.

    Lists replace lists unless ``list_extend`` asks for concatenation.
    Returns ``dst``.  Each pair of mappings is merged once, so content that
    aliases share or that contains itself ends.
    """
    if _seen is None:
        _seen = set()
    if (id(dst), id(src)) in _seen:
        return dst
    _seen.add((id(dst), id(src)))
    for key, value in src.items():
        current = dst.get(key) if key in dst else None
        if isinstance(value, dict) and isinstance(current, dict):
            recursive_update(current, value, list_extend=list_extend, _seen=_seen)
        elif list_extend and isinstance(value, list) and isinstance(current, list):
            current.extend(value)
        else:
            dst[key] = value
    return dst


def recursive_setdefault(dst, src, _seen=None):
    """Fill every key ``dst`` lacks, at any depth, with a copy from ``src``.

    ``dst`` None gives a copy of ``src``.  Returns ``dst``.  Each pair of
    mappings is filled once, so shared or self-containing content ends.
    """
    if dst is None:
        return _copy_tree(src)
    if _seen is None:
        _seen = set()
    if (id(dst), id(src)) in _seen:
        return dst
    _seen.add((id(dst), id(src)))
    for key, value in src.items():
        if key not in dst:
            dst[key] = _copy_tree(value)
        elif isinstance(dst[key], dict) and isinstance(value, dict):
            recursive_setdefault(dst[key], value, _seen)
    return dst
