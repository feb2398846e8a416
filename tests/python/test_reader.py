"""quorvel.Reader against streams in a private directory: opening, the
header, reads and chunks compared with a C reader, markers, waiting, closing."""
import errno
import os
import signal
import subprocess
import sys
import threading
import time

import numpy as np
import pytest

import quorvel
from c_reader import CReader
from conftest import PYTHON_DIR


def test_a_missing_stream_is_refused_with_the_cause_and_nothing_is_created(stream_dir):
    name = stream_dir / "absent"
    with pytest.raises(FileNotFoundError) as refused:
        quorvel.Reader(name)
    assert refused.value.errno == errno.ENOENT
    assert refused.value.filename == f"{name}.#"
    assert str(name) in str(refused.value)
    assert not os.path.exists(f"{name}.#")
    with quorvel.Reader(name, create=True) as reader:
        assert os.path.exists(f"{name}.#")
        assert reader.header.name == "absent" and reader.header.sampling_rate == 50


@pytest.mark.parametrize("bad", ["", b"a\0b", 7])
def test_a_name_that_is_no_stream_name_is_refused(bad):
    with pytest.raises((ValueError, TypeError)):
        quorvel.Reader(bad, create=True)


@pytest.mark.parametrize("item_size, dtype", [(4, np.int32), (2, np.int16), (1, np.uint8)])
def test_the_header_is_parsed_once_and_types_the_items(stream_dir, item_size, dtype):
    name = stream_dir / "typed"
    writer = quorvel.Writer(name, items=5, item_size=item_size, rate=1000)
    reader = quorvel.Reader(name)
    h = reader.header
    assert (h.name, h.sampling_rate, h.items, h.item_size) == ("typed", 1000, 5, item_size)
    assert h.offsets == {"sample_size": 44 + 5 * item_size, "receive_ms": 0, "origin_ms": 28, "event": 32,
                         "data_items": 36, "item_size": 40, "data": 44}
    assert h.text.startswith("<streamsample>") and 'sampling_rate="1000"' in h.text
    writer.write([1, 2, 3, 4, 5], event=9, timestamp_ms=1234)
    sample = reader.read(0)
    assert sample.items.dtype == dtype and list(sample.items) == [1, 2, 3, 4, 5]
    assert (sample.event, sample.origin_ms) == (9, 1234)
    number, receive_ms, origin_ms, event, items = sample  # a named tuple
    assert receive_ms == sample.receive_ms and items is sample.items


@pytest.mark.parametrize("item_size, items", [(4, 0), (4, 640), (2, 7), (1, 2560)])
def test_reads_and_chunks_equal_what_a_c_reader_sees(stream_dir, item_size, items):
    name = stream_dir / "compared"
    writer = quorvel.Writer(name, items=items, item_size=item_size)
    c_reader = CReader(name)
    one_by_one, chunked = quorvel.Reader(name), quorvel.Reader(name)
    rng = np.random.default_rng(item_size * 1000 + items)
    info = np.iinfo({1: np.uint8, 2: np.int16, 4: np.int32}[item_size])
    count = 1500
    data = rng.integers(info.min, info.max, size=(count, items), endpoint=True)
    events = rng.integers(-2**31, 2**31, size=count)
    for i in range(0, count, 100):
        writer.write_chunk(data[i:i + 50], events=events[i:i + 50])
        for j in range(i + 50, i + 100):
            writer.write(data[j], event=int(events[j]), timestamp_ms=int(rng.integers(0, 2**32)))

    seen = c_reader.read_all()
    assert len(seen) == count
    samples = [one_by_one.read(0) for _ in range(count)]
    assert one_by_one.read(0) is None
    chunks = [chunked.read_chunk(max_samples=7), chunked.read_chunk(max_samples=600), chunked.read_chunk()]
    assert [len(c.numbers) for c in chunks] == [7, 600, count - 607]
    assert len(chunked.read_chunk().events) == 0

    numbers = np.concatenate([c.numbers for c in chunks])
    rows = list(zip(*(np.concatenate([getattr(c, f) for c in chunks]) for f in
                      ("receive_ms", "origin_ms", "events", "items"))))
    for (receive, origin, event, c_items), sample, row in zip(seen, samples, rows):
        assert (sample.receive_ms, sample.origin_ms, sample.event) == (receive, origin, event)
        assert (row[0], row[1], row[2]) == (receive, origin, event)
        assert np.array_equal(sample.items, c_items) and np.array_equal(row[3], c_items)
    assert list(numbers) == [s.number for s in samples]
    assert chunks[0].items.shape == (7, items) and chunks[0].items.dtype == samples[0].items.dtype


def test_markers_yield_the_nonzero_events_with_their_origin_time(stream_dir):
    name = stream_dir / "marked"
    writer = quorvel.Writer(name)
    reader = quorvel.Reader(name)
    for i, event in enumerate([0, 5, 0, 0, -3, 0, 2**31 - 1, 0]):
        writer.write(event=event, timestamp_ms=1000 + i)
    assert list(reader.markers(timeout=0.05)) == [(1001, 5), (1004, -3), (1006, 2**31 - 1)]


def test_timeout_none_zero_and_seconds(stream_dir):
    name = stream_dir / "waited"
    writer = quorvel.Writer(name)
    reader = quorvel.Reader(name)
    assert reader.read(0) is None and reader.read(timeout=0.0) is None
    start = time.monotonic()
    assert reader.read(timeout=0.2) is None
    assert time.monotonic() - start >= 0.2
    start = time.monotonic()
    assert len(reader.read_chunk(timeout=0.2).numbers) == 0
    assert time.monotonic() - start >= 0.2
    threading.Timer(0.1, lambda: writer.write(event=4)).start()
    assert reader.read().event == 4  # None: as long as it takes
    with pytest.raises(ValueError):
        reader.read(timeout=-1)


def test_other_python_threads_run_while_a_read_waits(stream_dir):
    name = stream_dir / "threads"
    writer = quorvel.Writer(name)
    reader = quorvel.Reader(name)
    counted = [0]
    stop = threading.Event()

    def count():
        while not stop.is_set():
            counted[0] += 1

    counter = threading.Thread(target=count)
    counter.start()
    try:
        before = counted[0]
        assert reader.read(timeout=1) is None
        during = counted[0] - before
    finally:
        stop.set()
        counter.join()
    # A wait that held the interpreter lock would leave the counter at a
    # handful of steps (one per switch interval at most).
    assert during > 10_000

    threading.Timer(0.2, lambda: writer.write(event=8)).start()
    assert reader.read(timeout=5).event == 8


WAITS = {
    "read": "reader.read()",
    "read with a timeout": "reader.read(timeout=100)",
    "read_chunk": "reader.read_chunk(timeout=100)",
    "markers": "list(reader.markers())",
    "iteration": "next(iter(reader))",
}


@pytest.mark.parametrize("wait", WAITS.values(), ids=WAITS.keys())
def test_ctrl_c_interrupts_a_wait(stream_dir, wait):
    code = f"""
import sys, time
sys.path.insert(0, {PYTHON_DIR!r})
import quorvel
writer = quorvel.Writer({str(stream_dir / "interrupted")!r})
reader = quorvel.Reader({str(stream_dir / "interrupted")!r})
print("waiting", flush=True)
try:
    {wait}
except KeyboardInterrupt:
    print("interrupted", flush=True)
"""
    child = subprocess.Popen([sys.executable, "-c", code], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        assert child.stdout.readline() == "waiting\n"
        time.sleep(0.2)
        child.send_signal(signal.SIGINT)
        out, err = child.communicate(timeout=10)
    finally:
        child.kill()
    assert out == "interrupted\n", err
    assert child.returncode == 0


def test_close_gives_the_slot_back_and_ends_a_wait_in_another_thread(stream_dir):
    name = stream_dir / "closed"
    quorvel.Writer(name)
    reader = quorvel.Reader(name)
    slot = reader.slot
    assert quorvel.info(name)["slots"][slot]["state"] == "live"
    ended = []
    waiting = threading.Thread(target=lambda: ended.append(list(reader)))
    waiting.start()
    time.sleep(0.2)
    reader.close()
    waiting.join(timeout=10)
    assert ended == [[]], "iteration did not end when the reader was closed"
    assert reader.closed and quorvel.info(name)["slots"][slot]["state"] == "free"
    reader.close()
    for call in (lambda: reader.read(0), lambda: reader.read_chunk(), lambda: next(reader.markers())):
        with pytest.raises(ValueError, match="closed"):
            call()
    with quorvel.Reader(name) as again:
        assert again.slot == slot
    assert again.closed
