"""Child section reporters of the harness."""

from bremlo.trialux.reporter.base import BaseSectionReporter


class SectionReporter(BaseSectionReporter):
    """Reports a harness section as a section nested in its parent's record."""

    def _client(self):
        try:
            return self.client
        except AttributeError:
            return None

    def start(self):
        client = self._client()
        if client is not None:
            section = self.section
            client.start_section(type=type(section).__name__, id=str(getattr(section, "uid", section)))

    def stop(self, *exc_info):
        client = self._client()
        if client is not None:
            client.stop_section(result=getattr(self.section, "result", None))
