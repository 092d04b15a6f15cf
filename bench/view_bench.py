"""wqftool view on ten years of 1 Hz data (one channel, synthetic), as 3650
day datasets and as one ten-year dataset, in one run:

  - the time from starting the server to its answer for the first page (the
    series' info and the whole record at 1500 pixels), with the summaries
    already beside the datasets and without them (--no-cache);
  - the time the summaries take to build, in the background;
  - the time per window request at zooms from ten years to one minute
    (median of 7 windows at random places), with and without summaries;
  - the server's peak resident memory (VmHWM) after all of it.

    bench/view_bench.py        (BENCH_DIR sets where the ~2.6 GB go)
"""

import datetime as dt
import json
import os
import random
import re
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.request

root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
subprocess.run(["cmake", "-S", root, "-B", f"{root}/build"], check=True, stdout=subprocess.DEVNULL)
subprocess.run(["cmake", "--build", f"{root}/build", "-j"], check=True, stdout=subprocess.DEVNULL)
sys.path.insert(0, f"{root}/build/python")
import numpy as np  # noqa: E402

import wqf  # noqa: E402

tool = f"{root}/build/wqftool"
years, width = 10, 1500
zooms = [("10 years", 3650 * 86400), ("1 year", 365 * 86400), ("1 month", 30 * 86400), ("1 week", 7 * 86400),
         ("1 day", 86400), ("1 hour", 3600), ("1 minute", 60)]


def get(url):
    with urllib.request.urlopen(url, timeout=120) as r:
        return r.read()


def start(args, log):
    t0 = time.perf_counter()
    p = subprocess.Popen([tool, "view", "--port", "0", *args], stdout=open(log, "w"), stderr=subprocess.STDOUT)
    while True:
        m = re.search(r"http://127\.0\.0\.1:\d+/", open(log).read())
        if m:
            return p, m.group(0), t0
        if p.poll() is not None:
            raise RuntimeError(open(log).read())
        time.sleep(0.002)


def first_page(url, t0):
    info = json.loads(get(url + "api/info"))
    get(f"{url}api/window?from={info['first']}&to={info['last']}&width={width}")
    return time.perf_counter() - t0, info


def peak_mb(pid):
    for line in open(f"/proc/{pid}/status"):
        if line.startswith("VmHWM"):
            return int(line.split()[1]) / 1024
    return 0.0


def requests(url, info, rng):
    out = {}
    for label, span in zooms:
        times = []
        for _ in range(7):
            a = info["first"] + rng.random() * max(info["last"] - info["first"] - span, 0)
            t = time.perf_counter()
            get(f"{url}api/window?from={a}&to={a + span}&width={width}")
            times.append(time.perf_counter() - t)
        out[label] = statistics.median(times)
    return out


with tempfile.TemporaryDirectory(dir=os.environ.get("BENCH_DIR")) as work:
    rng = np.random.default_rng(11)
    n = years * 365 * 86400
    start_day = np.datetime64("2015-01-01T00:00:00")
    x = (20000 + np.cumsum(rng.normal(0, 0.05, n))).astype(np.float32).astype(np.float64)
    x[rng.integers(0, n, n // 1000)] = np.nan
    os.makedirs(f"{work}/one")
    wqf.create(f"{work}/one/BNC", start_day, dt.timedelta(seconds=1), {"X": {"values": x, "unit": "nT"}})
    os.makedirs(f"{work}/days")
    for d in range(years * 365):
        wqf.create(f"{work}/days/BNC{d:04d}", start_day + np.timedelta64(d, "D"), dt.timedelta(seconds=1),
                   {"X": {"values": x[d * 86400:(d + 1) * 86400], "unit": "nT"}})
    del x
    rows = []
    for label, given in (("3650 day datasets", [f"{work}/days"]), ("one ten-year dataset", [f"{work}/one/BNC"])):
        r = random.Random(3)
        # Without summaries; then with them built; then with them there already.
        p, url, t0 = start(["--no-cache", *given], f"{work}/log")
        cold, info = first_page(url, t0)
        plain = requests(url, info, r)
        p.terminate()
        p.wait()
        p, url, t0 = start(given, f"{work}/log")
        first_page(url, t0)
        while json.loads(get(url + "api/info"))["summaries"] < info["datasets"]:
            time.sleep(0.05)
        built = time.perf_counter() - t0
        p.terminate()
        p.wait()
        p, url, t0 = start(given, f"{work}/log")
        warm, _ = first_page(url, t0)
        cached = requests(url, info, r)
        peak = peak_mb(p.pid)
        p.terminate()
        p.wait()
        rows.append((label, cold, warm, built, plain, cached, peak))
    for label, cold, warm, built, plain, cached, peak in rows:
        print(f"{label}: first page {warm:.3f} s with summaries, {cold:.3f} s without; summaries built in "
              f"{built:.1f} s; server peak RSS {peak:.1f} MB")
        print(f"  {'window':10}{'with summaries ms':>20}{'without ms':>14}")
        for z, _ in zooms:
            print(f"  {z:10}{cached[z] * 1000:20.1f}{plain[z] * 1000:14.1f}")
