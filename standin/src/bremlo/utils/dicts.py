"""Mapping helpers of the framework."""


def _copy_tree(value):
    """Copy dicts, lists, sets and tuples at every depth; other leaves shared.

    Classes and modules may sit in loaded content; they are never copied.
    """
    if isinstance(value, dict):
        return {k: _copy_tree(v) for k, v in value.items()}
    if isinstance(value, list):
        return [_copy_tree(v) for v in value]
    if isinstance(value, tuple):
        return tuple(_copy_tree(v) for v in value)
    if isinstance(value, set):
        return {_copy_tree(v) for v in value}
    return value


def recursive_update(dst, src, list_extend=False):
    """Merge ``src`` into ``dst`` in place, level by level; ``src`` wins.

    Lists replace lists unless ``list_extend`` asks for concatenation.
    Returns ``dst``.
    """
    for key, value in src.items():
        current = dst.get(key) if key in dst else None
        if isinstance(value, dict) and isinstance(current, dict):
            recursive_update(current, value, list_extend=list_extend)
        elif list_extend and isinstance(value, list) and isinstance(current, list):
            current.extend(value)
        else:
            dst[key] = value
    return dst


def recursive_setdefault(dst, src):
    """Fill every key ``dst`` lacks, at any depth, with a copy from ``src``.

    ``dst`` None gives a copy of ``src``.  Returns ``dst``.
    """
    if dst is None:
        return _copy_tree(src)
    for key, value in src.items():
        if key not in dst:
            dst[key] = _copy_tree(value)
        elif isinstance(dst[key], dict) and isinstance(value, dict):
            recursive_setdefault(dst[key], value)
    return dst
