"""Base of the section reporters."""


class BaseSectionReporter:
    """Reports one section; ``client`` comes from the nearest parent that has one."""

    def __init__(self, section, parent=None):
        self.section = section
        self.parent = parent

    @property
    def client(self):
        # Absent (AttributeError), never None: callers treat any successful
        # read as "records are to be sent".
        node = self.parent
        while node is not None:
            client = getattr(node, "client", None)
            if client is not None:
                return client
            node = getattr(node, "parent", None)
        raise AttributeError("client")
