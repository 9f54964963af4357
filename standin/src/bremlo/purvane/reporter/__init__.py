"""The run reporter and the per-device section reporter."""

from .standalone import PurvaneReporter
from .reporter import PurvaneDeviceReporter

__all__ = ["PurvaneReporter", "PurvaneDeviceReporter"]
