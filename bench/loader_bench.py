"""Clean-file loader speed against a bare C-YAML parse of the same file.

Generates a testbed and a clean file of N devices (50 groups by platform,
OS and device lists, 20 platforms, 10 cleaners, images per level) plus
command-line image sets, then times PurvaneFileLoader(testbed=...).load()
and yaml.load(..., Loader=yaml.CSafeLoader) of the clean file in the same
process, in turns: each ratio is the median of pairs of a load and a bare
parse timed one after the other, so that it holds on a busy machine.
Prints the ratios; targets: <= 3x the bare parse at 5,000 devices, and
500 -> 5,000 growing <= 12x.

    .venv/bin/python bench/loader_bench.py [N ...] [--rounds R] [--before NAME=BIN ...]

With ``--before NAME=BIN`` the Python of another installation (its bin
folder, say one of the code before a change) measures too: each
installation measures each size in a fresh process, the installations
taking turns, ``--rounds`` times (3 by default); the script prints the
median ratio and the range of each.
"""

import argparse
import json
import logging
import os
import statistics
import subprocess
import sys
import tempfile
import time
import warnings

import yaml

PLATFORMS = [f"plat{i}" for i in range(20)]
CLEANERS = [f"BenchCleaner{i}" for i in range(10)]


def device_name(i):
    return f"dev{i:05d}"


def build(n):
    """(testbed, clean content, image_sets) for n devices."""
    region_a = int(n * 0.6)  # 40 groups by device list
    region_b = int(n * 0.8)  # 5 groups by platform (platforms 10..19)
    devices = {}
    for i in range(n):
        if i < region_a:
            platform, os_name = PLATFORMS[i % 10], "osA"
        elif i < region_b:
            platform, os_name = PLATFORMS[10 + i % 10], "osB"
        else:  # 5 groups by OS
            platform, os_name = PLATFORMS[i % 10], f"osC{i % 5}"
        entry = {"os": os_name, "platform": platform, "type": "router"}
        if i % 10 == 0:
            entry["alias"] = f"alias{i}"
        devices[device_name(i)] = entry
    testbed = {"testbed": {"name": "bench"}, "devices": devices}

    groups = {}
    per_group = max(1, region_a // 40)
    for g in range(40):
        members = range(g * per_group, min(region_a, (g + 1) * per_group))
        groups[f"list{g}"] = {
            "devices": [f"alias{i}" if i % 10 == 0 else device_name(i) for i in members],
            "timeout": 100 + g,
            "images": [f"tftp://srv/groups/list{g}.bin"],
        }
    for g in range(5):
        groups[f"plat{g}"] = {"platforms": [PLATFORMS[10 + 2 * g], PLATFORMS[11 + 2 * g]], "reload": True}
    for g in range(5):
        groups[f"os{g}"] = {"os": [f"osC{g}"], "images": {"system": [f"tftp://srv/os/osC{g}.bin"]}}
    group_names = list(groups)
    cleaners = {
        name: {"module": "bench_cleaners", "groups": group_names[c::10], "retries": c}
        for c, name in enumerate(CLEANERS)
    }
    # Batches of 50, the first one naming its device by alias.
    clean_devices = [[device_name(i) for i in range(b, min(n, b + 50))] for b in range(0, n, 50)]
    clean_devices[0][0] = "alias0"
    dev_section = {}
    for i in range(n):
        key = f"alias{i}" if i % 10 == 0 else device_name(i)
        if i % 2:
            dev_section[key] = {
                "images": [f"tftp://srv/dev/{device_name(i)}.bin"],
                "settle": "%{testbed.self.os}",
            }
        else:
            dev_section[key] = {
                "images": {"system": [f"tftp://srv/dev/{device_name(i)}-sys.bin"], "kick": f"scp://srv/{i}.k"}
            }
    platforms = {
        p: {"images": {"system": [f"http://srv/{p}.bin"]}, "mode": "fast", "opts": {"a": 1}}
        for p in PLATFORMS
    }
    content = {
        "cleaners": cleaners,
        "groups": groups,
        "platforms": platforms,
        "devices": dev_section,
        "clean_devices": clean_devices,
    }
    image_sets = [
        {
            "os": {"osA": {"system": ["tftp://cli/osA.bin"]}},
            "platform": {p: {"kick": [f"tftp://cli/{p}.k"]} for p in PLATFORMS[:5]},
            "group": {f"list{g}": ["tftp://cli/group.bin"] for g in range(0, 40, 4)},
            "device": {device_name(i): {"system": [f"tftp://cli/{i}.bin"]} for i in range(0, n, 7)},
        }
    ]
    return testbed, content, image_sets


def timed(fn):
    start = time.perf_counter()
    fn()
    return time.perf_counter() - start


def paired(fn, bare, repeat):
    """Best times of `fn` and `bare`, timed in turns, and the median ratio of
    each pair: a pair shares what the machine is doing at the time, so the
    ratio holds on a busy machine where either time alone does not."""
    times = [(timed(fn), timed(bare)) for _ in range(repeat)]
    return (
        min(t for t, _ in times),
        min(b for _, b in times),
        statistics.median(t / b for t, b in times),
    )


def measure(n, workdir, repeat):
    from bremlo.clean.loader import PurvaneFileLoader
    from bremlo.topology import loader as testbed_loader

    testbed_data, content, image_sets = build(n)
    tb_path = os.path.join(workdir, f"testbed{n}.yaml")
    clean_path = os.path.join(workdir, f"clean{n}.yaml")
    with open(tb_path, "w") as fh:
        yaml.safe_dump(testbed_data, fh, sort_keys=False)
    with open(clean_path, "w") as fh:
        yaml.safe_dump(content, fh, sort_keys=False)
    testbed = testbed_loader.load(tb_path)

    def bare_clean():
        with open(clean_path, "rb") as fh:
            yaml.load(fh, Loader=yaml.CSafeLoader)

    def bare_both():
        bare_clean()
        with open(tb_path, "rb") as fh:
            yaml.load(fh, Loader=yaml.CSafeLoader)

    def load():
        info = PurvaneFileLoader(testbed=testbed).load(clean_path, image_sets=image_sets)
        assert len(info["devices"]) == n and len(info["cleaners"]) == 10

    def load_with_testbed():
        tb = testbed_loader.load(tb_path)
        PurvaneFileLoader(testbed=tb).load(clean_path, image_sets=image_sets)

    load()  # warm-up: imports, cleaner module
    figures = {"size": os.path.getsize(clean_path)}
    figures["load"], figures["bare"], figures["ratio"] = paired(load, bare_clean, repeat)
    figures["load_both"], figures["bare_both"], figures["ratio_both"] = paired(
        load_with_testbed, bare_both, repeat
    )
    return figures


def measure_here(sizes):
    """{size: figures} measured in this process."""
    logging.getLogger("bremlo").setLevel(logging.ERROR)
    warnings.simplefilter("ignore")
    with tempfile.TemporaryDirectory() as workdir:
        with open(os.path.join(workdir, "bench_cleaners.py"), "w") as fh:
            fh.write("".join(f"class {name}:\n    pass\n" for name in CLEANERS))
        sys.path.insert(0, workdir)
        return {n: measure(n, workdir, repeat=9 if n <= 1000 else 7) for n in sizes}


def report(results):
    for n, r in results.items():
        print(
            f"N={n:>6}  clean file {r['size'] / 1e6:6.2f} MB  bare parse {r['bare'] * 1e3:8.1f} ms  "
            f"loader {r['load'] * 1e3:8.1f} ms  ratio {r['ratio']:5.2f}x  "
            f"(with testbed load: {r['ratio_both']:5.2f}x)"
        )
    sizes = list(results)
    if len(sizes) >= 2:
        lo, hi = sizes[0], sizes[-1]
        print(
            f"growth {lo} -> {hi}: loader {results[hi]['load'] / results[lo]['load']:5.2f}x, "
            f"bare parse {results[hi]['bare'] / results[lo]['bare']:5.2f}x"
        )


def compare(sizes, rounds, installs):
    """Each installation measures in fresh processes, taking turns."""
    ratios = {(name, n): [] for name, _ in installs for n in sizes}
    for _ in range(rounds):
        for name, bin_dir in installs:
            out = subprocess.run(
                [os.path.join(bin_dir, "python"), os.path.abspath(__file__), "--json", *map(str, sizes)],
                check=True,
                capture_output=True,
                text=True,
            ).stdout
            for n, r in json.loads(out).items():
                ratios[name, int(n)].append(r["ratio"])
    for n in sizes:
        for name, _ in installs:
            told = ratios[name, n]
            print(
                f"N={n:>6}  {name}: loader / bare parse median {statistics.median(told):5.2f}x "
                f"(range {min(told):.2f} to {max(told):.2f}, {rounds} rounds)"
            )


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("sizes", type=int, nargs="*", default=[500, 5000])
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--before", action="append", default=[], metavar="NAME=BIN")
    parser.add_argument("--json", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args(argv)
    if args.json:
        print(json.dumps(measure_here(args.sizes)))
    elif args.before:
        installs = [("this", os.path.dirname(sys.executable))] + [tuple(b.split("=", 1)) for b in args.before]
        compare(args.sizes, args.rounds, installs)
    else:
        report(measure_here(args.sizes))


if __name__ == "__main__":
    main(sys.argv[1:])
