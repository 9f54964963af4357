"""Cleaners that put what their clean data holds into every kind of text the
report keeps: a detail, an extra, and the error of a device that fails."""

import logging

log = logging.getLogger("masking_cleaners")


class TokenRingClean:
    """Quotes its device's login (a secret of the testbed, reached through a
    reference) in a detail and an extra; a device whose clean data says
    `fail: true` then fails with an error that quotes it too."""

    def __init__(self, **settings):
        self.settings = settings

    def clean(self, device, reporter=None):
        login = device.clean.get("login")
        if reporter is not None:
            reporter.add_detail(detail=f"logged in with {login}")
            reporter.add_extra(login=login, note=f"login {login}")
        if device.clean.get("fail"):
            raise RuntimeError(f"refused the login {login}")


class PrintsCredentials:
    """Shows its device's default credentials as cleaners do: the mapping
    with %r in the log, the password with !r and as str in a detail, then
    fails with an error that quotes it with !r."""

    def __init__(self, **settings):
        self.settings = settings

    def clean(self, device, reporter):
        credentials = device.credentials["default"]
        password = credentials["password"]
        log.info("%s credentials %r", device.name, credentials)
        reporter.add_detail(detail=f"{device.name} password {password!r} or {password}")
        raise RuntimeError(f"{device.name} refused {password!r}")


class LongWinded:
    """Fails with a one-line error of `size` characters that starts with its
    device's name."""

    def __init__(self, size=1 << 20, **settings):
        self.size = int(size)

    def clean(self, device):
        head = f"{device.name} says "
        raise RuntimeError(head + "x" * (self.size - len(head)))


class Repeating:
    """Fails with an error that is its device's login (a secret of the
    testbed, reached through a reference) `times` times over, with nothing
    between: a cut of that text anywhere but at a multiple of the login's
    length falls inside one of them."""

    def __init__(self, times=1000, **settings):
        self.times = int(times)

    def clean(self, device):
        raise RuntimeError(str(device.clean.get("login")) * self.times)


class RepliesInBytes:
    """Handles its device's login (a secret of the testbed, reached through a
    reference) as a device's reply comes back, in bytes: logs the reply with
    %r and the login's Latin-1 bytes, quotes the reply in a detail, and a
    device whose clean data says `fail: true` fails with an error that shows
    it as bytes print."""

    def __init__(self, **settings):
        self.settings = settings

    def clean(self, device, reporter):
        login = device.clean.get("login")
        reply = b"Password: " + login.encode() + b"\r\n"
        log.info("%s replied %r", device.name, reply)
        log.info("%s in Latin-1 %r", device.name, login.encode("latin-1"))
        reporter.add_detail(detail=f"reply {reply!r}")
        if device.clean.get("fail"):
            raise RuntimeError(f"refused after {reply}")
