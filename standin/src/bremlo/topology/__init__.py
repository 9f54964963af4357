"""The framework's testbed model: a testbed of named devices."""

import copy

from bremlo.datastructures import AttrDict


class Device:
    """One device of a testbed.

    Every key of its YAML entry is an attribute; ``clean`` is a mutable
    AttrDict (a deep copy of what it is given).
    """

    def __init__(self, name, clean=None, **entry):
        self.name = name
        self.testbed = None
        for key, value in entry.items():
            setattr(self, key, value)
        self.alias = entry.get("alias") or name
        for key in ("os", "platform", "type"):
            if not hasattr(self, key):
                setattr(self, key, None)
        self.clean = AttrDict(copy.deepcopy(dict(clean or {})))

    def __str__(self):
        return str(self.name)

    def __repr__(self):
        return f"<Device {self.name}>"


class DeviceMap(dict):
    """Devices by name in testbed order; lookups accept names and aliases."""

    def _resolve(self, key):
        if dict.__contains__(self, key):
            return key
        for name, device in dict.items(self):
            if device.alias == key:
                return name
        raise KeyError(key)

    def __getitem__(self, key):
        return dict.__getitem__(self, self._resolve(key))

    def __contains__(self, key):
        try:
            self._resolve(key)
        except (KeyError, TypeError):
            return False
        return True

    def get(self, key, default=None):
        try:
            return self[key]
        except (KeyError, TypeError):
            return default


class Testbed:
    """A loaded testbed: name, devices, raw_config and (when given) servers."""

    def __init__(self, raw_config, default_name="testbed"):
        self.raw_config = raw_config
        section = raw_config.get("testbed") or {}
        self.name = section.get("name") or section.get("alias") or default_name or "testbed"
        self.alias = section.get("alias") or self.name
        if section.get("servers"):
            self.servers = section["servers"]
        self.devices = DeviceMap()
        for name, entry in (raw_config.get("devices") or {}).items():
            entry = dict(entry or {})
            clean = entry.pop("clean", None)
            entry.pop("name", None)
            device = Device(name, clean=clean, **entry)
            device.testbed = self
            self.devices[name] = device

    def __bool__(self):
        return True

    def __repr__(self):
        return f"<Testbed {self.name}>"
