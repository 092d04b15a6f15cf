"""The package wqf against the C++ library, the built programs and pandas.

Run by ctest with PYTHONPATH at build/python and WQFTOOL, CORVANE,
WQF_WRITER and REALDATA naming the programs and the real recordings.
"""

import datetime as dt
import os
import pathlib
import shutil
import subprocess
import sys
import tempfile
import time
import warnings

import numpy as np
import pandas as pd
import pytest

import wqf

UTC = dt.timezone.utc
N = 1000
# What wqf_writer writes: name, unit, code, offset, scale, base, first, step.
SPECS = [("H", "nT", "f4", 0, 1.0, 0.0, 20000.0, 0.25),
         ("D", "arcmin", "u2", 0, 0.01, -100.0, -50.0, 0.01),
         ("Z", "nT", "u3", 5, 0.001, 40000.0, 46000.0, 0.125),
         ("F", "nT", "u4", 0, 0.0001, 0.0, 50000.0, -0.5)]
# Where the integer encodings put their zero.
ZERO = {"u2": 32767, "u3": 8388607, "u4": 2147483647}


def values(first, step):
    x = first + step * np.arange(N, dtype=np.float64)
    x[3::7] = np.nan
    return x


def stored(code, x, scale, base):
    """What reading gives back for x, computed here from the record layout:
    f4 holds (x - base) / scale as binary32; the integer codes hold
    (x - base) / scale + zero + 0.5, truncated."""
    if code == "f4":
        return np.float32((x - base) / scale).astype(np.float64) * scale + base
    words = np.floor((x - base) / scale + ZERO[code] + 0.5)
    return (words - ZERO[code]) * scale + base


def write_with_python(path):
    wqf.create(path, dt.datetime(2024, 3, 1), dt.timedelta(seconds=1),
               {name: {"values": values(first, step), "unit": unit, "code": code, "offset": offset,
                       "scale": scale, "base": base}
                for name, unit, code, offset, scale, base, first, step in SPECS},
               site="KRV", latitude="56.43", longitude="58.57", height=290, comment="written by the library")


@pytest.fixture
def library_dataset(tmp_path):
    path = tmp_path / "c" / "station"
    path.parent.mkdir()
    subprocess.run([os.environ["WQF_WRITER"], str(path)], check=True)
    return path


def test_every_encoding_reads_back_with_nan_for_the_marker(library_dataset):
    with wqf.open(library_dataset) as ds:
        assert (ds.length, ds.site, ds.latitude, ds.comment) == (N + 5, "KRV", 56.43, "written by the library")
        assert (ds.latitude_text, ds.longitude, ds.height, ds.height_text) == ("56.43", 58.57, 290.0, "290")
        assert ds.date == dt.datetime(2024, 3, 1, tzinfo=UTC)
        assert ds.date64 == np.datetime64("2024-03-01T00:00:00", "us")
        assert ds.sampling == dt.timedelta(seconds=1)
        assert [(c.channel, c.name, c.unit, c.code, c.offset, c.length) for c in ds.channels] == \
            [(i + 1, s[0], s[1], s[2], s[3], N) for i, s in enumerate(SPECS)]
        for name, unit, code, offset, scale, base, first, step in SPECS:
            got = ds.read(name)
            assert got.dtype == np.float64 and got.shape == (N + 5,)
            want = np.full(N + 5, np.nan)
            want[offset:offset + N] = stored(code, values(first, step), scale, base)
            np.testing.assert_allclose(got, want, rtol=1e-12, atol=0)   # NaN where NaN
        # by number, and windows by index and by time
        np.testing.assert_array_equal(ds.read(1, 10, 20), ds.read("H")[10:20])
        np.testing.assert_array_equal(ds.read("Z", -3), ds.read("Z")[-3:])
        for a, b in [(dt.datetime(2024, 3, 1, 0, 0, 10), "2024-03-01T00:00:20Z"),
                     ("2024-03-01T00:00:09.5", np.datetime64("2024-03-01T00:00:19.000001")),
                     ("2024-03-01T01:00:10+01:00", pd.Timestamp("2024-03-01T00:00:20Z"))]:
            np.testing.assert_array_equal(ds.read("F", a, b), ds.read("F")[10:20])
        assert ds.read("H", 2000, 3000).shape == (0,)


def test_a_dataset_written_by_python_is_the_library_s_byte_for_byte(library_dataset, tmp_path):
    mine = tmp_path / "p" / "station"
    mine.parent.mkdir()
    write_with_python(mine)
    names = sorted(p.name for p in library_dataset.parent.iterdir())
    assert names == ["station.1", "station.2", "station.3", "station.4", "station.wqf"]
    assert sorted(p.name for p in mine.parent.iterdir()) == names
    for name in names:
        assert (mine.parent / name).read_bytes() == (library_dataset.parent / name).read_bytes(), name


def convert(tool, source, out):
    subprocess.run([os.environ[tool], str(source), str(out)] if tool == "CORVANE"
                   else [os.environ[tool], "convert", "-q", str(source), "-o", str(out)],
                   check=True, capture_output=True)


@pytest.mark.parametrize("recording", ["BOUvsec20200101_20200102", "LLOvsec20200106_20200107"])
def test_real_recordings_read_as_wqftool_dumps_them(tmp_path, recording):
    src = tmp_path / "in"
    src.mkdir()
    shutil.copy(pathlib.Path(os.environ["REALDATA"]) / f"{recording}.txt", src)
    convert("CORVANE", src, tmp_path)
    dataset = tmp_path / recording
    dump = subprocess.run([os.environ["WQFTOOL"], "dump", "--csv", str(dataset)], check=True,
                          capture_output=True, text=True).stdout
    (tmp_path / "dump.csv").write_text(dump)
    want = pd.read_csv(tmp_path / "dump.csv", parse_dates=[0], index_col=0)
    with wqf.open(str(dataset) + ".wqf") as ds:
        got = ds.to_pandas()
        assert list(got.columns) == list(want.columns) == ["Hx", "Hy", "Hz"]
        assert got.index.equals(want.index)
        for name in got.columns:
            np.testing.assert_array_equal(np.isnan(got[name]), np.isnan(want[name]))
            # f4 samples: dump's text reads back to the same binary32 value
            np.testing.assert_array_equal(got[name].to_numpy(np.float32), want[name].to_numpy(np.float32))
            np.testing.assert_array_equal(ds.read(name), got[name].to_numpy())


def test_to_pandas_index_and_columns(library_dataset):
    with wqf.open(library_dataset) as ds:
        frame = ds.to_pandas()
        assert list(frame.columns) == ["H", "D", "Z", "F"]
        assert str(frame.index.tz) == "UTC" and frame.index.name == "time"
        assert frame.index[0] == pd.Timestamp("2024-03-01T00:00:00Z")
        assert frame.index[-1] == pd.Timestamp("2024-03-01T00:16:44Z")
        assert len(frame) == N + 5 and (np.diff(frame.index.asi8) == 1_000_000_000).all()
        assert frame["Z"].isna().sum() == 5 + (N + 3) // 7   # before its offset, and the gaps
        part = ds.to_pandas(pd.Timestamp("2024-03-01T00:01:00Z"), dt.datetime(2024, 3, 1, 0, 2))
        assert part.index[0] == pd.Timestamp("2024-03-01T00:01:00Z") and len(part) == 60
        np.testing.assert_array_equal(ds.times(60, 120), part.index.tz_localize(None).values.astype("M8[us]"))


def test_from_pandas_round_trip_with_fractional_sampling(tmp_path):
    index = pd.date_range("2023-12-31T23:59:59.5Z", periods=7, freq="100ms")
    frame = pd.DataFrame({"X": pd.array([1.5, None, -2.25, 3.0, 4.0, None, 7.125], dtype="Float64"),
                          "Y": np.arange(7.0) * 1000}, index=index)
    wqf.from_pandas(frame, tmp_path / "tenth", units={"X": "nT"}, site="ABC", latitude=-12.5)
    with wqf.open(tmp_path / "tenth.wqf") as ds:
        assert ds.sampling == dt.timedelta(milliseconds=100) and ds.latitude == -12.5 and ds.longitude is None
        assert [(c.name, c.unit, c.code) for c in ds.channels] == [("X", "nT", "f4"), ("Y", "", "f4")]
        back = ds.to_pandas()
    pd.testing.assert_frame_equal(back, frame.astype(np.float64), check_names=False, check_freq=False)


@pytest.mark.parametrize("make, error", [
    (lambda p: wqf.from_pandas(pd.DataFrame({"X": [1.0, 2, 3]}, index=pd.to_datetime(
        ["2024-01-01T00:00:00", "2024-01-01T00:00:01", "2024-01-01T00:00:03"])), p), ValueError),
    (lambda p: wqf.create(p, "2024-01-01", dt.timedelta(0), {"X": [1.0]}), ValueError),
    (lambda p: wqf.create(p, "2024-01-01", dt.timedelta(seconds=1), {"X": [1.0]}, code="txt"), ValueError),
    (lambda p: wqf.create(p, "2024-01-01", dt.timedelta(seconds=1), {"X": [[1.0]]}), ValueError),
    (lambda p: wqf.create(p, "2024-01-01", dt.timedelta(seconds=1), {"X": {"values": [1.0], "gain": 2}}), TypeError),
    (lambda p: wqf.create(p, 5, dt.timedelta(seconds=1), {"X": [1.0]}), TypeError),
])
def test_refused_writes_write_nothing(tmp_path, make, error):
    with pytest.raises(error):
        make(tmp_path / "bad")
    assert list(tmp_path.iterdir()) == []


def test_errors_are_exceptions_with_the_library_s_status(library_dataset, tmp_path):
    with pytest.raises(wqf.Error) as e:
        wqf.open(tmp_path / "none")
    assert e.value.status == 3 and e.value.text == wqf.status_text(3) and "none" in str(e.value)
    (tmp_path / "garbage.wqf").write_text("#wqfTXT0\n[dataset]\nlength{twelve}\n")
    with pytest.raises(wqf.Error) as e:
        wqf.open(tmp_path / "garbage")
    assert e.value.status == 18
    with pytest.raises(wqf.Error) as e:
        wqf.create(tmp_path / "no" / "such" / "dir", "2024-01-01", dt.timedelta(seconds=1), {"X": [1.0]})
    assert e.value.status > 0 and e.value.text
    ds = wqf.open(library_dataset)
    with pytest.raises(KeyError):
        ds.read("Q")
    ds.close()
    with pytest.raises(wqf.Error) as e:
        ds.read(1)
    assert e.value.status == 1 and "the dataset is closed" in str(e.value)
    assert issubclass(wqf.Error, OSError)
    # a sample file cut short: a warning, and NaN for what it lacks
    with open(str(library_dataset) + ".1", "r+b") as f:
        f.truncate(4 * 500)
    with wqf.open(library_dataset) as ds, warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        h = ds.read("H")
    assert [w.category for w in caught] == [wqf.ShortFileWarning]
    assert np.isnan(h[500:]).all() and not np.isnan(h[:3]).any()


def test_docstrings_and_stub_cover_the_interface():
    public = [wqf.open, wqf.create, wqf.from_pandas, wqf.status_text, wqf.Dataset.read, wqf.Dataset.times,
              wqf.Dataset.to_pandas, wqf.Dataset.to_xarray, wqf.Dataset.channel, wqf.Dataset.index,
              wqf.Dataset.close, wqf.Error, wqf.Channel, wqf.Series, wqf.open_series, wqf.read_iaga2002, wqf.read_imagcdf]
    assert all(f.__doc__ and len(f.__doc__) > 20 for f in public)
    stub = (pathlib.Path(wqf.__file__).parent / "__init__.pyi").read_text()
    assert all(f"def {f.__name__}(" in stub or f"class {f.__name__}" in stub for f in public)


def test_threads_reading_one_dataset_get_their_own_windows(library_dataset):
    from concurrent.futures import ThreadPoolExecutor
    with wqf.open(library_dataset) as ds:
        whole = {c.name: ds.read(c.name) for c in ds.channels}
        jobs = [(c.name, a, a + 37) for c in ds.channels for a in range(0, N, 13)] * 4

        def window(job):
            name, a, b = job
            return ds.read(name, a, b)

        with ThreadPoolExecutor(8) as pool:
            for (name, a, b), got in zip(jobs, pool.map(window, jobs)):
                np.testing.assert_array_equal(got, whole[name][a:b])


def test_to_xarray_holds_the_channels_their_units_and_the_header(library_dataset):
    xr = pytest.importorskip("xarray")
    with wqf.open(library_dataset) as ds:
        x = ds.to_xarray(10, 20)
        assert isinstance(x, xr.Dataset) and list(x.data_vars) == ["H", "D", "Z", "F"]
        np.testing.assert_array_equal(x["time"].values.astype("M8[us]"), ds.times(10, 20))
        np.testing.assert_array_equal(x["Z"].values, ds.read("Z", 10, 20))
        assert x["D"].attrs == {"units": "arcmin", "code": "u2", "channel": 2}
        assert x.attrs["site"] == "KRV" and x.attrs["comment"] == "written by the library"


def test_values_a_code_cannot_hold_are_refused_and_auto_fits_them(tmp_path):
    # The values of the README's example: u3 at 0.001 holds +-8388.607 only.
    with pytest.raises(ValueError) as e:
        wqf.create(tmp_path / "z", "2024-03-01", dt.timedelta(seconds=1),
                   {"Z": {"values": [46874.0, 46873.5], "code": "u3", "scale": 0.001}})
    assert "'Z': 2 of 2 values cannot be stored in u3 with scale 0.001 and base 0" in str(e.value)
    assert "-8388.61 to 8388.61" in str(e.value)
    assert list(tmp_path.iterdir()) == []
    got = wqf.create(tmp_path / "z", "2024-03-01", dt.timedelta(seconds=1),
                     {"Z": {"values": [46874.0, 46873.5, np.nan], "code": "u3", "scale": "auto"}})
    assert set(got) == {"Z"} and 0 < got["Z"]["resolution"] < 1e-6
    with wqf.open(tmp_path / "z") as ds:
        z = ds.read("Z")
        assert ds.channel("Z").scale == got["Z"]["scale"] and ds.channel("Z").base == got["Z"]["base"]
    np.testing.assert_allclose(z[:2], [46874.0, 46873.5], atol=got["Z"]["resolution"] / 2)
    assert np.isnan(z[2])
    # A frame of field values in u2: refused, unless the scale is fitted.
    index = pd.date_range("2024-03-01", periods=100, freq="1s")
    frame = pd.DataFrame({"H": 20000 + np.arange(100.0) / 7, "Z": 46000 + np.arange(100.0) / 3}, index=index)
    with pytest.raises(ValueError, match="'Z': 100 of 100 values cannot be stored in u2"):
        wqf.from_pandas(frame, tmp_path / "u2", code="u2")
    assert not (tmp_path / "u2.wqf").exists()
    fitted = wqf.from_pandas(frame, tmp_path / "u2", code="u2", scale="auto")
    with wqf.open(tmp_path / "u2") as ds:
        for name in "HZ":
            step = fitted[name]["resolution"]
            assert step < (frame[name].max() - frame[name].min()) / 60000
            np.testing.assert_allclose(ds.read(name), frame[name].to_numpy(), atol=step / 2 + 1e-9)


@pytest.mark.parametrize("date, field", [(np.datetime64("9999-01-01"), "date"), (np.datetime64("NaT"), "date"),
                                         ("4083-03-24T02:08:00", "date")])
def test_header_fields_that_would_not_read_back_write_nothing(tmp_path, date, field):
    with pytest.raises(wqf.Error) as e:
        wqf.create(tmp_path / "d", date, dt.timedelta(seconds=1), {"X": [1.0]})
    assert e.value.status == 30 and f"the {field} would not read back" in str(e.value)
    assert list(tmp_path.iterdir()) == []
    with pytest.raises(wqf.Error, match="the channel 1 scale would not read back"):
        wqf.create(tmp_path / "d", "2024-01-01", dt.timedelta(seconds=1), {"X": {"values": [1.0], "scale": 1 / 3}})
    with pytest.raises(wqf.Error, match="the site would not read back"):
        wqf.create(tmp_path / "d", "2024-01-01", dt.timedelta(seconds=1), {"X": [1.0]}, site="two  blanks")
    assert list(tmp_path.iterdir()) == []
    # A name the header's file value cannot keep: every command would refuse the dataset.
    for name in ["new\nline", "a\tb", " lead", "two  blanks"]:
        with pytest.raises(ValueError, match="which the header cannot keep"):
            wqf.create(tmp_path / name, "2024-01-01", dt.timedelta(seconds=1), {"X": [1.0]})
    assert list(tmp_path.iterdir()) == []


def test_single_precision_reads_and_header_fields_in_frames(library_dataset, tmp_path):
    with wqf.open(library_dataset) as ds:
        h32 = ds.read("H", dtype=np.float32)
        stored = np.fromfile(str(library_dataset) + ".1", dtype="<f4")
        assert h32.dtype == np.float32
        np.testing.assert_array_equal(h32[:N], np.where(stored.view("<u4") == 0x7F167699, np.nan, stored))
        assert np.isnan(h32[N:]).all()
        for name, *_ in SPECS:   # every code: the doubles, rounded to singles
            np.testing.assert_array_equal(ds.read(name, 100, 200, dtype=np.float32),
                                          ds.read(name, 100, 200).astype(np.float32))
        with pytest.raises(ValueError):
            ds.read("H", dtype=np.int32)
        frame = ds.to_pandas(0, 10)
    assert frame.attrs["site"] == "KRV" and frame.attrs["latitude"] == 56.43 and frame.attrs["height"] == 290.0
    assert frame.attrs["units"] == {"H": "nT", "D": "arcmin", "Z": "nT", "F": "nT"}
    assert frame.attrs["sampling"] == dt.timedelta(seconds=1) and frame.attrs["comment"] == "written by the library"
    # Singles read as the doubles are: a stored -0 reads as +0 either way.
    wqf.create(tmp_path / "zero", "2024-01-01", dt.timedelta(seconds=1), {"X": [-0.0, 1.5, np.nan, -2.0]})
    with wqf.open(tmp_path / "zero") as ds:
        assert np.fromfile(tmp_path / "zero.1", dtype="<u4")[0] == 0x80000000
        got, want = ds.read("X", dtype=np.float32), ds.read("X")
        np.testing.assert_array_equal(got, want.astype(np.float32))
        assert list(np.signbit(got)) == list(np.signbit(want.astype(np.float32)))


def test_from_pandas_takes_a_series_and_columns_named_with_units(tmp_path):
    index = pd.date_range("2024-03-01", periods=5, freq="1min", tz="UTC")
    frame = pd.DataFrame({"H [nT]": np.arange(5.0), "D [arcmin]": -np.arange(5.0), "Z": 1.0}, index=index)
    wqf.from_pandas(frame, tmp_path / "f", units={"Z": "pT"})
    with wqf.open(tmp_path / "f") as ds:
        assert [(c.name, c.unit) for c in ds.channels] == [("H", "nT"), ("D", "arcmin"), ("Z", "pT")]
        np.testing.assert_array_equal(ds.read("D"), -np.arange(5.0))
    wqf.from_pandas(frame["H [nT]"], tmp_path / "s")
    with wqf.open(tmp_path / "s") as ds:
        assert [(c.name, c.unit) for c in ds.channels] == [("H", "nT")] and ds.sampling == dt.timedelta(minutes=1)
    # What the CSV export writes comes back through pandas to the same dataset values.
    csv = subprocess.run([os.environ["WQFTOOL"], "export", str(tmp_path / "f"), "-f", "csv", "-o", "-"],
                         check=True, capture_output=True, text=True).stdout
    (tmp_path / "f.csv").write_text(csv)
    again = pd.read_csv(tmp_path / "f.csv", parse_dates=[0], index_col=0)
    wqf.from_pandas(again, tmp_path / "g")
    with wqf.open(tmp_path / "f") as a, wqf.open(tmp_path / "g") as b:
        assert [(c.name, c.unit) for c in a.channels] == [(c.name, c.unit) for c in b.channels]
        pd.testing.assert_frame_equal(a.to_pandas(), b.to_pandas(), check_freq=False)


def test_a_commit_cut_short_is_named(tmp_path):
    src = tmp_path / "in"
    src.mkdir()
    shutil.copy(pathlib.Path(os.environ["REALDATA"]) / "BOUvsec20200101_20200102.txt", src)
    out = tmp_path / "out"
    out.mkdir()
    paused = tmp_path / "paused"
    # renames 1 to 3 move the sample files in, 4 the header
    env = dict(os.environ, LD_PRELOAD=os.environ["FAIL_IO"], PAUSE_BEFORE="rename:4", PAUSE_FILE=str(paused))
    run = subprocess.Popen([os.environ["CORVANE"], str(src), str(out)], env=env, stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL)
    for _ in range(3000):
        if paused.exists():
            break
        run.poll()
        import time
        time.sleep(0.01)
    run.kill()
    run.wait()
    with pytest.raises(wqf.Error) as e:
        wqf.open(out / "BOUvsec20200101_20200102")
    assert "a conversion was cut short while it replaced this dataset" in str(e.value)
    convert("CORVANE", src, out)
    with wqf.open(out / "BOUvsec20200101_20200102") as ds:
        assert ds.length == 86401


@pytest.mark.parametrize("sampling, error, says", [("999999d", OverflowError, "nanoseconds"),
                                                   ("-  1s", ValueError, "sampling is negative")])
def test_samplings_without_pandas_times_say_why(tmp_path, sampling, error, says):
    (tmp_path / "S.wqf").write_text("#wqfTXT0\n[info]\n file{S}\n sampling{" + sampling + "}\n"
                                    "[channel]\n channel{1}\n code{f4}\n length{2}\n file{S.1}\n[]\n")
    (tmp_path / "S.1").write_bytes(b"\x00\x00\x80\x3f" * 2)
    with wqf.open(tmp_path / "S") as ds:
        np.testing.assert_array_equal(ds.read(1), [1.0, 1.0])
        with pytest.raises(error, match=says):
            ds.to_pandas()


IAGA_SECONDS = pathlib.Path(os.environ["REALDATA"]).parent / "iaga2002" / "BOU20200101vsec.sec"
IAGA_MINUTES = IAGA_SECONDS.parent / "bou20141101vmin.min"


@pytest.fixture(scope="module")
def bou_day(tmp_path_factory):
    """The real one-second IAGA-2002 day converted by wqftool, and its
    values as read_iaga2002 gives them."""
    out = tmp_path_factory.mktemp("bou")
    subprocess.run([os.environ["WQFTOOL"], "convert", "-q", str(IAGA_SECONDS), "-o", str(out)], check=True)
    return out / "BOU20200101vsec", wqf.read_iaga2002(IAGA_SECONDS)


def test_read_iaga2002_gives_what_the_import_stores_and_the_header(bou_day, tmp_path):
    dataset, frame = bou_day
    with wqf.open(dataset) as ds:
        stored = ds.to_pandas()
    assert list(frame.columns) == list(stored.columns) == ["H", "E", "Z", "F"]
    assert frame.index.equals(stored.index) and str(frame.index.tz) == "UTC"
    np.testing.assert_array_equal(frame.to_numpy(), stored.to_numpy())
    assert frame.attrs["IAGA CODE"] == "BOU" and frame.attrs["Geodetic Latitude"] == 40.137
    assert frame.attrs["Elevation"] == 1682 and frame.attrs["units"]["H"] == "nT"
    # gzip-compressed, missing and not recorded values, a NUL column
    text = IAGA_SECONDS.read_bytes().decode("latin-1").splitlines(keepends=True)
    first = next(k for k, line in enumerate(text) if line.startswith("DATE"))
    text[first] = text[first].replace("BOUF", "NUL ")
    text[first + 1] = text[first + 1][:30] + "  99999.00  88888.00" + text[first + 1][50:]
    import gzip
    (tmp_path / "edited.sec.gz").write_bytes(gzip.compress("".join(text[:first + 3]).encode("latin-1")))
    edited = wqf.read_iaga2002(tmp_path / "edited.sec.gz")
    assert list(edited.columns) == ["H", "E", "Z"] and len(edited) == 2
    assert np.isnan(edited["H"].iloc[0]) and np.isnan(edited["E"].iloc[0])
    assert edited["Z"].iloc[0] == frame["Z"].iloc[0] and edited["H"].iloc[1] == frame["H"].iloc[1]
    (tmp_path / "not.sec").write_text("DATE TIME DOY A\n")
    with pytest.raises(ValueError, match="not.sec: not an IAGA-2002 file"):
        wqf.read_iaga2002(tmp_path / "not.sec")
    (tmp_path / "short.sec").write_text("".join(text[:first + 2]) + "2020-01-01 00:00:01.000 001 1.00\n")
    with pytest.raises(ValueError, match=rf"short.sec, line {first + 3}: not a data line \(date, time, day of year and 4"):
        wqf.read_iaga2002(tmp_path / "short.sec")
    # One reader for both: a first record in other letters is read by each, to the same values.
    lower = [line.replace("IAGA-2002", "iaga-2002") if k == 0 else line for k, line in enumerate(text)]
    (tmp_path / "lower.sec").write_text("".join(lower))
    subprocess.run([os.environ["WQFTOOL"], "convert", "-q", str(tmp_path / "lower.sec"), "-o", str(tmp_path / "l")],
                   check=True)
    with wqf.open(tmp_path / "l" / "lower") as ds:
        np.testing.assert_array_equal(wqf.read_iaga2002(tmp_path / "lower.sec").to_numpy(), ds.to_pandas().to_numpy())
    assert not list(pathlib.Path(tempfile.gettempdir()).glob("wqf-read-*"))


def test_a_series_reads_as_the_one_dataset_it_was_cut_from(bou_day, tmp_path):
    dataset, _ = bou_day
    with wqf.open(dataset) as ds:
        whole = ds.to_pandas()
    (tmp_path / "days").mkdir()
    # three parts of the quarter hour, the first two overlapping (and agreeing)
    for name, a, b in [("m", 0, 450), ("a", 400, 850), ("z", 850, 901)]:
        wqf.from_pandas(whole.iloc[a:b], tmp_path / "days" / name, code="u4", scale=0.01, site="BOU")
    for given in (tmp_path / "days", str(tmp_path / "days" / "*.wqf"),
                  [tmp_path / "days" / "z", tmp_path / "days" / "m", tmp_path / "days" / "a.wqf"]):
        with wqf.open_series(given) as s:
            assert s.length == 901 and [pathlib.Path(p).name for p in s.datasets] == ["m", "a", "z"]
            got = s.to_pandas()
            assert got.index.equals(whole.index)
            np.testing.assert_array_equal(got.to_numpy(), whole.to_numpy())
            across = s.read("Z", "2020-01-01T00:06:00Z", "2020-01-01T00:14:20Z", dtype=np.float32)
            np.testing.assert_array_equal(across, whole["Z"].to_numpy(np.float32)[360:860])
            assert s.site == "BOU" and s.channel("F").unit == ""
    # A day no dataset holds reads as missing.
    later = whole.iloc[:100].copy()
    later.index = later.index + pd.Timedelta(days=2)
    wqf.from_pandas(later, tmp_path / "days" / "later", code="u4", scale=0.01, site="BOU")
    with wqf.open_series(tmp_path / "days") as s:
        assert s.length == 2 * 86400 + 100
        between = s.read("H", 899, "2020-01-03")
        assert len(between) == 2 * 86400 - 899 and not np.isnan(between[:2]).any() and np.isnan(between[2:]).all()
        np.testing.assert_array_equal(s.read("H", "2020-01-03"), whole["H"].to_numpy()[:100])


def test_a_long_series_read_in_parts_on_threads_is_the_one_read(tmp_path):
    # 40 days of seconds: a read of them all is cut in parts for threads
    # that read series of their own; each part must be where it belongs,
    # honour the flags and tell a disagreement as the one read does.
    days, n = 40, 86400
    values = np.arange(days * n, dtype=np.float64) % 100003 + 0.25
    (tmp_path / "long").mkdir()
    for d in range(days):
        start = pd.Timestamp("2020-01-01", tz="UTC") + pd.Timedelta(days=d)
        wqf.create(tmp_path / "long" / f"D{d:02d}", start.to_pydatetime(), pd.Timedelta(seconds=1),
                   {"H": {"values": values[d * n:(d + 1) * n], "code": "f4"}}, site="BOU")
    r = subprocess.run([os.environ["WQFTOOL"], "flag", "add", tmp_path / "long" / "D38", "--from",
                        "2020-02-08T10:00:00", "--to", "2020-02-08T10:00:09", "--reason", "spike"],
                       capture_output=True, text=True)
    assert r.returncode == 0, r.stderr
    flagged = (38 * n + 36000) + np.arange(10)
    with wqf.open_series(tmp_path / "long") as s:
        want = values.copy()
        want[flagged] = np.nan
        for _ in range(2):   # the series opened again are kept for the next read
            np.testing.assert_array_equal(s.read("H"), want)
        np.testing.assert_array_equal(s.read("H", dtype=np.float32), want.astype(np.float32))
        np.testing.assert_array_equal(s.read("H", flags="keep"), values)
        np.testing.assert_array_equal(s.read("H", 5, 3 * n + 7), want[5:3 * n + 7])
    # A dataset that disagrees with the last day, in the last part of the read.
    wqf.create(tmp_path / "long" / "Z", pd.Timestamp("2020-02-09T12:00:00Z").to_pydatetime(), pd.Timedelta(seconds=1),
               {"H": {"values": values[39 * n + 43200:39 * n + 43210] + 1, "code": "f4"}}, site="BOU")
    with wqf.open_series(tmp_path / "long") as s:
        with pytest.raises(ValueError, match=r"D39 and .*Z disagree at 2020-02-09T12:00:00Z"):
            s.read("H")


def test_series_that_disagree_or_differ_are_refused(bou_day, tmp_path):
    dataset, _ = bou_day
    with wqf.open(dataset) as ds:
        whole = ds.to_pandas().iloc[:600]
    (tmp_path / "s").mkdir()
    wqf.from_pandas(whole, tmp_path / "s" / "one", code="u4", scale=0.01)
    changed = whole.copy()
    changed.iloc[100, 0] += 1
    wqf.from_pandas(changed.iloc[50:], tmp_path / "s" / "two", code="u4", scale=0.01)
    stamp = os.stat(tmp_path / "s" / "one.wqf").st_mtime   # two is the newer
    os.utime(tmp_path / "s" / "two.wqf", (stamp + 10, stamp + 10))
    with wqf.open_series(tmp_path / "s") as s:
        with pytest.raises(ValueError, match=r"one and .*two disagree at 2020-01-01T00:01:40Z: H is 20826.63 in the one, "
                                             r"20827.63 in the other \(prefer=\"newer\" or prefer=\"older\""):
            s.read("H")
        with pytest.raises(ValueError, match=r"one and .*two disagree at 2020-01-01T00:01:40Z"):
            s.read("H", dtype=np.float32)   # overlaps compared as the doubles are
        np.testing.assert_array_equal(s.read("Z"), whole["Z"].to_numpy())   # Z agrees
    for prefer, want in (("newer", changed), ("older", whole)):
        with wqf.open_series(tmp_path / "s", prefer=prefer) as s:
            np.testing.assert_array_equal(s.read("H"), want["H"].to_numpy())
            np.testing.assert_array_equal(s.read("H", dtype=np.float32), want["H"].to_numpy().astype(np.float32))
    wqf.from_pandas(whole[["H", "Z"]], tmp_path / "s" / "three", code="u4", scale=0.01)
    with pytest.raises(ValueError, match="three: its channels are H Z, .*one's H E Z F"):
        wqf.open_series(tmp_path / "s")
    with pytest.raises(ValueError, match="matches no dataset"):
        wqf.open_series(str(tmp_path / "none*"))
    with pytest.raises(ValueError, match="prefer"):
        wqf.open_series(tmp_path / "s", prefer="latest")


# ---- products ----

def test_product_weights_are_scipy_s():
    signal = pytest.importorskip("scipy.signal")
    np.testing.assert_allclose(wqf._wqf.filter_weights("1s"), signal.firwin(123, 0.25, window="blackman", fs=10.0),
                               rtol=1e-12, atol=1e-17)
    gauss = signal.windows.gaussian(91, 15.8734, sym=True)
    np.testing.assert_allclose(wqf._wqf.filter_weights("1min"), gauss / gauss.sum(), rtol=1e-12)
    assert wqf._wqf.filter_weights("1h") == [1 / 60] * 60 and wqf._wqf.filter_weights("1d") == [1 / 1440] * 1440


@pytest.mark.parametrize("interval, sampling, periods", [("1min", 1.0, [600.0, 240.0, 120.0, 75.0]),
                                                         ("1s", 0.1, [60.0, 8.0, 5.0, 4.2])])
def test_sines_come_out_with_the_gain_of_the_coefficients(interval, sampling, periods):
    signal = pytest.importorskip("scipy.signal")
    w = np.asarray(wqf._wqf.filter_weights(interval))
    n = int(round(4 * 3600 / sampling)) if interval == "1min" else int(round(600 / sampling))
    t = np.arange(n) * sampling
    for period in periods:
        x = 5.0 * np.cos(2 * np.pi * t / period)
        out = wqf.filter(pd.DataFrame({"X": x}, index=pd.Timestamp("2024-03-01") + pd.to_timedelta(t, "s")), interval)
        _, h = signal.freqz(w, worN=[1 / period], fs=1 / sampling)
        when = (out.index - pd.Timestamp("2024-03-01", tz="UTC")).total_seconds().to_numpy()
        # symmetric coefficients: no phase, the gain of their response
        np.testing.assert_allclose(out["X"].to_numpy(), 5.0 * abs(h[0]) * np.cos(2 * np.pi * when / period), atol=1e-9)


def test_one_minute_values_of_the_real_seconds_are_the_weighted_sums(bou_day):
    signal = pytest.importorskip("scipy.signal")
    dataset, seconds = bou_day
    gauss = signal.windows.gaussian(91, 15.8734, sym=True)
    gauss /= gauss.sum()
    with wqf.open(dataset) as ds:
        minutes = ds.filter("1min")
    assert list(minutes.index.strftime("%H:%M:%S")) == [f"00:{m:02d}:00" for m in range(1, 15)]
    for when, row in minutes.iterrows():
        at = seconds.index.get_loc(when)
        np.testing.assert_allclose(row.to_numpy(), gauss @ seconds.iloc[at - 45:at + 46].to_numpy(), rtol=1e-12)
    same = wqf.filter(seconds, "1min")
    np.testing.assert_array_equal(same.to_numpy(), minutes.to_numpy())
    # The periodic Gaussian, as USGS makes its one-minute values: the window
    # scipy.signal.get_window gives by default, over the same 91 seconds.
    periodic = signal.get_window(("gaussian", 15.8734), 91)
    periodic /= periodic.sum()
    np.testing.assert_allclose(wqf._wqf.filter_weights("1min", "periodic"), periodic, rtol=1e-12)
    with wqf.open(dataset) as ds:
        usgs = ds.filter("1min", gaussian="periodic")
    assert (usgs.index == minutes.index).all()
    for when, row in usgs.iterrows():
        at = seconds.index.get_loc(when)
        np.testing.assert_allclose(row.to_numpy(), periodic @ seconds.iloc[at - 45:at + 46].to_numpy(), rtol=1e-12)
    assert not np.allclose(usgs.to_numpy(), minutes.to_numpy(), rtol=0, atol=1e-6)
    with pytest.raises(ValueError, match="symmetric.*periodic"):
        wqf.filter(seconds, "1min", gaussian="hann")


def test_a_month_of_day_datasets_gives_the_month_s_products(tmp_path):
    """Ten days of one-second values with gaps, as one dataset and as ten day
    datasets: every product of both is the same dataset, byte for byte; the
    hourly and daily ones exported as IAGA-2002 read back at their stamps."""
    rng = np.random.default_rng(7)
    n = 10 * 86400
    x = np.round(20000 + np.cumsum(rng.normal(0, 0.05, n)), 2)
    x[rng.integers(0, n, n // 50)] = np.nan                  # scattered missing seconds
    x[3 * 86400 - 600:3 * 86400 + 600] = np.nan               # twenty minutes across a midnight
    start = np.datetime64("2024-03-01T00:00:00")
    wqf.create(tmp_path / "month" / "BNC", start, dt.timedelta(seconds=1), {"H": x}, code="u4", scale=0.01, units="nT",
               site="BNC") if (tmp_path / "month").mkdir() is None else None
    (tmp_path / "days").mkdir()
    for d in range(10):
        wqf.create(tmp_path / "days" / f"BNC{d:02d}", start + np.timedelta64(d, "D"), dt.timedelta(seconds=1),
                   {"H": x[d * 86400:(d + 1) * 86400]}, code="u4", scale=0.01, units="nT", site="BNC")
    tool = os.environ["WQFTOOL"]
    for interval in ("1min", "1h", "1d"):
        for given, out in ((tmp_path / "month" / "BNC", "from-month"), (tmp_path / "days", "from-days")):
            subprocess.run([tool, "filter", "-q", str(given), "--interval", interval, "-o",
                            str(tmp_path / out / interval)], check=True)
        for ext in (".wqf", ".1"):
            assert (tmp_path / "from-month" / (interval + ext)).read_bytes() == \
                   (tmp_path / "from-days" / (interval + ext)).read_bytes(), interval + ext
    with wqf.open(tmp_path / "from-days" / "1min") as m:
        minutes = m.to_pandas()
    assert minutes.index[0] == pd.Timestamp("2024-03-01T00:01:00Z") and m.sampling == dt.timedelta(minutes=1)
    assert minutes["H"].isna().sum() >= 18   # the twenty minutes across the midnight, less the edges of the rule
    for interval, ext, stamp, kind in (("1min", "min", "00:01:00", "filtered 1-minute (00:15-01:45)"),
                                       ("1h", "hor", "00:29:30", "1-hour (00-59)"),
                                       ("1d", "day", "11:59:30", "1-day (00:00-23:59)")):
        subprocess.run([tool, "export", str(tmp_path / "from-days" / interval), "--format", "iaga2002", "-o",
                        str(tmp_path / ("iaga-" + interval))], check=True, capture_output=True)
        files = sorted((tmp_path / ("iaga-" + interval)).iterdir())
        assert files[0].name == f"bnc20240301v{ext}.{ext}"
        back = pd.concat([wqf.read_iaga2002(f) for f in files])
        assert wqf.read_iaga2002(files[0]).attrs["Data Interval Type"] == kind
        assert back.index[0].strftime("%H:%M:%S") == stamp
        with wqf.open(tmp_path / "from-days" / interval) as p:
            made = p.to_pandas()
        present = made["H"].dropna()
        np.testing.assert_array_equal(back["H"].reindex(present.index).to_numpy(), present.round(2).to_numpy())
        # and wqftool's own reader takes them back, at their stamps
        subprocess.run([tool, "convert", "-q", str(tmp_path / ("iaga-" + interval)), "-o",
                        str(tmp_path / ("back-" + interval))], check=True)
        with wqf.open_series(tmp_path / ("back-" + interval)) as imported:
            again = imported.to_pandas()["H"]
        np.testing.assert_array_equal(again.reindex(present.index).to_numpy(), present.round(2).to_numpy())
    # the hourly means are the means of the one-minute values, by the tenth rule
    with wqf.open(tmp_path / "from-days" / "1h") as h:
        hours = h.to_pandas()["H"]
    for when, value in hours.iloc[:80].items():
        window = minutes["H"].reindex(pd.date_range(when - pd.Timedelta("29min30s"), periods=60, freq="1min"))
        if window.isna().sum() > 6:
            assert np.isnan(value)
        else:
            assert value == pytest.approx(window.mean(), abs=0.006)   # stored to hundredths


def test_read_imagcdf_gives_what_the_export_wrote(bou_day, tmp_path):
    dataset, seconds = bou_day
    subprocess.run([os.environ["WQFTOOL"], "export", str(dataset), "--format", "imagcdf", "-o", str(tmp_path / "c")],
                   check=True, capture_output=True)
    frame = wqf.read_imagcdf(tmp_path / "c" / "bou_20200101_000000_1.cdf")
    assert list(frame.columns) == ["H", "E", "Z", "F"] and frame.index.equals(seconds.index)
    np.testing.assert_array_equal(frame.to_numpy(), seconds.to_numpy())
    # the same as wqftool convert reads, D in minutes of arc as the IAGA-2002 import has it
    subprocess.run([os.environ["WQFTOOL"], "convert", "-q", str(IAGA_MINUTES), "-o", str(tmp_path / "m")], check=True)
    subprocess.run([os.environ["WQFTOOL"], "export", str(tmp_path / "m" / "bou20141101vmin"), "--format", "imagcdf",
                    "-o", str(tmp_path / "mc")], check=True, capture_output=True)
    minutes = wqf.read_imagcdf(tmp_path / "mc" / "bou_20141101_0000_1.cdf")
    np.testing.assert_array_equal(minutes["D"].to_numpy(), wqf.read_iaga2002(IAGA_MINUTES)["D"].to_numpy())
    assert minutes.attrs["units"]["D"] == "arcmin"
    assert frame.attrs["IagaCode"] == "BOU" and frame.attrs["Latitude"] == 40.137
    assert frame.attrs["FormatVersion"] == "1.2" and frame.attrs["units"]["H"] == "nT"
    assert isinstance(frame.attrs["PublicationDate"], pd.Timestamp)
    (tmp_path / "bad.cdf").write_bytes((tmp_path / "c" / "bou_20200101_000000_1.cdf").read_bytes()[:3000])
    with pytest.raises(ValueError, match="bad.cdf: the .* at .*"):
        wqf.read_imagcdf(tmp_path / "bad.cdf")


@pytest.mark.parametrize("name", sorted(p.name for p in IAGA_SECONDS.parent.iterdir() if p.suffix in (".sec", ".min")))
def test_python_and_wqftool_read_every_fixture_file_alike(name, tmp_path):
    """Each real IAGA-2002 file, and the ImagCDF file exported from it, read
    by Python and imported by wqftool convert: the same times and values."""
    source = IAGA_SECONDS.parent / name
    subprocess.run([os.environ["WQFTOOL"], "convert", "-q", str(source), "-o", str(tmp_path / "i")], check=True)
    dataset = tmp_path / "i" / source.stem
    subprocess.run([os.environ["WQFTOOL"], "export", str(dataset), "-f", "imagcdf", "-o", str(tmp_path / "c")],
                   check=True, capture_output=True)
    (cdf,) = (tmp_path / "c").iterdir()
    subprocess.run([os.environ["WQFTOOL"], "convert", "-q", str(cdf), "-o", str(tmp_path / "b")], check=True)
    for frame, stored in ((wqf.read_iaga2002(source), dataset), (wqf.read_imagcdf(cdf), tmp_path / "b" / cdf.stem)):
        with wqf.open(stored) as ds:
            expected = ds.to_pandas()
        assert list(frame.columns) == list(expected.columns) and frame.index.equals(expected.index)
        np.testing.assert_array_equal(frame.to_numpy(), expected.to_numpy())


# ---- appending ----

def test_append_writes_what_wqftool_convert_into_writes(tmp_path):
    """Days appended from frames give the dataset that one frame of all the
    days gives; values that differ are refused unless replaced; a process
    killed inside an append leaves the old dataset once rolled back."""
    rng = np.random.default_rng(3)
    index = pd.date_range("2024-03-01", periods=3 * 1440, freq="1min", tz="UTC")
    frame = pd.DataFrame({"H [nT]": np.round(20000 + np.cumsum(rng.normal(0, 0.3, len(index))), 2),
                          "Z [nT]": np.round(45000 + rng.normal(0, 1, len(index)), 2)}, index=index)
    frame.iloc[100:160, 0] = np.nan
    wqf.from_pandas(frame, tmp_path / "whole", code="u4", scale=0.01, site="TST")
    target = tmp_path / "days" / "TST"
    assert wqf.append(target, frame.iloc[:1440], code="u4", scale=0.01, site="TST") == {
        "added": 2 * 1440 - 60, "identical": 0, "replaced": 0}
    with wqf.open(target) as ds:
        counts = ds.append(frame.iloc[1440:])
        assert ds.length == 3 * 1440
    assert counts == {"added": 2 * 2 * 1440, "identical": 0, "replaced": 0}
    with wqf.open(target) as a, wqf.open(tmp_path / "whole") as b:
        assert a.to_pandas().equals(b.to_pandas())
    # again: nothing new; a value that differs is refused, or replaces
    assert wqf.append(target, frame.iloc[:10])["identical"] == 20
    changed = frame.iloc[5:6].copy()
    changed.iloc[0, 0] += 1
    before = (tmp_path / "days" / "TST.1").read_bytes()
    with pytest.raises(ValueError, match=r"H at 2024-03-01T00:05:00Z is .* in the dataset and .* in the input"):
        wqf.append(target, changed)
    assert (tmp_path / "days" / "TST.1").read_bytes() == before
    assert wqf.append(target, changed, replace=True)["replaced"] == 1
    with pytest.raises(ValueError, match="its channels are H, the dataset's H Z"):
        wqf.append(target, frame.iloc[:5, :1])
    # killed before the new header moves into place: the journal rolls it back
    old = (tmp_path / "days" / "TST.wqf").read_bytes(), (tmp_path / "days" / "TST.1").read_bytes()
    later = frame.iloc[:1440].copy()
    later.index = later.index + pd.Timedelta(days=3)
    later.to_pickle(tmp_path / "later.pkl")
    paused = tmp_path / "paused"
    script = (f"import sys, pandas as pd; sys.path.insert(0, {os.environ['PYTHONPATH']!r}); import wqf\n"
              f"wqf.append({str(target)!r}, pd.read_pickle({str(tmp_path / 'later.pkl')!r}))\n")
    env = dict(os.environ, LD_PRELOAD=os.environ["FAIL_IO"], PAUSE_BEFORE="rename:1", PAUSE_FILE=str(paused))
    run = subprocess.Popen([sys.executable, "-c", script], env=env)
    for _ in range(3000):
        if paused.exists() or run.poll() is not None:
            break
        time.sleep(0.01)
    assert paused.exists()
    run.kill()
    run.wait()
    assert (tmp_path / "days" / "TST.wqf-journal").exists()
    with pytest.raises(wqf.Error, match="an append into the dataset was cut short"):
        wqf.open(target)
    assert wqf.append(target, frame.iloc[:1])["identical"] == 2   # rolled back first
    assert ((tmp_path / "days" / "TST.wqf").read_bytes(), (tmp_path / "days" / "TST.1").read_bytes()) == old


def test_summary_columns_are_the_extremes_of_the_samples(tmp_path):
    """Dataset.summary gives per column what wqftool view draws: the minimum
    and maximum of the samples the column covers, from the summaries kept
    beside the dataset (built on first use), the same without them."""
    n = 200000
    rng = np.random.default_rng(11)
    x = np.cumsum(rng.normal(0, 1, n))
    x[5000:9000] = np.nan
    wqf.create(tmp_path / "S", "2024-03-01", dt.timedelta(seconds=1), {"X": x, "Y": -x})
    for cache in (True, False):
        with wqf.open(tmp_path / "S") as ds:
            got = ds.summary(333, cache=cache)
        edges = [(k * n + 332) // 333 for k in range(334)]
        stored = x.astype(np.float32).astype(np.float64)   # f4
        for k in range(333):
            part = stored[edges[k]:edges[k + 1]]
            if np.isnan(part).all():
                assert np.isnan(got["X min"].iloc[k])
                continue
            assert got["X min"].iloc[k] == np.nanmin(part) and got["X max"].iloc[k] == np.nanmax(part)
            assert got["Y min"].iloc[k] == -np.nanmax(part)
        assert got.index[1] == pd.Timestamp("2024-03-01", tz="UTC") + pd.Timedelta(seconds=edges[1])
    assert (tmp_path / "S.wqf-summary").exists()


def test_info_figures_are_those_of_the_samples(tmp_path):
    """wqftool info's counts, extremes and mean against numpy and math.fsum:
    runs of values of every length between missing samples and infinities,
    values of very different sizes, the mean of the exact sum; over a span
    long enough that the channels are read on threads of their own."""
    import json
    import math
    rng = np.random.default_rng(5)
    n = (1 << 22) + 3
    channels = {}
    for name in ("X", "Y"):
        x = rng.normal(0, 1, n) * 10.0 ** rng.integers(-3, 9, n)
        cut = np.cumsum(rng.integers(1, 12, n // 4))
        cut = cut[cut < n]
        x[cut[::3]] = np.nan
        x[-2:] = np.nan   # a gap to the end
        channels[name] = (x, cut)
    wqf.create(tmp_path / "I", "2024-01-01", dt.timedelta(seconds=1), {k: x for k, (x, _) in channels.items()})
    for k, (name, (x, cut)) in enumerate(channels.items()):
        # Infinities, which no writer stores, put into the sample file itself.
        x[cut[1::97]] = np.inf
        x[cut[2::89]] = -np.inf
        samples = np.fromfile(tmp_path / f"I.{k + 1}", dtype="<f4")
        samples[np.isinf(x)] = x[np.isinf(x)]
        samples.tofile(tmp_path / f"I.{k + 1}")
    info = json.loads(subprocess.run([os.environ["WQFTOOL"], "info", "--json", str(tmp_path / "I")],
                                     check=True, capture_output=True, text=True).stdout)
    for got, (x, _) in zip(info["channels"], channels.values()):
        s = x.astype(np.float32).astype(np.float64)   # as f4 keeps them
        finite = s[np.isfinite(s)]
        missing = np.isnan(s)
        runs = np.flatnonzero(np.diff(np.concatenate(([0], missing.astype(np.int8)))) == 1)
        assert (got["values"], got["missing"], got["infinite"]) == (n - missing.sum(), missing.sum(), np.isinf(s).sum())
        assert (got["minimum"], got["maximum"]) == (finite.min(), finite.max())
        assert got["mean"] == math.fsum(finite) / len(finite)
        assert got["gaps"] == len(runs)
