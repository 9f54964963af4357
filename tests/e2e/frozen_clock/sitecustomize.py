"""Put on PYTHONPATH with E2E_FROZEN_TIME set (an ISO date and time), every
process of a run reads that instant from the framework's clock, as under a
frozen or coarse clock (a container's, a test's)."""

import datetime
import os

if os.environ.get("E2E_FROZEN_TIME"):
    import bremlo.utils.utils

    _instant = datetime.datetime.fromisoformat(os.environ["E2E_FROZEN_TIME"])
    bremlo.utils.utils.get_time = lambda: _instant
