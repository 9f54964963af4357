"""Test result objects: ``Passed`` and ``Failed`` are module-level instances."""


class TestResult:
    """A named result; a failed one may carry a reason and data."""

    __test__ = False  # not a pytest test class

    def __init__(self, name, reason=None, data=None):
        self.name = name
        self.reason = reason
        self.data = data

    def clone(self, reason=None, data=None):
        """A new result of the same kind with its own reason and data."""
        return type(self)(self.name, reason=reason, data=data)

    def __eq__(self, other):
        return isinstance(other, TestResult) and other.name == self.name

    def __hash__(self):
        return hash(self.name)

    def __str__(self):
        return self.name

    def __repr__(self):
        return f"<{self.name.capitalize()} reason={self.reason!r}>"


Passed = TestResult("passed")
Failed = TestResult("failed")
Errored = TestResult("errored")
