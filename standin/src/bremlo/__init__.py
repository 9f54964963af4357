"""Stand-in for the bremlo test-automation framework."""

__version__ = "25.1"
