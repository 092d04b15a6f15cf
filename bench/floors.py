"""What the benches that time wqftool against bench/read_pass share: the two
builds (the tool and Python, and the floor program), the paths, and a timed
run with its peak resident memory."""

import os
import subprocess
import sys
import time

root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
runs = int(sys.argv[1]) if len(sys.argv) > 1 else 3
threads = os.cpu_count() or 1
tool, floor = f"{root}/build/wqftool", f"{root}/build-bench/bench/read_pass"


def sh(*args):
    subprocess.run(args, check=True, stdout=subprocess.DEVNULL)


def build():
    """Builds the tool, the Python package and the floor; puts wqf on the path."""
    sh("cmake", "-S", root, "-B", f"{root}/build")
    sh("cmake", "--build", f"{root}/build", "-j")
    sh("cmake", "-S", root, "-B", f"{root}/build-bench", "-DCORVANE_BENCH=ON", "-DCORVANE_TESTS=OFF")
    sh("cmake", "--build", f"{root}/build-bench", "-j", "--target", "read_pass")
    sys.path.insert(0, f"{root}/build/python")
    # and for the processes they start (a dask cluster's workers)
    os.environ["PYTHONPATH"] = os.pathsep.join(filter(None, [f"{root}/build/python", os.environ.get("PYTHONPATH")]))


def timed(args):
    """Seconds and peak resident MB of one run."""
    t0 = time.perf_counter()
    out = subprocess.run(["/usr/bin/time", "-f", "%M", *args], check=True, stdout=subprocess.DEVNULL,
                         stderr=subprocess.PIPE, text=True)
    return time.perf_counter() - t0, int(out.stderr.strip().splitlines()[-1]) / 1024


def walks(rng, n):
    """H E Z F of n seconds as random walks at a station's levels, in
    hundredths of a nT (as an IAGA-2002 import stores them), by name."""
    import numpy as np
    return {name: np.round(level + np.cumsum(rng.normal(0, 0.05, n)), 2)
            for name, level in (("H", 20826.0), ("E", -86.0), ("Z", 46874.0), ("F", 51815.0))}
