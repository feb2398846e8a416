"""Every entry point of the package takes its arguments as its docstring says:
a wrong one raises TypeError or ValueError naming it, and nothing of
pybind11's own casting reaches the caller."""
import pathlib

import numpy as np
import pytest

import quorvel

NOT_A_NUMBER = float("nan")

# (what is called, the exception, the argument its message names). Each call
# gets a Writer and a Reader of one stream of 2 int16 items.
WRONG = [
    ("Writer(rate=-5)", lambda d, w, r: quorvel.Writer(d / "new", rate=-5), ValueError, "rate"),
    ("Writer(rate=500.5)", lambda d, w, r: quorvel.Writer(d / "new", rate=500.5), ValueError, "rate"),
    ("Writer(rate=2**31)", lambda d, w, r: quorvel.Writer(d / "new", rate=2**31), ValueError, "rate"),
    ("Writer(rate=2**40)", lambda d, w, r: quorvel.Writer(d / "new", rate=2**40), ValueError, "rate"),
    ("Writer(rate=2**200)", lambda d, w, r: quorvel.Writer(d / "new", rate=2**200), ValueError, "rate"),
    ("Writer(rate=1e300)", lambda d, w, r: quorvel.Writer(d / "new", rate=1e300), ValueError, "rate"),
    ("Writer(rate=inf)", lambda d, w, r: quorvel.Writer(d / "new", rate=float("inf")), ValueError, "rate"),
    ("Writer(rate='500')", lambda d, w, r: quorvel.Writer(d / "new", rate="500"), TypeError, "rate"),
    ("Writer(items=2.0)", lambda d, w, r: quorvel.Writer(d / "new", items=2.0), TypeError, "items"),
    ("Writer(items=2**63)", lambda d, w, r: quorvel.Writer(d / "new", items=2**63), ValueError, "items"),
    ("Writer(items=-1)", lambda d, w, r: quorvel.Writer(d / "new", items=-1), ValueError, "items"),
    ("Writer(item_size='4')", lambda d, w, r: quorvel.Writer(d / "new", item_size="4"), TypeError, "item_size"),
    ("Writer(item_size=2**32 + 4)", lambda d, w, r: quorvel.Writer(d / "new", item_size=2**32 + 4), ValueError,
     "item_size"),
    ("Writer(5)", lambda d, w, r: quorvel.Writer(5), TypeError, "name"),
    ("Writer('')", lambda d, w, r: quorvel.Writer(""), ValueError, "name"),
    ("Writer(format='float64')", lambda d, w, r: quorvel.Writer(d / "new", format="float64"), ValueError, "format"),
    ("Writer(format=4)", lambda d, w, r: quorvel.Writer(d / "new", format=4), TypeError, "format"),
    ("Writer(format, item_size)", lambda d, w, r: quorvel.Writer(d / "new", format="int16", item_size=4),
     ValueError, "item_size"),
    ("Writer(labels of 1 for 2)", lambda d, w, r: quorvel.Writer(d / "new", items=2, labels=["a"]), ValueError,
     "labels"),
    ("Writer(labels='ab')", lambda d, w, r: quorvel.Writer(d / "new", items=2, labels="ab"), TypeError, "labels"),
    ("Writer(labels=[1, 2])", lambda d, w, r: quorvel.Writer(d / "new", items=2, labels=[1, 2]), TypeError,
     "labels[0]"),
    ("Writer(units=5)", lambda d, w, r: quorvel.Writer(d / "new", items=2, units=5), TypeError, "units"),
    ("Writer(units of 3 for 2)", lambda d, w, r: quorvel.Writer(d / "new", items=2, units=["V"] * 3), ValueError,
     "units"),
    ("Writer(type=b'EEG')", lambda d, w, r: quorvel.Writer(d / "new", type=b"EEG"), TypeError, "type"),
    ("Writer(source_id=7)", lambda d, w, r: quorvel.Writer(d / "new", source_id=7), TypeError, "source_id"),
    ("write(timestamp_ms=1.7)", lambda d, w, r: w.write(timestamp_ms=1.7), TypeError, "timestamp_ms"),
    ("write(timestamp_ms=2**64)", lambda d, w, r: w.write(timestamp_ms=2**64), ValueError, "timestamp_ms"),
    ("write(timestamp_ms='now')", lambda d, w, r: w.write(timestamp_ms="now"), TypeError, "timestamp_ms"),
    ("write(event=2**100)", lambda d, w, r: w.write(event=2**100), ValueError, "event"),
    ("write(event=1.0)", lambda d, w, r: w.write(event=1.0), TypeError, "event"),
    ("write(ragged items)", lambda d, w, r: w.write([1, [2, 3]]), ValueError, "items"),
    ("write(items of 3)", lambda d, w, r: w.write([1, 2, 3]), ValueError, "items"),
    ("write(float items)", lambda d, w, r: w.write([1.5, 2]), TypeError, "items"),
    ("write(items=object())", lambda d, w, r: w.write(object()), TypeError, "items"),
    ("write_chunk(ragged)", lambda d, w, r: w.write_chunk([[1, 2], [3]]), ValueError, "array"),
    ("write_chunk(1-D)", lambda d, w, r: w.write_chunk([1, 2]), ValueError, "array"),
    ("write_chunk(rows of 3)", lambda d, w, r: w.write_chunk([[1, 2, 3]]), ValueError, "array"),
    ("write_chunk(events 2-D)", lambda d, w, r: w.write_chunk([[1, 2]], events=[[1]]), ValueError, "events"),
    ("write_chunk(events text)", lambda d, w, r: w.write_chunk([[1, 2]], events=["a"]), TypeError, "events"),
    ("write_chunk(events 2**31)", lambda d, w, r: w.write_chunk([[1, 2]], events=[2**31]), ValueError, "events"),
    ("write_chunk(events for 2 rows)", lambda d, w, r: w.write_chunk([[1, 2]], events=[1, 2]), ValueError,
     "events"),
    ("read_chunk(max_samples=2.5)", lambda d, w, r: r.read_chunk(max_samples=2.5), TypeError, "max_samples"),
    ("read_chunk(max_samples=-1)", lambda d, w, r: r.read_chunk(-1), ValueError, "max_samples"),
    ("read_chunk(max_samples=-2**70)", lambda d, w, r: r.read_chunk(-2**70), ValueError, "max_samples"),
    ("read_chunk(max_samples='all')", lambda d, w, r: r.read_chunk("all"), TypeError, "max_samples"),
    ("read_chunk(timeout='1')", lambda d, w, r: r.read_chunk(timeout="1"), TypeError, "timeout"),
    ("read_chunk(timeout=-1)", lambda d, w, r: r.read_chunk(timeout=-1), ValueError, "timeout"),
    ("read_chunk(timeout=nan)", lambda d, w, r: r.read_chunk(timeout=NOT_A_NUMBER), ValueError, "timeout"),
    ("read(timeout=b'1')", lambda d, w, r: r.read(b"1"), TypeError, "timeout"),
    ("read(timeout=-2**80)", lambda d, w, r: r.read(-2**80), ValueError, "timeout"),
    ("markers(timeout=[1])", lambda d, w, r: r.markers(timeout=[1]), TypeError, "timeout"),
    ("markers(timeout=-0.5)", lambda d, w, r: r.markers(timeout=-0.5), ValueError, "timeout"),
    ("Reader(create='yes')", lambda d, w, r: quorvel.Reader(d / "new", create="yes"), TypeError, "create"),
    ("Reader(create=2)", lambda d, w, r: quorvel.Reader(d / "new", create=2), ValueError, "create"),
    ("Reader(None)", lambda d, w, r: quorvel.Reader(None), TypeError, "name"),
    ("Reader(zero byte)", lambda d, w, r: quorvel.Reader("a\0b"), ValueError, "name"),
    ("streams(5)", lambda d, w, r: quorvel.streams(5), TypeError, "directory"),
    ("info(5)", lambda d, w, r: quorvel.info(5), TypeError, "name"),
]


@pytest.fixture
def pair(stream_dir):
    writer = quorvel.Writer(stream_dir / "pair", items=2, item_size=2)
    reader = quorvel.Reader(stream_dir / "pair")
    yield writer, reader
    reader.close()
    writer.close()


@pytest.mark.parametrize("call, error, argument", [case[1:] for case in WRONG], ids=[case[0] for case in WRONG])
def test_a_wrong_argument_raises_an_error_that_names_it(stream_dir, pair, call, error, argument):
    writer, reader = pair
    with pytest.raises(error) as raised:
        call(stream_dir, writer, reader)
    message = str(raised.value)
    assert argument in message and "cast" not in message and "C++" not in message, message
    # A refused call opens, creates and writes nothing.
    assert not (stream_dir / "new.#").exists()
    assert len(reader.read_chunk().numbers) == 0


# Values at the edges of what each argument takes, and what they give.
RIGHT = [
    ("rate=0 declares an irregular stream", lambda d, w, r: quorvel.Writer(d / "pair", rate=0).header.sampling_rate,
     0),
    ("a whole float rate", lambda d, w, r: quorvel.Writer(d / "pair", rate=500.0).header.sampling_rate, 500),
    ("a numpy rate", lambda d, w, r: quorvel.Writer(d / "pair", rate=np.float32(256)).header.sampling_rate, 256),
    ("the largest rate", lambda d, w, r: quorvel.Writer(d / "pair", rate=2**31 - 1).header.sampling_rate,
     2**31 - 1),
    ("numpy items and item_size",
     lambda d, w, r: quorvel.Writer(d / "pair", items=np.int64(2), item_size=np.uint8(2)).header.items, 2),
    ("a path name", lambda d, w, r: quorvel.Reader(pathlib.Path(d / "pair")).name == str(d / "pair"), True),
    ("create as numpy bool", lambda d, w, r: quorvel.Reader(d / "made", create=np.True_).closed, False),
    ("create=1", lambda d, w, r: quorvel.Reader(d / "made", create=1).closed, False),
    ("max_samples past 64 bits", lambda d, w, r: (w.write([1, 2]), len(r.read_chunk(2**80).numbers))[1], 1),
    ("max_samples=2**63", lambda d, w, r: (w.write([1, 2]), len(r.read_chunk(2**63).numbers))[1], 1),
    ("a numpy max_samples", lambda d, w, r: (w.write_chunk([[1, 2]] * 3), len(r.read_chunk(np.int8(2)).numbers))[1],
     2),
    ("a timeout past any double",
     lambda d, w, r: (w.write([1, 2]), r.read(timeout=10**400).items.tolist())[1], [1, 2]),
    ("read_chunk(timeout=None) with data waiting",
     lambda d, w, r: (w.write([3, 4]), r.read_chunk(timeout=None).items.tolist())[1], [[3, 4]]),
    ("the largest timestamp",
     lambda d, w, r: (w.write(timestamp_ms=np.uint32(2**32 - 1)), r.read(0).origin_ms)[1], 2**32 - 1),
    ("the smallest event", lambda d, w, r: (w.write(event=-2**31), r.read(0).event)[1], -2**31),
]


@pytest.mark.parametrize("call, expected", [case[1:] for case in RIGHT], ids=[case[0] for case in RIGHT])
def test_the_edges_of_each_argument_are_taken(stream_dir, pair, call, expected):
    writer, reader = pair
    assert call(stream_dir, writer, reader) == expected


def test_the_docstrings_open_with_the_call_and_name_the_accepted_types():
    for method, opening in [(quorvel.Reader.read_chunk, "read_chunk(max_samples=None, timeout=0.0)"),
                            (quorvel.Reader.markers, "markers(timeout=None)"),
                            (quorvel.Writer.write_chunk, "write_chunk(array, events=None)"),
                            (quorvel.streams, 'streams(directory="/tmp")'),
                            (quorvel.info, "info(name)")]:
        assert method.__doc__.startswith(opening), method.__doc__
    assert "whole value" in quorvel.Writer.__doc__ and "irregular" in quorvel.Writer.__doc__
    assert "an integer in" in quorvel.Writer.write.__doc__
