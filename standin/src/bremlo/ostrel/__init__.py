"""Site services of the framework (log archive)."""
