"""One stream's bytes mean the same values to every client: the Python
reader, `quorvel tail`, the recorder (read back by Debian's libxdf and by
our own reader) and the viewer's frames. Each stream of the table gets one sample of its
own layout and then a `quorvel mark` record, a record of another layout,
which no client takes for a sample of the signal: each says and counts it,
and keeps its event."""
import json
import os
import struct
import sys
import warnings

import numpy as np
import pytest

from recorder_support import libxdf_load, mark, quorvel, start_recorder, stop_recorder, verify

if not os.environ.get("QUORVEL_PYTHON_DIR"):
    pytest.skip("the quorvel package is not built", allow_module_level=True)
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


def tail_json(stream, lines):
    """The newest LINES samples of STREAM as `quorvel tail --format jsonl` prints them."""
    done = quorvel("tail", stream, "-n", lines, "--no-follow", "--format", "jsonl")
    assert done.returncode == 0, done.stderr
    return [json.loads(line) for line in done.stdout.splitlines()], done.stderr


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

    # tail: the same values, the mark's by its own layout, and said.
    for name, _, values, dtype, _ in CASES:
        (sample, other), said = tail_json(names[name], 2)
        assert sample["values"] == np.array(values, dtype=dtype).tolist() and "layout" not in sample, name
        assert other["layout"] == "other" and other["values"] == [0] and other["event"] == MARK_EVENT, name
        assert "stored 1 items of 4 bytes, not the header's" in said, name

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
    # Our own reader keeps every value exactly (libxdf only as floats): the
    # file played back holds the bytes the writers wrote.
    played = os.path.join(workdir, "played")
    os.mkdir(played)
    done = quorvel("play", out, "--dir", played, "--speed", "0", "--streams", *names)
    assert done.returncode == 0, done.stderr
    for name, _, values, dtype, _ in CASES:
        (replayed,), _ = tail_json(os.path.join(played, name), 1)
        assert replayed["values"] == np.array(values, dtype=dtype).tolist() and "layout" not in replayed, name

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


TEXTS = ["cue/left", "response/correct", "Gr\u00fc\u00dfe \u2713", "\u65e5\u672c\u8a9e \U0001f642",
         'a "quote", a \\ and a tab\t', "x" * 2560]


def test_text_markers_come_back_exactly(workdir):
    """A text marker stream recorded and read back: the texts exactly
    (UTF-8, beyond ASCII too) through libxdf and our own reader (play),
    with tail and the Python reader on the live stream."""
    name = os.path.join(workdir, "Cues")
    first = quorvel("mark", name, "--text", TEXTS[0])  # makes it a text stream
    assert first.returncode == 0, first.stderr
    reader = qv.Reader(name)  # from what comes next
    out = os.path.join(workdir, "cues.xdf")
    recorder = start_recorder(out, name)
    for i, text in enumerate(TEXTS):
        if i % 2:
            done = quorvel("mark", name, "--text", text, i)
            assert done.returncode == 0, done.stderr
        else:
            qv.Writer(name, format="string").write(text, event=i)
    qv.Writer(name, format="string").write("")  # a keep-alive: no text, no event
    status, err = stop_recorder(recorder)
    assert status == 0, err

    assert [reader.read(timeout=10).items for _ in TEXTS] == TEXTS
    live = [(s["text"], s["event"]) for s in tail_json(name, len(TEXTS) + 1)[0]]
    assert live == [(text, i) for i, text in enumerate(TEXTS)] + [("", 0)]

    loaded = libxdf_load(out)
    assert loaded is not None
    cues = by_name(loaded, "Cues")
    assert cues["channel_format"] == "string" and cues["channel_count"] == 1
    assert [t for t, _ in cues["texts"]] == TEXTS
    assert [e for e in by_name(loaded, "Cues-events")["channels"][0]] == list(range(1, len(TEXTS)))

    played = os.path.join(workdir, "played")
    os.mkdir(played)
    done = quorvel("play", out, "--dir", played, "--speed", "0")
    assert done.returncode == 0, done.stderr
    replay, said = tail_json(os.path.join(played, "Cues"), 100)
    assert [(s["text"], s["event"]) for s in replay] == list(zip(TEXTS, range(len(TEXTS)))), said
