"""A cleaner module that moves to another folder when it is imported (see
wandering.py)."""

from wandering import Settled, wander

wander()


class MovedOnImport(Settled):
    pass
