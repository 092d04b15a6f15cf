"""wqf datasets as numpy arrays and pandas frames.

A dataset is a text header file P.wqf and one binary sample file per channel
(P.1, P.2, ...). This package reads and writes them through the C++ dataset
library itself, so the header rules, the four encodings and the statuses are
the library's own.

    >>> import wqf
    >>> with wqf.open("examples-out/KRVvsec20240301_20240302") as ds:
    ...     frame = ds.to_pandas()          # UTC DatetimeIndex, one column per channel
    >>> wqf.from_pandas(frame, "copy/KRVvsec20240301_20240302", site="KRV")

Missing samples read as NaN, and NaN is written as the missing marker.
All times are UTC: naive datetimes are taken as UTC.
"""

from __future__ import annotations

import builtins as _builtins
import datetime as _dt
import os as _os
import warnings as _warnings
from dataclasses import dataclass as _dataclass

try:
    import numpy as _np
except ImportError as _e:   # a Python other than the one the package was built for, without numpy
    raise ImportError("wqf needs numpy: use the Python it was built for (Debian's /usr/bin/python3 with "
                      "python3-numpy), or install numpy into this one") from _e

from . import _wqf

__all__ = ["Error", "ShortFileWarning", "Channel", "Dataset", "Series", "open", "open_series", "create", "from_pandas",
           "read_iaga2002", "read_imagcdf", "filter", "status_text", "append", "transform", "adjust", "dbdt",
           "read_blv", "fit_baseline", "open_archive"]
__version__ = "1.0.0"

_UTC = _dt.timezone.utc
_EPOCH = _dt.datetime(1970, 1, 1, tzinfo=_UTC)
_CODES = ("u2", "u3", "u4", "f4")


class Error(OSError):
    """A dataset that cannot be opened, read or written (an OSError).

    ``status`` is the library's status number, ``text`` what it means,
    ``path`` the dataset and ``detail`` what more is known (the header field
    that would not read back, for instance).
    """

    def __init__(self, status: int, path: str, action: str = "open", detail: str = ""):
        self.status = status
        self.text = _wqf.status_text(status)
        self.path = path
        self.detail = detail
        super().__init__(f"{path}: cannot {action}: {self.text}{': ' + detail if detail else ''} (status {status})")


class ShortFileWarning(UserWarning):
    """A sample file ends inside its channel's data: those samples read as NaN."""


def status_text(status: int) -> str:
    """What a dataset or channel status of the library means."""
    return _wqf.status_text(status)


@_dataclass(frozen=True)
class Channel:
    """A channel as the header describes it. ``channel`` is its number (the
    sample file P.<channel>), ``code`` its encoding ("u2", "u3", "u4", "f4"
    or "txt"), ``offset`` the dataset index of its first record and ``length``
    the records it holds; a value is stored as (x - base) / (scale *
    sensitivity)."""

    channel: int
    name: str
    unit: str
    code: str
    offset: int
    length: int
    scale: float
    sensitivity: float
    base: float
    rotation: float
    delay: _dt.timedelta
    comment: str
    file: str


def _micros(delta) -> int:
    """Microseconds of a timedelta, numpy.timedelta64 or pandas.Timedelta."""
    if isinstance(delta, _np.timedelta64):
        return int(delta.astype("timedelta64[us]").astype(_np.int64))
    if isinstance(delta, _dt.timedelta):
        return (delta.days * 86400 + delta.seconds) * 1_000_000 + delta.microseconds
    raise TypeError(f"an interval must be a timedelta or numpy.timedelta64, not {type(delta).__name__}")


def _unix_micros(when) -> int:
    """Microseconds since 1970 UTC of a datetime (naive: UTC), numpy.datetime64,
    pandas.Timestamp or ISO 8601 text."""
    if isinstance(when, str):
        try:
            when = _dt.datetime.fromisoformat(when.replace("Z", "+00:00") if when.endswith("Z") else when)
        except ValueError as e:
            raise ValueError(f"not an ISO 8601 time: {when!r}") from e
    if isinstance(when, _np.datetime64):
        return int(when.astype("datetime64[us]").astype(_np.int64))
    if isinstance(when, _dt.datetime):
        if when.tzinfo is None:
            when = when.replace(tzinfo=_UTC)
        return _micros(when - _EPOCH)
    if isinstance(when, _dt.date):
        return _micros(_dt.datetime(when.year, when.month, when.day, tzinfo=_UTC) - _EPOCH)
    raise TypeError(f"a time must be a datetime, numpy.datetime64 or ISO 8601 text, not {type(when).__name__}")


def _refuse(status: int, path: str) -> None:
    """Raises the Error of a dataset that did not open."""
    base = path[:-4] if path.lower().endswith(".wqf") else path
    if _wqf.commit_interrupted(base):
        raise Error(status, base, detail="a conversion was cut short while it replaced this dataset; "
                    "the next conversion into its directory finishes it")
    raise Error(status, path)


def _number(text: str):
    """The number a header text holds ("40.137" gives 40.137), None for an
    empty text or one that is no number."""
    try:
        return float(text) if text.strip() else None
    except ValueError:
        return None


def _check_flags_choice(flags: str) -> None:
    if flags not in ("missing", "keep"):
        raise ValueError(f'flags is "missing" or "keep", not {flags!r}')


class Dataset:
    """A dataset opened read only (see :func:`open`). Header fields: ``date``
    (timezone-aware UTC datetime of index 0, or None), ``date64`` (the same as
    numpy.datetime64[us]), ``sampling`` (timedelta), ``length`` (samples),
    ``site`` and ``comment`` (texts), ``latitude``, ``longitude`` and
    ``height`` (floats, None when the header has no number there; the texts
    as the header holds them in ``latitude_text``, ``longitude_text`` and
    ``height_text``), ``version``, and ``channels`` (list of
    :class:`Channel`, in header order)."""

    def __init__(self, path: str):
        self._r = _wqf.Reader(_os.fspath(path))
        if self._r.status != _wqf.ok:
            _refuse(self._r.status, _os.fspath(path))
        self.path = _os.fspath(path)
        self._take_header(self._r.header(), self._r.channels())

    def _take_header(self, h: dict, channels: list) -> None:
        self.file: str = h["file"]
        self.length: int = h["length"]
        self.version: int = h["version"]
        self.site: str = h["site"]
        self.latitude_text: str = h["latitude"]
        self.longitude_text: str = h["longitude"]
        self.height_text: str = h["height"]
        self.latitude = _number(self.latitude_text)
        self.longitude = _number(self.longitude_text)
        self.height = _number(self.height_text)
        self.comment: str = h["comment"]
        self.sampling = _dt.timedelta(microseconds=h["sampling"])
        self._sampling_us: int = h["sampling"]
        self._date_us = h["date"]
        self.date64 = _np.datetime64("NaT", "us") if self._date_us is None else _np.datetime64(self._date_us, "us")
        try:
            self.date = None if self._date_us is None else _EPOCH + _dt.timedelta(microseconds=self._date_us)
        except OverflowError:   # before year 1: only date64 holds it
            self.date = None
        self.channels = [Channel(**{**c, "delay": _dt.timedelta(microseconds=c["delay"])}) for c in channels]
        # Where some channel holds samples: what a read without a window covers.
        self._held = tuple(self._r.held())

    # -- the context manager --
    def __enter__(self) -> "Dataset":
        return self

    def __exit__(self, *exc) -> None:
        self.close()

    def close(self) -> None:
        """Closes the dataset's files; reading afterwards raises Error."""
        self._r.close()

    def append(self, data, replace: bool = False, *, sync: bool = False) -> dict:
        """Writes samples into this dataset, as :func:`append` does, and reads
        its header again: its counts of values added, already there and
        replaced."""
        counts = append(self.path, data, replace, sync=sync)
        self._r.close()
        self._r = _wqf.Reader(self.path)
        if self._r.status != _wqf.ok:
            _refuse(self._r.status, self.path)
        self._take_header(self._r.header(), self._r.channels())
        return counts

    def __repr__(self) -> str:
        names = ", ".join(c.name or str(c.channel) for c in self.channels)
        return f"<wqf.Dataset {self.path!r}: {self.site or '-'} from {self.date64} every {self.sampling}, " \
               f"{self.length} samples of {names}>"

    def channel(self, key) -> Channel:
        """The channel with this number (int) or name (str), as every command
        picks channels; KeyError when there is none, or when two channels
        have it."""
        names, numbers = [c.name for c in self.channels], [c.channel for c in self.channels]
        return self.channels[_wqf.pick(self.path, names, numbers, [str(key)])[0]]

    def _check_times(self) -> None:
        if self._sampling_us < 0:
            raise ValueError(f"{self.path}: the header's sampling is negative ({self.sampling}): its samples have "
                             f"no times")
        if self._date_us is None or self._sampling_us == 0:
            raise Error(_wqf.zero_sampling, self.path, "place a time")

    def index(self, when) -> int:
        """The first dataset index whose time is at or after ``when``."""
        self._check_times()
        index = self._r.index_at(_unix_micros(when), True)
        if index is None:
            raise ValueError(f"{self.path}: {when!r} lies outside the dates a dataset holds (years 0 to 4083)")
        return index

    def _span(self, start, stop) -> tuple[int, int]:
        """Sample indices start .. stop - 1 as Python slices take them
        (negative numbers count from the end), or the samples at or after the
        time start and before the time stop; clipped to 0 .. length. Without
        them, the span where some channel holds samples (a header may declare
        a length far beyond its data)."""
        def at(value, default):
            if value is None:
                return default
            if isinstance(value, (int, _np.integer)):
                value = int(value)
                return value + self.length if value < 0 else value
            return self.index(value)
        a = min(max(at(start, self._held[0]), 0), self.length)
        b = min(max(at(stop, self._held[1]), a), self.length)
        return a, b

    def read(self, channel, start=None, stop=None, dtype=_np.float64, flags: str = "missing") -> _np.ndarray:
        """The samples of a channel (by number or name) from start to before
        stop (sample indices or times; default all) as an array of dtype
        (numpy.float64, or numpy.float32: the stored single-precision values
        of an f4 channel exactly), NaN for missing samples. Decoded by the
        library into the array. Flagged samples (see :attr:`flags`) are NaN
        with ``flags="missing"`` (the default), as recorded with
        ``flags="keep"``."""
        dtype = _np.dtype(dtype)
        if dtype not in (_np.float64, _np.float32):
            raise ValueError(f"read gives float64 or float32, not {dtype}")
        _check_flags_choice(flags)
        a, b = self._span(start, stop)
        out = _np.empty(b - a, dtype=dtype)
        self._read_into(self.channel(channel), a, out, flags)
        return out

    def _flag_list(self) -> list:
        return _wqf.read_flags(self.path)

    def _chunk_bounds(self, a: int, b: int, chunks) -> list:
        """The chunks [i, j) of indices a .. b - 1."""
        if chunks == "dataset":
            cuts = sorted({a, b} | {min(max(m["start"], a), b) for m in getattr(self, "_members", [])})
        else:
            step = int(chunks)
            if step < 1:
                raise ValueError(f'chunks is a number of samples (1 or more) or "dataset", not {chunks!r}')
            cuts = list(range(a, b, step)) + [b]
        return [(i, j) for i, j in zip(cuts, cuts[1:]) if j > i]

    def _lazy(self, c: Channel, a: int, b: int, chunks, flags: str, name: str):
        try:
            import dask
            import dask.array as da
        except ImportError as e:
            raise ImportError("chunks need dask (apt-get install python3-dask)") from e
        arguments, prefer = self._filter_arguments()
        parts = [da.from_delayed(dask.delayed(_read_chunk, pure=True)(isinstance(self, Series), arguments, prefer,
                                                                         c.name or c.channel, i, j, flags, name),
                                 shape=(j - i,), dtype=_np.float64)
                 for i, j in self._chunk_bounds(a, b, chunks)]
        return da.concatenate(parts) if parts else da.zeros((0,), dtype=_np.float64)

    @property
    def flags(self):
        """The flags kept with the data (wqftool flag, wqftool despike) as a
        pandas.DataFrame, one row per flag: id, from and to (UTC, both
        flagged), channels (a list of names, empty for all), reason, who, set
        (UTC) and comment."""
        import pandas as pd
        rows = self._flag_list()
        columns = ["id", "from", "to", "channels", "reason", "who", "set", "comment"]
        frame = pd.DataFrame(rows, columns=columns)
        for key in ("from", "to", "set"):
            frame[key] = pd.to_datetime(frame[key].astype("int64"), unit="us", utc=True)
        return frame

    def flag_mask(self, channel, start=None, stop=None) -> _np.ndarray:
        """Which samples of a channel from start to before stop (as in
        :meth:`read`) a flag covers: a boolean array."""
        c = self.channel(channel)
        a, b = self._span(start, stop)
        return self._flag_mask(c, a, b)

    def _flag_mask(self, c: Channel, a: int, b: int) -> _np.ndarray:
        mask = _np.zeros(b - a, dtype=bool)
        if self._date_us is None or self._sampling_us <= 0:
            return mask
        step = self._sampling_us
        for f in self._flag_list():
            if f["channels"] and c.name not in f["channels"]:
                continue
            first = -((self._date_us - f["from"]) // step)   # the first index at or after FROM
            last = (f["to"] - self._date_us) // step           # the last at or before TO
            lo, hi = max(first, a), min(last + 1, b)
            if lo < hi:
                mask[lo - a:hi - a] = True
        return mask

    def _read_into(self, c: Channel, start: int, out: _np.ndarray, flags: str = "missing") -> None:
        if self._r.status == _wqf.closed:
            raise Error(_wqf.closed, self.path, "read")
        status, cause = self._r.read_into(self.channels.index(c), start, out)
        if flags == "missing" and len(out):
            out[self._flag_mask(c, start, start + len(out))] = _np.nan
        if status == _wqf.sample_short:
            _warnings.warn(f"{c.file}: the file ends inside the channel's data; those samples are NaN",
                           ShortFileWarning, stacklevel=3)
        elif status > 0:
            error = Error(status, c.file, "read", _os.strerror(cause) if cause else "")
            error.errno = cause or None
            raise error

    def times(self, start=None, stop=None) -> _np.ndarray:
        """The times of the samples from start to before stop (as in
        :meth:`read`), as numpy.datetime64[us] (UTC)."""
        a, b = self._span(start, stop)
        return self.date64 + _np.arange(a, b, dtype=_np.int64) * _np.timedelta64(self._sampling_us, "us")

    def to_pandas(self, start=None, stop=None, flags: str = "missing", flag_columns: bool = False):
        """A pandas.DataFrame with a UTC DatetimeIndex named "time" and one
        float64 column per channel, named by the channel's name; flagged
        samples as in :meth:`read`. With ``flag_columns``, a boolean column
        "NAME flagged" after them per channel."""
        import pandas as pd
        _check_flags_choice(flags)
        a, b = self._span(start, stop)
        block = _np.empty((len(self.channels), b - a), dtype=_np.float64)
        for row, c in zip(block, self.channels):
            self._read_into(c, a, row, flags)
        index = self._utc_index(pd, a, b)
        names = [c.name or str(c.channel) for c in self.channels]
        frame = pd.DataFrame(block.T, index=index, columns=names, copy=False)
        if flag_columns:
            for name, c in zip(names, self.channels):
                frame[f"{name} flagged"] = self._flag_mask(c, a, b)
        frame.attrs.update(self._attrs())
        return frame

    def _attrs(self) -> dict:
        """The header fields, for the attrs of frames and xarray datasets."""
        return {"path": self.path, "site": self.site, "latitude": self.latitude, "longitude": self.longitude,
                "height": self.height, "comment": self.comment, "sampling": self.sampling, "date": self.date,
                "units": {c.name or str(c.channel): c.unit for c in self.channels}}

    def _utc_index(self, pd, a: int, b: int):
        """The UTC DatetimeIndex of indices a .. b - 1, made from nanoseconds
        counted here: pandas' own conversion from microseconds and its time
        zone localization take longer than reading the samples."""
        self._check_times()
        first = self._date_us * 1000 + a * self._sampling_us * 1000
        last = first + max(b - a - 1, 0) * self._sampling_us * 1000
        if not (-2**63 < first and last < 2**63 and self._sampling_us * 1000 < 2**63):
            raise OverflowError(f"{self.path}: times beyond what pandas holds in nanoseconds (1677 to 2262)")
        ns = (first + _np.arange(b - a, dtype=_np.int64) * (self._sampling_us * 1000)).view("M8[ns]")
        try:
            utc = pd.arrays.DatetimeArray(ns, dtype=pd.DatetimeTZDtype(tz="UTC"), copy=False)
            return pd.DatetimeIndex(utc, name="time", copy=False)
        except (TypeError, ValueError):   # a pandas whose constructor differs
            return pd.DatetimeIndex(ns, tz="UTC", name="time")

    def _filter_arguments(self) -> tuple:
        return [self.path], ""

    def summary(self, width: int, start=None, stop=None, cache: bool = True):
        """The minimum and maximum of each channel over ``width`` columns of
        the window (all that is held without one), as wqftool view draws
        them: a pandas.DataFrame with the UTC time of each column's first
        sample as index and the columns "NAME min" and "NAME max" (NaN where
        a column holds no value). It reads the datasets' min/max summaries
        (NAME.wqf-summary), built and kept beside them when ``cache`` (as the
        viewer keeps them), so that years of samples cost a few blocks."""
        import pandas as pd
        a, b = self._span(start, stop)
        arguments, prefer = self._filter_arguments()
        data, times = {}, None
        for place, c in enumerate(self.channels):
            at, lo, hi = _wqf.summary_columns(arguments, prefer, place, a, b - 1, int(width), bool(cache))
            times = at
            data[f"{c.name or c.channel} min"], data[f"{c.name or c.channel} max"] = lo, hi
        self._check_times()
        ns = (self._date_us + times * self._sampling_us) * 1000
        index = pd.DatetimeIndex(ns.view("M8[ns]"), name="time").tz_localize("UTC")
        return pd.DataFrame(data, index=index)

    def filter(self, interval: str, start=None, stop=None, path=None, gaussian: str = "symmetric"):
        """The product observatories publish, as a pandas.DataFrame with a UTC
        index and the channels' names: ``interval`` "1s" (from 10 Hz: the
        Blackman windowed-sinc FIR of 123 taps), "1min" (from 1 s: the
        INTERMAGNET Gaussian filter of 91 seconds, centred on the minute),
        "1h" or "1d" (means of the one-minute values, stamped hh:29:30 and
        11:59:30), by the steps from the dataset's sampling, exactly as
        ``wqftool filter`` makes them. A value is missing when more than 10 %
        of its weight falls on missing samples or its window reaches past the
        data. ``start`` and ``stop`` (times) keep the values stamped from
        start to before stop. With ``path``, the product is also written
        there as a dataset (what wqftool filter writes). ``gaussian``
        "periodic" takes the one-minute Gaussian as scipy.signal.get_window
        gives it by default (centred half a second after the minute, as
        USGS's one-minute values are made) instead of the symmetric one
        INTERMAGNET defines. ValueError when the dataset has no such
        product."""
        a = None if start is None else _unix_micros(start)
        b = None if stop is None else _unix_micros(stop) - 1
        arguments, prefer = self._filter_arguments()
        names = [c.name or str(c.channel) for c in self.channels]
        if path is not None:
            why = _wqf.write_product(arguments, prefer, interval, _os.fspath(path), a, b, _os.cpu_count() or 1, gaussian)
            if why:
                raise ValueError(f"{self.path}: {why}")
            with Dataset(path) as made:
                return made.to_pandas()
        try:
            first, sampling, arrays = _wqf.filter_series(arguments, prefer, interval, a, b, gaussian)
        except ValueError as e:
            raise ValueError(f"{self.path}: {e}") from None
        return _product_frame(first, sampling, arrays, names, {**self._attrs(), "interval": interval})

    def to_xarray(self, start=None, stop=None, chunks=None, flags: str = "missing", name: str = None):
        """An xarray.Dataset with a "time" coordinate and one variable per
        channel (attributes: unit, code, channel); needs xarray. With
        ``chunks`` the variables are dask arrays read lazily, chunk by chunk,
        through the library on whatever worker computes them: ``chunks`` a
        number of samples, or "dataset" for one chunk per dataset of a
        series (needs dask). A chunk that cannot be read raises an error
        naming ``name`` (the station, for :func:`open_archive`) and the
        dataset."""
        try:
            import xarray as xr
        except ImportError as e:
            raise ImportError("to_xarray needs xarray (apt-get install python3-xarray)") from e
        _check_flags_choice(flags)
        a, b = self._span(start, stop)
        variables = {}
        for c in self.channels:
            values = self.read(c.channel, a, b, flags=flags) if chunks is None else \
                self._lazy(c, a, b, chunks, flags, name or self.path)
            variables[c.name or str(c.channel)] = ("time", values,
                                                   {"units": c.unit, "code": c.code, "channel": c.channel})
        attrs = {k: getattr(self, k) for k in ("site", "latitude", "longitude", "height", "comment")}
        attrs = {k: v for k, v in attrs.items() if v is not None}   # netCDF attributes take no None
        return xr.Dataset(variables, coords={"time": self.times(a, b)}, attrs=attrs)


class Series(Dataset):
    """Datasets of one station read as one dataset (see :func:`open_series`):
    the same fields, channels and methods as :class:`Dataset`, over indices
    that run from the earliest dataset's first sample to the last sample any
    of them holds. ``datasets`` are the members' paths, in order. An index no
    dataset holds reads as NaN; where two hold a value they must agree
    (ValueError naming both and the time), unless ``prefer`` says which
    wins."""

    def __init__(self, paths, prefer=None):
        arguments = [paths] if isinstance(paths, (str, _os.PathLike)) else list(paths)
        arguments = [_os.fspath(a) for a in arguments]
        if prefer not in (None, "newer", "older"):
            raise ValueError(f'prefer is "newer", "older" or None, not {prefer!r}')
        self._r = _wqf.SeriesReader(arguments, prefer or "")
        if self._r.status == -1:
            raise ValueError(self._r.why)
        if self._r.status != _wqf.ok:
            _refuse(self._r.status, self._r.failed_path)
        self._arguments, self._prefer = arguments, prefer or ""
        self._members = self._r.members()
        self.datasets = [m["path"] for m in self._members]
        self.path = " ".join(arguments)
        self._closed = False
        self._take_header(self._r.header(), self._r.channels())

    def close(self) -> None:
        """Reading afterwards raises Error."""
        self._closed = True

    def _filter_arguments(self) -> tuple:
        return self._arguments, self._prefer

    def __repr__(self) -> str:
        return f"<wqf.Series of {len(self.datasets)} datasets: {self.site or '-'} from {self.date64} every " \
               f"{self.sampling}, {self.length} samples of {', '.join(c.name for c in self.channels)}>"

    def _flag_list(self) -> list:
        return self._r.flags()

    def _read_into(self, c: Channel, start: int, out: _np.ndarray, flags: str = "missing") -> None:
        if self._closed:
            raise Error(_wqf.closed, self.path, "read")
        self._r.honour_flags(flags == "missing")
        status, why = self._r.read_into(self.channels.index(c), start, out)
        if status == 1:
            raise ValueError(why.replace("(--prefer newer or --prefer older chooses)",
                                         '(prefer="newer" or prefer="older" chooses)'))
        if status:
            raise OSError(why)


def _product_frame(first: int, sampling: int, arrays: list, names: list, attrs: dict):
    """A frame of product values from first (microseconds since 1970) every
    sampling microseconds."""
    import pandas as pd
    n = len(arrays[0]) if arrays else 0
    ns = (first * 1000 + _np.arange(n, dtype=_np.int64) * (sampling * 1000)).view("M8[ns]")
    index = pd.DatetimeIndex(ns, name="time").tz_localize("UTC")
    frame = pd.DataFrame(dict(zip(names, arrays)), index=index)
    frame.attrs.update(attrs)
    return frame


def filter(frame, interval: str, start=None, stop=None, gaussian: str = "symmetric"):  # noqa: A001 (the package's verb)
    """The product of a pandas.DataFrame (or Series) with a regular
    DatetimeIndex (naive meaning UTC), as :meth:`Dataset.filter` makes it
    from a dataset: one column per column, the same names."""
    import pandas as pd
    if isinstance(frame, pd.Series):
        frame = frame.to_frame(name=frame.name if frame.name is not None else "value")
    index = frame.index
    if not isinstance(index, pd.DatetimeIndex) or len(index) < 2:
        raise ValueError("filter needs a frame with a DatetimeIndex of two rows or more")
    if index.tz is not None:
        index = index.tz_convert("UTC").tz_localize(None)
    stamps = index.values.astype("datetime64[us]").astype(_np.int64)
    steps = _np.diff(stamps)
    if steps[0] <= 0 or (steps != steps[0]).any():
        raise ValueError("filter needs a regular, increasing DatetimeIndex (one step between all rows)")
    arrays = [frame.iloc[:, i].to_numpy(dtype=_np.float64, na_value=_np.nan) for i in range(frame.shape[1])]
    a = None if start is None else _unix_micros(start)
    b = None if stop is None else _unix_micros(stop) - 1
    first, sampling, out = _wqf.filter_arrays(int(stamps[0]), int(steps[0]), arrays, interval, a, b, gaussian)
    return _product_frame(first, sampling, out, [str(c) for c in frame.columns], {"interval": interval})


def _regular(frame, what: str):
    """A frame's columns as float64 arrays on its regular DatetimeIndex:
    (first time and step in microseconds, arrays, column names, units)."""
    import pandas as pd
    if isinstance(frame, pd.Series):
        frame = frame.to_frame(name=frame.name if frame.name is not None else "value")
    index = frame.index
    if not isinstance(index, pd.DatetimeIndex) or len(index) < 1:
        raise ValueError(what + " needs a frame with a DatetimeIndex")
    if index.tz is not None:
        index = index.tz_convert("UTC").tz_localize(None)
    stamps = index.values.astype("datetime64[us]").astype(_np.int64)
    steps = _np.diff(stamps)
    if len(steps) == 0:
        steps = _np.array([1000000], dtype=_np.int64)
    if steps[0] <= 0 or (steps != steps[0]).any():
        raise ValueError(what + " needs a regular, increasing DatetimeIndex (one step between all rows)")
    names = [str(c) for c in frame.columns]
    known = frame.attrs.get("units", {}) if isinstance(frame.attrs.get("units"), dict) else {}
    units = [str(known.get(n, "arcmin" if n.upper() in ("D", "I") else "nT")) for n in names]
    arrays = [frame.iloc[:, i].to_numpy(dtype=_np.float64, na_value=_np.nan) for i in range(frame.shape[1])]
    return int(stamps[0]), int(steps[0]), arrays, names, units


def _kept_comment(frame) -> str:
    """The IAGA-2002 comment records a frame's attrs keep, as a dataset's
    comment holds them (for the declination baseline, '# DECBAS')."""
    comments = frame.attrs.get("comments", []) if hasattr(frame, "attrs") else []
    return "".join(" # " + str(c) + "\n" for c in comments)


def _frame_of(first: int, sampling: int, names, units, arrays, attrs: dict):
    import pandas as pd
    index = pd.DatetimeIndex((first + sampling * _np.arange(len(arrays[0]) if arrays else 0, dtype=_np.int64))
                             .astype("datetime64[us]"), name="time").tz_localize("UTC")
    out = pd.DataFrame({n: a for n, a in zip(names, arrays)}, index=index)
    out.attrs.update(attrs)
    out.attrs["units"] = dict(zip(names, units))
    return out


def transform(frame, to: str = "XYZF", declination_baseline=None, compute_f: bool = False, delta_f: bool = False):
    """The vector of a frame (columns named by their element's letter: H E
    Z, H D Z or X Y Z, and F) in other elements, as wqftool transform writes
    it: ``to`` "XYZF", "HDZF" or "HEZF"; D in minutes of arc. HEZ data need
    the declination baseline (minutes of arc): ``declination_baseline``, else
    the '# DECBAS' record read_iaga2002 keeps in attrs["comments"].
    ``compute_f`` adds F from the vector where there is none, ``delta_f`` adds
    G = F(vector) - F(scalar). A missing component makes every output that
    depends on it missing. ValueError says why a frame cannot be transformed."""
    first, step, arrays, names, units = _regular(frame, "transform")
    out_names, out_units, out = _wqf.transform_arrays(first, step, arrays, names, units, str(to),
                                                      None if declination_baseline is None else
                                                      float(declination_baseline), bool(compute_f), bool(delta_f),
                                                      _kept_comment(frame))
    return _frame_of(first, step, out_names, out_units, out, {})


def adjust(frame, matrix=None, baseline=None, to: str = "XYZF", declination_baseline=None, data_type=None):
    """Adjusted or definitive data from a frame of variation data, as wqftool
    adjust writes them. ``matrix``: a 4 x 4 affine matrix turning [H, E, Z,
    1] into [X, Y, Z, 1] (nested lists, or a dict with "M11" ... "M44" and
    "PC", or "matrix" and "pier_correction"); F gets the pier correction. Or
    ``baseline``: the path of an INTERMAGNET baseline file (or a list of
    them), whose adopted baseline of each sample's UTC day is added in the
    file's components. ``to`` names the output's elements. attrs["data type"]
    says "adjusted" or "definitive" (or ``data_type``)."""
    if (matrix is None) == (baseline is None):
        raise ValueError("adjust takes a matrix or a baseline (one of them)")
    first, step, arrays, names, units = _regular(frame, "adjust")
    rows, pier = None, 0.0
    if matrix is not None:
        if isinstance(matrix, dict):
            if "matrix" in matrix:
                rows, pier = matrix["matrix"], matrix.get("pier_correction", 0.0)
            else:
                missing = [f"M{r}{c}" for r in range(1, 5) for c in range(1, 5) if f"M{r}{c}" not in matrix]
                if missing:
                    raise ValueError("the matrix lacks " + ", ".join(missing))
                rows = [[matrix[f"M{r}{c}"] for c in range(1, 5)] for r in range(1, 5)]
                pier = matrix.get("PC", 0.0)
        else:
            rows = matrix
        rows = [[float(v) for v in row] for row in rows]
    paths = [] if baseline is None else [_os.fspath(baseline)] if isinstance(baseline, (str, _os.PathLike)) else \
        [_os.fspath(b) for b in baseline]
    out_names, out_units, out = _wqf.adjust_arrays(first, step, arrays, names, units, str(to),
                                                   None if declination_baseline is None else
                                                   float(declination_baseline), _kept_comment(frame), rows,
                                                   float(pier), paths)
    kind = data_type or ("adjusted" if matrix is not None else "definitive")
    return _frame_of(first, step, out_names, out_units, out, {"data type": kind})


def dbdt(frame):
    """dB/dt of a frame, as wqftool dbdt writes it: each column's difference
    from the previous row (NaN in the first row and where either is missing),
    units per sampling interval in attrs["units"] ("nT/min")."""
    first, step, arrays, names, units = _regular(frame, "dbdt")
    out_units, out = _wqf.dbdt_arrays(first, step, arrays, units)
    return _frame_of(first, step, names, out_units, out, {})


def _blv_frames(d: dict, path):
    import pandas as pd
    letters = d["components"]
    jan1 = _np.datetime64(f"{d['year']:04d}-01-01", "D")

    def values(v):
        return [_np.nan if x in (99999.0, 88888.0) else x for x in v[:len(letters)]]

    def index(days):
        return pd.DatetimeIndex((jan1 + _np.array(days, dtype=_np.int64) - 1).astype("datetime64[ns]"),
                                name="day").tz_localize("UTC")

    observed = pd.DataFrame([values(v) for _, v in d["observed"]], columns=list(letters),
                            index=index([day for day, _ in d["observed"]]))
    adopted = pd.DataFrame([values(v) + [_np.nan if df in (999.0, 888.0) else df, flag]
                            for _, v, df, flag in d["adopted"]], columns=list(letters) + ["delta_F", "flag"],
                           index=index([day for day, *_ in d["adopted"]]))
    attrs = {"components": letters, "station": d["station"], "year": d["year"], "mean_H": d["mean_h"],
             "mean_F": d["mean_f"], "comments": list(d["comments"]),
             "units": {c: "arcmin" if c in ("D", "I") else "nT" for c in letters}}
    if path is not None:
        attrs["path"] = _os.fspath(path)
    if "rms" in d:
        attrs["rms"] = dict(zip(letters, d["rms"]))
    observed.attrs.update(attrs)
    adopted.attrs.update(attrs)
    return observed, adopted


def read_blv(path):
    """Reads an INTERMAGNET baseline file (IBFV 2.00) with the reader wqftool
    baseline uses: (observed, adopted), two pandas.DataFrames indexed by UTC
    day, a column per component (99999.00 and 88888.00 as NaN; a day may
    repeat among the observed), the adopted ones with "delta_F" and "flag"
    (c, or d where a discontinuity starts). ``attrs`` hold the header
    (components, station, year, mean_H, mean_F), the comments and units.
    ValueError names the file and line of what does not read."""
    return _blv_frames(_wqf.read_blv(_os.fspath(path)), path)


def fit_baseline(observed, components=None, station=None, year=None, method: str = "polynomial", degree: int = 2,
                 knots: float = 30, breaks=(), means=None, comments=(), path=None):
    """Adopts a baseline from observed values, as wqftool baseline fit does:
    least squares per component, a new piece from each break (dates, or
    days of the year; flag d there), observations of the previous December
    and next January holding the year's ends. ``observed`` is a frame
    (read_blv's first, or one with a DatetimeIndex, or a "day" column of days
    of the year, and a column per component) or the path of a .blv file.
    ``method`` polynomial (``degree``), spline or linear (``knots``: their
    spacing in days). Returns (observed, adopted) as read_blv gives them,
    with attrs["rms"] the residual RMS per component; writes the file at
    ``path`` when given."""
    import pandas as pd
    if isinstance(observed, (str, _os.PathLike)):
        observed, _ = read_blv(observed)
    attrs = observed.attrs if hasattr(observed, "attrs") else {}
    letters = str(components or attrs.get("components") or "")
    station = str(station or attrs.get("station") or "")
    year = int(year or attrs.get("year") or 0)
    if not letters or not station or not year:
        raise ValueError("fit_baseline needs components, station and year (or observed values read from a .blv)")
    if "day" in getattr(observed, "columns", []):
        days = (_np.datetime64(f"{year:04d}-01-01", "D") + observed["day"].to_numpy(dtype=_np.int64) - 1)
    else:
        index = observed.index
        if not isinstance(index, pd.DatetimeIndex):
            raise ValueError("observed values need a DatetimeIndex or a column \"day\"")
        if index.tz is not None:
            index = index.tz_convert("UTC").tz_localize(None)
        days = index.values.astype("datetime64[D]")
    unix_days = days.astype("datetime64[D]").astype(_np.int64).tolist()
    columns = []
    for c in letters:
        if c not in observed.columns:
            raise ValueError(f"observed values have no column {c}")
        columns.append(observed[c].to_numpy(dtype=_np.float64, na_value=_np.nan))
    values = [[float(col[i]) for col in columns] for i in range(len(unix_days))]
    jan1 = _np.datetime64(f"{year:04d}-01-01", "D")
    break_days = []
    for b in breaks:
        if isinstance(b, (int, _np.integer)):
            break_days.append(int(b))
        else:
            break_days.append(int((_np.datetime64(pd.Timestamp(b).tz_localize(None).date(), "D") - jan1)
                                  .astype(_np.int64)) + 1)
    mean_h, mean_f = means if means is not None else (attrs.get("mean_H", 99999), attrs.get("mean_F", 99999))
    d = _wqf.adopt_blv(unix_days, values, letters, station.upper(), year, str(method), int(degree), float(knots),
                       break_days, int(mean_h), int(mean_f), [str(c) for c in comments],
                       "" if path is None else _os.fspath(path))
    return _blv_frames(d, path)


def _read_chunk(series: bool, arguments: list, prefer: str, channel, i: int, j: int, flags: str,
                name: str) -> _np.ndarray:
    """Indices i .. j - 1 of a channel of the series (or dataset) the
    arguments name, as a dask task runs it on a worker: its own reader,
    closed after."""
    try:
        source = Series(arguments, prefer or None) if series else Dataset(arguments[0])
        try:
            return source.read(channel, i, j, flags=flags)
        finally:
            source.close()
    except Exception as e:
        raise RuntimeError(f"{name}: samples {i} to {j - 1} of {channel}: {e}") from e


def open_archive(archive, start=None, stop=None, chunks="dataset", flags: str = "missing"):
    """An archive laid out as wqftool serve takes it (one folder per station,
    each holding that station's datasets) as one xarray.Dataset with the
    dimensions "station" and "time": each channel a variable (NaN where a
    station has no such channel or no sample), the stations' series read
    lazily by dask in ``chunks`` (see :meth:`Dataset.to_xarray`), so that a
    computation over all of them runs on a dask cluster; ``start`` and
    ``stop`` are times. Needs xarray and dask."""
    import xarray as xr
    root = _os.fspath(archive)
    stations = sorted(d for d in _os.listdir(root)
                      if _os.path.isdir(_os.path.join(root, d)) and not _os.path.islink(_os.path.join(root, d)))
    parts, names = [], []
    for code in stations:
        try:
            series = Series(_os.path.join(root, code))
        except (ValueError, Error) as e:
            raise ValueError(f"{code}: {e}") from e
        if start is not None or stop is not None:
            a = series.index(start) if start is not None else None
            b = series.index(stop) if stop is not None else None
        else:
            a = b = None
        parts.append(series.to_xarray(a, b, chunks=chunks, flags=flags, name=code))
        names.append(code)
    if not parts:
        raise ValueError(f"{root}: no station's folder")
    # A channel a station has not is missing there (NaN), lazily too.
    every = list(dict.fromkeys(name for part in parts for name in part.data_vars))
    for k, part in enumerate(parts):
        for name in every:
            if name not in part.data_vars:
                n = part.sizes["time"]
                if chunks is None:
                    blank = _np.full(n, _np.nan)
                else:
                    import dask.array as da
                    blank = da.full(n, _np.nan, chunks=part[next(iter(part.data_vars))].chunks)
                parts[k] = part = part.assign({name: ("time", blank)})
    return xr.concat(parts, dim=xr.DataArray(names, dims="station", name="station"), join="outer",
                     combine_attrs="drop")


def open(path) -> Dataset:  # noqa: A001 (the module's verb, as in io.open)
    """Opens the dataset at path (with or without ".wqf") read only. Raises
    :class:`Error` with the library's status when it cannot be opened."""
    return Dataset(path)


def open_series(paths, prefer=None) -> Series:
    """Opens datasets of one station as one :class:`Series`: ``paths`` is a
    dataset path, a directory (its datasets), a glob pattern ("KRV/*.wqf"),
    or a list of these. They must have the same sampling and channels (names
    and units) on one grid of times (ValueError saying what differs).
    ``prefer`` ("newer" or "older", by the headers' modification times)
    settles where overlapping datasets disagree."""
    return Series(paths, prefer)


def create(path, date, sampling, channels, code: str = "f4", *, scale=1.0, site: str = "", latitude="",
           longitude="", height="", comment: str = "", units=None) -> dict:
    """Writes a new dataset at path through the library (byte for byte what a
    C++ program writing the same values gives).

    ``date`` is the time of index 0 (datetime, naive meaning UTC;
    numpy.datetime64; ISO 8601 text), ``sampling`` a timedelta or
    numpy.timedelta64. ``channels`` maps names to arrays of values (NaN is
    stored as the missing marker), numbered 1, 2, ... in their order; a value
    may also be a dict with "values" and any of "unit", "code", "scale",
    "sensitivity", "base", "rotation", "delay" (timedelta), "comment" and
    "offset" (dataset index of the first value). ``code`` is the encoding of
    channels that do not name their own ("u2", "u3", "u4" or "f4"),
    ``scale`` their scale; ``units`` a text for every channel or a dict of
    texts by name.

    A scale of "auto" picks the scale and base with which the code holds the
    channel's values at its finest step; the result maps each such channel
    to {"scale", "base", "resolution"}.

    Nothing is written when a value cannot be stored as given (ValueError,
    naming the channel, how many values and the range the encoding holds)
    or a header field would not read back as given (:class:`Error`, status
    30, naming the field); :class:`Error` also when the dataset cannot be
    written."""
    path = _os.fspath(path)
    header, described, fitted = _described(path, date, sampling, channels, code, scale, site, latitude, longitude,
                                           height, comment, units)
    status, field = _wqf.write(path, header, described)
    if status != _wqf.ok:
        raise Error(status, path, "write", f"the {field} would not read back as given" if field else "")
    return fitted


def _described(path, date, sampling, channels, code, scale, site, latitude, longitude, height, comment, units):
    """The header and channels of create(), as the extension takes them, and
    the scales fitted."""
    described = []
    fitted = {}
    length = 0
    for number, (name, spec) in enumerate(channels.items(), start=1):
        if not isinstance(spec, dict):
            spec = {"values": spec}
        unknown = set(spec) - {"values", "unit", "code", "scale", "sensitivity", "base", "rotation", "delay",
                               "comment", "offset"}
        if unknown:
            raise TypeError(f"channel {name!r}: unknown fields {sorted(unknown)}")
        values = _np.ascontiguousarray(spec["values"], dtype=_np.float64)
        if values.ndim != 1:
            raise ValueError(f"channel {name!r}: values must be one-dimensional")
        chan_code = spec.get("code", code)
        if chan_code not in _CODES:
            raise ValueError(f"channel {name!r}: code must be one of {', '.join(_CODES)}, not {chan_code!r}")
        unit = spec.get("unit", units.get(name, "") if isinstance(units, dict) else (units or ""))
        offset = int(spec.get("offset", 0))
        length = max(length, offset + len(values))
        sensitivity = float(spec.get("sensitivity", 1.0))
        chan_scale, base = spec.get("scale", scale), float(spec.get("base", 0.0))
        if isinstance(chan_scale, str):
            if chan_scale != "auto":
                raise ValueError(f"channel {name!r}: scale must be a number or \"auto\", not {chan_scale!r}")
            present = values[~_np.isnan(values)]
            lo, hi = (float(present.min()), float(present.max())) if len(present) else (0.0, 0.0)
            ok, chan_scale, base, resolution = _wqf.fit_scale(_wqf.code_number(chan_code), lo, hi, sensitivity)
            if not ok:
                raise ValueError(f"channel {name!r}: no scale fits its values ({lo} to {hi}) in {chan_code}")
            fitted[str(name)] = {"scale": chan_scale, "base": base, "resolution": resolution}
        described.append({"channel": number, "name": str(name), "unit": unit, "code": _wqf.code_number(chan_code),
                          "offset": offset, "scale": float(chan_scale), "sensitivity": sensitivity, "base": base,
                          "rotation": float(spec.get("rotation", 0.0)),
                          "delay": _micros(spec.get("delay", _dt.timedelta(0))),
                          "comment": spec.get("comment", ""), "values": values})
    if length > _wqf.max_index:
        raise ValueError(f"{path}: {length} samples are more than a dataset holds ({_wqf.max_index})")
    header = {"date": _unix_micros(date), "sampling": _micros(sampling), "length": length, "site": str(site),
              "latitude": str(latitude), "longitude": str(longitude), "height": str(height), "comment": comment}
    if header["sampling"] <= 0:
        raise ValueError(f"{path}: the sampling must be a positive interval")
    return header, described, fitted


def append(path, data, replace: bool = False, *, sync: bool = False, code: str = "f4", scale=1.0, units=None,
           **header) -> dict:
    """Writes samples into the dataset at path, as ``wqftool convert --into``
    does: ``data`` is a pandas.DataFrame (or Series) with a regular
    DatetimeIndex (naive meaning UTC; columns as :func:`from_pandas` takes
    them), or a dict with "date", "sampling" and "channels" as
    :func:`create` takes them. A missing dataset is made from them; else
    they go in at the indices their times give, appended in place under a
    rollback journal (a process killed at any moment leaves the dataset as
    it was or with the append, once the next writer has rolled the journal
    back) or, when they begin before the dataset, through a safe
    replacement. They need the dataset's channels (names, units) and
    sampling; where it holds values they must agree, unless ``replace``.
    The channels the dataset has are stored in its encodings; ``code``,
    ``scale`` and ``header`` (site, ...) describe a new one. Returns
    {"added", "identical", "replaced"} counts of values; ValueError saying
    what differs, naming the first value."""
    path = _os.fspath(path)
    if path.endswith(".wqf"):
        path = path[:-4]
    if isinstance(data, dict):
        date, sampling, channels = data["date"], data["sampling"], data["channels"]
    else:
        date, sampling, channels, column_units = _frame_channels(data, units)
        units = column_units
    fields = {k: header.pop(k, "") for k in ("site", "latitude", "longitude", "height", "comment")}
    if header:
        raise TypeError(f"append: unknown arguments {sorted(header)}")
    head, described, _ = _described(path, date, sampling, channels, code, scale, fields["site"], fields["latitude"],
                                    fields["longitude"], fields["height"], fields["comment"], units)
    folder = _os.path.dirname(path)
    if folder:
        _os.makedirs(folder, exist_ok=True)
    status, field, counts = _wqf.append(path, head, described, bool(replace), bool(sync))
    if status != _wqf.ok:
        raise Error(status, path, "append", f"the {field} would not read back as given" if field else "")
    return counts


def _name_and_unit(label) -> tuple:
    """A column label as the CSV export writes it, "H [nT]", as the name and
    the unit; any other label as the name and None."""
    text = str(label)
    if text.endswith("]") and " [" in text:
        name, unit = text[:-1].rsplit(" [", 1)
        if name.strip():
            return name.strip(), unit
    return text, None


def from_pandas(frame, path, code: str = "f4", *, units=None, scale=1.0, **header) -> dict:
    """Writes a pandas.DataFrame (or Series) with a regular DatetimeIndex
    (naive meaning UTC) as a new dataset: one channel per column, named by
    the column, in column order; a column named as the CSV export names it,
    "H [nT]", gives the channel H in nT. ``units`` is a text for every
    channel or a dict by column or channel name; other arguments as for
    :func:`create` (scale, site, latitude, longitude, height, comment), which
    gives the result."""
    date, sampling, channels, channel_units = _frame_channels(frame, units)
    return create(path, date, sampling, channels, code=code, units=channel_units, scale=scale, **header)


def _frame_channels(frame, units):
    """A frame's first time, sampling, channels by name and their units, as
    :func:`from_pandas` reads it."""
    import pandas as pd
    if isinstance(frame, pd.Series):
        frame = frame.to_frame(name=frame.name if frame.name is not None else "value")
    index = frame.index
    if not isinstance(index, pd.DatetimeIndex) or len(index) == 0:
        raise ValueError("from_pandas needs a frame with a non-empty DatetimeIndex")
    if index.tz is not None:
        index = index.tz_convert("UTC").tz_localize(None)
    stamps = index.values.astype("datetime64[us]")
    if len(stamps) > 1:
        steps = _np.diff(stamps.astype(_np.int64))
        if steps[0] <= 0 or (steps != steps[0]).any():
            raise ValueError("from_pandas needs a regular, increasing DatetimeIndex (one step between all rows)")
        sampling = _np.timedelta64(int(steps[0]), "us")
    elif index.freq is not None:
        sampling = _np.timedelta64(pd.Timedelta(index.freq).value // 1000, "us")
    else:
        raise ValueError("from_pandas needs two rows or an index with a frequency to know the sampling")
    channels, channel_units = {}, {}
    for i, label in enumerate(frame.columns):
        name, unit = _name_and_unit(label)
        if name in channels:
            raise ValueError(f"from_pandas: two columns give the channel {name!r}")
        channels[name] = frame.iloc[:, i].to_numpy(dtype=_np.float64, na_value=_np.nan)
        given = units.get(label, units.get(name)) if isinstance(units, dict) else units
        channel_units[name] = given if given is not None else (unit or "")
    return stamps[0], sampling, channels, channel_units


def _record_value(text: str):
    """A header record's value: an int or float when it is a number."""
    try:
        return int(text)
    except ValueError:
        pass
    try:
        return float(text)
    except ValueError:
        return text


def _read_with(path, format_name: str):
    """The file read by wqftool convert's reader of the format into a
    dataset of a temporary folder: (its frame, its comment)."""
    import tempfile
    path = _os.fspath(path)
    with tempfile.TemporaryDirectory(prefix="wqf-read-") as folder:
        base = _os.path.join(folder, "read")
        _wqf.import_file(path, base, format_name)
        with Dataset(base) as ds:
            frame = ds.to_pandas()
            header = {"comment": ds.comment, "site": ds.site, "latitude": ds.latitude_text,
                      "longitude": ds.longitude_text, "height": ds.height_text}
    frame.attrs.clear()
    return frame, header


def read_iaga2002(path):
    """Reads an IAGA-2002 file (plain, or gzip-compressed: ".gz") with the
    reader wqftool convert uses into a pandas.DataFrame with a UTC
    DatetimeIndex named "time" and one float64 column per element (its
    letter: "H", "D", "Z", "F", ...), 99999.00 and 88888.00 as NaN; columns
    without an element (NUL) are left out. ``attrs`` hold the header records
    by keyword (numbers as numbers), "comments" (the comment records'
    texts), "units" (nT, or arcmin, minutes of arc, for D and I) and "path".
    Nothing is left on the disk. ValueError, naming the file and line, for a
    file that is not IAGA-2002 or a line that does not read."""
    frame, header = _read_with(path, "iaga2002")
    records, comments = _wqf.iaga2002_header(header["comment"])
    # The records the import keeps in the dataset's own fields.
    for key, field in (("IAGA CODE", "site"), ("Geodetic Latitude", "latitude"), ("Geodetic Longitude", "longitude"),
                       ("Elevation", "height")):
        if header[field]:
            records.append((key, header[field]))
    frame.attrs.update({key: _record_value(value) for key, value in records})
    frame.attrs["comments"] = comments
    frame.attrs["units"] = {n: "arcmin" if n.upper() in ("D", "I") else "nT" for n in frame.columns}
    frame.attrs["path"] = _os.fspath(path)
    return frame


def read_imagcdf(path):
    """Reads an ImagCDF file (INTERMAGNET's CDF) with the reader wqftool
    convert uses into a pandas.DataFrame with a UTC DatetimeIndex named
    "time" and one float64 column per element (GeomagneticFieldH gives "H"),
    FILLVAL and values outside VALIDMIN .. VALIDMAX as NaN, D and I in
    minutes of arc as every D and I here. ``attrs`` hold the global
    attributes by name (one value, or a list for several entries;
    PublicationDate as a UTC Timestamp), "units" by element and "path".
    Nothing is left on the disk. ValueError, naming the file and the record,
    for a file that is not ImagCDF or is damaged; elements at different
    samplings are refused."""
    import pandas as pd
    frame, _ = _read_with(path, "imagcdf")
    attributes, per_variable, _ = _wqf.read_cdf(_os.fspath(path))
    for key, values in attributes.items():
        if key == "PublicationDate" and values and isinstance(values[0], int):
            values = [pd.Timestamp(int(_wqf.unix_micros_of_tt2000(_np.array(values, dtype=_np.int64))[0]), unit="us",
                                   tz="UTC")]
        frame.attrs[key] = values[0] if len(values) == 1 else list(values)
    frame.attrs["units"] = {n: "arcmin" if n in ("D", "I") else "nT" for n in frame.columns}
    frame.attrs["path"] = _os.fspath(path)
    return frame
