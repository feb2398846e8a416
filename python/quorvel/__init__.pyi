"""Type stubs of the quorvel package (the compiled module quorvel._quorvel)."""
import os
from types import TracebackType
from typing import Any, Iterator, Mapping, NamedTuple, Sequence

import numpy as np
import numpy.typing as npt

__version__: str

_Name = str | bytes | os.PathLike[str] | os.PathLike[bytes]
# What an integer argument takes: int, or anything with __index__ (numpy's integers).
_Integer = int | np.integer[Any]
# A duration in seconds, >= 0.
_Seconds = float | int | np.floating[Any] | np.integer[Any]
# What items are read as: Header.format names which.
_Items = (npt.NDArray[np.float32] | npt.NDArray[np.int32] | npt.NDArray[np.int16] | npt.NDArray[np.int8]
          | npt.NDArray[np.uint8])
# A Writer's format: "int8", "int16", "int32", "float32", "string" (text markers), or a numpy
# type of one of the numeric ones.
_Format = str | type[np.generic] | np.dtype[Any]

class Sample(NamedTuple):
    """One sample as Reader.read() returns it."""
    number: int
    receive_ms: int
    origin_ms: int
    event: int
    items: _Items | str        # str in a text stream (format "string")

class Chunk(NamedTuple):
    """A batch of samples as Reader.read_chunk() returns it: arrays of equal length."""
    numbers: npt.NDArray[np.uint64]
    receive_ms: npt.NDArray[np.uint32]
    origin_ms: npt.NDArray[np.uint32]
    events: npt.NDArray[np.int32]
    items: _Items

class Header(NamedTuple):
    """What a stream's header declares; a Reader's is the current one."""
    name: str
    sampling_rate: int | None
    items: int
    item_size: int
    offsets: dict[str, int]
    text: str
    format: str                # "float32", "int8", "int16", "int32", "string"; by item size "uint8" too
    labels: tuple[str, ...]    # one per item, or ()
    units: tuple[str, ...]     # one per item, or ()
    type: str | None
    source_id: str | None

class LossWarning(UserWarning):
    """Samples were lost before the one just read (the writer lapped the reader)."""

class LayoutWarning(UserWarning):
    """Samples stored another item count or size than the header they are read under."""

class HeaderError(ValueError):
    """A stream's header cannot be read, or declares samples this package cannot take apart."""

class MarkerIterator:
    """What Reader.markers() returns: yields (time_ms, event) for each marker."""
    def __iter__(self) -> MarkerIterator: ...
    def __next__(self) -> tuple[int, int]: ...

class Reader:
    """Reads one stream from its own reader slot."""
    def __init__(self, name: _Name, *, create: bool | np.bool_ = False) -> None: ...
    def read(self, timeout: _Seconds | None = None) -> Sample | None: ...
    def read_chunk(self, max_samples: _Integer | None = None, timeout: _Seconds | None = 0.0) -> Chunk: ...
    def markers(self, timeout: _Seconds | None = None) -> MarkerIterator: ...
    def close(self) -> None: ...
    def __iter__(self) -> Reader: ...
    def __next__(self) -> Sample: ...
    def __enter__(self) -> Reader: ...
    def __exit__(self, exc_type: type[BaseException] | None, exc: BaseException | None,
                 traceback: TracebackType | None) -> None: ...
    @property
    def name(self) -> str: ...
    @property
    def header(self) -> Header: ...
    @property
    def slot(self) -> int: ...
    @property
    def lost(self) -> int: ...
    @property
    def torn(self) -> int: ...
    @property
    def closed(self) -> bool: ...

class Writer:
    """Writes samples into a stream, creating it if it does not exist."""
    def __init__(self, name: _Name, *, items: _Integer = 0, item_size: _Integer | None = None,
                 rate: _Integer | float | None = None, format: _Format | None = None,
                 labels: Sequence[str] | None = None, units: Sequence[str] | str | None = None,
                 type: str | None = None, source_id: str | None = None,
                 event_labels: Mapping[int, str] | None = None) -> None: ...
    def write(self, items: npt.ArrayLike | str | None = None, event: _Integer = 0,
              timestamp_ms: _Integer | None = None) -> None: ...
    def write_chunk(self, array: npt.ArrayLike | Sequence[str] | None, events: npt.ArrayLike | None = None) -> int: ...
    def close(self) -> None: ...
    def __enter__(self) -> Writer: ...
    def __exit__(self, exc_type: type[BaseException] | None, exc: BaseException | None,
                 traceback: TracebackType | None) -> None: ...
    @property
    def name(self) -> str: ...
    @property
    def header(self) -> Header: ...
    @property
    def closed(self) -> bool: ...

def streams(directory: _Name = "/tmp") -> list[dict[str, Any]]: ...
def info(name: _Name) -> dict[str, Any]: ...
def now_ms() -> int: ...
def record(
    path: _Name,
    sources: _Name | Sequence[_Name],
    duration: float | None = None,
    *,
    sync_interval: float = 1.0,
    buffer_mb: int = 256,
    keep_alives: bool = False,
    force: bool = False,
    stop: Any = None,
    append: bool = False,
    session: str = "",
) -> dict[str, Any]: ...

class Player:
    def __init__(
        self,
        path: _Name,
        *,
        streams: _Name | Sequence[_Name] | None = None,
        rename: dict[_Name, _Name] | None = None,
        speed: float = 1.0,
        loop: bool = False,
        start: float | None = None,
        end: float | None = None,
        directory: _Name = "/tmp",
        paused: bool = False,
        lossless: bool = False,
        force: bool = False,
    ) -> None: ...
    def pause(self) -> None: ...
    def resume(self) -> None: ...
    def seek(self, seconds: float) -> None: ...
    def stop(self) -> None: ...
    def wait(self, timeout: float | None = None) -> bool: ...
    def status(self) -> dict[str, Any]: ...
    @property
    def finished(self) -> bool: ...
    def __enter__(self) -> Player: ...
    def __exit__(self, exc_type: type[BaseException] | None, exc: BaseException | None,
                 traceback: TracebackType | None) -> None: ...

def play(
    path: _Name,
    *,
    streams: _Name | Sequence[_Name] | None = None,
    rename: dict[_Name, _Name] | None = None,
    speed: float = 1.0,
    loop: bool = False,
    start: float | None = None,
    end: float | None = None,
    directory: _Name = "/tmp",
    paused: bool = False,
    lossless: bool = False,
    force: bool = False,
    stop: Any = None,
) -> dict[str, Any]: ...
