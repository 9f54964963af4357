"""Steps: named units of work inside a section, with their source location."""


class StepSource:
    """Where a step was opened: file name and line, either may be None."""

    def __init__(self, name=None, location=None):
        self.name = name
        self.location = location

    def __repr__(self):
        return f"<StepSource {self.name}:{self.location}>"


class Step:
    """One step; as a context manager it records passed or failed, never suppresses."""

    def __init__(self, name, parent=None, description=None):
        self.name = name
        self.parent = parent
        self.description = description
        self.source = None
        self.result = None

    def __enter__(self):
        return self

    def __exit__(self, exc_type, exc_value, tb):
        if self.result is None:
            self.result = "passed" if exc_type is None else "failed"
        return False

    def __repr__(self):
        return f"<Step {self.name!r} {self.result}>"


class Steps:
    """The steps of one section, in the order they were opened."""

    def __init__(self, parent=None):
        self.parent = parent
        self.steps = []

    def start(self, name=None, *args, description=None, **kwargs):
        step = Step(name, parent=self, description=description)
        self.steps.append(step)
        return step

    def __iter__(self):
        return iter(self.steps)

    def __len__(self):
        return len(self.steps)
