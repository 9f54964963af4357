"""Exceptions of the YAML loader."""


class MarkupError(Exception):
    """A markup in a YAML document could not be resolved."""
