"""A reader as a C program sees a stream: libquorvel32.so through ctypes,
the field offsets from ds_XMLFillOffsets, the records as ds_Read copies them.
Independent of the quorvel package, which the tests compare with it."""
import ctypes
import os
import struct

import numpy as np

RECORD_SIZE = 2604


class _StreamOffsets(ctypes.Structure):
    _fields_ = [(name, ctypes.c_int32) for name in ("timestamp", "event", "data_items", "item_type", "data")]


class _Offsets(ctypes.Structure):
    _fields_ = [("size", ctypes.c_int32), ("reserved", ctypes.c_int32), ("stream_count", ctypes.c_int32),
                ("streams", _StreamOffsets * 10)]


def _library():
    lib = ctypes.CDLL(os.path.join(os.environ["QUORVEL_PYTHON_DIR"], "libquorvel32.so"))
    for name, restype, argtypes in (
        ("ds_Open", ctypes.c_void_p, [ctypes.c_char_p]),
        ("ds_Close", None, [ctypes.c_void_p]),
        ("ds_Read", ctypes.c_uint32, [ctypes.c_void_p, ctypes.c_void_p]),
        ("ds_XMLFillOffsets", None, [ctypes.c_void_p, ctypes.c_void_p]),
        ("ds_XMLSetDatasize", None, [ctypes.c_void_p, ctypes.c_int32, ctypes.c_int32]),
        ("ds_Write", ctypes.c_uint32, [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_int32]),
        ("ds_TimestampMs", ctypes.c_uint32, []),
    ):
        function = lib["_" + name]
        function.restype, function.argtypes = restype, argtypes
        setattr(lib, name, function)
    return lib


LIBRARY = _library()


class CReader:
    def __init__(self, name):
        self.handle = LIBRARY.ds_Open(os.fsencode(name))
        assert self.handle, f"ds_Open({name}) failed"
        self.buffer = ctypes.create_string_buffer(RECORD_SIZE)

    def read_all(self):
        """Every unread record: a list of (receive_ms, origin_ms, event, items)
        with items as the header declares them."""
        offsets = _Offsets()
        LIBRARY.ds_XMLFillOffsets(self.handle, ctypes.byref(offsets))
        stream = offsets.streams[0]
        records = []
        while (size := LIBRARY.ds_Read(self.handle, self.buffer)) != 0:
            raw = self.buffer.raw[:size]
            (receive,) = struct.unpack_from("<I", raw, offsets.reserved)
            (origin,) = struct.unpack_from("<I", raw, stream.timestamp)
            (event,) = struct.unpack_from("<i", raw, stream.event)
            item_size = struct.unpack_from("<i", raw, stream.item_type)[0]
            items = struct.unpack_from("<i", raw, stream.data_items)[0]
            dtype = {1: np.uint8, 2: np.int16, 4: np.int32}[item_size]
            data = np.frombuffer(raw, dtype=dtype, count=items, offset=stream.data)
            records.append((receive, origin, event, data))
        return records

    def close(self):
        LIBRARY.ds_Close(self.handle)
