"""A year of 1 Hz data as 365 day datasets read as one series, beside the
year-long dataset holding the same samples, in one run (medians of RUNS,
interleaved, after a warm-up):

  - Python: read one channel of the whole year (wqf.open_series against
    wqf.open, and numpy.fromfile of the year's sample file with the NaN
    substitution as the floor);
  - wqftool export --format miniseed of the whole year (seconds, peak RSS);
  - wqftool coverage of the 365 day datasets;
  - wqftool convert --into appending one day to the year-long dataset,
    against converting that day into a dataset of its own;
  - peak memory of a series read beyond the array it fills.

    bench/series_bench.py [RUNS]      (default 3; BENCH_DIR sets where the ~5 GB go)

It builds build/ and build-bench/ (for gen_input) first.
"""

import os
import resource
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
runs = int(sys.argv[1]) if len(sys.argv) > 1 else 3


def sh(*args, **kw):
    return subprocess.run(args, check=True, stdout=subprocess.DEVNULL, **kw)


sh("cmake", "-S", root, "-B", f"{root}/build")
sh("cmake", "--build", f"{root}/build", "-j")
sh("cmake", "-S", root, "-B", f"{root}/build-bench", "-DCORVANE_BENCH=ON", "-DCORVANE_TESTS=OFF")
sh("cmake", "--build", f"{root}/build-bench", "-j", "--target", "gen_input")
sys.path.insert(0, f"{root}/build/python")
import numpy as np  # noqa: E402

import wqf  # noqa: E402

tool, corvane, gen = f"{root}/build/wqftool", f"{root}/build/corvane", f"{root}/build-bench/bench/gen_input"


def timed(args):
    """Seconds and peak resident memory (MB) of a command."""
    t0 = time.perf_counter()
    out = subprocess.run(["/usr/bin/time", "-f", "%M", *args], check=True, stdout=subprocess.DEVNULL,
                         stderr=subprocess.PIPE, text=True)
    return time.perf_counter() - t0, int(out.stderr.strip().splitlines()[-1]) / 1024


def timed_call(f):
    t0 = time.perf_counter()
    f()
    return time.perf_counter() - t0


with tempfile.TemporaryDirectory(dir=os.environ.get("BENCH_DIR")) as work:
    year_name = "BNCvsec20230101_20240101"
    os.makedirs(f"{work}/in")
    sh(gen, f"{work}/in", f"{year_name}.txt")
    # The year's data lines cut into days, each from its midnight to the
    # next (one line shared), so that the days hold the year's samples.
    os.makedirs(f"{work}/days-in")
    start = np.datetime64("2023-01-01")
    names = [f"{work}/days-in/BNCvsec{str(start + d).replace('-', '')}_{str(start + d + 1).replace('-', '')}.txt"
             for d in (np.timedelta64(k, "D") for k in range(365))]
    with open(f"{work}/in/{year_name}.txt") as src:
        header = src.readline()
        day, line_of_day, out = 0, 0, open(names[0], "w")
        out.write(header)
        for line in src:
            if len(line.split()) < 3:
                continue
            out.write(line)
            line_of_day += 1
            if line_of_day == 86401 and day < 364:   # the next midnight: also the next day's first line
                out.close()
                day, line_of_day = day + 1, 1
                out = open(names[day], "w")
                out.write(header)
                out.write(line)
        out.close()
    os.makedirs(f"{work}/year")
    sh(corvane, f"{work}/in", f"{work}/year")
    sh(tool, "convert", "-q", f"{work}/days-in", "-o", f"{work}/days")
    year, days = f"{work}/year/{year_name}", f"{work}/days"

    # The same samples?
    with wqf.open(year) as y, wqf.open_series(days) as s:
        assert s.length == y.length, (s.length, y.length)
        assert np.array_equal(y.read("Hx"), s.read("Hx"), equal_nan=True)

    def floor():
        x = np.fromfile(f"{year}.1", dtype="<f4").astype(np.float64)
        x[x > 1e38] = np.nan
        return x

    def read_year():
        with wqf.open(year) as y:
            return y.read("Hx")

    def read_series():
        with wqf.open_series(days) as s:
            return s.read("Hx")

    # The day to append, and where it goes.
    os.makedirs(f"{work}/next")
    sh(gen, f"{work}/next", "BNCvsec20240101_20240102.txt")   # the day after the year
    next_day = f"{work}/next/BNCvsec20240101_20240102.txt"

    results = {k: [] for k in ("floor", "read year", "read series", "export year", "export series", "coverage",
                               "into", "alone")}
    peaks = {k: [] for k in ("export year", "export series", "coverage", "into", "alone")}
    for i in range(runs + 1):
        row = {
            "floor": timed_call(floor),
            "read year": timed_call(read_year),
            "read series": timed_call(read_series),
        }
        for label, what in (("export year", [year]), ("export series", [days])):
            row[label], peak = timed([tool, "export", *what, "--format", "miniseed", "--station-code", "BNC",
                                      "-o", f"{work}/out.mseed"])
            peaks[label].append(peak)
        row["coverage"], peak = timed([tool, "coverage", days])
        peaks["coverage"].append(peak)
        shutil.rmtree(f"{work}/into", ignore_errors=True)
        shutil.copytree(f"{work}/year", f"{work}/into")
        sh("sync")
        row["into"], peak = timed([tool, "convert", "-q", "--into", f"{work}/into/{year_name}", next_day])
        peaks["into"].append(peak)
        shutil.rmtree(f"{work}/alone", ignore_errors=True)
        row["alone"], peak = timed([tool, "convert", "-q", next_day, "-o", f"{work}/alone"])
        peaks["alone"].append(peak)
        if i > 0:   # the first warms the caches
            for k, v in row.items():
                results[k].append(v)
    with wqf.open(f"{work}/into/{year_name}") as y:
        assert y.length == 366 * 86400 + 1, y.length

    # Peak memory of a series read beyond the float32 array it fills.
    probe = ("import sys, resource, numpy as np; sys.path.insert(0, sys.argv[1]); import wqf\n"
             "def peak():  # this process's own high-water mark (ru_maxrss would carry its parent's over exec)\n"
             "    return next(int(l.split()[1]) for l in open('/proc/self/status') if l.startswith('VmHWM'))\n"
             "s = wqf.open_series(sys.argv[2]); base = peak()\n"
             "x = np.empty(s.length, np.float32); x[:] = 0\n"
             "filled = peak()\n"
             "s._read_into(s.channel('Hx'), 0, x)\n"
             "print(base / 1024, filled / 1024, peak() / 1024)")
    probed = subprocess.run([sys.executable, "-c", probe, f"{root}/build/python", days], check=True,
                            capture_output=True, text=True).stdout
    opened, filled, after = (float(x) for x in probed.split()[-3:])

    med = {k: statistics.median(v) for k, v in results.items()}
    print(f"a year at 1 Hz, 3 channels: one dataset of {os.path.getsize(year + '.1') * 3 / 1e6:.0f} MB, "
          f"and 365 day datasets; medians of {runs}")
    print(f"{'':28}{'seconds':>9}{'peak RSS MB':>13}")
    for k in results:
        peak = f"{statistics.median(peaks[k]):13.1f}" if k in peaks else ""
        print(f"{k:28}{med[k]:9.3f}{peak}")
    print(f"Python read, series / year:        {med['read series'] / med['read year']:.2f}  "
          f"(year / floor {med['read year'] / med['floor']:.2f})")
    print(f"export miniseed, series / year:    {med['export series'] / med['export year']:.2f}")
    print(f"coverage of 365 datasets:          {med['coverage']:.3f} s")
    print(f"--into a day / that day alone:     {med['into'] / med['alone']:.2f}")
    print(f"series read beyond its array:      {after - filled:.1f} MB (peak RSS {opened:.1f} MB with the series "
          f"open, {filled:.1f} MB with the array, {after:.1f} MB after the read)")
