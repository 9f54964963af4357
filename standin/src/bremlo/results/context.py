"""Report identities."""


class TestableId:
    """Identity of a reported item; its text form is the record's id."""

    __test__ = False  # not a pytest test class

    def __init__(self, alias, parent=None):
        self.alias = alias
        self.parent = parent

    def __str__(self):
        if self.parent is None:
            return str(self.alias)
        return f"{self.parent}.{self.alias}"

    def __repr__(self):
        return f"<TestableId {self}>"
