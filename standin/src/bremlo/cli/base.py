"""Base class of the subcommands of the framework's `bremlo` command."""

from bremlo.clean.utils import ArgvQuotingParser


class Command:
    """One subcommand: ``bremlo <name> ...``.

    The tool reads ``name``, ``help``, ``usage`` (with ``{prog}``) and
    ``description`` from the class, builds only the chosen subcommand and
    makes the result of ``run()`` the exit status.
    """

    name = None
    help = None
    usage = "{prog} [options]"
    description = None

    def __init__(self, *args, **kwargs):
        prog = f"bremlo {self.name}"
        # No automatic help option: the subcommand decides what help means.
        self.parser = ArgvQuotingParser(
            add_help=False,
            prog=prog,
            usage=self.usage.format(prog=prog) if self.usage else None,
            description=self.description,
        )

    def run(self, *args):
        raise NotImplementedError
