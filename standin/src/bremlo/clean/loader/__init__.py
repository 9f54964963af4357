from bremlo._optional import import_if_present as _import_if_present

_loader_core = _import_if_present("bremlo.clean.loader.loader_core")
if _loader_core is not None:
    PurvaneFileLoader = _loader_core.PurvaneFileLoader
del _import_if_present, _loader_core
