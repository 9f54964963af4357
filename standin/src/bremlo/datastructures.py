"""Mapping types of the framework."""


class AttrDict(dict):
    """A dict whose keys read and write as attributes."""

    def __getattr__(self, name):
        try:
            return self[name]
        except KeyError:
            raise AttributeError(name) from None

    def __setattr__(self, name, value):
        self[name] = value

    def __delattr__(self, name):
        try:
            del self[name]
        except KeyError:
            raise AttributeError(name) from None


class NestedAttrDict(AttrDict):
    """AttrDict that converts nested dicts (also inside lists) on construction."""

    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)
        for key, value in list(self.items()):
            dict.__setitem__(self, key, self._convert(value))

    @classmethod
    def _convert(cls, value):
        if isinstance(value, dict) and not isinstance(value, NestedAttrDict):
            return cls(value)
        if isinstance(value, list):
            return [cls._convert(v) for v in value]
        return value


class TreeNode:
    """One node of a text tree; str() shows the label and its subtrees."""

    def __init__(self, label):
        self.label = label
        self.children = []

    def add_child(self, node_or_label):
        node = node_or_label if isinstance(node_or_label, TreeNode) else TreeNode(node_or_label)
        self.children.append(node)
        return node

    def _lines(self, depth):
        yield "  " * depth + str(self.label)
        for child in self.children:
            yield from child._lines(depth + 1)

    def __str__(self):
        return "\n".join(self._lines(0))
