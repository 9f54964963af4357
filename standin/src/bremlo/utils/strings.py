"""Text helpers."""


def force_lower_str(value):
    """``value`` as lower-case text; usable as an argparse ``type``."""
    return str(value).lower()
