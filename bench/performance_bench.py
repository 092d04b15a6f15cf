"""Every ratio of the second performance round in one run (medians of RUNS,
interleaved, after a warm-up), each against its floor:

  - export of a year of 1 Hz H E Z F (one year-long dataset, u4 at 0.01 nT,
    a gap a day) to IAGA-2002, CSV, ImagCDF and miniSEED on all cores,
    against writing the same bytes (the files it wrote, held in memory)
    with one writer;
  - each export on one core against all, and the bytes of the two the same;
  - the filter of that year to one minute against a read pass over it
    (bench/read_pass, on all cores);
  - start-up: wqftool --version and wqftool info of a day against corvane's
    start (200 runs each);
  - Python: one channel of a year from 365 day datasets (wqf.open_series,
    read) against numpy reading their sample files into one buffer and
    setting the missing marker to NaN; the same with the series opened
    afresh; to_pandas of a day dataset of the 365 against building the same
    frame from numpy arrays and pandas.date_range.

Conversion (bench/convert_bench.sh, BASELINE= for the older binary), the
viewer (bench/view_bench.py) and despike (bench/despike_bench.py) have
benches of their own.

    bench/performance_bench.py [RUNS]      (default 3; BENCH_DIR sets where the ~5 GB go)
"""

import datetime as dt
import glob
import os
import shutil
import statistics
import subprocess
import tempfile
import time

from floors import build, floor, root, runs, threads, timed, tool, walks

build()
import numpy as np  # noqa: E402

import wqf  # noqa: E402

corvane = f"{root}/build/corvane"


def write_floor(files, into):
    """Seconds to write the bytes of files, read into memory first, with one
    writer in 1 MiB writes, into the folder into (emptied first)."""
    shutil.rmtree(into, ignore_errors=True)
    os.makedirs(into)
    held = [(os.path.basename(f), open(f, "rb").read()) for f in files]
    t0 = time.perf_counter()
    for name, data in held:
        fd = os.open(os.path.join(into, name), os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
        view = memoryview(data)
        for at in range(0, len(view), 1 << 20):
            os.write(fd, view[at:at + (1 << 20)])
        os.close(fd)
    return time.perf_counter() - t0


def remove(path):
    if os.path.isdir(path):
        shutil.rmtree(path)
    elif os.path.exists(path):
        os.remove(path)


def outputs(path):
    return sorted(glob.glob(os.path.join(path, "*"))) if os.path.isdir(path) else [path]


def same_bytes(a, b):
    if os.path.isfile(a) and os.path.isfile(b):
        return open(a, "rb").read() == open(b, "rb").read()
    fa, fb = outputs(a), outputs(b)
    return [os.path.basename(f) for f in fa] == [os.path.basename(f) for f in fb] and all(
        open(x, "rb").read() == open(y, "rb").read() for x, y in zip(fa, fb))


def starts(args, n=200):
    """Seconds of one start, the median of n runs' mean over ten."""
    per = []
    for _ in range(n // 10):
        t0 = time.perf_counter()
        for _ in range(10):
            subprocess.run(args, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        per.append((time.perf_counter() - t0) / 10)
    return statistics.median(per)


def median_of(f, n):
    out = []
    for _ in range(n):
        t0 = time.perf_counter()
        f()
        out.append(time.perf_counter() - t0)
    return statistics.median(out)


with tempfile.TemporaryDirectory(dir=os.environ.get("BENCH_DIR")) as work:
    rng = np.random.default_rng(3)
    n = 366 * 86400
    channels = {}
    for name, x in walks(rng, n).items():
        for day in range(0, n, 86400):   # a gap of a minute a day
            x[day + 40000:day + 40060] = np.nan
        channels[name] = {"values": x, "code": "u4", "scale": 0.01, "unit": "nT"}
    os.makedirs(f"{work}/year")
    year = f"{work}/year/BOU"
    wqf.create(year, "2020-01-01T00:00:00Z", dt.timedelta(seconds=1), channels, site="BOU")
    days = []
    for d in range(365):
        start = dt.datetime(2020, 1, 1) + dt.timedelta(days=d)
        path = f"{work}/days/BOU{start:%Y%m%d}"
        os.makedirs(f"{work}/days", exist_ok=True)
        wqf.create(path, start, dt.timedelta(seconds=1),
                   {k: {"values": v["values"][d * 86400:(d + 1) * 86400], "code": "f4", "unit": "nT"}
                    for k, v in channels.items()}, site="BOU")
        days.append(path)
    del channels

    os.environ["SOURCE_DATE_EPOCH"] = "1600000000"   # ImagCDF files of the same bytes run after run
    formats = {"iaga2002": "iaga", "csv": "year.csv", "imagcdf": "cdf", "miniseed": "year.mseed"}
    rows = {}
    for i in range(runs + 1):
        for fmt, out in formats.items():
            target = f"{work}/out/{out}"
            shutil.rmtree(f"{work}/out", ignore_errors=True)
            os.makedirs(f"{work}/out")
            many = timed([tool, "export", "-f", fmt, year, "-o", target])[0]
            written = write_floor(outputs(target), f"{work}/floor")
            shutil.rmtree(f"{work}/floor")
            shutil.move(target, f"{work}/many")
            one = timed([tool, "export", "-j", "1", "-f", fmt, year, "-o", target])[0]
            if not same_bytes(f"{work}/many", target):
                raise SystemExit(f"{fmt}: the export on one core and on all differ")
            remove(f"{work}/many")
            if i > 0:
                rows.setdefault(fmt, []).append((many, written, one))
        shutil.rmtree(f"{work}/min", ignore_errors=True)
        filtered = timed([tool, "filter", "-q", "--interval", "1min", year, "-o", f"{work}/min/m"])[0]
        read = timed([floor, str(threads), str(1 << 14), year])[0]
        if i > 0:
            rows.setdefault("filter", []).append((filtered, read))
    shutil.rmtree(f"{work}/out", ignore_errors=True)

    start = {"corvane": starts([corvane, "--version"]), "--version": starts([tool, "--version"]),
             "info": starts([tool, "info", days[0]])}

    series = wqf.open_series(days)
    files = [d + ".1" for d in days]
    marker = np.float32(2e38)   # what an f4 sample file holds for a missing sample

    def numpy_floor():
        out = np.empty(365 * 86400, dtype=np.float64)
        at = 0
        for f in files:
            x = np.fromfile(f, dtype="<f4")
            y = out[at:at + len(x)]
            y[:] = x
            y[x == marker] = np.nan
            at += len(x)
        return out

    def afresh():
        with wqf.open_series(days) as s:
            return s.read("H")

    with wqf.open(days[0]) as one_day:
        arrays = {c.name: one_day.read(c.name) for c in one_day.channels}

        def frame_floor():
            import pandas as pd
            index = pd.date_range("2020-01-01", periods=86400, freq="s", tz="UTC", name="time")
            return pd.DataFrame({k: v.copy() for k, v in arrays.items()}, index=index)

        py = {"floor": [], "read": [], "afresh": [], "frame floor": [], "to_pandas": []}
        for i in range(runs + 2):
            for k, f in (("floor", numpy_floor), ("read", lambda: series.read("H")), ("afresh", afresh),
                         ("frame floor", frame_floor), ("to_pandas", one_day.to_pandas)):
                t = median_of(f, 3)
                if i > 1:
                    py[k].append(t)
    py = {k: statistics.median(v) for k, v in py.items()}

    def med(k, j):
        return statistics.median(r[j] for r in rows[k])

    print(f"a year of 1 Hz H E Z F ({n} samples a channel), {threads} cores, medians of {runs}")
    print(f"{'':34}{'seconds':>9}{'floor s':>9}{'ratio':>7}{'goal':>7}   one core s")
    goals = {"iaga2002": 1.5, "csv": 1.5, "imagcdf": 1.5, "miniseed": 2.0}
    for fmt in formats:
        print(f"{'export ' + fmt + ' / one writer':34}{med(fmt, 0):9.3f}{med(fmt, 1):9.3f}"
              f"{med(fmt, 0) / med(fmt, 1):7.2f}{goals[fmt]:7.1f}   {med(fmt, 2):.3f}")
    print(f"{'filter to 1 min / read pass':34}{med('filter', 0):9.3f}{med('filter', 1):9.3f}"
          f"{med('filter', 0) / med('filter', 1):7.2f}{1.2:7.1f}")
    for k in ("--version", "info"):
        print(f"{'start: wqftool ' + k + ' / corvane':34}{start[k]:9.4f}{start['corvane']:9.4f}"
              f"{start[k] / start['corvane']:7.2f}{1.5:7.1f}")
    print(f"{'Python series read / numpy':34}{py['read']:9.3f}{py['floor']:9.3f}{py['read'] / py['floor']:7.2f}{1.1:7.1f}")
    print(f"{'  opened afresh / numpy':34}{py['afresh']:9.3f}{py['floor']:9.3f}{py['afresh'] / py['floor']:7.2f}")
    print(f"{'Python to_pandas / pandas':34}{py['to_pandas']:9.4f}{py['frame floor']:9.4f}"
          f"{py['to_pandas'] / py['frame floor']:7.2f}{1.2:7.1f}")
