"""Cleaners that put what their clean data holds into every kind of text the
report keeps: a detail, an extra, and the error of a device that fails."""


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
