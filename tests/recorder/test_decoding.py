"""One stream's bytes mean the same values to every client: the Python
reader, the recorder (read back by Debian's libxdf and by our own reader),
and the viewer's frames. Each stream of the table gets one sample of its
own layout and then a `quorvel mark` record, a record of another layout,
which no client takes for a sample of the signal: each says and counts it,
and keeps its event."""
import os
import struct
import sys
import warnings

import numpy as np
import pytest

from recorder_support import libxdf_load, mark, quorvel, start_recorder, stop_recorder, verify

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "viewer"))
from view_support import FRAME_DATA, FRAME_LIST, Page, Viewer  # noqa: E402  (puts the package on the path)
import quorvel as qv  # noqa: E402

MARK_EVENT = 5

# name, the Writer's arguments, the sample's values, what Python reads them
# as, the XDF channel format (XDF has no uint8: widened, every value kept).
CASES = [
    ("int8", dict(items=4, format="int8"), [-1, 1, -128, 127], np.int8, "int8"),
    ("uint8", dict(items=4, item_size=1), [255, 1, 0, 128], np.uint8, "int16"),
    ("int16", dict(items=3, format="int16"), [-32768, 32767, -2], np.int16, "int16"),
    ("int32", dict(items=3, format="int32"), [-2 ** 31, 2 ** 31 - 1, 123456789], np.int32, "int32"),
    ("undescribed4", dict(items=2), [-7, 2 ** 30], np.int32, "int32"),
    ("float32", dict(items=3, format="float32"), [0.5, -1.25, 3.0e38], np.float32, "float32"),
]


def as_float32(values, dtype):
    """VALUES of DTYPE as float32 holds them: what libxdf keeps of every
    value, and what the viewer plots."""
    return [struct.unpack("<f", struct.pack("<f", float(v)))[0] for v in np.array(values, dtype=dtype)]


def by_name(streams, name):
    found = [s for s in streams if s["name"] == name]
    assert len(found) == 1, [s["name"] for s in streams]
    return found[0]


def test_every_client_reads_the_same_values(workdir):
    names = {case[0]: os.path.join(workdir, case[0]) for case in CASES}
    writers = {name: qv.Writer(names[name], rate=100, **kwargs) for name, kwargs, *_ in CASES}
    readers = {name: qv.Reader(names[name]) for name in names}
    out = os.path.join(workdir, "decoded.xdf")
    recorder = start_recorder(out, *names.values())
    for name, _, values, dtype, _ in CASES:
        writers[name].write(np.array(values, dtype=dtype))
        mark(names[name], MARK_EVENT)
    status, err = stop_recorder(recorder)
    assert status == 0, err

    # Python: the sample as its type; the mark record by its own layout, warned of.
    for name, _, values, dtype, _ in CASES:
        sample = readers[name].read()
        assert sample.items.dtype == dtype and sample.items.tolist() == np.array(values, dtype=dtype).tolist(), name
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            other = readers[name].read()
        assert other.event == MARK_EVENT
        assert [w.category for w in caught] == [qv.LayoutWarning], name

    # The recorder: one sample per stream, the mark's event in its events
    # companion, the record of another layout counted in the footer and said.
    assert "1 sample of another item count or size" in err
    _, verified = verify(out)
    loaded = libxdf_load(out)
    assert loaded is not None
    for name, _, values, dtype, channel_format in CASES:
        stream = by_name(loaded, name)
        assert stream["channel_format"] == channel_format, name
        assert stream["sample_count"] == 1, name
        assert [c[0] for c in stream["channels"]] == as_float32(values, dtype), name
        events = by_name(loaded, name + "-events")
        assert events["channels"] == [[MARK_EVENT]], name
        footer = by_name(verified["streams"], name)
        assert footer["other_layout"] == 1, (name, footer)

    # The viewer: the sample's values in the newest column (min = max), the
    # mark a marker and not a point of the plot, counted in its listing.
    if "view" not in quorvel("--help").stdout:
        pytest.skip("this quorvel has no viewer")
    view = Viewer(*names.values())
    try:
        page = Page(view.port)
        listed = page.next_of(FRAME_LIST, lambda f: len(f["streams"]) == len(CASES))
        page.request([{"name": names[name], "channels": list(range(len(values)))} for name, _, values, *_ in CASES],
                     window_ms=60000, columns=16)
        frame = page.next_of(FRAME_DATA, lambda f: all(b["markers"] for b in f["blocks"]))
        for block, (name, _, values, dtype, _) in zip(frame["blocks"], CASES):
            newest = block["values"][-2 * len(values):]
            assert newest == [x for v in as_float32(values, dtype) for x in (v, v)], name
            assert block["items"] == len(values), name
            assert [m["code"] for m in block["markers"]] == [MARK_EVENT], name
        listed = page.next_of(FRAME_LIST, lambda f: all(s.get("other_layout") == 1 for s in f["streams"]))
        assert len(listed["streams"]) == len(CASES)
        page.close()
    finally:
        view.stop()
