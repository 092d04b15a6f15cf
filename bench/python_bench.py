"""The Python package on a 365-day 1 Hz dataset (31,536,001 samples per
channel, three f4 channels with gaps), in one run: reading a channel with
wqf beside numpy.fromfile on its sample file plus the NaN substitution, and
to_pandas of the whole dataset. Medians of RUNS, interleaved.

    PYTHONPATH=build/python /usr/bin/python3 bench/python_bench.py [RUNS]   (default 5;
        BENCH_DIR sets where the ~400 MB go)
"""

import datetime as dt
import os
import statistics
import sys
import tempfile
import time

import numpy as np

import wqf

runs = int(sys.argv[1]) if len(sys.argv) > 1 else 5
n = 365 * 86400 + 1
with tempfile.TemporaryDirectory(dir=os.environ.get("BENCH_DIR")) as work:
    path = os.path.join(work, "BNCvsec20230101_20240101")
    rng = np.random.default_rng(1)
    channels = {}
    for name, level in (("Hx", 20000.0), ("Hy", -80.0), ("Hz", 46000.0)):
        x = (level + np.cumsum(rng.normal(0, 0.05, n))).astype(np.float32).astype(np.float64)
        x[rng.integers(0, n, n // 1000)] = np.nan   # one sample in a thousand missing
        x[1_000_000:1_003_600] = np.nan              # and an hour
        channels[name] = x
    t0 = time.perf_counter()
    wqf.create(path, "2023-01-01T00:00:00Z", dt.timedelta(seconds=1), channels, site="BNC")
    write_s = time.perf_counter() - t0
    marker = np.float32(2e38)

    def numpy_read():
        raw = np.fromfile(path + ".1", dtype="<f4")
        out = raw.astype(np.float64)
        out[raw == marker] = np.nan
        return out

    ds = wqf.open(path)

    def wqf_read():
        return ds.read("Hx")

    assert np.array_equal(numpy_read(), wqf_read(), equal_nan=True)
    assert np.array_equal(wqf_read(), channels["Hx"], equal_nan=True)
    times = {"numpy": [], "wqf": [], "pandas": []}
    numpy_read(), wqf_read()   # warms the page cache
    for _ in range(runs):
        for label, f in (("numpy", numpy_read), ("wqf", wqf_read), ("pandas", ds.to_pandas)):
            t0 = time.perf_counter()
            result = f()
            times[label].append(time.perf_counter() - t0)
            del result
    frame = ds.to_pandas()
    assert frame.shape == (n, 3) and str(frame.index.tz) == "UTC"
    med = {k: statistics.median(v) for k, v in times.items()}
    print(f"{n} samples per channel, 3 channels; medians of {runs} runs")
    print(f"create (3 channels)                     {write_s:8.3f} s")
    print(f"numpy.fromfile + NaN substitution       {med['numpy']:8.3f} s")
    print(f"wqf Dataset.read                        {med['wqf']:8.3f} s   {med['wqf'] / med['numpy']:.2f} of numpy")
    print(f"wqf Dataset.to_pandas (3 channels)      {med['pandas']:8.3f} s")
    ds.close()
