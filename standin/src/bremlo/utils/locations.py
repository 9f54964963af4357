"""Source-location trees kept beside loaded YAML content."""

import copy

from bremlo.utils.dicts import recursive_setdefault


def location_deepcopy(tree):
    """An independent copy of a location tree."""
    return copy.deepcopy(tree)


def recursive_location_setdefault(dst, src, dst_locations, src_locations):
    """``recursive_setdefault`` that also fills ``dst_locations`` from ``src_locations``."""
    result = recursive_setdefault(dst, src)
    if isinstance(dst_locations, dict) and isinstance(src_locations, dict):
        for key, value in src_locations.items():
            if key not in dst_locations:
                dst_locations[key] = copy.deepcopy(value)
            elif isinstance(dst_locations[key], dict) and isinstance(value, dict):
                recursive_location_setdefault({}, {}, dst_locations[key], value)
    return result
