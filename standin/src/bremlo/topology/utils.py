"""Testbed helpers."""


def get_testbed_device_alias_to_name(testbed=None):
    """Map every device alias that differs from its name to the name."""
    if testbed is None:
        return {}
    return {
        device.alias: name
        for name, device in testbed.devices.items()
        if device.alias and device.alias != name
    }
