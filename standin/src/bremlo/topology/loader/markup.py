"""Markup references (%{...}) inside testbed YAML."""

import re


class TestbedMarkupProcessor:
    """Resolves %{...} references of testbed YAML documents."""

    reference_pattern = re.compile(r"%(\{)\s*([A-Za-z0-9_.\-]+)\s*\}")

    def __init__(self, *args, **kwargs):
        pass

    def match_reference_markup(self, text):
        return self.reference_pattern.search(text)

    def p_reference_markup(self, match, data, index, locations=None):
        """Resolve ``%{self}`` inside a device entry to the device's key."""
        path = match.group(2)
        if path == "self" and index and len(index) > 1 and index[0] == "devices":
            start, end = match.span()
            return data[:start] + str(index[1]) + data[end:]
        return data
