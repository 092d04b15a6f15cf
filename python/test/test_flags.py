"""Flags and spikes through the package and the built wqftool: the detector
against an independent Hampel filter (pandas' rolling median and MAD) on
the real seconds, spikes inserted into them found, quiet and smooth data
left alone, and flagged samples read as missing or kept."""
import json
import os
import pathlib
import subprocess

import numpy as np
import pytest
import pandas as pd

import wqf

REAL = pathlib.Path(os.environ["REALDATA"])
LLO = REAL / "LLOvsec20200106_20200107.txt"


def wqftool(*args):
    return subprocess.run([os.environ["WQFTOOL"], *map(str, args)], capture_output=True, text=True)


def despiked(path, *options):
    r = wqftool("despike", "--json", "-q", *options, path)
    assert r.returncode == 0, r.stderr
    return json.loads(r.stdout)


def flagged_indices(found, ds):
    """{channel: set of dataset indices} of despike's spans."""
    out = {}
    for s in found["spikes"]:
        a, b = (ds.index(pd.Timestamp(s[k]).to_pydatetime()) for k in ("from", "to"))
        out.setdefault(s["channel"], set()).update(range(a, b + 1))
    return out


def hampel(x, step, window=61, threshold=5.0):
    """The indices a Hampel filter flags, by pandas."""
    s = pd.Series(x)
    roll = s.rolling(window, center=True, min_periods=window // 2 + 1)
    median = roll.median()
    mad = roll.apply(lambda w: np.nanmedian(np.abs(w - np.nanmedian(w))), raw=True)
    sigma = np.maximum(1.4826 * mad, step)
    return set(np.flatnonzero(np.abs(s - median) > threshold * sigma))


def step_of(c):
    return abs(c.scale * c.sensitivity) if c.code in ("u2", "u3", "u4") else 0.0


def real_seconds(tmp_path):
    r = wqftool("convert", "-q", LLO, "-o", tmp_path / "real")
    assert r.returncode == 0, r.stderr
    return tmp_path / "real" / LLO.stem


def test_despike_is_a_hampel_filter_on_the_real_seconds(tmp_path):
    path = real_seconds(tmp_path)
    found = despiked(path)
    with wqf.open(path) as ds:
        got = flagged_indices(found, ds)
        held = ds.to_pandas().dropna(how="all")
        a = ds.index(held.index[0].to_pydatetime())
        for c in ds.channels:
            x = ds.read(c.name, a, a + len(held))
            want = {a + i for i in hampel(x, step_of(c))}
            assert got.get(c.name, set()) == want, c.name
        # Quiet real data: the few it flags are far less than 2 % of the samples.
        assert found["spike_samples"] <= 0.02 * found["tested"], found["spike_samples"]
        assert found["tested"] == len(held) * len(ds.channels)


@pytest.mark.parametrize("window", [3, 7, 61, 201])
def test_despike_is_a_hampel_filter_where_samples_are_missing_or_equal(tmp_path, window):
    """A walk with runs of missing samples (some longer than half the window,
    so that samples go untested), runs of equal values (a MAD of 0), spikes
    alone and side by side, and both ends."""
    rng = np.random.default_rng(window)
    n = 20000
    x = 20000 + np.cumsum(rng.normal(0, 0.05, n))
    for a in rng.integers(0, n - 300, 12):
        x[a:a + rng.integers(5, 300)] = x[a]
    x[rng.integers(0, n, 60)] += rng.choice([-1, 1], 60) * rng.uniform(0.5, 30, 60)
    x[5000:5003] += 40
    x = np.round(x, 2)
    x[rng.integers(0, n, 200)] = np.nan
    for a in (0, 7000, 9000, n - 150):
        x[a:a + rng.integers(1, 2 * window)] = np.nan
    wqf.create(tmp_path / "walk", "2020-01-01T00:00:00Z", pd.Timedelta(seconds=1),
               {"X": {"values": x, "code": "u4", "scale": 0.01}})
    found = despiked(tmp_path / "walk", "--window", window)
    with wqf.open(tmp_path / "walk") as ds:
        got = flagged_indices(found, ds).get("X", set())
        x = ds.read("X")
    want = hampel(x, 0.01, window)
    assert got == want
    assert len(want) > 60


def test_inserted_spikes_are_found_and_smooth_data_flag_nothing(tmp_path):
    path = real_seconds(tmp_path)
    rng = np.random.default_rng(5)
    with wqf.open(path) as ds:
        frame = ds.to_pandas().dropna(how="all")
    channels = {}
    places = np.sort(rng.choice(np.arange(100, len(frame) - 100), 30, replace=False))
    for k, name in enumerate(frame.columns):
        x = frame[name].to_numpy().copy()
        mine = places[k::3]
        x[mine] += rng.choice([-1, 1], len(mine)) * rng.uniform(20, 100, len(mine))
        channels[name] = {"values": x, "code": "u4", "scale": 0.01}
    start = frame.index[0].to_pydatetime()
    wqf.create(tmp_path / "spiky", start, pd.Timedelta(seconds=1), channels, site="LLO")
    base = despiked(path)
    found = despiked(tmp_path / "spiky")
    with wqf.open(tmp_path / "spiky") as ds:
        got = flagged_indices(found, ds)
        before = flagged_indices(base, ds)
    for k, name in enumerate(frame.columns):
        assert set(places[k::3].tolist()) <= got[name], name   # every spike put in is found
        # Beside them, what the real data had (a spike moves its neighbours' medians a little).
        extra = got[name] - set(places[k::3].tolist()) - before.get(name, set())
        assert len(extra) <= 0.001 * len(frame), (name, sorted(extra))
    # A smooth signal: nothing.
    t = np.arange(86400)
    wqf.create(tmp_path / "smooth", start, pd.Timedelta(seconds=1),
               {"X": {"values": np.round(20000 + 30 * np.sin(t / 3000.0), 2), "code": "u4", "scale": 0.01}})
    assert despiked(tmp_path / "smooth")["spikes"] == []


def test_flagged_samples_are_missing_or_kept(tmp_path):
    day = np.arange(1440, dtype=float)
    for name, date in (("A1", "2020-01-01T00:00:00Z"), ("A2", "2020-01-02T00:00:00Z")):
        wqf.create(tmp_path / name, date, pd.Timedelta(minutes=1), {"H": day, "Z": day})
    r = wqftool("flag", "add", tmp_path / "A1", tmp_path / "A2", "--from", "2020-01-01T23:58", "--to",
                "2020-01-02T00:01", "--channels", "H", "--reason", "disturbance", "--comment", "a truck")
    assert r.returncode == 0, r.stderr
    listed = json.loads(wqftool("flag", "list", "--json", tmp_path / "A1", tmp_path / "A2").stdout)
    assert [f["id"] for f in listed] == [r.stdout.strip()]
    with wqf.open(tmp_path / "A1") as ds:
        flags = ds.flags
        assert list(flags["reason"]) == ["disturbance"] and list(flags["channels"]) == [["H"]]
        assert flags["from"][0] == pd.Timestamp("2020-01-01T23:58", tz="UTC")
        assert flags["to"][0] == pd.Timestamp("2020-01-01T23:59", tz="UTC")   # cut at A1's last sample
        h = ds.read("H", 1436, 1440)
        assert np.isnan(h[2:]).all() and list(h[:2]) == [1436, 1437]
        assert list(ds.read("H", 1436, 1440, flags="keep")) == [1436, 1437, 1438, 1439]
        assert list(ds.read("Z", 1436, 1440)) == [1436, 1437, 1438, 1439]
        frame = ds.to_pandas(1436, 1440, flag_columns=True)
        assert list(frame["H flagged"]) == [False, False, True, True]
        assert not frame["Z flagged"].any()
    series = wqf.open_series([tmp_path / "A1", tmp_path / "A2"])
    assert list(series.flags["id"]) == [listed[0]["id"]]
    assert series.flags["to"][0] == pd.Timestamp("2020-01-02T00:01", tz="UTC")
    h = series.read("H", 1437, 1443)
    assert list(np.isnan(h)) == [False, True, True, True, True, False]
    assert not np.isnan(series.read("H", 1437, 1443, flags="keep")).any()
    # The products of Python honour them too: the hourly mean of 23:00 lacks 23:58 and 23:59.
    hourly = wqf.filter(series.to_pandas(), "1h")
    assert hourly["H"].iloc[23] == np.mean(np.arange(1380, 1438))
