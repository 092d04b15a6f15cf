"""From variation to definitive data, the built wqftool and the package on
the real IAGA-2002 files, against numpy computations of the formulas:
element transforms and their round trip, delta F, the matrix, dB/dt, an
adopted baseline added sample by sample, and a fitted baseline recovering
a known curve."""
import json
import os
import pathlib
import subprocess

import numpy as np
import pandas as pd
import pytest

import wqf

IAGA = pathlib.Path(os.environ["REALDATA"]).parent / "iaga2002"
SECONDS, MINUTES = IAGA / "BOU20200101vsec.sec", IAGA / "bou20141101vmin.min"
D0 = 552.7   # the seconds file's '# DECBAS 5527', minutes of arc
RAD = np.pi / 10800   # radians per minute of arc


def wqftool(*args):
    return subprocess.run([os.environ["WQFTOOL"], *map(str, args)], capture_output=True, text=True)


def dataset(tmp_path, source):
    r = wqftool("convert", "-q", source, "-o", tmp_path / "in")
    assert r.returncode == 0, r.stderr
    return tmp_path / "in" / source.stem


def frame_of(path):
    with wqf.open(path) as ds:
        return ds.to_pandas()


def test_transforms_of_the_real_files_are_the_formulas(tmp_path):
    seconds = dataset(tmp_path, SECONDS)
    raw = frame_of(seconds)
    h, e, z, f = (raw[c].to_numpy() for c in "HEZF")
    hh, d = np.hypot(h, e), D0 + np.arctan2(e, h) / RAD
    x, y = hh * np.cos(d * RAD), hh * np.sin(d * RAD)
    expected = {"XYZF": {"X": x, "Y": y, "Z": z, "F": f}, "HDZF": {"H": hh, "D": d, "Z": z, "F": f}}
    for to, columns in expected.items():
        r = wqftool("transform", seconds, "--to", to, "-o", tmp_path / to, "--delta-f")
        assert r.returncode == 0, r.stderr
        out = frame_of(tmp_path / to)
        assert list(out.columns) == [*columns, "G"]
        for name, want in columns.items():
            np.testing.assert_allclose(out[name].to_numpy(), want, atol=0.0006 if name != "D" else 0.00006, rtol=0)
        np.testing.assert_allclose(out["G"].to_numpy(), np.sqrt(hh ** 2 + z ** 2) - f, atol=0.0006, rtol=0)
        # The package gives the same, from the frame read_iaga2002 gives.
        py = wqf.transform(wqf.read_iaga2002(SECONDS), to, delta_f=True)
        np.testing.assert_allclose(py.to_numpy(), out.to_numpy(), atol=0.0006, rtol=0)
    # The minute file is H D Z: X and Y from D in minutes of arc, no D0 needed.
    minutes = dataset(tmp_path, MINUTES)
    raw = frame_of(minutes)
    assert wqftool("transform", minutes, "--to", "XYZ", "-o", tmp_path / "mx").returncode == 0
    out = frame_of(tmp_path / "mx")
    np.testing.assert_allclose(out["X"], raw["H"] * np.cos(raw["D"] * RAD), atol=0.0006, rtol=0)
    np.testing.assert_allclose(out["Y"], raw["H"] * np.sin(raw["D"] * RAD), atol=0.0006, rtol=0)


def test_a_round_trip_through_every_frame_is_within_a_hundredth(tmp_path):
    here = dataset(tmp_path, SECONDS)
    for step, to in enumerate(("HDZF", "XYZF", "HDZF", "HEZF")):
        there = tmp_path / f"step{step}"
        r = wqftool("transform", here, "--to", to, "--declination-baseline", D0, "-o", there)
        assert r.returncode == 0, r.stderr
        here = there
    back, raw = frame_of(here), frame_of(dataset(tmp_path, SECONDS))
    assert list(back.columns) == ["H", "E", "Z", "F"]
    assert np.abs(back.to_numpy() - raw.to_numpy()).max() < 0.01


def test_missing_components_and_refusals():
    frame = wqf.read_iaga2002(SECONDS).iloc[:5].copy()
    frame.iloc[1, frame.columns.get_loc("E")] = np.nan
    out = wqf.transform(frame, "XYZF", compute_f=True)
    assert out.iloc[1][["X", "Y"]].isna().all() and not np.isnan(out.iloc[1]["Z"])
    frame.attrs["comments"] = []   # no '# DECBAS': D0 must be given
    with pytest.raises(ValueError, match="HEZ data need the declination baseline D0 to give XYZ: give it as"):
        wqf.transform(frame, "XYZF")
    assert wqf.transform(frame, "XYZF", declination_baseline=D0).shape == (5, 4)
    with pytest.raises(ValueError, match="give no vector"):
        wqf.transform(frame[["H", "Z"]], "XYZF", declination_baseline=D0)


def test_the_matrix_on_the_real_seconds(tmp_path):
    seconds = dataset(tmp_path, SECONDS)
    m = np.array([[0.98, -0.15, 0.01, 10], [0.15, 0.98, 0, -5], [0, 0.002, 1, 2], [0, 0, 0, 1]])
    state = {f"M{r + 1}{c + 1}": m[r, c] for r in range(4) for c in range(4)}
    state["PC"] = -3.5
    (tmp_path / "state.json").write_text(json.dumps(state))
    r = wqftool("adjust", seconds, "--matrix", tmp_path / "state.json", "-o", tmp_path / "adj")
    assert r.returncode == 0, r.stderr
    out, raw = frame_of(tmp_path / "adj"), frame_of(seconds)
    v = np.vstack([raw["H"], raw["E"], raw["Z"], np.ones(len(raw))])
    want = m @ v
    for k, name in enumerate("XYZ"):
        np.testing.assert_allclose(out[name], want[k], atol=0.0006, rtol=0)
    np.testing.assert_allclose(out["F"], raw["F"] - 3.5, atol=0.0006, rtol=0)
    py = wqf.adjust(wqf.read_iaga2002(SECONDS), matrix={"matrix": m.tolist(), "pier_correction": -3.5})
    np.testing.assert_allclose(py.to_numpy(), out.to_numpy(), atol=0.0006, rtol=0)
    assert py.attrs["data type"] == "adjusted"
    # Without its keys, the state file is refused naming them.
    (tmp_path / "bad.json").write_text('{"M11": 1, "PC": 0}')
    r = wqftool("adjust", seconds, "--matrix", tmp_path / "bad.json", "-o", tmp_path / "x")
    assert r.returncode == 1 and "(missing: M12, M13" in r.stderr
    assert not (tmp_path / "x.wqf").exists()


def test_dbdt_is_the_difference_of_neighbours(tmp_path):
    minutes = dataset(tmp_path, MINUTES)
    assert wqftool("dbdt", minutes, "-o", tmp_path / "d").returncode == 0
    out, raw = frame_of(tmp_path / "d"), frame_of(minutes)
    np.testing.assert_allclose(out.to_numpy()[1:], np.diff(raw.to_numpy(), axis=0), atol=1e-9, rtol=0)
    assert out.iloc[0].isna().all()
    with wqf.open(tmp_path / "d") as ds:
        assert {c.unit for c in ds.channels} == {"nT/min", "arcmin/min"}
    np.testing.assert_allclose(wqf.dbdt(raw).to_numpy()[1:], out.to_numpy()[1:], atol=1e-9, rtol=0)


def test_definitive_data_are_the_variation_plus_the_adopted_baseline(tmp_path):
    # Observed values of a known curve, adopted, then added to the real seconds.
    rng = np.random.default_rng(5)
    days = np.arange(3, 366, 9)
    truth = {"H": lambda d: 10 + 0.004 * d, "D": lambda d: 0.5 - 0.0003 * d, "Z": lambda d: -30 + 0.002 * d,
             "F": lambda d: 2 + 0 * d}
    observed = pd.DataFrame({c: truth[c](days) + rng.normal(0, 0.02, len(days)) for c in "HDZF"})
    observed["day"] = days
    observed_csv = tmp_path / "observed.csv"
    observed[["day", *"HDZF"]].to_csv(observed_csv, index=False, float_format="%.2f")
    blv = tmp_path / "bou2020.blv"
    r = wqftool("baseline", "fit", observed_csv, "--components", "HDZF", "--station", "BOU", "--year", 2020,
                "--method", "polynomial", "--degree", 1, "-o", blv)
    assert r.returncode == 0, r.stderr
    shown = json.loads(wqftool("baseline", "show", blv, "--json").stdout)
    assert shown["components"] == "HDZF" and len(shown["adopted"]) == 366
    for k, c in enumerate("HDZ"):
        adopted = np.array([a["values"][k] for a in shown["adopted"]])
        assert np.abs(adopted - truth[c](np.arange(1, 367))).max() < 0.03   # within the noise
    seconds = dataset(tmp_path, SECONDS)
    r = wqftool("adjust", seconds, "--baseline", blv, "--to", "HDZF", "-o", tmp_path / "def")
    assert r.returncode == 0, r.stderr
    out, raw = frame_of(tmp_path / "def"), frame_of(seconds)
    a = shown["adopted"][0]["values"]   # 1 January
    h, e = raw["H"].to_numpy(), raw["E"].to_numpy()
    np.testing.assert_allclose(out["H"], np.hypot(h, e) + a[0], atol=0.0006, rtol=0)
    np.testing.assert_allclose(out["D"], D0 + np.arctan2(e, h) / RAD + a[1], atol=0.00006, rtol=0)
    np.testing.assert_allclose(out["Z"], raw["Z"] + a[2], atol=0.0006, rtol=0)
    np.testing.assert_allclose(out["F"], raw["F"] + a[3], atol=0.0006, rtol=0)
    # The IAGA-2002 export says what they are; the package gives the same values.
    exported = wqftool("export", tmp_path / "def", "-f", "iaga2002", "-o", "-").stdout
    assert " Data Type              definitive" in exported and " Reported               HDZF" in exported
    py = wqf.adjust(wqf.read_iaga2002(SECONDS), baseline=blv, to="HDZF")
    np.testing.assert_allclose(py.to_numpy(), out.to_numpy(), atol=0.0006, rtol=0)
    # A day the file has no baseline for is refused, named.
    minutes = dataset(tmp_path, MINUTES)
    r = wqftool("adjust", minutes, "--baseline", blv, "-o", tmp_path / "none")
    assert r.returncode == 1 and "2014-11-01 (day 305 of its year) has no baseline" in r.stderr


def test_fit_baseline_in_python_is_the_tool_s(tmp_path):
    rng = np.random.default_rng(9)
    index = pd.date_range("2021-01-04", "2021-12-28", freq="11D", tz="UTC")
    d = index.dayofyear.to_numpy()
    observed = pd.DataFrame({"X": 5 + 1e-5 * d ** 2, "Y": -2 + 0.001 * d, "Z": 1.0 + 0 * d, "F": 0.5 + 0 * d},
                            index=index) + rng.normal(0, 0.01, (len(index), 4))
    observed = observed.round(2)
    _, adopted = wqf.fit_baseline(observed, components="XYZF", station="syn", year=2021, method="spline", knots=60,
                                  breaks=["2021-07-01"], path=tmp_path / "syn2021.blv")
    assert adopted.loc["2021-07-01", "flag"] == "d" and (adopted["flag"] == "d").sum() == 1
    assert set(adopted.attrs["rms"]) == set("XYZF") and adopted.attrs["rms"]["X"] < 0.02
    o, again = wqf.read_blv(tmp_path / "syn2021.blv")
    pd.testing.assert_frame_equal(again.drop(columns=["delta_F"]), adopted.drop(columns=["delta_F"]), check_exact=False,
                                  atol=1e-9)
    # The tool reads the same observed values back and adopts the same file.
    r = wqftool("baseline", "fit", tmp_path / "syn2021.blv", "--method", "spline", "--knots", 60, "--break",
                "2021-07-01", "-o", tmp_path / "tool.blv")
    assert r.returncode == 0, r.stderr
    assert (tmp_path / "tool.blv").read_bytes() == (tmp_path / "syn2021.blv").read_bytes()
