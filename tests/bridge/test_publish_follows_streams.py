"""`quorvel publish` following its streams' files as processes: a stream
that does not exist yet when the publisher starts, created later by a
writer's first marker, and a stream removed and made anew while it is
published."""
import os
import subprocess

from bridge_support import (TOOL, errors_of, header_in, mark, origin_split, samples, start_publisher,
                            start_subscriber, stats_of, wait_until, warm_up)


def events(stream):
    return [e for e, _ in samples(stream)]


def marks(stream):
    return [e for e in events(stream) if e > 0]


def wait_for_everything_written(subscriber, remote, count):
    def written():
        lines = [line for line in stats_of(subscriber) if line["remote"] == remote]
        return bool(lines) and lines[-1]["written"] == count

    wait_until(written, f"a --stats line of {remote} with its {count} samples written")
    return [line for line in stats_of(subscriber) if line["remote"] == remote][-1]


def test_a_stream_published_before_it_exists_arrives_from_its_first_marker(workdir, processes):
    present, later = os.path.join(workdir, "present"), os.path.join(workdir, "later")
    here = os.path.join(workdir, "here")
    os.mkdir(here)
    mark(present, 0)
    publisher, endpoint = start_publisher(processes, [present, later], "ipc://" + workdir + "/requests")
    assert errors_of(publisher).count("waiting for " + later) == 1, errors_of(publisher)
    subscriber = start_subscriber(processes, endpoint, "--dir", here)
    # One subscription carries both streams: once the one's samples come
    # through, the other's first marker will too.
    warm_up(present, os.path.join(here, "present"))
    assert "no stream " + later + " now; waiting for it" in errors_of(subscriber), errors_of(subscriber)
    assert not os.path.exists(later + ".#")

    for event in range(1, 6):
        mark(later, event)  # the first creates the stream, as a stimulus script does
    local = os.path.join(here, "later")
    wait_until(lambda: len(events(local)) >= 5, "the five markers of the stream made late")
    assert events(local) == [1, 2, 3, 4, 5]
    assert origin_split(header_in(local))[0] == header_in(later)
    said = errors_of(publisher)
    assert said.count("waiting for " + later) == 1 and said.count(later + " exists now") == 1, said
    assert wait_for_everything_written(subscriber, later, 5)["lost"] == 0
    assert subscriber.poll() is None and publisher.poll() is None


def test_a_stream_waited_for_then_removed_and_made_anew(workdir, processes):
    source, local = os.path.join(workdir, "source"), os.path.join(workdir, "local")
    publisher, endpoint = start_publisher(processes, [source], "ipc://" + workdir + "/requests")
    subscriber = start_subscriber(processes, endpoint, "--as", local)
    wait_until(lambda: "waiting for it" in errors_of(subscriber), "the subscriber to wait for the stream")
    warm_up(source, local)  # its first marker creates the stream
    for event in range(1, 6):
        mark(source, event)
    wait_until(lambda: marks(local)[-5:] == [1, 2, 3, 4, 5], "markers 1 to 5")

    done = subprocess.run([TOOL, "rm", "--force", source], capture_output=True, text=True, timeout=10)
    assert done.returncode == 0, done.stderr
    for event in range(11, 16):
        mark(source, event)  # a new stream under the old name
    wait_until(lambda: len(marks(local)) >= 10, "markers 11 to 15 of the new stream")
    got = events(local)
    # Every sample of the old stream, then every one of the new: nothing
    # repeated, nothing of the one among the other's.
    assert got[got.index(1):] == [1, 2, 3, 4, 5, 11, 12, 13, 14, 15], got
    assert all(e < 0 for e in got[:got.index(1)]), got
    assert errors_of(publisher).count(source + " was removed and made anew") == 1, errors_of(publisher)
    assert "began again under a new header generation" in errors_of(subscriber), errors_of(subscriber)
    assert wait_for_everything_written(subscriber, source, len(got))["lost"] == 0
    assert subscriber.poll() is None and publisher.poll() is None
