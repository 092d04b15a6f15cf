"""ImagCDF against the other formats on a year of one-second data (H E Z F,
stored as IAGA-2002 imports store them), in one run, medians of RUNS,
interleaved after a warm-up, with peak resident memory:

  - export of the year to ImagCDF day files against its miniSEED export;
  - import of those 365 ImagCDF files against the import of the same days
    as IAGA-2002 files (wqftool convert, all cores).

    bench/imagcdf_bench.py [RUNS]      (default 3; BENCH_DIR sets where the ~6 GB go)
"""

import datetime as dt
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
runs = int(sys.argv[1]) if len(sys.argv) > 1 else 3
subprocess.run(["cmake", "-S", root, "-B", f"{root}/build"], check=True, stdout=subprocess.DEVNULL)
subprocess.run(["cmake", "--build", f"{root}/build", "-j"], check=True, stdout=subprocess.DEVNULL)
sys.path.insert(0, f"{root}/build/python")
import numpy as np  # noqa: E402

import wqf  # noqa: E402

tool = f"{root}/build/wqftool"


def timed(args, clear=None):
    if clear:
        shutil.rmtree(clear, ignore_errors=True)
    t0 = time.perf_counter()
    out = subprocess.run(["/usr/bin/time", "-f", "%M", *args], check=True, stdout=subprocess.DEVNULL,
                         stderr=subprocess.PIPE, text=True)
    return time.perf_counter() - t0, int(out.stderr.strip().splitlines()[-1]) / 1024


with tempfile.TemporaryDirectory(dir=os.environ.get("BENCH_DIR")) as work:
    rng = np.random.default_rng(5)
    n = 365 * 86400
    channels = {}
    for name, level in (("H", 20826.0), ("E", -86.0), ("Z", 46874.0), ("F", 51815.0)):
        x = np.round(level + np.cumsum(rng.normal(0, 0.05, n)), 2)
        x[rng.integers(0, n, n // 2000)] = np.nan
        channels[name] = {"values": x, "unit": "nT", "code": "u4", "scale": 0.01}
    os.makedirs(f"{work}/year")
    wqf.create(f"{work}/year/BOU", np.datetime64("2023-01-01"), dt.timedelta(seconds=1), channels, site="BOU",
               latitude="40.137", longitude="254.763", height="1682")
    del channels
    year = f"{work}/year/BOU"
    subprocess.run([tool, "export", year, "--format", "iaga2002", "-o", f"{work}/iaga"], check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    rows = {k: [] for k in ("export imagcdf", "export miniseed", "import imagcdf", "import iaga2002")}
    for i in range(runs + 1):
        row = {
            "export imagcdf": timed([tool, "export", year, "--format", "imagcdf", "-o", f"{work}/cdf"], f"{work}/cdf"),
            "export miniseed": timed([tool, "export", year, "--format", "miniseed", "-o", f"{work}/y.mseed"]),
            "import imagcdf": timed([tool, "convert", "-q", f"{work}/cdf", "-o", f"{work}/a"], f"{work}/a"),
            "import iaga2002": timed([tool, "convert", "-q", f"{work}/iaga", "-o", f"{work}/b"], f"{work}/b"),
        }
        if i > 0:
            for k, v in row.items():
                rows[k].append(v)
    files = len(os.listdir(f"{work}/cdf"))
    size = sum(os.path.getsize(f"{work}/cdf/{f}") for f in os.listdir(f"{work}/cdf")) / 1e6
    print(f"a year at 1 Hz, H E Z F; {files} ImagCDF files, {size:.0f} MB; medians of {runs}")
    med = {k: (statistics.median(a for a, _ in v), statistics.median(b for _, b in v)) for k, v in rows.items()}
    for k, (s, m) in med.items():
        print(f"{k:18}{s:9.3f} s{m:9.1f} MB")
    print(f"export: ImagCDF / miniSEED {med['export imagcdf'][0] / med['export miniseed'][0]:.2f}; "
          f"import: ImagCDF / IAGA-2002 {med['import imagcdf'][0] / med['import iaga2002'][0]:.2f}")
