"""Python's work scaled out: an archive's stations as dask arrays read
lazily through the library, computed on a dask.distributed LocalCluster of
worker processes and compared with the eager computation; a chunk that
cannot be read names its station."""
import os

import numpy as np
import pandas as pd
import pytest

import wqf

dask = pytest.importorskip("dask")
distributed = pytest.importorskip("distributed")


def make_archive(root, stations=20, days=30):
    rng = np.random.default_rng(11)
    for s in range(stations):
        code = f"S{s:02d}"
        os.makedirs(root / code)
        level = rng.uniform(20000, 30000)
        for d in range(days):
            day = pd.Timestamp("2024-03-01") + pd.Timedelta(days=d)
            values = np.round(level + np.cumsum(rng.normal(0, 0.1, 1440)), 2)
            values[rng.integers(0, 1440, 5)] = np.nan
            channels = {"X": {"values": values, "code": "u4", "scale": 0.01},
                        "Z": {"values": values + 20000, "code": "u4", "scale": 0.01}}
            if s % 5 == 0:   # some stations have a scalar too
                channels["F"] = {"values": values + 30000, "code": "u4", "scale": 0.01}
            wqf.create(root / code / f"{code}{day:%Y%m%d}", day.to_pydatetime(), pd.Timedelta(minutes=1), channels,
                       site=code)
    return root


@pytest.fixture(scope="module")
def cluster():
    from distributed import Client, LocalCluster
    with LocalCluster(n_workers=4, threads_per_worker=1, processes=True, dashboard_address=None) as c, Client(c) as client:
        yield client


def test_daily_means_of_an_archive_on_a_cluster_equal_the_eager_ones(tmp_path, cluster):
    root = make_archive(tmp_path / "archive")
    ds = wqf.open_archive(root, chunks="dataset")
    assert list(ds["station"].values) == [f"S{s:02d}" for s in range(20)]
    assert ds["X"].chunks is not None and len(ds["X"].chunks[1]) == 30   # a chunk per dataset
    means = ds.resample(time="1D").mean().compute()
    assert len({w for w in cluster.scheduler_info()["workers"]}) == 4
    for s in range(20):
        code = f"S{s:02d}"
        series = wqf.open_series(root / code)
        eager = series.to_pandas().resample("1D").mean()
        got = means.sel(station=code).to_pandas()
        # The same means, to the rounding of a different order of summing.
        for name in ("X", "Z") + (("F",) if s % 5 == 0 else ()):
            np.testing.assert_allclose(got[name].to_numpy(), eager[name].to_numpy(), rtol=1e-14, atol=0)
        if s % 5:
            assert np.isnan(got["F"].to_numpy()).all()   # a channel the station has not
    # The samples the workers read are the library's, exactly.
    np.testing.assert_array_equal(ds["Z"].sel(station="S07").values, wqf.open_series(root / "S07").read("Z"))
    # Chunks of a number of samples read the same values.
    fixed = wqf.open_series(root / "S03").to_xarray(chunks=1000)
    assert fixed["X"].chunks[0][0] == 1000
    np.testing.assert_array_equal(fixed["X"].values, wqf.open_series(root / "S03").read("X"))


def test_a_task_that_fails_names_its_station(tmp_path, cluster):
    root = make_archive(tmp_path / "archive", stations=4, days=3)
    ds = wqf.open_archive(root)
    os.remove(root / "S02" / "S0220240302.1")   # after the graph is made: the task meets it
    with pytest.raises(Exception, match=r"S02: samples 1440 to 2879 of X"):
        ds["X"].sum(dim="time").compute()
