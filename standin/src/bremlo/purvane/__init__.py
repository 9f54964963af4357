from bremlo._optional import import_if_present as _import_if_present

_purvane_main = _import_if_present("bremlo.purvane.purvane_main")
if _purvane_main is not None:
    main = _purvane_main.main
del _import_if_present, _purvane_main
