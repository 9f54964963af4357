"""The clean-file schema: section shapes, and cleaner/bring-up modules imported."""

import importlib
import types

_MAPPING_SECTIONS = ("devices", "cleaners", "groups", "platforms", "bringup")

# Device types that count as virtual when logical devices are classified.
allowed_virtual_device_types = frozenset({"virtual", "vm", "container"})


class CleanSchemaError(ValueError):
    """Clean content that does not have the clean-file shape."""


def _import_modules(section_name, section):
    for name, entry in (section or {}).items():
        if not isinstance(entry, dict):
            continue
        module = entry.get("module")
        if isinstance(module, str):
            try:
                entry["module"] = importlib.import_module(module)
            except ImportError as exc:
                raise ImportError(f"{section_name}.{name}: cannot import module '{module}': {exc}") from exc
        elif module is not None and not isinstance(module, types.ModuleType):
            raise CleanSchemaError(f"{section_name}.{name}.module must be a module name")


def production_clean_schema(content):
    """Validate clean content in place and return it."""
    if not isinstance(content, dict):
        raise CleanSchemaError("clean content must be a mapping")
    for key in _MAPPING_SECTIONS:
        value = content.get(key)
        if value is not None and not isinstance(value, dict):
            raise CleanSchemaError(f"'{key}' must be a mapping, not {type(value).__name__}")
    clean_devices = content.get("clean_devices")
    if clean_devices is not None and not isinstance(clean_devices, list):
        raise CleanSchemaError("'clean_devices' must be a list")
    _import_modules("cleaners", content.get("cleaners"))
    _import_modules("bringup", content.get("bringup"))
    return content
