"""`tail` and `mark`: a reader and a writer like any other."""
import csv
import io
import json
import os
import signal

import pytest

from tool_support import WAIT_SECONDS, info, mark_all, quorvel, states, wait_until

EVENTS = [7, -3, 0, 2147483647, -2147483648]


def parse_text(out):
    lines = out.splitlines()
    assert lines[0].split() == ["receive_ms", "event", "items", "bytes", "values"]
    return [dict(zip(["receive_ms", "event", "items", "bytes"], map(int, line.split()))) for line in lines[1:]]


def parse_csv(out):
    return [{k: v if k == "values" else int(v) for k, v in row.items()} for row in csv.DictReader(io.StringIO(out))]


def parse_jsonl(out):
    return [json.loads(line) for line in out.splitlines()]


@pytest.mark.parametrize("fmt,parse", [("text", parse_text), ("csv", parse_csv), ("jsonl", parse_jsonl)])
def test_tail_count_prints_what_mark_wrote_in_order(streams, readers, fmt, parse):
    name = os.path.join(streams, "S")
    reader = readers.start(name, "--count", len(EVENTS), "--format", fmt)
    mark_all(name, EVENTS)
    out, err = reader.communicate(timeout=WAIT_SECONDS)
    assert reader.returncode == 0, err
    samples = parse(out)
    assert [s["event"] for s in samples] == EVENTS
    assert all(s["items"] == 1 and s["bytes"] == 2604 for s in samples)
    stamps = [s["receive_ms"] for s in samples]
    assert stamps == sorted(stamps)
    # Stopping after the count gives the slot back.
    assert states(name) == ["free"] * 16


def test_tail_events_skips_samples_without_an_event(streams, readers):
    name = os.path.join(streams, "S")
    reader = readers.start(name, "--events", "--count", 2, "--format", "jsonl")
    mark_all(name, [0, 5, 0, 0, 6, 8])
    out, _ = reader.communicate(timeout=WAIT_SECONDS)
    assert [s["event"] for s in parse_jsonl(out)] == [5, 6]


def test_tail_reads_only_what_arrives_after_it_joined(streams, readers):
    name = os.path.join(streams, "S")
    mark_all(name, [1, 2])
    reader = readers.start(name, "--count", 1, "--format", "csv")
    mark_all(name, [3])
    out, _ = reader.communicate(timeout=WAIT_SECONDS)
    assert [s["event"] for s in parse_csv(out)] == [3]


def test_tail_of_a_stream_made_anew_says_so_and_reads_the_new_one(streams, readers):
    name = os.path.join(streams, "S")
    mark_all(name, [1])
    reader = readers.start(name, "--count", 3, "--format", "csv")
    mark_all(name, [2])
    os.unlink(name + ".#")
    mark_all(name, [7, 8])  # quorvel mark makes the stream anew
    out, err = reader.communicate(timeout=WAIT_SECONDS)
    assert reader.returncode == 0, err
    assert [s["event"] for s in parse_csv(out)] == [2, 7, 8]
    assert f"{name} was removed and made anew; reading the new stream from its oldest sample" in err


@pytest.mark.parametrize("sig", [signal.SIGINT, signal.SIGTERM, signal.SIGHUP])
def test_a_stop_signal_ends_tail_cleanly_and_frees_its_slot(streams, readers, sig):
    name = os.path.join(streams, "S")
    reader = readers.start(name, "--format", "csv")
    mark_all(name, [4])
    wait_until(lambda: info(name)["slots"][0]["lag"] == 0, "the reader to read the marker")
    reader.send_signal(sig)
    out, err = reader.communicate(timeout=WAIT_SECONDS)
    assert reader.returncode == 0, err
    assert [s["event"] for s in parse_csv(out)] == [4]
    assert states(name) == ["free"] * 16


def test_a_reader_killed_with_sigkill_shows_as_dead_at_once(streams, readers):
    name = os.path.join(streams, "S")
    keeper = readers.start(name)
    victim = readers.start(name)
    victim.send_signal(signal.SIGKILL)
    victim.wait()
    assert states(name) == ["live", "dead"] + ["free"] * 14
    keeper.send_signal(signal.SIGTERM)
    keeper.wait()
    assert states(name) == ["free", "dead"] + ["free"] * 14


def test_mark_writes_the_marker_record(streams):
    name = os.path.join(streams, "S")
    assert quorvel("mark", name, -42).returncode == 0
    with open(name + ".#", "rb") as f:
        region = f.read()
    node = region[8192 + 2620 * 0: 8192 + 2620]   # the first node of the ring
    size = int.from_bytes(node[0:4], "little")
    record = node[16:16 + size]
    words = [int.from_bytes(record[i:i + 4], "little", signed=True) for i in range(0, 44, 4)]
    assert size == 2604
    received, sent, r0, r1, r2, max_items, stream_count, orig, event, items, item_size = words
    assert (sent, r0, r1, r2) == (0, 0, 0, 0)
    assert (max_items, stream_count, event, items, item_size) == (640, 1, -42, 1, 4)
    assert received == orig and received != 0
    assert record[44:] == bytes(2560)
    assert info(name)["slots_live"] == 0


def test_tail_refuses_a_stream_whose_slots_are_all_live(streams, readers):
    name = os.path.join(streams, "S")
    for _ in range(16):
        readers.start(name)
    done = quorvel("tail", "--count", 1, name, timeout=WAIT_SECONDS)
    assert done.returncode == 1
    assert name + ".#" in done.stderr and "all sixteen" in done.stderr and "stop one of them" in done.stderr


# (-n, --count, --events, --no-follow, what else) -> events printed, from a
# ring holding the markers 1 to 5
HISTORY = [
    (["-n", 3, "--no-follow"], [3, 4, 5]),
    (["-n", 99, "--no-follow"], [1, 2, 3, 4, 5]),
    (["-n", 5, "--count", 2], [1, 2]),
    (["--lines", 2, "--no-follow"], [4, 5]),
    (["-n", 0, "--no-follow"], []),
    (["--no-follow"], []),
    (["-n", 4, "--events", "--no-follow"], [3, 4, 5]),
]


@pytest.mark.parametrize("args,events", HISTORY, ids=[" ".join(map(str, a)) for a, _ in HISTORY])
def test_tail_n_prints_the_newest_samples_in_the_ring_first(streams, args, events):
    name = os.path.join(streams, "S")
    mark_all(name, [1, 2, 0, 3, 0, 4, 5] if "--events" in args else [1, 2, 3, 4, 5])
    done = quorvel("tail", "--format", "jsonl", *args, name, timeout=WAIT_SECONDS)
    assert done.returncode == 0, done.stderr
    assert [s["event"] for s in parse_jsonl(done.stdout)] == events
    assert states(name) == ["free"] * 16


def test_tail_n_then_follows(streams, readers):
    name = os.path.join(streams, "S")
    mark_all(name, [1, 2, 3])
    reader = readers.start(name, "-f", "-n", 2, "--count", 4, "--format", "csv")
    mark_all(name, [4, 5])
    out, err = reader.communicate(timeout=WAIT_SECONDS)
    assert reader.returncode == 0, err
    assert [s["event"] for s in parse_csv(out)] == [2, 3, 4, 5]


def test_tail_of_a_missing_stream_creates_nothing_and_says_how(streams):
    name = os.path.join(streams, "S")
    done = quorvel("tail", name, timeout=WAIT_SECONDS)
    assert done.returncode == 1 and done.stdout == ""
    assert name + ".#" in done.stderr and "--create" in done.stderr
    assert os.listdir(streams) == []
    made = quorvel("tail", "--create", "--no-follow", name, timeout=WAIT_SECONDS)
    assert made.returncode == 0, made.stderr
    assert os.listdir(streams) == ["S.#"]
