"""Helpers of the option table tests: a bare parser filled by one table, and
the layout of what the table added."""

from bremlo.clean.utils import ArgvQuotingParser


def new_parser(populate):
    parser = ArgvQuotingParser(add_help=False)
    parser.prog = "tool"
    populate(parser)
    return parser


def layout(parser):
    """(flag, dest, group title) of every option, in the order added."""
    titles = {id(action): group.title for group in parser._action_groups for action in group._group_actions}
    return [(action.option_strings[0], action.dest, titles[id(action)]) for action in parser._actions]
