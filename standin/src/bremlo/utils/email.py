"""Plain-text e-mail delivered over SMTP to the relay named by the settings."""

import os
import re

from bremlo.utils.deadline import exchange_deadline

_LINE_END = re.compile(r"\r\n|\r|\n")
_MIME_VERSION = re.compile(r"^MIME-Version:", re.IGNORECASE | re.MULTILINE)
_UTF8_HEADERS = (
    "MIME-Version: 1.0\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: 8bit\r\n"
)


def _relay():
    host = os.environ.get("BREMLO_SMTP_HOST") or "127.0.0.1"
    port = int(os.environ.get("BREMLO_SMTP_PORT") or 25)
    timeout = float(os.environ.get("BREMLO_SMTP_TIMEOUT") or 10)
    return host, port, timeout


class EmailMsg:
    """One message: sender, recipient, subject and the complete message text
    (header lines included) that ``send`` hands to the relay."""

    def __init__(self, sender, recipient, subject, body):
        self.sender = sender
        self.recipient = recipient
        self.subject = subject
        self.body = body

    def _data(self):
        text = _LINE_END.sub("\r\n", self.body)
        if not text.isascii():
            head, sep, rest = text.partition("\r\n\r\n")
            if not sep:
                text = _UTF8_HEADERS + "\r\n" + text
            elif not _MIME_VERSION.search(head):
                # A message that declares its own form keeps it.
                text = head + "\r\n" + _UTF8_HEADERS + "\r\n" + rest
        return text.encode("utf-8")

    def send(self):
        """Deliver the message; a failed delivery raises."""
        for name in ("sender", "recipient", "subject"):
            value = str(getattr(self, name))
            if "\r" in value or "\n" in value:
                raise ValueError(f"line break in the e-mail {name}")
        data = self._data()
        host, port, timeout = _relay()
        # The time-out bounds the whole delivery, not each read of a reply.
        # Imported here: most runs send no mail, and the SMTP client (with
        # its TLS support) is a large part of the command's start-up.
        import smtplib

        with exchange_deadline(timeout, "the e-mail delivery"):
            with smtplib.SMTP(host, port, timeout=timeout) as smtp:
                smtp.sendmail(self.sender, [self.recipient], data)
