"""The framework's `bremlo` command: finds and runs its subcommands."""

import importlib
import logging
import sys

from bremlo.log import managed_handlers
from bremlo.log.utils import ExtendableFormatter

HELP_FLAGS = ("-help", "--help")

# Subcommand name -> "module:class".
SUBCOMMANDS = {
    "clean": "bremlo.purvane.cli.commands:RunPurvane",
    "logs": "bremlo.cli.logs:LogsCommand",
}


def _load(target):
    module, _, cls = target.partition(":")
    return getattr(importlib.import_module(module), cls)


def _list_commands(out):
    print("usage: bremlo <command> [options]\n\ncommands:", file=out)
    for name, target in SUBCOMMANDS.items():
        print(f"  {name:<10} {_load(target).help or ''}", file=out)


def _help_requested(argv):
    return any(word in HELP_FLAGS for word in argv)


def _show_command_options(command):
    """A subcommand's parser holds its own options, which the help that the
    subcommand prints does not list: they join the shared help texts, ahead
    of anything the subcommand collects itself."""
    # A blank line parts it from the help text that may follow.
    ExtendableFormatter.helps.append(command.parser.format_help() + "\n")


def main():
    root = logging.getLogger()
    if managed_handlers.screen not in root.handlers:
        root.addHandler(managed_handlers.screen)
    root.setLevel(logging.INFO)

    argv = sys.argv
    if len(argv) < 2 or argv[1] in ("-h", *HELP_FLAGS):
        _list_commands(sys.stdout)
        return 0
    target = SUBCOMMANDS.get(argv[1])
    if target is None:
        print(f"bremlo: unknown command {argv[1]!r}", file=sys.stderr)
        _list_commands(sys.stderr)
        return 2
    command = _load(target)()
    if _help_requested(argv[2:]):
        _show_command_options(command)
    return command.run()


if __name__ == "__main__":
    sys.exit(main())
