"""The run reporter and the per-device section reporter."""

from .reporter import PurvaneDeviceReporter
from .standalone import PurvaneReporter

__all__ = ["PurvaneDeviceReporter", "PurvaneReporter"]
