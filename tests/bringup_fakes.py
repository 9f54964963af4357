"""Small fakes for framework names the bring-up modules import, used only
while the module that really provides a name is not installed yet.  A name
that exists is never replaced."""

import argparse
import ast
import importlib
import importlib.util
import signal
import sys
import types

import yaml


def _module(name):
    parent, _, leaf = name.rpartition(".")
    parent_module = _module(parent) if parent else None
    try:
        return importlib.import_module(name)
    except ModuleNotFoundError as exc:
        if exc.name != name:
            raise
    module = types.ModuleType(name)
    module.__path__ = []
    sys.modules[name] = module
    if parent_module is not None:
        setattr(parent_module, leaf, module)
    return module


def _provide(name, **attrs):
    module = _module(name)
    for attr, value in attrs.items():
        if not hasattr(module, attr):
            setattr(module, attr, value)
    return module


class _Loader:
    def load(self, path):
        with open(path) as fh:
            return yaml.safe_load(fh) or {}

    load_arbitrary = load


class _ArgsParseError(Exception):
    pass


class _Parser(argparse.ArgumentParser):
    def __init__(self, add_help=False):
        super().__init__(add_help=add_help, allow_abbrev=False, prog="bringup")

    def error(self, message):
        raise _ArgsParseError(message)


def _parse_cli_args(parser):
    known, _ = parser.parse_known_args(sys.argv[1:])
    return {k: v for k, v in vars(known).items() if v is not None}


def _populate_base_bringup_parser(parser):
    parser.add_argument("-help", action="store_true", help=argparse.SUPPRESS)
    group = parser.add_argument_group("Bringup Logging options")
    group.add_argument(
        "-bringup_log_level", type=str.lower, choices=["debug", "info", "warning", "error", "critical"]
    )
    group = parser.add_argument_group("Bringup bremlo Integration options")
    group.add_argument("-testbed_file", metavar="FILE")
    group.add_argument("-logical_testbed_file", metavar="FILE")
    group.add_argument("-tb_yaml_output_file_name", metavar="FILE")
    group.add_argument("-topology_name")
    parser.add_argument("-skip_teardown", action="store_true", default=None)
    group = parser.add_argument_group("Bringup bremlo Unit Test Enablement options")
    group.add_argument("-interactive", type=ast.literal_eval)


def _populate_bringup_manager_parser(parser):
    parser.add_argument("-clean_file", dest="clean_files", nargs="*")
    parser.add_argument("-bringup_log_level")
    parser.add_argument("-orchestrator")


class _SignalError(Exception):
    def __init__(self, signum, frame=None):
        self.signum, self.frame = signum, frame
        try:
            self.signame = signal.Signals(signum).name
        except ValueError:
            self.signame = str(signum)
        super().__init__("SIGNAL RECEIVED: " + self.signame)


_SignalError.__name__ = _SignalError.__qualname__ = "SignalError"


def _handler(signum, frame):
    from bremlo.clean.utils import bringup_globals

    for worker in bringup_globals["bringup_instances"]:
        if worker and not worker.shutting_down:
            raise sys.modules["bremlo.bringup.signals"].SignalError(signum, frame)


def _install_signal_handlers():
    for signum in (signal.SIGUSR2, signal.SIGHUP, signal.SIGINT, signal.SIGTERM):
        signal.signal(signum, _handler)


class _BringupError(Exception):
    pass


_BringupError.__name__ = _BringupError.__qualname__ = "BringupError"


class _BringupExceptionWithTraceback:
    def __init__(self, exc):
        self.exc = exc

    def get_user_exception(self):
        error = sys.modules["bremlo.bringup.exceptions"].BringupError(
            f"{type(self.exc).__name__}: {self.exc}"
        )
        error.__cause__ = self.exc
        return error


def _recursive_update(target, source):
    for key, value in source.items():
        if isinstance(value, dict) and isinstance(target.get(key), dict):
            _recursive_update(target[key], value)
        else:
            target[key] = value
    return target


def _import_from_name(name):
    module, _, attr = name.rpartition(".")
    return getattr(importlib.import_module(module), attr)


def install():
    _provide("bremlo.utils.yaml", Loader=_Loader)
    _provide("bremlo.utils.dicts", recursive_update=_recursive_update)
    _provide("bremlo.utils.import_utils", import_from_name=_import_from_name)
    _provide("bremlo.log.utils", banner=lambda text: f"===== {text} =====")
    _provide("bremlo.log", managed_handlers=types.SimpleNamespace(tasklog=None))
    _provide(
        "bremlo.clean.utils",
        parse_cli_args=_parse_cli_args,
        ArgvQuotingParser=_Parser,
        ArgsParseError=_ArgsParseError,
        bringup_globals={"bringup_instances": []},
    )
    _provide("bremlo.clean.schema", allowed_virtual_device_types=["router"])
    _provide("bremlo.clean.loader", PurvaneFileLoader=type("PurvaneFileLoader", (), {}))
    _provide("bremlo.clean.bases", BaseCleaner=type("BaseCleaner", (), {}))
    _provide(
        "bremlo.bringup.exceptions",
        BringupError=_BringupError,
        FailedToCreateBringupWorker=type("FailedToCreateBringupWorker", (Exception,), {}),
        TopologyTerminatedDueToSignal=type("TopologyTerminatedDueToSignal", (Exception,), {}),
        BringupExceptionWithTraceback=_BringupExceptionWithTraceback,
    )
    _provide("bremlo.bringup.bringup_cli_options", populate_base_bringup_parser=_populate_base_bringup_parser)
    _provide(
        "bremlo.bringup.manager_cli_options", populate_bringup_manager_parser=_populate_bringup_manager_parser
    )
    _provide(
        "bremlo.bringup.signals", install_signal_handlers=_install_signal_handlers, SignalError=_SignalError
    )
