"""From variation to definitive data against a read-only pass over the same
samples, in one run (medians of RUNS, interleaved, after a warm-up), on all
cores: a year of 1 Hz H E Z F (one year-long dataset, u4 at 0.01 nT, as an
IAGA-2002 import stores it)

  - transform to XYZF (HEZ through HDZ with a declination baseline);
  - adjust with an adopted baseline (a constant one for each day of the year);
  - adjust with a matrix;
  - dbdt;
  - the floors: bench/read_pass reading every sample once, in blocks of 2^14,
    on as many threads; and with --write, also encoding each block as its
    channel stores it and writing it at its place (the essential work of a
    command that writes a dataset of the same size).

Peak resident memory of each run is given beside its time.

    bench/definitive_bench.py [RUNS]      (default 3; BENCH_DIR sets where the ~1.5 GB go)
"""

import datetime as dt
import json
import os
import shutil
import statistics
import tempfile

from floors import build, floor, runs, threads, timed, tool

build()
import numpy as np  # noqa: E402

import wqf  # noqa: E402

with tempfile.TemporaryDirectory(dir=os.environ.get("BENCH_DIR")) as work:
    rng = np.random.default_rng(3)
    n = 366 * 86400   # 2020
    channels = {}
    for name, level in (("H", 20826.0), ("E", -86.0), ("Z", 46874.0), ("F", 51815.0)):
        x = np.round(level + np.cumsum(rng.normal(0, 0.05, n)), 2)
        x[rng.integers(0, n, n // 1000)] = np.nan
        channels[name] = {"values": x, "code": "u4", "scale": 0.01, "unit": "nT"}
    os.makedirs(f"{work}/year")
    wqf.create(f"{work}/year/BOU", "2020-01-01T00:00:00Z", dt.timedelta(seconds=1), channels, site="BOU")
    del channels
    lines = ["HDZF  20826 51815 BOU 2020", " 10     10.00      0.50    -30.00      2.00", "*"]
    lines += [f"{d:3d}     10.00      0.50    -30.00      2.00  888.00 c" for d in range(1, 367)]
    with open(f"{work}/bou2020.blv", "w") as f:
        f.write("\n".join(lines + ["*", "Constant."]) + "\n")
    with open(f"{work}/state.json", "w") as f:
        json.dump({"matrix": [[0.99, -0.02, 0, 9], [0.02, 0.99, 0, -4], [0, 0, 1, -30], [0, 0, 0, 1]],
                   "pier_correction": 1.9}, f)
    given = f"{work}/year/BOU"
    cases = [("transform to XYZF", ["transform", given, "--to", "XYZF", "--declination-baseline", "552.7"]),
             ("adjust, baseline", ["adjust", given, "--baseline", f"{work}/bou2020.blv", "--declination-baseline",
                                   "552.7"]),
             ("adjust, matrix", ["adjust", given, "--matrix", f"{work}/state.json"]),
             ("dbdt", ["dbdt", given])]
    rows = {}
    for i in range(runs + 1):
        for label, args in cases:
            shutil.rmtree(f"{work}/out", ignore_errors=True)
            made = timed([tool, args[0], "-q", *args[1:], "-o", f"{work}/out/p"])
            read = timed([floor, str(threads), str(1 << 14), given])
            shutil.rmtree(f"{work}/copy", ignore_errors=True)
            os.makedirs(f"{work}/copy")
            copy = timed([floor, "--write", f"{work}/copy", str(threads), str(1 << 14), given])
            if i > 0:
                rows.setdefault(label, []).append((made, read, copy))
    print(f"a year of 1 Hz H E Z F ({n} samples a channel), on {threads} threads, medians of {runs}")
    print(f"{'':22}{'command s':>11}{'MB':>8}{'read pass s':>13}{'ratio':>8}{'read+write s':>14}{'ratio':>8}")
    for label, results in rows.items():
        ms = statistics.median(m[0] for m, _, _ in results)
        mm = statistics.median(m[1] for m, _, _ in results)
        rs = statistics.median(r[0] for _, r, _ in results)
        cs = statistics.median(c[0] for _, _, c in results)
        print(f"{label:22}{ms:11.3f}{mm:8.1f}{rs:13.3f}{ms / rs:8.2f}{cs:14.3f}{ms / cs:8.2f}")
