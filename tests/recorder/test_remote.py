"""Recording the streams of a `quorvel publish` whose monotonic clock is
shifted by a known amount (a time namespace) and runs fast (a clock-rate
shim): the Samples carry the publisher's own stamps, the ClockOffset chunks
give, at a collection time of the stream's own clock, the offset that takes
its stamps to the recorder's clock, within the uncertainty the footer gives
beside each; Debian's libxdf and the field's Python loader's method both
place every sample at its true time by them."""
import os
import socket
import struct
import subprocess
import sys
import time
import xml.etree.ElementTree as ElementTree

import pytest

from recorder_support import (TOOL, WRITER, libxdf_load, mark, publish, quorvel, run_writer, stop,
                              synchronised_as_the_python_loader_does, verify, wait_until, xdf_raw)

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "bridge"))
from bridge_support import fast_clock, samples  # noqa: E402

SHIFT_S = 100000
PPM = 50.0
RATE = PPM * 1e-6
SHIFTED = ["unshare", "--time", "--monotonic", str(SHIFT_S), "--fork", "--kill-child=SIGTERM"]
# ClockOffset chunks at least this often (the recorder's default).
OFFSET_INTERVAL = 5.0
# The recording runs this long after the publisher answered: past two
# intervals of the periodic ClockOffset chunks.
RECORD_SECONDS = 11.0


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


def test_a_shifted_fast_publishers_samples_are_placed_at_their_true_times_by_every_reader(workdir):
    if os.geteuid() != 0:
        pytest.skip("a time namespace needs root")
    probe = subprocess.run([*SHIFTED, "true"], capture_output=True, text=True)
    if probe.returncode != 0:
        pytest.skip("no time namespace here: " + probe.stderr.strip())
    # The publisher's clock: ours shifted by SHIFT_S, then PPM fast from
    # ANCHOR of the shifted clock. A stamp S of it was taken at truth(S) of
    # ours (the recorder's).
    anchor = time.monotonic_ns() + SHIFT_S * 10**9
    prefix = [*fast_clock(PPM, anchor), *SHIFTED]

    def truth(stamp):
        return (stamp * 1e9 + anchor * RATE) / (1 + RATE) / 1e9 - SHIFT_S

    markers, eeg, local = (os.path.join(workdir, n) for n in ("Markers", "EEG", "Local"))
    mark(markers, 0)
    mark(local, 0)
    run_writer(eeg, 8, 4, 1000, 0)
    publisher, endpoint = publish(workdir, [markers, eeg], prefix=prefix)
    out = os.path.join(workdir, "remote.xdf")
    recorder, log = start_recording(workdir, out, endpoint, local)
    writer = None
    try:
        # Connected once the subscriber inside has its first estimate.
        wait_until(lambda: recorder.poll() is None and "publisher run" in open(log.name).read(),
                   "the recorder to reach the publisher")
        connected = time.monotonic()
        writer = subprocess.Popen([*prefix, *map(str, [WRITER, eeg, 8, 4, 1000, 9000, 10, 10])], stdout=subprocess.PIPE,
                                  stderr=subprocess.PIPE, text=True)
        # Each marker's true moment lies between two readings of the
        # recorder's clock (this process's, outside the namespace).
        moments = {}
        for event in range(1, 21):
            before = time.monotonic()
            mark(markers, event, prefix=prefix)
            moments[event] = (before, time.monotonic())
            time.sleep(0.2)
        for event in (1, 2):
            mark(local, event)
        output, errors = writer.communicate(timeout=120)
        assert writer.returncode == 0, errors
        base = int(output.split()[1])
        time.sleep(max(0.0, connected + RECORD_SECONDS - time.monotonic()))

        # Stopped once the file holds every sample (verify reads the file as
        # far as it is written, footers or not).
        def all_there():
            counts = {s["name"]: s["samples"] for s in verify(out)[1]["streams"]}
            return counts.get("EEG") == 9000 and counts.get("Markers") == 20 and counts.get("Local") == 2

        wait_until(all_there, "every sample in the file")
    finally:
        if writer is not None and writer.poll() is None:
            writer.kill()
        stop(recorder)
        stop(publisher)
    doc = recorded(recorder, log, out)
    ours = {s["name"]: s for s in doc["streams"]}
    assert set(ours) == {"Markers", "EEG", "EEG-events", "Local"}, doc
    assert ours["EEG"]["samples"] == 9000 and ours["EEG"]["lost"] == 0, ours["EEG"]
    assert ours["Markers"]["samples"] == 20 and ours["Local"]["samples"] == 2
    raw = {s["name"]: s for s in xdf_raw(out).values()}
    assert [round(s * 1000) - base for s in raw["EEG"]["stamps"]] == list(range(9000))

    # Each offset at a collection time of the stream's clock: the true
    # offset there (the recorder's time minus the stream's), within its
    # uncertainty; the first before the stream's first samples, then at
    # least every OFFSET_INTERVAL (of the recorder's clock, which the
    # stream's runs RATE ahead of).
    widest = spacing = 0.0
    for name in ("Markers", "EEG", "EEG-events", "Local"):
        offsets = ours[name]["clock_offsets"]
        assert len(offsets) >= 2, (name, offsets)
        times = [o["time"] for o in offsets]
        assert times == sorted(times), (name, times)
        # (A round of probes late by half a second on a busy machine still
        # passes; one after the interval, as the 6 s there were, does not.)
        assert max(b - a for a, b in zip(times, times[1:])) <= OFFSET_INTERVAL + 0.5, (name, times)
        spacing = max([spacing] + [b - a for a, b in zip(times, times[1:])])
        assert raw[name]["first_offset_chunk"] < raw[name]["first_samples_chunk"], name
        assert [list(o) for o in raw[name]["clock_offsets"]] == [[o["time"], o["offset"]] for o in offsets], name
        for o in offsets:
            if name == "Local":  # the recorder's own clock
                assert o["offset"] == 0 and o["uncertainty"] == 0, o
                continue
            assert 0 < o["uncertainty"] < 0.1, o
            # (Give or take the clock shim's truncation to the nanosecond.)
            assert abs(o["offset"] - (truth(o["time"]) - o["time"])) <= o["uncertainty"] + 1e-8, (name, o)
            widest = max(widest, o["uncertainty"])
    # A remote stream's header: created when the publisher sent its first
    # sample, by the publisher's clock; from the host its address names.
    for name in ("Markers", "EEG", "EEG-events"):
        info = ElementTree.fromstring(raw[name]["header"])
        assert info.findtext("hostname") in ("127.0.0.1", "::ffff:127.0.0.1"), name
        created = float(info.findtext("created_at"))
        first = truth(raw[name]["stamps"][0])
        assert first - 0.001 <= truth(created) <= first + 30, (name, truth(created), first)
    # A local stream's offsets (0: the writer's clock is the recorder's) at
    # the recorder's times around its samples.
    local_times = [o["time"] for o in ours["Local"]["clock_offsets"]]
    assert local_times[0] <= raw["Local"]["stamps"][0] + 1 and local_times[-1] >= raw["Local"]["stamps"][-1], local_times

    loaded = libxdf_load(out)
    assert loaded is not None, "libxdf could not load " + out
    theirs = {s["name"]: s for s in loaded}
    assert {name: len(s["stamps"]) for name, s in theirs.items()} == {name: s["samples"] for name, s in ours.items()}
    for name in ours:
        assert [[o["time"], o["offset"]] for o in ours[name]["clock_offsets"]] == theirs[name]["clock_offsets"], name
    assert theirs["Markers"]["channels"][0] == list(range(1, 21))

    # Every sample at its true time: by libxdf, which takes for each stamp
    # the offset collected last before it (off by at most the drift over an
    # interval), and as the Python loader fits them (a line: the drift is
    # one), each within 1 ms; libxdf within the drift's bound besides.
    errors = {"libxdf": 0.0, "python loader": 0.0}
    for name in ("Markers", "EEG", "EEG-events"):
        true_times = [truth(s) for s in raw[name]["stamps"]]
        fitted = synchronised_as_the_python_loader_does(raw[name]["stamps"], raw[name]["clock_offsets"])
        errors["libxdf"] = max([errors["libxdf"]] + [abs(a - b) for a, b in zip(theirs[name]["stamps"], true_times)])
        errors["python loader"] = max([errors["python loader"]] + [abs(a - b) for a, b in zip(fitted, true_times)])
    print("largest error of a sample's time: libxdf %.6f ms, the Python loader's method %.6f ms" %
          (errors["libxdf"] * 1000, errors["python loader"] * 1000))
    assert errors["python loader"] <= 0.001 and errors["libxdf"] <= 0.001, errors
    assert errors["libxdf"] <= RATE * spacing + widest + 1e-6, errors
    for name in ("Local",):
        assert theirs[name]["stamps"] == raw[name]["stamps"]
        assert synchronised_as_the_python_loader_does(raw[name]["stamps"], raw[name]["clock_offsets"]) == raw[name]["stamps"]
    # The model of the clocks holds: each marker's true time between the
    # readings of our clock around its writing (the stamp truncates to the
    # millisecond).
    for code, stamp in zip(theirs["Markers"]["channels"][0], raw["Markers"]["stamps"]):
        before, after = moments[code]
        assert before - 0.001 <= truth(stamp) <= after, (code, stamp, moments[code])

    # The events file's onsets are on the recorder's clock: from the local
    # stream's first sample, which that clock stamped.
    tsv = os.path.join(workdir, "remote_events.tsv")
    exported = quorvel("export", out, "--events", "Markers", "-o", tsv, "--onset-zero", "Local")
    assert exported.returncode == 0, exported.stderr
    zero = raw["Local"]["stamps"][0]
    rows = [line.split("\t") for line in open(tsv).read().splitlines()[1:]]
    assert [int(r[2]) for r in rows] == list(range(1, 21))
    for r, stamp in zip(rows, raw["Markers"]["stamps"]):
        assert abs(float(r[0]) - (truth(stamp) - zero)) <= widest + 2e-6, (r, truth(stamp) - zero)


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
