"""What a stream's samples mean, through the package: a Writer declares the
item format, channel labels and units, type and source id; readers read
items as that format, and follow every edit of the header."""
import struct
import subprocess
import sys
import textwrap
import warnings

import numpy as np
import pytest

import quorvel
from c_reader import CReader, LIBRARY
from conftest import PYTHON_DIR

LABELS = ["Fp1", "Fp2", "C3", "Cz", "C4", "P3", "P4", "Oz"]


def test_a_float32_stream_with_labels_and_units_arrives_as_written(stream_dir):
    name = stream_dir / "eeg"
    writer = quorvel.Writer(name, items=8, format="float32", labels=LABELS, units="uV", type="EEG",
                            source_id="amp-7", rate=500)
    reader = quorvel.Reader(name)
    values = np.linspace(-1.5, 2.25, 8, dtype=np.float32)
    writer.write(values, event=3)
    writer.write_chunk(np.vstack([values * 2, values * 3]))
    sample = reader.read(0)
    assert sample.items.dtype == np.float32 and sample.items.tolist() == values.tolist()
    chunk = reader.read_chunk()
    assert chunk.items.dtype == np.float32 and chunk.items.tolist() == [(values * 2).tolist(), (values * 3).tolist()]
    h = reader.header
    assert (h.format, h.labels, h.units, h.type, h.source_id) == ("float32", tuple(LABELS), ("uV",) * 8, "EEG",
                                                                 "amp-7")
    assert (h.items, h.item_size, h.sampling_rate) == (8, 4, 500)
    assert writer.header == h
    # The tool's view, through quorvel.info(), states the same.
    described = quorvel.info(name)["header"]["description"]
    assert described["format"] == "float32" and described["type"] == "EEG"
    assert [c["label"] for c in described["channels"]] == LABELS


@pytest.mark.parametrize("format, values, dtype", [
    ("int8", [-128, 127, 0], np.int8),
    ("int16", [-32768, 32767, 5], np.int16),
    ("int32", [-2**31, 2**31 - 1, 7], np.int32),
    ("float32", [0.5, -1e30, float("inf")], np.float32),
    (np.float32, [1, 2, 3], np.float32),          # a numpy type names the format too
    (np.dtype("int16"), [1, 2, 3], np.int16),
])
def test_each_format_is_written_and_read_as_its_numpy_type(stream_dir, format, values, dtype):
    writer = quorvel.Writer(stream_dir / "typed", items=3, format=format)
    reader = quorvel.Reader(stream_dir / "typed")
    writer.write(values)
    writer.write(np.asarray(values, dtype=dtype))   # already of the type: copied as it is
    writer.write_chunk([values])
    chunk = reader.read_chunk()
    assert chunk.items.dtype == dtype and reader.header.format == np.dtype(dtype).name
    assert chunk.items.tolist() == [np.asarray(values, dtype=dtype).tolist()] * 3
    assert reader.header.item_size == np.dtype(dtype).itemsize


@pytest.mark.parametrize("format, values, error", [
    ("int8", [128, 0, 0], ValueError),
    ("int8", [0.5, 0, 0], TypeError),
    ("float32", [1e39, 0, 0], ValueError),       # finite, but no float32
    ("float32", ["1", 0, 0], TypeError),
    ("float32", [1j, 0, 0], TypeError),
])
def test_items_that_do_not_fit_the_format_are_refused(stream_dir, format, values, error):
    writer = quorvel.Writer(stream_dir / "exact", items=3, format=format)
    reader = quorvel.Reader(stream_dir / "exact")
    with pytest.raises(error, match="items"):
        writer.write(values)
    assert reader.read(0) is None


def test_a_stream_without_a_description_reads_as_before(stream_dir):
    writer = quorvel.Writer(stream_dir / "plain", items=2, item_size=1)
    reader = quorvel.Reader(stream_dir / "plain")
    h = reader.header
    assert (h.format, h.labels, h.units, h.type, h.source_id) == ("uint8", (), (), None, None)
    assert "description" not in h.text
    writer.write([255, 1])
    assert reader.read(0).items.dtype == np.uint8


def test_a_reader_opened_before_its_writer_declares_items_reads_floats_by_label(stream_dir):
    name = stream_dir / "late"
    reader = quorvel.Reader(name, create=True)   # the recorder starts first: a stream of 0 items
    assert reader.header.items == 0 and reader.header.labels == ()
    writer = subprocess.Popen([sys.executable, "-c", textwrap.dedent(f"""
        import sys
        sys.path.insert(0, {PYTHON_DIR!r})
        import numpy as np, quorvel
        w = quorvel.Writer({str(name)!r}, items=8, format="float32", labels={LABELS!r}, units="uV", type="EEG")
        for i in range(20):
            w.write(np.arange(8, dtype=np.float32) + i / 4)
        """)])
    try:
        rows = []
        while len(rows) < 20:
            chunk = reader.read_chunk(timeout=30)
            assert len(chunk.numbers) > 0, "the writer's samples never came"
            rows.extend(chunk.items.tolist())
    finally:
        assert writer.wait(timeout=30) == 0
    assert reader.header.items == 8 and reader.header.format == "float32"
    cz = reader.header.labels.index("Cz")
    assert [row[cz] for row in rows] == [3 + i / 4 for i in range(20)]


def test_readers_follow_an_edit_of_the_header(stream_dir):
    name = stream_dir / "edited"
    first = quorvel.Writer(name, items=2, item_size=2)
    reader = quorvel.Reader(name)
    first.write([1, 2])
    assert reader.read(0).items.tolist() == [1, 2]
    second = quorvel.Writer(name, items=3, format="float32", labels=["a", "b", "c"])
    second.write([0.5, 1.5, 2.5])
    sample = reader.read(0)
    assert sample.items.dtype == np.float32 and sample.items.tolist() == [0.5, 1.5, 2.5]
    assert reader.header.labels == ("a", "b", "c")
    # A C edit of the layout afterwards: the labels no longer fit the items
    # and are not offered; the format still matches the item size.
    c = CReader(name)
    LIBRARY.ds_XMLSetDatasize(c.handle, 4, 4)
    assert (reader.header.items, reader.header.format, reader.header.labels) == (4, "float32", ())
    assert 'label="a"' in reader.header.text, "the edit keeps the description"


def test_a_writer_without_a_format_writes_the_format_the_header_states(stream_dir):
    name = stream_dir / "shared"
    quorvel.Writer(name, items=2, format="float32", labels=["x", "y"]).close()
    reader = quorvel.Reader(name)
    writer = quorvel.Writer(name, items=2)  # states nothing: the description stays
    writer.write([1, 2])
    sample = reader.read(0)
    assert sample.items.dtype == np.float32 and sample.items.tolist() == [1.0, 2.0]
    assert reader.header.labels == ("x", "y")


def test_a_description_too_long_for_the_header_is_refused_whole(stream_dir):
    name = stream_dir / "long"
    quorvel.Writer(name, items=4).close()
    before = quorvel.Reader(name).header.text
    with pytest.raises(quorvel.HeaderError, match="does not fit"):
        quorvel.Writer(name, items=640, format="float32", labels=[f"channel-{i:05d}-label" for i in range(640)])
    assert quorvel.Reader(name).header.text == before


def write_record(name, count, size, values, dtype):
    """Writes, as a C writer that never declared it, one record whose
    stored item count and size are COUNT and SIZE, its items VALUES."""
    record = bytearray(2604)
    struct.pack_into("<iii", record, 32, 5, count, size)        # EVENT, NITEMS, ITEM_SIZE
    data = np.asarray(values, dtype=dtype).tobytes()
    record[44:44 + len(data)] = data
    c = CReader(name)
    assert LIBRARY.ds_Write(c.handle, bytes(record), len(record)) != 0


# Header (items, item_size) x stored (count, size, values): what read() and
# read_chunk() give, each with a LayoutWarning.
OTHER_LAYOUTS = [
    ("more items than a header of none", (0, 4), (3, 2, [1, -2, 3], np.int16), [1, -2, 3], np.int16, []),
    ("more items than the header", (2, 2), (4, 2, [1, 2, 3, 4], np.int16), [1, 2, 3, 4], np.int16, [1, 2]),
    ("fewer items than the header", (4, 2), (2, 2, [7, 8], np.int16), [7, 8], np.int16, [7, 8, 0, 0]),
    ("another item size", (2, 2), (2, 4, [70000, -5], np.int32), [70000, -5], np.int32, [4464, 1]),  # the row: by the header
    ("a count no record holds", (2, 2), (5000, 2, [9, 9], np.int16), [9, 9], np.int16, [9, 9]),
]


@pytest.mark.parametrize("header, stored, read_items, read_type, chunk_row", [c[1:] for c in OTHER_LAYOUTS],
                         ids=[c[0] for c in OTHER_LAYOUTS])
def test_a_sample_stored_with_another_layout_is_read_by_its_own_and_warned_of(stream_dir, header, stored,
                                                                           read_items, read_type, chunk_row):
    name = stream_dir / "other"
    quorvel.Writer(name, items=header[0], item_size=header[1]).close()
    one, two = quorvel.Reader(name), quorvel.Reader(name)
    write_record(name, *stored)
    with pytest.warns(quorvel.LayoutWarning, match="another item count or size"):
        sample = one.read(0)
    assert sample.items.dtype == read_type and sample.items.tolist() == read_items and sample.event == 5
    with pytest.warns(quorvel.LayoutWarning):
        chunk = two.read_chunk()
    assert chunk.items.shape == (1, header[0]) and chunk.items[0].tolist() == chunk_row


def test_a_layout_warning_made_an_error_loses_no_sample(stream_dir):
    name = stream_dir / "strict"
    quorvel.Writer(name, items=1, item_size=2).close()
    reader = quorvel.Reader(name)
    write_record(name, 3, 2, [4, 5, 6], np.int16)
    with warnings.catch_warnings():
        warnings.simplefilter("error", quorvel.LayoutWarning)
        with pytest.raises(quorvel.LayoutWarning):
            reader.read(0)
        sample = reader.read(0)  # handed out now, without the warning again
    assert sample.items.tolist() == [4, 5, 6]
    assert reader.read(0) is None


def test_samples_of_the_header_s_layout_raise_no_layout_warning(stream_dir):
    writer = quorvel.Writer(stream_dir / "agreed", items=3, format="int8")
    reader = quorvel.Reader(stream_dir / "agreed")
    marker = quorvel.Writer(stream_dir / "markers")
    markers = quorvel.Reader(stream_dir / "markers")
    with warnings.catch_warnings():
        warnings.simplefilter("error", quorvel.LayoutWarning)
        writer.write([1, 2, 3])
        writer.write_chunk([[4, 5, 6]])
        marker.write(event=9)
        assert reader.read(0).items.tolist() == [1, 2, 3] and reader.read_chunk().items.tolist() == [[4, 5, 6]]
        assert list(markers.markers(timeout=0)) != [] and len(markers.read_chunk().numbers) == 0
        # The record every marker writer stores: one item of 4 bytes, 0, under a header of none.
        write_record(stream_dir / "markers", 1, 4, [0], np.int32)
        assert markers.read(0).items.tolist() == []
    # One item that is not 0 under that header is data: read, and warned of.
    write_record(stream_dir / "markers", 1, 4, [17], np.int32)
    with pytest.warns(quorvel.LayoutWarning):
        assert markers.read(0).items.tolist() == [17]


def test_event_labels_go_into_the_description_each_code_once(stream_dir):
    name = str(stream_dir / "codes")
    w = quorvel.Writer(name, type="Markers", event_labels={7: "stop & <rest>", -2: "go"})
    assert ('<description type="Markers"><event code="-2" label="go"/>'
            '<event code="7" label="stop &amp; &lt;rest&gt;"/></description>') in w.header.text
    for bad, error in [({0: "none"}, ValueError), ({2 ** 31: "x"}, ValueError), ({1: 2}, TypeError),
                       ({"1": "x"}, TypeError), ([(1, "x")], TypeError), ({1: "a\x01"}, quorvel.HeaderError)]:
        with pytest.raises(error):
            quorvel.Writer(name, type="Markers", event_labels=bad)
    assert "stop &amp;" in quorvel.Reader(name).header.text, "a refused description leaves the header as it was"
    w.close()
