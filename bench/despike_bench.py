"""The spike detector against a read-only pass over the same samples, in one
run (medians of RUNS, interleaved, after a warm-up), on all cores: a year of
1 Hz H E Z F (one year-long dataset, u4 at 0.01 nT, as an IAGA-2002 import
stores it, a random walk with spikes every few thousand samples); and the
one-minute filter with the flags the detector stored against the same with
--ignore-flags and the same dataset without its flag file: what honouring
flags, and holding them at all, costs a reader.

    bench/despike_bench.py [RUNS]      (default 3; BENCH_DIR sets where the ~1 GB go)
"""

import datetime as dt
import os
import shutil
import statistics
import tempfile

from floors import build, floor, runs, threads, timed, tool, walks

build()
import numpy as np  # noqa: E402

import wqf  # noqa: E402

with tempfile.TemporaryDirectory(dir=os.environ.get("BENCH_DIR")) as work:
    rng = np.random.default_rng(3)
    n = 366 * 86400
    channels = {}
    for name, x in walks(rng, n).items():
        spikes = rng.integers(0, n, n // 5000)
        x[spikes] = np.round(x[spikes] + rng.choice([-1, 1], len(spikes)) * rng.uniform(5, 50, len(spikes)), 2)
        x[rng.integers(0, n, n // 1000)] = np.nan
        channels[name] = {"values": x, "code": "u4", "scale": 0.01, "unit": "nT"}
    os.makedirs(f"{work}/year")
    given = f"{work}/year/BOU"
    wqf.create(given, "2020-01-01T00:00:00Z", dt.timedelta(seconds=1), channels, site="BOU")
    del channels
    rows = {}
    for i in range(runs + 1):
        made = timed([tool, "despike", "-q", given])
        read = timed([floor, str(threads), str(1 << 14), given])
        if i > 0:
            rows.setdefault("despike, a dry run", []).append((made, read))
    applied = timed([tool, "despike", "-q", "--apply", given])
    flags = len(wqf.open(given).flags)
    honoured = []
    for i in range(runs + 1):
        pair = []
        for extra in ([], ["--ignore-flags"], None):
            if extra is None:   # the flag file moved aside
                os.rename(f"{given}.wqf-flags", f"{work}/flags")
            shutil.rmtree(f"{work}/min", ignore_errors=True)
            pair.append(timed([tool, "filter", "-q", "--interval", "1min", *(extra or []), given, "-o", f"{work}/min/m"]))
            if extra is None:
                os.rename(f"{work}/flags", f"{given}.wqf-flags")
        if i > 0:
            honoured.append(pair)
    print(f"a year of 1 Hz H E Z F ({n} samples a channel), on {threads} threads, medians of {runs}; "
          f"--apply stored {flags} flags in {applied[0]:.3f} s")
    print(f"{'':28}{'command s':>11}{'MB':>8}{'read pass s':>13}{'ratio':>8}")
    for label, results in rows.items():
        ms = statistics.median(m[0] for m, _ in results)
        mm = statistics.median(m[1] for m, _ in results)
        rs = statistics.median(r[0] for _, r in results)
        print(f"{label:28}{ms:11.3f}{mm:8.1f}{rs:13.3f}{ms / rs:8.2f}")
    with_flags = statistics.median(p[0][0] for p in honoured)
    without = statistics.median(p[1][0] for p in honoured)
    none = statistics.median(p[2][0] for p in honoured)
    print(f"filter to 1 min: {with_flags:.3f} s honouring {flags} flags, {without:.3f} s with --ignore-flags, "
          f"{none:.3f} s without a flag file ({with_flags / none:.2f}x)")
