"""The archive server and Python on a cluster, by hand (medians of RUNS):

  - FDSN dataselect of a day of 1 Hz H E Z F for one station, fetched whole
    from a running wqftool serve, against wqftool export -f miniseed of the
    same day started afresh (the server saves the start and the open);
  - 50 clients at once, each fetching that day, against one alone;
  - daily means over 20 stations (a week of 1 Hz X Y Z each) with
    wqf.open_archive on a dask LocalCluster of 8 worker processes, against
    1 worker (the computation of the graph, once it is made).

    bench/serve_bench.py [RUNS]      (default 3; BENCH_DIR sets where the ~800 MB go)
"""

import datetime as dt
import os
import statistics
import subprocess
import tempfile
import time

from floors import build, runs, timed, tool


def fetch_all(url, n):
    """The seconds each of n curl clients started at once took, and the bytes one got."""
    procs = [subprocess.Popen(["curl", "-s", "-o", "/dev/null", "-w", "%{time_total} %{size_download}", url],
                              stdout=subprocess.PIPE, text=True) for _ in range(n)]
    got = [p.communicate()[0].split() for p in procs]
    return [float(t) for t, _ in got], int(got[0][1])


def main(work):
    import numpy as np
    import pandas as pd

    import wqf
    rng = np.random.default_rng(3)
    os.makedirs(f"{work}/archive/BOU")
    channels = {name: {"values": np.round(level + np.cumsum(rng.normal(0, 0.05, 86400)), 2), "code": "u4",
                       "scale": 0.01} for name, level in (("H", 20826.0), ("E", -86.0), ("Z", 46874.0), ("F", 51815.0))}
    wqf.create(f"{work}/archive/BOU/BOU20200101", "2020-01-01T00:00:00Z", dt.timedelta(seconds=1), channels, site="BOU")
    server = subprocess.Popen([tool, "serve", f"{work}/archive", "--port", "0"], stdout=subprocess.PIPE,
                              stderr=subprocess.DEVNULL, text=True)
    url = server.stdout.readline().split(" at ")[1].split()[0]
    query = url + "fdsnws/dataselect/1/query?sta=BOU&starttime=2020-01-01T00:00:00&endtime=2020-01-01T23:59:59"
    served, exported, crowd = [], [], []
    for i in range(runs + 1):
        (s,), size = fetch_all(query, 1)
        e, _ = timed([tool, "export", "-f", "miniseed", f"{work}/archive/BOU/BOU20200101", "-o", f"{work}/day.mseed"])
        many, _ = fetch_all(query, 50)
        if i > 0:
            served.append(s)
            exported.append(e)
            crowd.append(max(many))
    server.terminate()
    server.wait()
    s, e, c = statistics.median(served), statistics.median(exported), statistics.median(crowd)
    print(f"dataselect of a day ({size / 1e6:.1f} MB): {s:.3f} s; wqftool export -f miniseed: {e:.3f} s "
          f"({e / s:.2f}x the served one)", flush=True)
    print(f"50 clients at once: the slowest {c:.3f} s, {c / s:.2f}x one alone", flush=True)

    # 20 stations, a week of seconds each.
    for k in range(20):
        code = f"S{k:02d}"
        os.makedirs(f"{work}/many/{code}")
        for d in range(7):
            day = pd.Timestamp("2024-03-01") + pd.Timedelta(days=d)
            values = np.round(20000 + np.cumsum(rng.normal(0, 0.05, 86400)), 2)
            wqf.create(f"{work}/many/{code}/{code}{day:%Y%m%d}", day.to_pydatetime(), dt.timedelta(seconds=1),
                       {n: {"values": values, "code": "u4", "scale": 0.01} for n in "XYZ"}, site=code)
    from distributed import Client, LocalCluster
    times = {}
    for workers in (1, 8):
        with LocalCluster(n_workers=workers, threads_per_worker=1, processes=True, dashboard_address=None) as cluster, \
                Client(cluster):
            each = []
            for i in range(runs + 1):
                means = wqf.open_archive(f"{work}/many", chunks=21600).resample(time="1D").mean()   # the graph
                t0 = time.perf_counter()
                means.compute()
                if i > 0:
                    each.append(time.perf_counter() - t0)
            times[workers] = statistics.median(each)
    print(f"daily means of 20 stations x 7 days of 1 Hz X Y Z: 1 worker {times[1]:.2f} s, 8 workers {times[8]:.2f} s "
          f"({times[1] / times[8]:.2f}x)")


if __name__ == "__main__":   # the cluster's worker processes import this file again
    build()
    with tempfile.TemporaryDirectory(dir=os.environ.get("BENCH_DIR")) as where:
        main(where)
