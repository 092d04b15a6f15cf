# Type hints of the package wqf.
import datetime
from typing import Any, Dict, Mapping, Optional, Sequence, Tuple, Union

import numpy as np
import numpy.typing as npt

__version__: str

TimeLike = Union[datetime.datetime, datetime.date, np.datetime64, str]
IntervalLike = Union[datetime.timedelta, np.timedelta64]
Position = Union[int, np.integer, TimeLike, None]

class Error(OSError):
    status: int
    text: str
    path: str
    detail: str
    def __init__(self, status: int, path: str, action: str = ..., detail: str = ...) -> None: ...

class ShortFileWarning(UserWarning): ...

def status_text(status: int) -> str: ...

class Channel:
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
    delay: datetime.timedelta
    comment: str
    file: str

class Dataset:
    path: str
    file: str
    date: Optional[datetime.datetime]
    date64: np.datetime64
    sampling: datetime.timedelta
    length: int
    version: int
    site: str
    latitude: Optional[float]
    longitude: Optional[float]
    height: Optional[float]
    latitude_text: str
    longitude_text: str
    height_text: str
    comment: str
    channels: list[Channel]
    def __init__(self, path: Union[str, "os.PathLike[str]"]) -> None: ...
    def __enter__(self) -> "Dataset": ...
    def __exit__(self, *exc: Any) -> None: ...
    def close(self) -> None: ...
    def summary(self, width: int, start: Optional[TimeLike] = ..., stop: Optional[TimeLike] = ...,
                cache: bool = ...) -> Any: ...
    def append(self, data: Any, replace: bool = ..., *, sync: bool = ...) -> Dict[str, int]: ...
    def channel(self, key: Union[int, str]) -> Channel: ...
    def index(self, when: TimeLike) -> int: ...
    def read(self, channel: Union[int, str], start: Position = ..., stop: Position = ...,
             dtype: Any = ..., flags: str = ...) -> npt.NDArray[np.floating[Any]]: ...
    @property
    def flags(self) -> Any: ...
    def flag_mask(self, channel: Union[int, str], start: Position = ...,
                  stop: Position = ...) -> npt.NDArray[np.bool_]: ...
    def times(self, start: Position = ..., stop: Position = ...) -> npt.NDArray[np.datetime64]: ...
    def to_pandas(self, start: Position = ..., stop: Position = ..., flags: str = ...,
                  flag_columns: bool = ...) -> Any: ...
    def to_xarray(self, start: Position = ..., stop: Position = ..., chunks: Optional[Union[int, str]] = ...,
                  flags: str = ..., name: Optional[str] = ...) -> Any: ...
    def filter(self, interval: str, start: Optional[TimeLike] = ..., stop: Optional[TimeLike] = ...,
               path: Optional[Union[str, "os.PathLike[str]"]] = ..., gaussian: str = ...) -> Any: ...

PathLike = Union[str, "os.PathLike[str]"]

class Series(Dataset):
    datasets: list[str]
    def __init__(self, paths: Union[PathLike, Sequence[PathLike]], prefer: Optional[str] = ...) -> None: ...
    def __enter__(self) -> "Series": ...

def open(path: Union[str, "os.PathLike[str]"]) -> Dataset: ...
def open_series(paths: Union[PathLike, Sequence[PathLike]], prefer: Optional[str] = ...) -> Series: ...
def read_iaga2002(path: PathLike) -> Any: ...
def read_imagcdf(path: PathLike) -> Any: ...
def filter(frame: Any, interval: str, start: Optional[TimeLike] = ..., stop: Optional[TimeLike] = ...,
           gaussian: str = ...) -> Any: ...
def transform(frame: Any, to: str = ..., declination_baseline: Optional[float] = ..., compute_f: bool = ...,
              delta_f: bool = ...) -> Any: ...
def adjust(frame: Any, matrix: Any = ..., baseline: Union[PathLike, Sequence[PathLike], None] = ..., to: str = ...,
           declination_baseline: Optional[float] = ..., data_type: Optional[str] = ...) -> Any: ...
def dbdt(frame: Any) -> Any: ...
def read_blv(path: PathLike) -> Tuple[Any, Any]: ...
def fit_baseline(observed: Any, components: Optional[str] = ..., station: Optional[str] = ..., year: Optional[int] = ...,
                 method: str = ..., degree: int = ..., knots: float = ..., breaks: Sequence[Any] = ...,
                 means: Optional[Tuple[int, int]] = ..., comments: Sequence[str] = ...,
                 path: Optional[PathLike] = ...) -> Tuple[Any, Any]: ...
def append(path: Union[str, "os.PathLike[str]"], data: Any, replace: bool = ..., *, sync: bool = ...,
           code: str = ..., scale: Any = ..., units: Any = ..., **header: Any) -> Dict[str, int]: ...
def create(path: Union[str, "os.PathLike[str]"], date: TimeLike, sampling: IntervalLike,
           channels: Mapping[str, Union[npt.ArrayLike, Mapping[str, Any]]], code: str = ..., *,
           scale: Union[float, str] = ..., site: str = ..., latitude: Union[str, float] = ...,
           longitude: Union[str, float] = ..., height: Union[str, float] = ..., comment: str = ...,
           units: Union[str, Mapping[str, str], None] = ...) -> dict[str, dict[str, float]]: ...
def from_pandas(frame: Any, path: Union[str, "os.PathLike[str]"], code: str = ..., *,
                units: Union[str, Mapping[str, str], None] = ..., scale: Union[float, str] = ...,
                **header: Any) -> dict[str, dict[str, float]]: ...

import os
def open_archive(archive: PathLike, start: Optional[TimeLike] = ..., stop: Optional[TimeLike] = ...,
                 chunks: Union[int, str] = ..., flags: str = ...) -> Any: ...
