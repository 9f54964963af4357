"""Clean N devices with a cleaner that does nothing, through the real engine,
report server and forked workers; print wall time per device and the parent's
peak memory.

    .venv/bin/python bench/clean_bench.py [--devices 200] [--group-size 0]

A group size of 0 cleans all devices as one parallel group.
"""

import argparse
import logging
import os
import resource
import tempfile
import time

from bremlo import topology
from bremlo.purvane.engine import PurvaneEngine
from bremlo.purvane.reporter import PurvaneReporter


class NoOpCleaner:
    """Does nothing."""

    def clean(self, device, steps, reporter):
        with steps.start("nothing"):
            pass


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--devices", type=int, default=200)
    parser.add_argument("--group-size", type=int, default=0)
    args = parser.parse_args()
    logging.basicConfig(level=logging.WARNING)

    names = [f"R{i:04d}" for i in range(args.devices)]
    testbed = topology.Testbed({"devices": {n: {"clean": {"images": [f"{n}.bin"]}} for n in names}})
    devices = list(testbed.devices.values())
    size = args.group_size or len(devices)
    groups = [devices[i : i + size] for i in range(0, len(devices), size)]

    with tempfile.TemporaryDirectory() as rundir:
        reporter = PurvaneReporter(rundir, os.path.join(rundir, "Purvane.log"))
        t0 = time.perf_counter()
        reporter.start(testbed="bench")
        t1 = time.perf_counter()
        engine = PurvaneEngine.from_cleandefs({"class": NoOpCleaner, "devices": names}, reporter=reporter)
        results = engine.clean(devices=groups)
        t2 = time.perf_counter()
        sections = len(reporter.details().tasks[0].sections)
        reporter.stop()
        t3 = time.perf_counter()

    assert all(v == "passed" for v in results.values()) and len(results) == args.devices
    assert sections == args.devices
    peak_mb = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024
    n = args.devices
    print(f"devices:                 {n} in {len(groups)} group(s)")
    print(f"reporter start:          {(t1 - t0) * 1000:.1f} ms")
    print(f"engine clean:            {(t2 - t1) * 1000:.1f} ms")
    print(f"reporter stop + report:  {(t3 - t2) * 1000:.1f} ms")
    print(f"clean wall time/device:  {(t2 - t1) * 1000 / n:.2f} ms")
    print(f"whole run/device:        {(t3 - t0) * 1000 / n:.2f} ms")
    print(f"parent peak RSS:         {peak_mb:.1f} MB")


if __name__ == "__main__":
    main()
