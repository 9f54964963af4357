"""Clean-file loading."""

from .loader_core import PurvaneFileLoader

__all__ = ["PurvaneFileLoader"]
