"""The clean orchestrator: `main` is the entry of `purvane` and `bremlo clean`."""

from .purvane_main import main

__all__ = ["main"]
