"""``Explorer``: a read-back view of what a client recorded."""


class Record:
    """One stored record; its keys read as attributes."""

    def __init__(self, data):
        self._data = data
        self.sections = [Record(s) for s in data.get("sections", ())]

    def __getattr__(self, name):
        try:
            return self.__dict__["_data"][name]
        except KeyError:
            raise AttributeError(name) from None

    def __repr__(self):
        return f"<Record {self._data.get('id')!r} {self._data.get('result')!r}>"


class Explorer:
    """Tasks (plugin records) with their device sections, fetched on first use."""

    def __init__(self, client):
        self.client = client
        self._tree = None

    def _load(self):
        if self._tree is None:
            self._tree = self.client.tree()
        return self._tree

    @property
    def suite(self):
        return Record(self._load().get("suite") or {})

    @property
    def tasks(self):
        return [Record(p) for p in self._load().get("plugins", ())]
