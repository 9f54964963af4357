"""Helpers over loaded YAML content."""

from collections.abc import Hashable


def _nodes_at(data, path):
    """Yield every container reached by ``path`` (None: every key/element)."""
    nodes = [data]
    for step in path:
        reached = []
        for node in nodes:
            if step is None:
                if isinstance(node, dict):
                    reached.extend(node.values())
                elif isinstance(node, list):
                    reached.extend(node)
            elif isinstance(node, dict):
                if isinstance(step, Hashable) and step in node:
                    reached.append(node[step])
            elif isinstance(node, list) and isinstance(step, int) and -len(node) <= step < len(node):
                reached.append(node[step])
        nodes = reached
    return nodes


def _renamed(value, mapping):
    if isinstance(value, Hashable):
        try:
            if value in mapping:
                return True, mapping[value]
        except TypeError:  # a tuple holding unhashable parts
            pass
    return False, value


def yaml_apply_map_to_paths(data, paths, mapping):
    """Replace, in place, list elements and mapping keys that ``mapping`` holds.

    Each path is a list of keys from ``data``; a None step stands for every
    key of a mapping or element of a list, and ``[]`` is ``data`` itself.
    Mapping keys keep their order; when a renamed key meets an existing one
    the renamed entry wins.  Missing paths and unhashable elements are left
    alone.
    """
    if not mapping:
        return
    for path in paths:
        for node in _nodes_at(data, path):
            if isinstance(node, list):
                for pos, value in enumerate(node):
                    hit, new = _renamed(value, mapping)
                    if hit:
                        node[pos] = new
            elif isinstance(node, dict):
                if not any(_renamed(key, mapping)[0] for key in node):
                    continue
                items = list(node.items())
                node.clear()
                renamed_keys = set()
                for key, value in items:
                    hit, new = _renamed(key, mapping)
                    if hit:
                        node[new] = value
                        renamed_keys.add(new)
                    elif key not in renamed_keys:
                        node[key] = value
