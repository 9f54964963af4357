from bremlo._optional import import_if_present as _import_if_present

_standalone = _import_if_present("bremlo.purvane.reporter.standalone")
if _standalone is not None:
    PurvaneReporter = _standalone.PurvaneReporter
_reporter = _import_if_present("bremlo.purvane.reporter.reporter")
if _reporter is not None:
    PurvaneDeviceReporter = _reporter.PurvaneDeviceReporter
del _import_if_present, _standalone, _reporter
