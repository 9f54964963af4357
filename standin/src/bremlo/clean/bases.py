"""Base of the cleaner wrappers the clean engine runs per device."""

from bremlo.utils.import_utils import import_from_name


class BaseCleaner:
    """Wraps one cleaner definition: its class, built with the settings."""

    def __init__(self, **definition):
        definition.pop("devices", None)
        definition.pop("module", None)
        cls = definition.pop("class")
        if isinstance(cls, str):
            cls = import_from_name(cls)
        self.cleaner_class = cls
        self.cleaner = cls(**definition)

    def clean(self, device):
        return self.cleaner.clean(device=device)
