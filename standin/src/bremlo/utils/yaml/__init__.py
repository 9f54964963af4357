"""YAML loading of the framework."""

from bremlo.utils.yaml.loader import Loader

__all__ = ["Loader"]
