"""Recording the streams of a `quorvel publish` whose monotonic clock is
shifted by a known amount (a time namespace): the Samples carry the
publisher's own stamps, the ClockOffset chunks take them to the recorder's
clock within the uncertainty the footer gives beside each, and Debian's
libxdf loads the file with those chunks and maps the stamps by them."""
import os
import socket
import struct
import subprocess
import sys
import time

import pytest

from recorder_support import TOOL, WRITER, libxdf_load, mark, publish, quorvel, run_writer, stop, verify, wait_until

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "bridge"))
from bridge_support import samples  # noqa: E402

SHIFT_S = 12345
SHIFTED = ["unshare", "--time", "--monotonic", str(SHIFT_S), "--fork", "--kill-child=SIGTERM"]
# The recording runs this long after the publisher answered: past the
# interval of the periodic ClockOffset chunks.
RECORD_SECONDS = 7.0


def start_recording(workdir, out, *sources):
    """`quorvel record OUT SOURCES`, its stderr in a file: the process and the file."""
    log = open(os.path.join(workdir, "recorder.err"), "w+")
    return subprocess.Popen([TOOL, "record", out, *sources], stdout=subprocess.DEVNULL, stderr=log), log


def recorded(recorder, log, out):
    """What verify says of OUT, which the stopped RECORDER wrote whole."""
    assert recorder.returncode == 0, open(log.name).read()
    status, doc = verify(out)
    assert status == 0, doc
    return doc


def test_a_shifted_publishers_stamps_plus_the_recorded_offsets_are_the_true_times(workdir):
    if os.geteuid() != 0:
        pytest.skip("a time namespace needs root")
    probe = subprocess.run([*SHIFTED, "true"], capture_output=True, text=True)
    if probe.returncode != 0:
        pytest.skip("no time namespace here: " + probe.stderr.strip())
    markers, eeg, local = (os.path.join(workdir, n) for n in ("Markers", "EEG", "Local"))
    mark(markers, 0)
    mark(local, 0)
    run_writer(eeg, 8, 4, 1000, 0)
    publisher, endpoint = publish(workdir, [markers, eeg], prefix=SHIFTED)
    out = os.path.join(workdir, "remote.xdf")
    recorder, log = start_recording(workdir, out, endpoint, local)
    try:
        # Connected once the subscriber inside has its first estimate.
        wait_until(lambda: recorder.poll() is None and "publisher run" in open(log.name).read(),
                   "the recorder to reach the publisher")
        connected = time.monotonic()
        writer = subprocess.run([*SHIFTED, *map(str, [WRITER, eeg, 8, 4, 1000, 2000, 10, 10])], capture_output=True,
                                text=True, timeout=120)
        assert writer.returncode == 0, writer.stderr
        base = int(writer.stdout.split()[1])
        # Each marker's true moment lies between two readings of the
        # recorder's clock (this process's, outside the namespace).
        moments = {}
        for event in range(1, 21):
            before = time.monotonic()
            mark(markers, event, prefix=SHIFTED)
            moments[event] = (before, time.monotonic())
            time.sleep(0.05)
        for event in (1, 2):
            mark(local, event)
        time.sleep(max(0.0, connected + RECORD_SECONDS - time.monotonic()))
        # Every marker reached the publisher before the stop: the publisher
        # forwards within milliseconds, and the recorder drains its socket.
        time.sleep(0.5)
    finally:
        stop(recorder)
        stop(publisher)
    doc = recorded(recorder, log, out)
    ours = {s["name"]: s for s in doc["streams"]}
    assert set(ours) == {"Markers", "EEG", "EEG-events", "Local"}, doc
    assert ours["EEG"]["samples"] == 2000 and ours["EEG"]["lost"] == 0, ours["EEG"]
    assert ours["Markers"]["samples"] == 20 and ours["Local"]["samples"] == 2
    assert ours["Local"]["clock_offsets"] == []
    # The publisher's clock is ours plus the shift: a stamp plus the offset
    # is ours, so each offset is minus the shift, within its uncertainty.
    for name in ("Markers", "EEG", "EEG-events"):
        offsets = ours[name]["clock_offsets"]
        assert len(offsets) >= 2, (name, offsets)
        assert [o["time"] for o in offsets] == sorted(o["time"] for o in offsets)
        for o in offsets:
            assert 0 < o["uncertainty"] < 0.1, o
            assert abs(o["offset"] + SHIFT_S) <= o["uncertainty"] + 1e-9, o
    assert offsets[-1]["time"] - offsets[0]["time"] >= 5.0, offsets

    loaded = libxdf_load(out)
    assert loaded is not None, "libxdf could not load " + out
    theirs = {s["name"]: s for s in loaded}
    assert {name: len(s["stamps"]) for name, s in theirs.items()} == {name: s["samples"] for name, s in ours.items()}
    for name in ("Markers", "EEG", "EEG-events"):
        assert [[o["time"], o["offset"]] for o in ours[name]["clock_offsets"]] == theirs[name]["clock_offsets"], name
    widest = max(o["uncertainty"] for o in ours["Markers"]["clock_offsets"])
    applied = {o["offset"] for o in ours["Markers"]["clock_offsets"]}

    # libxdf adds one of the recorded offsets to each stamp: taken off again,
    # what is left is the publisher's own TIMESTAMPORIG, in seconds.
    def raw(stamp, offsets):
        candidates = [stamp - o for o in offsets]
        return min(candidates, key=lambda c: abs(c * 1000 - round(c * 1000)))

    origins = {event: orig for event, orig in samples(markers) if event > 0}
    codes = theirs["Markers"]["channels"][0]
    assert codes == list(range(1, 21))
    for code, stamp in zip(codes, theirs["Markers"]["stamps"]):
        assert abs(raw(stamp, applied) * 1000 - origins[code]) < 1e-6, (code, stamp, origins[code])
        before, after = moments[code]
        # Mapped: within the moment's bracket, give or take the offset's
        # uncertainty and the stamp's millisecond, which truncates.
        assert before - widest - 0.001 <= stamp <= after + widest, (code, stamp, moments[code])
    eeg_offsets = {o["offset"] for o in ours["EEG"]["clock_offsets"]}
    stamps = [round(raw(s, eeg_offsets) * 1000) - base for s in theirs["EEG"]["stamps"]]
    assert stamps == list(range(2000))

    # The events file's onsets are on the recorder's clock: from the local
    # stream's first sample, which that clock stamped.
    tsv = os.path.join(workdir, "remote_events.tsv")
    exported = quorvel("export", out, "--events", "Markers", "-o", tsv, "--onset-zero", "Local")
    assert exported.returncode == 0, exported.stderr
    zero = min(orig for event, orig in samples(local) if event > 0) / 1000
    rows = [line.split("\t") for line in open(tsv).read().splitlines()[1:]]
    assert [int(r[2]) for r in rows] == list(range(1, 21))
    for r in rows:
        true_onset = origins[int(r[2])] / 1000 - SHIFT_S - zero
        assert abs(float(r[0]) - true_onset) <= widest + 1e-6, (r, true_onset)


def test_a_stream_the_publisher_does_not_publish_ends_the_recording(workdir):
    stream = os.path.join(workdir, "Markers")
    mark(stream, 0)
    publisher, endpoint = publish(workdir, [stream])
    try:
        out = os.path.join(workdir, "missing.xdf")
        done = quorvel("record", out, endpoint + os.path.join(workdir, "Other"), "--duration", "30")
    finally:
        stop(publisher)
    assert done.returncode == 1, done.stderr
    assert "publishes no stream " + os.path.join(workdir, "Other") in done.stderr, done.stderr
    status, doc = verify(out)
    assert status == 0 and doc["streams"] == [], doc


def test_a_publisher_restarted_on_the_same_stream_goes_on_in_one_stream_with_nothing_lost(workdir):
    """The new run reads the same file: the recorder's subscriber resumes it
    where the last run left, markers written while it was down included."""
    stream = os.path.join(workdir, "Markers")
    mark(stream, 0)
    # A port of its own for both runs: the recorder knows the publisher by it.
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        port = probe.getsockname()[1]
    publisher, endpoint = publish(workdir, [stream], port=port)
    out = os.path.join(workdir, "restart.xdf")
    recorder, log = start_recording(workdir, out, endpoint + stream)
    try:
        for run in (1, 2):
            wait_until(lambda: recorder.poll() is None and open(log.name).read().count("publisher run ") >= run,
                       "the recorder to reach publisher run %d" % run)
            for event in range(100 * run + 1, 100 * run + 11):
                mark(stream, event)
                time.sleep(0.05)
            time.sleep(0.5)  # the last markers on their way
            stop(publisher)
            if run == 1:
                for event in range(151, 156):  # written while no publisher runs
                    mark(stream, event)
                publisher, _ = publish(workdir, [stream], port=port)
    finally:
        stop(recorder)
        stop(publisher)
    doc = recorded(recorder, log, out)
    streams = [s for s in doc["streams"] if s["name"] == "Markers"]
    assert len(streams) == 1, doc
    assert streams[0]["clock_offsets"] and all("uncertainty" in o for o in streams[0]["clock_offsets"]), streams[0]
    loaded = libxdf_load(out)
    assert loaded is not None and len(loaded) == 1, loaded
    codes = [int(c) for c in loaded[0]["channels"][0]]
    # Every marker from the first one recorded on, in order, once: the
    # recording begins when it begins, the restart loses nothing.
    everything = list(range(101, 111)) + list(range(151, 156)) + list(range(201, 211))
    assert codes == everything[everything.index(codes[0]):], codes


def test_a_hostile_publishers_layout_and_stamps_leave_a_file_every_reader_loads(workdir):
    pytest.importorskip("zmq", reason="pyzmq (Debian: python3-zmq) makes the hostile publisher")
    from test_bridge_hostile import HEADER, HostilePublisher, data_message
    name = "/tmp/hostile-stream"  # the publisher's name for it: nothing is made under it here
    # A header that declares more items than a record holds.
    header = HEADER.replace(b'value="0"', b'value="4"').replace(b'bytes="0" items="0"', b'bytes="400000" items="100000"')
    hostile = HostilePublisher(workdir, [name], header=header, tcp=True)
    out = os.path.join(workdir, "hostile.xdf")
    recorder = None
    try:
        recorder, log = start_recording(workdir, out, hostile.endpoint + name)
        identity = hostile.subscriber_identity()
        record = bytearray(2604)
        struct.pack_into("<7i", record, 20, 640, 1, 1234, 7, 640, 4, 0)  # NMAXITEMS .. ITEM_SIZE, first item
        samples_sent = [(bytes(record), time.clock_gettime_ns(time.CLOCK_MONOTONIC)),  # a whole record
                        (bytes(record[:20]), time.clock_gettime_ns(time.CLOCK_MONOTONIC)),  # too short for a stamp
                        (bytes(record), -5)]  # sent at a time no clock has
        for sequence, (data, sent_ns) in enumerate(samples_sent, start=1):
            message = data_message(name, 1, sequence, [(2604, len(data), sequence, data)], sent_ns=sent_ns)
            hostile.data.send_multipart([identity, *message])
        time.sleep(1.0)
    finally:
        if recorder is not None:
            stop(recorder)
        hostile.close()
    doc = recorded(recorder, log, out)
    loaded = libxdf_load(out)
    assert loaded is not None, "libxdf could not load " + out
    streams = {s["name"]: s for s in doc["streams"]}
    assert streams["x"]["channel_count"] == 640, streams  # what a record holds of the items declared
    theirs = {s["name"]: s for s in loaded}
    assert {n: len(s["stamps"]) for n, s in theirs.items()} == {n: s["samples"] for n, s in streams.items()}
    assert theirs["x"]["channel_count"] == 640 and len(theirs["x"]["channels"]) == 640
