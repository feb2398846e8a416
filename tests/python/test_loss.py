"""A reader the writer lapped: the exact count of what it lost, reported as a
LossWarning, and nothing lost a second time when the warning is an error."""
import os
import warnings

import numpy as np
import pytest

import quorvel

LAPPED = 2 * 4096 + 123  # samples written before the reader looks


def lapped(stream_dir):
    """A reader whose writer wrote LAPPED samples, with events 1, 2, ..."""
    name = stream_dir / "lapped"
    writer = quorvel.Writer(name, items=1)
    reader = quorvel.Reader(name)
    events = np.arange(1, LAPPED + 1, dtype=np.int32)
    writer.write_chunk(events.reshape(-1, 1), events=events)
    return reader


def everything(reader):
    """(number, event) of each sample the reader still has."""
    chunk = reader.read_chunk()
    return list(zip(chunk.numbers.tolist(), chunk.events.tolist()))


TAKE_FIRST = {
    "read": lambda r: [(s.number, s.event) for s in [r.read(0)]],
    "read_chunk": everything,
    "markers": lambda r: [(None, next(r.markers(timeout=0))[1])],
}


@pytest.mark.parametrize("take", TAKE_FIRST.values(), ids=TAKE_FIRST.keys())
def test_a_lapped_reader_reports_exactly_what_it_lost(stream_dir, take):
    reader = lapped(stream_dir)
    with pytest.warns(quorvel.LossWarning) as warned:
        first = take(reader)
    seen = first + everything(reader)
    lost = seen[0][1] - 1
    assert len(warned) == 1 and f"lost {lost} samples" in str(warned[0].message)
    assert f"before sample {lost + 1}" in str(warned[0].message)
    assert reader.lost == lost == LAPPED - len(seen) and reader.torn == 0
    assert [event for _, event in seen] == list(range(lost + 1, LAPPED + 1))
    assert [number for number, _ in seen[1:]] == list(range(lost + 2, LAPPED + 1))
    assert lost >= LAPPED - 4096


@pytest.mark.parametrize("take", TAKE_FIRST.values(), ids=TAKE_FIRST.keys())
def test_a_loss_made_an_error_loses_no_sample_more(stream_dir, take):
    reader = lapped(stream_dir)
    with warnings.catch_warnings():
        warnings.simplefilter("error", quorvel.LossWarning)
        with pytest.raises(quorvel.LossWarning):
            take(reader)
        lost = reader.lost
        seen = take(reader) + everything(reader)  # no warning this time: nothing more was lost
    assert reader.lost == lost == LAPPED - len(seen)
    assert [event for _, event in seen] == list(range(lost + 1, LAPPED + 1))


def test_a_reader_that_keeps_up_loses_nothing_and_is_not_warned(stream_dir):
    name = stream_dir / "kept-up"
    writer = quorvel.Writer(name)
    reader = quorvel.Reader(name)
    seen = []
    with warnings.catch_warnings():
        warnings.simplefilter("error", quorvel.LossWarning)
        for block in range(10):
            writer.write_chunk(None, events=np.arange(block * 3000, (block + 1) * 3000))
            seen += everything(reader)
    assert [e for _, e in seen] == list(range(30000)) and reader.lost == 0
    assert [n for n, _ in seen] == list(range(seen[0][0], seen[0][0] + 30000))


def test_a_reader_of_a_stream_made_anew_warns_and_reads_the_new_one(stream_dir):
    name = stream_dir / "remade"
    writer = quorvel.Writer(name)
    reader = quorvel.Reader(name)
    writer.write_chunk(None, events=np.arange(1, 6))
    assert [s.event for s in (reader.read(0) for _ in range(5))] == [1, 2, 3, 4, 5]
    writer.close()
    os.unlink(str(name) + ".#")
    remade = quorvel.Writer(name)
    remade.write_chunk(None, events=np.arange(101, 104))
    with pytest.warns(quorvel.LossWarning, match="made anew") as warned:
        first = reader.read(timeout=30)
    assert len(warned) == 1
    # From the new stream's oldest sample on, nothing lost.
    assert (first.number, first.event) == (1, 101)
    assert [(s.number, s.event) for s in (reader.read(0) for _ in range(2))] == [(2, 102), (3, 103)]
    assert reader.lost == 0 and reader.read(0) is None


def test_each_chunk_reports_the_losses_counted_while_it_was_read(stream_dir):
    """A reader lapped over and over by a flat-out writer in another process
    (torn copies among its losses): each read_chunk's LossWarning counts
    exactly what the reader's totals grew by during that call, also a torn
    copy skipped after the chunk's last row."""
    import subprocess
    import sys
    from conftest import PYTHON_DIR
    name = stream_dir / "flat-out"
    quorvel.Writer(name, items=16).close()
    reader = quorvel.Reader(name)
    writer = subprocess.Popen([sys.executable, "-c", f"""
import sys, time
sys.path.insert(0, {PYTHON_DIR!r})
import numpy as np, quorvel
w = quorvel.Writer({str(name)!r}, items=16)
rows = np.zeros((4096, 16), np.int32)
end = time.monotonic() + 2
while time.monotonic() < end:
    w.write_chunk(rows)
"""])
    calls = torn_calls = 0
    try:
        while writer.poll() is None:
            lost_before, torn_before = reader.lost, reader.torn
            with warnings.catch_warnings(record=True) as warned:
                warnings.simplefilter("always", quorvel.LossWarning)
                reader.read_chunk(max_samples=512, timeout=1)
            reported = sum(int(str(w.message).split(" lost ")[1].split()[0]) for w in warned)
            assert reported == reader.lost - lost_before, [str(w.message) for w in warned]
            calls += 1
            torn_calls += reader.torn != torn_before
    finally:
        writer.wait(timeout=30)
    assert writer.returncode == 0 and calls > 0
    print(f"{calls} chunks, {torn_calls} of them with torn copies, {reader.torn} torn of {reader.lost} lost")
