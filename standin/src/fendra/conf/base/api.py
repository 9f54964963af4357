"""Configuration APIs of the device library."""

import copy


class CleanAPI:
    """Clean templates of one device, kept in the testbed's ``clean_templates``."""

    def __init__(self, device):
        self.device = device

    def render_clean_template(self, template_name):
        """A fresh copy of the named template; KeyError for an unknown name."""
        testbed = getattr(self.device, "testbed", None)
        raw = getattr(testbed, "raw_config", None) or {}
        templates = raw.get("clean_templates") or {}
        if template_name not in templates:
            raise KeyError(f"clean template '{template_name}' not found in the testbed")
        return copy.deepcopy(templates[template_name])
