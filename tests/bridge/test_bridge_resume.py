"""Sessions that resume: a subscriber killed and started again, a late join
with and without --from-now, partitions of 2, 5 and 10 s between two network
namespaces, and a peer that floods the publisher with resume requests. The
samples come from a writer at a steady rate, never more than the rings hold,
so that what must arrive is known exactly: every test counts samples and
compares them in order, and none asserts a time."""
import os
import signal
import struct
import time

import pytest

from bridge_support import (DelayedLink, errors_of, everything_accounted, mark, need_network_namespaces, output_of,
                            samples, start_publisher, start_subscriber, stats_of, wait_until, warm_up)

WRITER = os.environ.get("QUORVEL_STEADY_WRITER", "")
# Fewer than a ring's 4096 nodes, so that samples() reads every one of them.
COUNT = 3000


def steady_writer(processes, stream, count, rate, first, prefix=(), label="writer"):
    if not WRITER:
        pytest.skip("no steady writer built (QUORVEL_STEADY_WRITER)")
    writer = processes.start([*prefix, WRITER, stream, count, rate, first], label)
    wait_until(lambda: "started" in output_of(writer) or writer.poll() is not None, "the writer to start")
    return writer


def events(stream):
    return [e for e, _ in samples(stream)]


def wait_for_exit(process, what):
    wait_until(lambda: process.poll() is not None, what, seconds=60)
    assert process.returncode == 0, errors_of(process)


def all_arrived(source, local, what, before=1, seconds=60):
    """Every sample of SOURCE but the BEFORE written before the first
    subscriber joined (counted lost as such) is in LOCAL, once, in order."""
    wait_until(lambda: events(local) == events(source)[before:], what, seconds=seconds)


def test_a_subscriber_killed_and_started_again_loses_nothing(workdir, processes):
    source, local = os.path.join(workdir, "source"), os.path.join(workdir, "local")
    mark(source, 0)
    _, endpoint = start_publisher(processes, [source], "ipc://" + workdir + "/requests")
    first = start_subscriber(processes, endpoint, "--as", local, label="subscriber-1")
    wait_until(lambda: stats_of(first), "a first --stats line")  # joined after the first sample
    warm_up(source, local)
    writer = steady_writer(processes, source, COUNT, 600, 1)
    wait_until(lambda: sum(e > 0 for e in events(local)) >= 300, "300 samples through the first subscriber")
    processes.stop(first, signal.SIGKILL)
    written_by_first = len(events(local))
    # Samples go on while nobody subscribes: the ring holds every one of them.
    wait_until(lambda: len(events(source)) >= written_by_first + 600, "600 samples written meanwhile")
    second = start_subscriber(processes, endpoint, "--as", local, label="subscriber-2")
    wait_for_exit(writer, "the writer to finish")
    all_arrived(source, local, "every sample in the local stream")
    wait_until(lambda: stats_of(second) and stats_of(second)[-1]["written"] == len(events(local)) - written_by_first,
               "the second subscriber's --stats line with everything it wrote")
    assert stats_of(second)[-1]["lost"] == 0, stats_of(second)[-1]
    assert stats_of(second)[-1]["replays"] >= 1, stats_of(second)[-1]  # what was written meanwhile came so
    assert "resuming " + local + " after sample" in errors_of(second), errors_of(second)


@pytest.mark.parametrize("down", [0.5, 2.0])
def test_a_publisher_restarted_on_the_same_stream_loses_nothing(workdir, processes, down):
    """The restarted publisher is a new run of the same file: the subscriber
    asks for what it lacks by number, and the new run replays it from the
    ring, at 1 kHz after half a second down and after two."""
    source, local = os.path.join(workdir, "source"), os.path.join(workdir, "local")
    mark(source, 0)
    bind = "ipc://" + workdir + "/requests"
    publisher, endpoint = start_publisher(processes, [source], bind, label="publisher-1")
    subscriber = start_subscriber(processes, endpoint, "--as", local)
    wait_until(lambda: stats_of(subscriber), "a first --stats line")  # joined after the first sample
    warm_up(source, local)
    writer = steady_writer(processes, source, COUNT, 1000, 1)
    wait_until(lambda: sum(e > 0 for e in events(local)) >= 300, "300 samples through the first run")
    processes.stop(publisher, signal.SIGKILL)
    time.sleep(down)
    start_publisher(processes, [source], bind, label="publisher-2")
    wait_for_exit(writer, "the writer to finish")
    all_arrived(source, local, f"every sample across a restart {down} s down")
    line = everything_accounted(subscriber, source, local)
    assert line["lost"] == 1, line  # the one written before it joined
    assert line["replays"] >= 1, line
    assert "new publisher run" in errors_of(subscriber), errors_of(subscriber)
    assert "clock epoch" not in errors_of(subscriber), errors_of(subscriber)  # the same machine's clock
    print(f"publisher down {down} s at 1 kHz: {line['written']} written, lost {line['lost'] - 1} of the restart")


@pytest.mark.parametrize("from_now", [False, True], ids=["counted", "from-now"])
def test_a_late_join_counts_what_was_written_before_it_unless_from_now(workdir, processes, from_now):
    source, local = os.path.join(workdir, "source"), os.path.join(workdir, "local")
    mark(source, 0)
    wait_for_exit(steady_writer(processes, source, 1000, 100000, 1, label="before"), "the first samples")
    before = len(events(source))
    _, endpoint = start_publisher(processes, [source], "ipc://" + workdir + "/requests")
    subscriber = start_subscriber(processes, endpoint, "--as", local, *(["--from-now"] if from_now else []))
    wait_until(lambda: stats_of(subscriber), "a first --stats line")  # described, subscribed
    warm_up(source, local)
    wait_for_exit(steady_writer(processes, source, 10, 1000, 5001, label="after"), "ten more samples")
    wait_until(lambda: events(local)[-10:] == list(range(5001, 5011)), "the ten samples")
    got = events(local)
    # Everything since the join, in order, each once: the tail of the source.
    assert events(source)[-len(got):] == got
    if from_now:
        wait_until(lambda: stats_of(subscriber) and stats_of(subscriber)[-1]["written"] == len(got), "--stats")
        assert stats_of(subscriber)[-1]["lost"] == 0, stats_of(subscriber)[-1]
    else:
        line = everything_accounted(subscriber, source, local)
        assert line["lost"] == before, line
        assert got == events(source)[before:], "a sample written after the join is missing"
        assert f"{before} samples written before this subscriber joined" in errors_of(subscriber)


@pytest.mark.parametrize("seconds", [2, 5, 10])
def test_a_partition_of_up_to_a_ring_of_samples_loses_nothing(workdir, processes, seconds):
    need_network_namespaces()
    source, local = os.path.join(workdir, "source"), os.path.join(workdir, "local")
    mark(source, 0)
    # COUNT samples over the partition and four seconds more: fewer than the
    # ring holds, however long the subscriber takes to come back.
    rate = COUNT / (seconds + 4)
    with DelayedLink(workdir, delay=None) as link:
        endpoint = f"tcp://{link.PUBLISHER_ADDRESS}:7640"
        start_publisher(processes, [source], endpoint, prefix=link.on_publishing_host())
        subscriber = start_subscriber(processes, endpoint, "--as", local, prefix=link.on_subscribing_host())
        wait_until(lambda: stats_of(subscriber), "a first --stats line")  # joined after the first sample
        warm_up(source, local)
        writer = steady_writer(processes, source, COUNT, rate, 1)
        wait_until(lambda: sum(e > 0 for e in events(local)) >= rate / 2, "samples flowing")
        link.partition(True)
        time.sleep(seconds)
        link.partition(False)
        wait_for_exit(writer, "the writer to finish")
        all_arrived(source, local, f"every sample after a {seconds} s partition")
        line = everything_accounted(subscriber, source, local)
    assert line["lost"] == 1, line  # the one written before it joined
    print(f"{seconds} s partition at {rate:.0f} samples/s: {line['written']} written, none lost in it, "
          f"{line['replays']} replays; "
          + "; ".join(l for l in errors_of(subscriber).splitlines() if "answer" in l))


def newest_event(stream):
    """The event of the newest sample in STREAM's ring, however often it
    went round (the node before the head); None before the first."""
    with open(stream + ".#", "rb") as f:
        region = f.read()
    head, first = struct.unpack_from("<II", region)
    (node_size,) = struct.unpack_from("<I", region, 80)
    nodes = (len(region) - first) // node_size
    newest = head - node_size if head != first else first + (nodes - 1) * node_size
    (size,) = struct.unpack_from("<I", region, newest)
    return struct.unpack_from("<i", region, newest + 16 + 32)[0] if size >= 36 else None


# The suite's partition is twice a ring of samples long at 1 kHz; set
# QUORVEL_LONG_PARTITION_S=60 (and some patience) for the minute-long one.
LONG_PARTITION_S = float(os.environ.get("QUORVEL_LONG_PARTITION_S", "8"))


def test_a_partition_longer_than_the_ring_loses_nothing_and_data_flow_soon_after_it(workdir, processes):
    """The publisher keeps the samples in memory for its retention: what the
    ring lost during the partition is replayed from there, paced, and the
    data flow again about a second after the link is back."""
    need_network_namespaces()
    source, local = os.path.join(workdir, "source"), os.path.join(workdir, "local")
    mark(source, 0)
    rate, seconds = 1000, LONG_PARTITION_S
    count = int(rate * (seconds + 6))
    with DelayedLink(workdir, delay=None) as link:
        endpoint = f"tcp://{link.PUBLISHER_ADDRESS}:7640"
        start_publisher(processes, [source], endpoint, prefix=link.on_publishing_host())
        subscriber = start_subscriber(processes, endpoint, "--as", local, prefix=link.on_subscribing_host())
        wait_until(lambda: stats_of(subscriber), "a first --stats line")  # joined after the first sample
        warm_up(source, local)
        warm = len(events(local))
        writer = steady_writer(processes, source, count, rate, 1)
        wait_until(lambda: (newest_event(local) or 0) >= 500, "samples flowing")
        link.partition(True)
        time.sleep(seconds)
        at_heal = newest_event(local)
        link.partition(False)
        healed = time.monotonic()
        wait_until(lambda: newest_event(local) != at_heal, "samples after the partition", seconds=60)
        flowing_after = time.monotonic() - healed
        wait_for_exit(writer, "the writer to finish")
        wait_until(lambda: newest_event(local) == count, "the last sample", seconds=60)
        wait_until(lambda: stats_of(subscriber) and stats_of(subscriber)[-1]["written"] == warm + count,
                   "a --stats line with every sample written", seconds=60)
        line = stats_of(subscriber)[-1]
    # Every sample written since the join, none counted lost but the one
    # written before it; the accounting is exact (tested on its own).
    assert line["lost"] == 1, line
    assert line["replays"] >= 1, line
    print(f"{seconds:.0f} s partition at {rate} samples/s ({count} samples, the ring holds 4096): "
          f"{line['written']} written, {line['lost'] - 1} lost in it, {line['replays']} replays; "
          f"data again {flowing_after:.2f} s after the heal")


def test_resume_requests_are_bounded_and_go_to_the_asker_only(workdir, processes):
    zmq = pytest.importorskip("zmq", reason="pyzmq (Debian: python3-zmq) makes the hostile peer")
    source, local = os.path.join(workdir, "source"), os.path.join(workdir, "local")
    mark(source, 0)
    wait_for_exit(steady_writer(processes, source, 2000, 100000, 1, label="before"), "samples in the ring")
    publisher, endpoint = start_publisher(processes, [source], "ipc://" + workdir + "/requests")
    subscriber = start_subscriber(processes, endpoint, "--as", local)
    wait_until(lambda: stats_of(subscriber), "a first --stats line")
    warm_up(source, local)
    context = zmq.Context()
    try:
        requests = context.socket(zmq.DEALER)
        requests.connect(endpoint)
        requests.send_multipart([b"streams"])
        assert requests.poll(5000), "no streams reply"
        reply = requests.recv_multipart()
        version, _, _, run = struct.unpack("<HHIQ", reply[1])
        topic = struct.pack("<Q", _fnv(source.encode()))
        data = context.socket(zmq.DEALER)
        data.connect(endpoint + ".data")
        other = context.socket(zmq.DEALER)  # subscribed, never asks
        other.connect(endpoint + ".data")
        other.send_multipart([b"subscribe", topic])

        def resume(resume_id, number, run_id=run, size=40):
            fixed = struct.pack("<HHIQQQQ", version, 0, resume_id, struct.unpack("<Q", topic)[0], run_id, number, 0)
            data.send_multipart([b"resume", fixed[:size]])

        # Malformed: refused without a marker.
        resume(900, 1, size=39)
        resume(901, 1 << 32)  # a number no writer uses
        resume(902, 1, run_id=0)
        # A hundred asks for the whole stream: a few replays, each at most
        # what the ring holds, the rest refused as too many.
        for i in range(1, 101):
            resume(i, 1)
        markers, replayed = {}, 0
        deadline = time.monotonic() + 10
        # Until a second passes with nothing more (or ten in all).
        while time.monotonic() < deadline and (data.poll(1000) or not markers):
            if not data.poll(0):
                continue
            message = data.recv_multipart()
            if message[0] == b"resumed":
                _, status, resume_id, _, _, _, _ = struct.unpack("<HHIQQQQ", message[1])
                markers[resume_id] = status
            elif len(message) == 3 and len(message[1]) >= 4:
                replayed += struct.unpack_from("<H", message[1], 2)[0]  # the envelope's count of samples
        other_got = 0
        while other.poll(200):
            other.recv_multipart()
            other_got += 1
    finally:
        context.destroy(linger=0)
    assert publisher.poll() is None, errors_of(publisher)
    assert not {900, 901, 902} & set(markers), markers
    started = [i for i, s in markers.items() if s == 0]
    assert 1 <= len(started) <= 8, markers  # RESUMES_PER_WINDOW per peer and stream
    assert all(s in (0, 1, 4) for s in markers.values()), markers  # replaying, live, too many
    # Each replay ends with a marker "live"; a later ask replaces an earlier
    # one, so at most every started replay sent the ring's samples.
    assert replayed <= len(started) * 4096, replayed
    # The real subscriber lost nothing, and the other peer got no replay:
    # at most the live samples, which the warm-up made a few.
    everything_accounted(subscriber, source, local)
    assert other_got < 100, other_got


def _fnv(data):
    h = 0xCBF29CE484222325
    for b in data:
        h = ((h ^ b) * 0x100000001B3) & 0xFFFFFFFFFFFFFFFF
    return h


@pytest.mark.parametrize("file", ["same", "made anew"])
def test_a_subscriber_and_its_publisher_both_started_again_resume_on_the_same_file(workdir, processes, file):
    """Both killed, five samples written meanwhile: the second subscriber
    finds its position kept in the local stream, of the first publisher's
    run, and the second run reads the same file, so it asks for the five
    by number and gets them from the ring. A stream made anew in between
    has numbers of its own: the subscriber starts afresh, the samples
    written before it joined counted lost."""
    source, local = os.path.join(workdir, "source"), os.path.join(workdir, "local")
    mark(source, 0)
    bind = "ipc://" + workdir + "/requests"
    first_publisher, endpoint = start_publisher(processes, [source], bind, label="publisher-1")
    first = start_subscriber(processes, endpoint, "--as", local, label="subscriber-1")
    wait_until(lambda: stats_of(first), "a first --stats line")
    warm_up(source, local)
    all_arrived(source, local, "the warm-up's samples")
    written_by_first = len(events(local))
    processes.stop(first, signal.SIGKILL)
    processes.stop(first_publisher, signal.SIGKILL)
    old_file = None
    if file == "made anew":
        # Held open until the new file exists, so that it cannot get the
        # old one's inode (device and inode are what tell the file).
        old_file = open(source + ".#", "rb")
        os.remove(source + ".#")
    for event in range(1, 6):  # written between the two runs
        mark(source, event)
    if old_file:
        old_file.close()
    start_publisher(processes, [source], bind, label="publisher-2")
    second = start_subscriber(processes, endpoint, "--as", local, label="subscriber-2")
    wait_until(lambda: stats_of(second), "the second subscriber's first --stats line")
    warm_up(source, local, first=-2000)
    got = events(local)[written_by_first:]
    wait_until(lambda: stats_of(second) and stats_of(second)[-1]["written"] == len(events(local)) - written_by_first,
               "the second subscriber's --stats line with everything it wrote")
    line = stats_of(second)[-1]
    if file == "same":
        # The five first, once, in order, then the warm-up's.
        assert got[:5] == [1, 2, 3, 4, 5], got
        assert line["lost"] == 0, line
        assert line["replays"] >= 1, line
        assert "resuming " + local + " after sample" in errors_of(second), errors_of(second)
    else:
        assert not set(range(1, 6)) & set(got), got
        assert line["lost"] == 5, line
        assert "resuming" not in errors_of(second), errors_of(second)
