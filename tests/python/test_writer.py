"""quorvel.Writer: the header it sets, the records it writes, what it refuses."""
import struct

import numpy as np
import pytest

import quorvel
from c_reader import CReader, LIBRARY


def test_the_writer_sets_the_header_and_writes_whole_records(stream_dir):
    name = stream_dir / "written"
    with quorvel.Writer(name, items=3, item_size=2, rate=500) as writer:
        c_reader = CReader(name)
        assert writer.header.items == 3 and writer.header.item_size == 2 and writer.header.sampling_rate == 500
        before = LIBRARY.ds_TimestampMs()
        writer.write([1, -2, 3], event=-7)
        writer.write(np.array([4, 5, 6], dtype=np.int16), timestamp_ms=2**32 - 1)
        writer.write()
        after = LIBRARY.ds_TimestampMs()
    assert writer.closed
    records = c_reader.read_all()
    assert [(r[2], list(r[3])) for r in records] == [(-7, [1, -2, 3]), (0, [4, 5, 6]), (0, [0, 0, 0])]
    assert all(before <= r[0] <= after for r in records)
    assert records[0][1] == records[0][0] and records[1][1] == 2**32 - 1
    raw = c_reader.buffer.raw  # the last record, as ds_Read copied it
    # NMAXITEMS, NSTREAMS, NITEMS and ITEM_SIZE of a one-stream record.
    assert struct.unpack_from("<i", raw, 20)[0] == 1280
    assert struct.unpack_from("<iiiii", raw, 24)[0] == 1
    assert struct.unpack_from("<ii", raw, 36) == (3, 2)
    with pytest.raises(ValueError, match="closed"):
        writer.write()


def test_the_writer_holds_no_reader_slot(stream_dir):
    name = stream_dir / "slotless"
    with quorvel.Writer(name) as writer:
        writer.write()
        assert [s["state"] for s in quorvel.info(name)["slots"]] == ["free"] * 16
        assert quorvel.Reader(name).slot == 0


def test_rate_none_keeps_the_stored_rate(stream_dir):
    name = stream_dir / "rated"
    quorvel.Writer(name, rate=256).close()
    assert quorvel.Writer(name).header.sampling_rate == 256
    assert quorvel.Writer(name, rate=0).header.sampling_rate == 0


@pytest.mark.parametrize("arguments", [dict(item_size=3), dict(item_size=0), dict(items=-1),
                                       dict(items=641), dict(items=1281, item_size=2), dict(items=2561, item_size=1)])
def test_impossible_item_layouts_are_refused_before_anything_is_opened(stream_dir, arguments):
    with pytest.raises(ValueError):
        quorvel.Writer(stream_dir / "refused", **arguments)
    assert not (stream_dir / "refused.#").exists()


@pytest.mark.parametrize("items, error", [
    ([1.5, 2, 3], TypeError),
    (["a", "b", "c"], TypeError),
    ([1, 2], ValueError),
    ([[1, 2, 3]], ValueError),
    ([0, 256, 0], ValueError),
    ([0, -1, 0], ValueError),
])
def test_items_that_do_not_convert_exactly_are_refused(stream_dir, items, error):
    writer = quorvel.Writer(stream_dir / "exact", items=3, item_size=1)
    reader = quorvel.Reader(stream_dir / "exact")
    with pytest.raises(error):
        writer.write(items)
    assert reader.read(0) is None, "a refused write must write nothing"
    writer.write(np.array([0, 255, 7], dtype=np.int64))  # any integer type whose values fit
    assert list(reader.read(0).items) == [0, 255, 7]


@pytest.mark.parametrize("items", [None, [], (), np.array([]), np.zeros(0, dtype=np.int32)],
                         ids=["None", "empty list", "empty tuple", "empty float array", "empty int32 array"])
def test_a_stream_without_items_takes_no_items_however_given(stream_dir, items):
    writer = quorvel.Writer(stream_dir / "bare", items=0)
    reader = quorvel.Reader(stream_dir / "bare")
    writer.write(items, event=5)
    sample = reader.read(0)
    assert sample.event == 5 and len(sample.items) == 0
    with pytest.raises(ValueError):
        writer.write([1])


def test_write_chunk_writes_one_sample_per_row(stream_dir):
    name = stream_dir / "chunked"
    writer = quorvel.Writer(name, items=2)
    reader = quorvel.Reader(name)
    assert writer.write_chunk([[1, 2], [3, 4], [5, 6]], events=[0, 9, 0]) == 3
    assert writer.write_chunk(np.zeros((0, 2), dtype=np.int32)) == 0
    chunk = reader.read_chunk()
    assert chunk.items.tolist() == [[1, 2], [3, 4], [5, 6]] and chunk.events.tolist() == [0, 9, 0]
    # Without events every sample's event is 0.
    assert writer.write_chunk(np.arange(8, dtype=np.int32).reshape(4, 2)) == 4
    chunk = reader.read_chunk()
    assert chunk.items.tolist() == [[0, 1], [2, 3], [4, 5], [6, 7]] and chunk.events.tolist() == [0, 0, 0, 0]
    for bad, error in [(([[1, 2]], [1, 2]), ValueError), (([1, 2],), ValueError), ((None,), TypeError),
                       ((None, [1]), ValueError), (([[1, 2]], [0.5]), TypeError)]:
        with pytest.raises(error):
            writer.write_chunk(*bad)
    assert len(reader.read_chunk().numbers) == 0


@pytest.mark.parametrize("text, error", [
    (b"cue", TypeError),
    (7, TypeError),
    ("a\0b", ValueError),       # a NUL ends a text: refused, not cut
    ("\u00e9" * 9, ValueError),  # 18 bytes of UTF-8 for 16
    ("\ud800", UnicodeEncodeError),
])
def test_a_text_stream_takes_texts_that_fit_exactly(stream_dir, text, error):
    name = stream_dir / "texts"
    writer = quorvel.Writer(name, items=16, format="string")
    reader = quorvel.Reader(name)
    assert writer.header.format == "string" and writer.header.item_size == 1
    with pytest.raises(error):
        writer.write(text)
    with pytest.raises(error):
        writer.write_chunk(["fine", text])
    assert reader.read(0) is None, "a refused write must write nothing"
    writer.write("\u00e9" * 8, event=3)  # exactly 16 bytes
    writer.write("a")                    # NUL-padded: nothing of the longer text before it stays
    assert writer.write_chunk(["b", "c"], events=[1, 2]) == 2
    got = [reader.read(0) for _ in range(4)]
    assert [(s.items, s.event) for s in got] == [("\u00e9" * 8, 3), ("a", 0), ("b", 1), ("c", 2)]
    assert quorvel.Writer(stream_dir / "whole", format="string").header.items == 2560


def test_a_stream_without_items_takes_chunks_of_events_alone(stream_dir):
    writer = quorvel.Writer(stream_dir / "events")
    reader = quorvel.Reader(stream_dir / "events")
    assert writer.write_chunk(None, events=[3, 0, 4]) == 3
    assert list(reader.markers(timeout=0)) and reader.read(0) is None


@pytest.mark.parametrize("timestamp", [-1, 2**32])
def test_a_timestamp_outside_the_clock_is_refused(stream_dir, timestamp):
    with pytest.raises(ValueError):
        quorvel.Writer(stream_dir / "clock").write(timestamp_ms=timestamp)


@pytest.mark.parametrize("call, error", [
    (lambda w: w.write(event=1.5), TypeError),
    (lambda w: w.write(event="1"), TypeError),
    (lambda w: w.write(event=2**31), ValueError),
    (lambda w: w.write(None, 1, None, 4), TypeError),
    (lambda w: w.write(colour=1), TypeError),
    (lambda w: w.write(None, items=None), TypeError),
])
def test_write_takes_its_arguments_as_declared(stream_dir, call, error):
    writer = quorvel.Writer(stream_dir / "arguments")
    reader = quorvel.Reader(stream_dir / "arguments")
    with pytest.raises(error):
        call(writer)
    writer.write(None, np.int16(-5), 77)
    writer.write(timestamp_ms=78, event=True, items=None)
    chunk = reader.read_chunk()
    assert chunk.events.tolist() == [-5, 1] and chunk.origin_ms.tolist() == [77, 78]


def test_read_takes_its_arguments_as_declared(stream_dir):
    reader = quorvel.Reader(stream_dir / "reading", create=True)
    for call in (lambda: reader.read(0, 1), lambda: reader.read(wait=1), lambda: reader.read("soon")):
        with pytest.raises(TypeError):
            call()
    assert reader.read(timeout=0) is None and reader.read(0.0) is None
