#!/usr/bin/env python3
"""Writes the example input files of examples/input/: synthetic 1 Hz three-component
magnetometer recordings in the converter's input format (a header line, then one
line per second with Hx Hy Hz in nT); and examples/baselines/bou2020-observed.csv,
synthetic baseline values of a year of absolute measurements at BOU (H D Z F,
absolute minus variometer: a slow drift, a jump of the H baseline on 1 June when
the variometer was moved, measurement noise).

    python3 examples/make_examples.py      # rewrites examples/input/*.txt and the CSV

The values follow a quiet-day variation with a small storm-time bay and sensor
noise; the seed is fixed, so the files are the same on every run.
"""
import datetime
import math
import os
import random

HERE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "input")
BASELINES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "baselines")

# name, seconds of data, base field (nT), and a few quirks of real files
FILES = [
    ("KRVvsec20240301_20240302.txt", 6 * 3600, (20826.0, -86.0, 46874.0), {}),
    ("SNKvsec20240302_20240303.txt", 3600, (18250.0, 1204.0, 47310.0), {"crlf": True}),
    ("KRVvsec20240303_20240305.txt", 5400, (20828.0, -85.0, 46871.0), {"gap_lines": True}),
]


def samples(n, base, rng):
    hx0, hy0, hz0 = base
    for t in range(n):
        day = 2 * math.pi * t / 86400.0
        bay = -35.0 * math.exp(-(((t - 0.6 * n) / (0.08 * n)) ** 2))
        hx = hx0 + 12.0 * math.sin(day) + bay + rng.gauss(0, 0.05)
        hy = hy0 + 6.0 * math.cos(day) + 0.3 * bay + rng.gauss(0, 0.05)
        hz = hz0 - 4.0 * math.sin(day) - 0.2 * bay + rng.gauss(0, 0.05)
        yield hx, hy, hz


def main():
    rng = random.Random(20240301)
    os.makedirs(HERE, exist_ok=True)
    for name, n, base, quirks in FILES:
        end = "\r\n" if quirks.get("crlf") else "\n"
        lines = [name[:3] + "X " + name[:3] + "Y " + name[:3] + "Z"]
        for t, (hx, hy, hz) in enumerate(samples(n, base, rng)):
            if quirks.get("gap_lines") and t % 1000 == 999:
                lines.append("# calibration")   # fewer than three fields: not a sample
            lines.append("%.2f %.2f %.2f" % (hx, hy, hz))
        with open(os.path.join(HERE, name), "w", newline="") as f:
            f.write(end.join(lines) + end)


def observed_baselines():
    """About two absolute measurements a month, a day now and then with two."""
    rng = random.Random(2020)
    lines = ["time,H,D,Z,F"]
    day = 6
    while day <= 362:
        for repeat in range(2 if day % 7 == 0 else 1):
            t = day / 366.0
            h = 10.0 + 0.6 * t - 0.4 * t * t + (0.8 if day >= 153 else 0.0) + rng.gauss(0, 0.04)
            d = 0.52 - 0.12 * t + rng.gauss(0, 0.006)
            z = -30.0 + 1.4 * t + rng.gauss(0, 0.05)
            f = 2.0 + 0.1 * math.sin(2 * math.pi * t) + rng.gauss(0, 0.01)
            hour = 10 + 3 * repeat
            date = (datetime.date(2020, 1, 1) + datetime.timedelta(days=day - 1)).isoformat()
            lines.append("%sT%02d:00:00Z,%.2f,%.2f,%.2f,%.2f" % (date, hour, h, d, z, f))
        day += 12 + day % 5
    os.makedirs(BASELINES, exist_ok=True)
    with open(os.path.join(BASELINES, "bou2020-observed.csv"), "w", newline="") as out:
        out.write("\n".join(lines) + "\n")


if __name__ == "__main__":
    main()
    observed_baselines()
