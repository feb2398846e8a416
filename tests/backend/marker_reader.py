"""A reader of the marker stream, as any program on the machine would read it:
through libquorvel32.so, bound with ctypes. Also the record layout the module
must write, built independently of the module's code."""

import ctypes
import os
import struct
from typing import NamedTuple

STREAM_NAME = b"/tmp/MarkerStream"
BACKING_FILE = "/tmp/MarkerStream.#"
SAMPLE_SIZE = 2604
TAIL_MAP_OFFSET = 76  # u32 in the region header: bit n set while reader slot n is taken

# The header the module leaves: the default one for "MarkerStream" with
# 0 items of 4 bytes and 256 samples per second.
MARKER_HEADER = (
    b'<streamsample><reserved bytes="24"/><filesample><stream_count bytes="4"/><sample>'
    b'<stream name="MarkerStream" bytes="16" sampling_rate="256"><timestamp bytes="4"/>'
    b'<event bytes="4"/><data_items bytes="4"/><item_size bytes="4" value="4"/>'
    b'<data bytes="0" items="0"/></stream></sample></filesample></streamsample>'
)
assert len(MARKER_HEADER) == 308

# TIMESTAMPRECV, TIMESTAMPSENT, RESERVED (12 bytes), NMAXITEMS, NSTREAMS,
# TIMESTAMPORIG, EVENT, NITEMS, ITEM_SIZE; then 2560 data bytes.
_FIXED = struct.Struct("<II12xiiIiii")


class Sample(NamedTuple):
    recv: int
    orig: int
    event: int


def expected_sample(event: int, stamp: int) -> bytes:
    """The 2604 bytes of a marker or keep-alive sample stamped with stamp."""
    return _FIXED.pack(stamp, 0, 640, 1, stamp, event, 1, 4) + bytes(SAMPLE_SIZE - _FIXED.size)


def parse(record: bytes) -> Sample:
    recv, _, _, _, orig, event, _, _ = _FIXED.unpack_from(record)
    return Sample(recv, orig, event)


def tail_map() -> int:
    with open(BACKING_FILE, "rb") as region:
        region.seek(TAIL_MAP_OFFSET)
        return int.from_bytes(region.read(4), "little")


class StreamLibrary:
    """libquorvel32.so from the directory named by QUORVEL_LIB_DIR."""

    def __init__(self, lib_dir: str | None = None):
        lib_dir = lib_dir or os.environ["QUORVEL_LIB_DIR"]
        lib = ctypes.CDLL(os.path.join(lib_dir, "libquorvel32.so"))
        self._fn = {}
        for name, restype, argtypes in (
            ("ds_Open", ctypes.c_void_p, [ctypes.c_char_p]),
            ("ds_Close", None, [ctypes.c_void_p]),
            ("ds_Read", ctypes.c_uint32, [ctypes.c_void_p, ctypes.c_void_p]),
            ("ds_NodesToRead", ctypes.c_uint32, [ctypes.c_void_p]),
            ("ds_HeadPos", ctypes.c_uint32, [ctypes.c_void_p]),
            ("ds_TailIs", ctypes.c_int32, [ctypes.c_void_p]),
            ("ds_XMLHeader", ctypes.c_void_p, [ctypes.c_void_p]),
            ("ds_TimestampMs", ctypes.c_uint32, []),
        ):
            fn = lib["_" + name]
            fn.restype, fn.argtypes = restype, argtypes
            self._fn[name] = fn

    def __getattr__(self, name):
        return self._fn[name]

    def clock(self) -> int:
        return self.ds_TimestampMs()

    def open(self, name: bytes = STREAM_NAME) -> "Stream":
        return Stream(self, name)


class Stream:
    def __init__(self, lib: StreamLibrary, name: bytes):
        self._lib = lib
        self.handle = lib.ds_Open(name)
        if not self.handle:
            raise OSError(f"ds_Open({name!r}) failed")
        self._buffer = ctypes.create_string_buffer(SAMPLE_SIZE)

    def slot(self) -> int:
        return self._lib.ds_TailIs(self.handle)

    def head(self) -> int:
        return self._lib.ds_HeadPos(self.handle)

    def nodes_to_read(self) -> int:
        return self._lib.ds_NodesToRead(self.handle)

    def read(self) -> bytes | None:
        length = self._lib.ds_Read(self.handle, self._buffer)
        return self._buffer.raw[:length] if length else None

    def read_all(self) -> list[bytes]:
        records = []
        while (record := self.read()) is not None:
            records.append(record)
        return records

    def header(self) -> bytes:
        return ctypes.string_at(self._lib.ds_XMLHeader(self.handle))

    def close(self) -> None:
        self._lib.ds_Close(self.handle)
        self.handle = None
