"""The products against a read-only pass over the same samples, in one run
(medians of RUNS, interleaved, after a warm-up), on all cores:

  - a year of 1 Hz, three channels (one year-long dataset, and 365 day
    datasets read as a series) to one-minute values;
  - a day of 10 Hz, three channels, to one-second values;
  - the floor: bench/read_pass reading every sample once, as the filter
    reads them (2^14 outputs' worth a block), on as many threads.

Peak resident memory of each run is given beside its time.

    bench/filter_bench.py [RUNS]      (default 3; BENCH_DIR sets where the ~800 MB go)
"""

import datetime as dt
import os
import shutil
import statistics
import subprocess
import tempfile
import time

from floors import build, floor, runs, threads, timed, tool

build()
import numpy as np  # noqa: E402

import wqf  # noqa: E402

def walk(n, step_s, rng):
    channels = {}
    for name, level in (("X", 20826.0), ("Y", -86.0), ("Z", 46874.0)):
        x = (level + np.cumsum(rng.normal(0, 0.05, n))).astype(np.float32).astype(np.float64)
        x[rng.integers(0, n, n // 1000)] = np.nan
        channels[name] = {"values": x, "unit": "nT"}
    return channels


with tempfile.TemporaryDirectory(dir=os.environ.get("BENCH_DIR")) as work:
    rng = np.random.default_rng(3)
    start = np.datetime64("2023-01-01T00:00:00")
    year = walk(365 * 86400, 1, rng)
    os.makedirs(f"{work}/year")
    wqf.create(f"{work}/year/BNC", start, dt.timedelta(seconds=1), year, site="BNC")
    os.makedirs(f"{work}/days")
    for d in range(365):
        part = {k: {**v, "values": v["values"][d * 86400:(d + 1) * 86400]} for k, v in year.items()}
        wqf.create(f"{work}/days/BNC{d:03d}", start + np.timedelta64(d, "D"), dt.timedelta(seconds=1), part, site="BNC")
    del year
    os.makedirs(f"{work}/fast")
    wqf.create(f"{work}/fast/BNC", start, dt.timedelta(milliseconds=100), walk(864000, 0.1, rng), site="BNC")

    cases = [("year, 1 s to 1 min", [f"{work}/year/BNC"], "1min", 60),
             ("365 days, 1 s to 1 min", [f"{work}/days"], "1min", 60),
             ("10 Hz day, to 1 s", [f"{work}/fast/BNC"], "1s", 10)]
    rows = {}
    for i in range(runs + 1):
        for label, given, interval, ratio in cases:
            shutil.rmtree(f"{work}/out", ignore_errors=True)
            f = timed([tool, "filter", "-q", *given, "--interval", interval, "-o", f"{work}/out/p"])
            r = timed([floor, str(threads), str((1 << 14) * ratio), *given])
            if i > 0:
                rows.setdefault(label, []).append((f, r))
    with wqf.open_series(f"{work}/days") as a, wqf.open(f"{work}/year/BNC") as b:
        assert a.length == b.length
    def start(args):
        """Seconds a program takes to start and end doing nothing."""
        r = []
        for _ in range(31):
            t0 = time.perf_counter()
            subprocess.run(args, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            r.append(time.perf_counter() - t0)
        return statistics.median(r)

    tool_start, floor_start = start([tool, "--version"]), start([floor])
    print(f"on {threads} threads, medians of {runs}; starting and ending: wqftool {tool_start * 1000:.1f} ms "
          f"(its shared libraries), read_pass {floor_start * 1000:.1f} ms")
    print(f"{'':26}{'filter s':>10}{'MB':>8}{'read pass s':>13}{'MB':>8}{'ratio':>8}{'less starts':>13}")
    for label, results in rows.items():
        fs = statistics.median(f[0] for f, _ in results)
        fm = statistics.median(f[1] for f, _ in results)
        rs = statistics.median(r[0] for _, r in results)
        rm = statistics.median(r[1] for _, r in results)
        print(f"{label:26}{fs:10.3f}{fm:8.1f}{rs:13.3f}{rm:8.1f}{fs / rs:8.2f}"
              f"{(fs - tool_start) / (rs - floor_start):13.2f}")
