"""quorvel.record(): a Python program that writes a described float32 stream
and records itself in the same process; the file as libxdf reads it."""
import os
import sys
import threading
import time

import pytest

from recorder_support import libxdf_load, mark, publish, stop, verify

PYTHON_DIR = os.environ.get("QUORVEL_PYTHON_DIR")
if not PYTHON_DIR:
    pytest.skip("the quorvel package is not built", allow_module_level=True)
sys.path.insert(0, PYTHON_DIR)
import numpy as np  # noqa: E402
import quorvel  # noqa: E402

LABELS = ["Fp1", "Fp2", "C3", "Cz", "C4", "P3", "P4", "Oz"]


def wait_for_reader(stream):
    for _ in range(1000):
        if quorvel.info(stream)["slots_live"] > 0:
            return
        threading.Event().wait(0.01)
    pytest.fail("the recorder did not open " + stream)


def test_a_script_records_itself(workdir):
    stream = os.path.join(workdir, "EEG")
    out = os.path.join(workdir, "self.xdf")
    writer = quorvel.Writer(stream, items=8, format="float32", labels=LABELS, units="uV", type="EEG", rate=250)
    stop = threading.Event()
    result = {}
    recording = threading.Thread(target=lambda: result.update(quorvel.record(out, [stream], stop=stop)))
    recording.start()
    wait_for_reader(stream)
    rows = np.arange(100 * 8, dtype=np.float32).reshape(100, 8) / 4
    events = np.zeros(100, np.int32)
    events[::25] = 7
    writer.write_chunk(rows, events=events)
    stop.set()
    recording.join(timeout=60)
    assert not recording.is_alive()
    assert result["streams"] == [{"stream": stream, "samples": 100, "events": 4, "keep_alives_skipped": 0, "other_layout": 0, "lost": 0}]

    status, doc = verify(out)
    assert status == 0
    loaded = {s["name"]: s for s in libxdf_load(out)}
    assert loaded["EEG"]["channel_format"] == "float32"
    assert loaded["EEG"]["labels"] == [[label, "uV"] for label in LABELS]
    assert np.array_equal(np.array(loaded["EEG"]["channels"], np.float32).T, rows)
    assert loaded["EEG-events"]["channels"] == [[7, 7, 7, 7]]


def test_a_script_appends_to_its_recording_and_the_stream_goes_on(workdir):
    # Written while no recorder runs: the append takes them from the ring.
    stream = os.path.join(workdir, "EEG")
    out = os.path.join(workdir, "session.xdf")
    writer = quorvel.Writer(stream, items=2, rate=100)
    rows = np.arange(300 * 2, dtype=np.int32).reshape(300, 2)
    for part in range(3):
        stop = threading.Event()
        result = {}
        recording = threading.Thread(
            target=lambda: result.update(quorvel.record(out, stream, stop=stop, append=part > 0)))
        recording.start()
        wait_for_reader(stream)
        writer.write_chunk(rows[part * 100:part * 100 + 50])
        stop.set()
        recording.join(timeout=60)
        assert not recording.is_alive()
        writer.write_chunk(rows[part * 100 + 50:part * 100 + 100])
    status, doc = verify(out)
    assert status == 0
    eeg = [s for s in doc["streams"] if s["name"] == "EEG"]
    assert [(s["samples"], s["first_sample_number"], s["last_sample_number"]) for s in eeg] == [(250, 1, 250)]
    loaded = [s for s in libxdf_load(out) if s["name"] == "EEG"]
    assert np.array_equal(np.array(loaded[0]["channels"]).T, rows[:250])


def test_record_refuses_what_it_cannot_take(workdir):
    stream = os.path.join(workdir, "S")
    quorvel.Writer(stream, items=1)
    out = os.path.join(workdir, "x.xdf")
    # A bare name is the stream of that name in /tmp, as quorvel record
    # takes it (one that exists nowhere: nothing is made there).
    bare = "quorvel-test-missing-%d-%s" % (os.getpid(), os.path.basename(workdir))
    cases = [
        (dict(path=out, sources=os.path.join(workdir, "missing"), duration=1), FileNotFoundError,
         os.path.join(workdir, "missing.#")),
        (dict(path=out, sources=[stream, bare], duration=1), FileNotFoundError, "/tmp/%s.#" % bare),
        (dict(path=out, sources=bare + ".#", duration=1), FileNotFoundError, "/tmp/%s.#" % bare),
        (dict(path=out, sources=[], duration=1), ValueError, None),
        (dict(path=out, sources=42, duration=1), TypeError, None),
        (dict(path=out, sources=stream, duration=-1), ValueError, None),
        (dict(path=out, sources=stream, duration=0), ValueError, None),
        (dict(path=out, sources=stream, duration=1, stop=3), TypeError, None),
        (dict(path=out, sources=stream, duration=1, session=7), TypeError, None),
    ]
    for kwargs, error, filename in cases:
        with pytest.raises(error) as raised:
            quorvel.record(**kwargs)
        if filename is not None:
            assert raised.value.filename == filename, (kwargs, raised.value)
            assert "there is no stream " + filename[:-2] in str(raised.value), raised.value
        assert not os.path.exists(out), kwargs
    # Appending to a recording that is not there: the file is named, as
    # for a stream that is not.
    with pytest.raises(FileNotFoundError) as raised:
        quorvel.record(out, stream, duration=1, append=True)
    assert raised.value.filename == out and "there is no recording " + out in str(raised.value), raised.value
    assert not os.path.exists(out)
    open(out, "w").close()
    with pytest.raises(FileExistsError):
        quorvel.record(out, stream, duration=0.1)
    assert quorvel.record(out, stream, duration=0.1, force=True)["path"] == out


def test_a_script_records_a_publishers_stream(workdir):
    stream = os.path.join(workdir, "Markers")
    mark(stream, 0)
    publisher, endpoint = publish(workdir, [stream])
    out = os.path.join(workdir, "remote.xdf")
    stop_recording = threading.Event()
    result = {}
    recording = threading.Thread(target=lambda: result.update(
        quorvel.record(out, [endpoint + stream], stop=stop_recording)))
    recording.start()
    try:
        # Marked until the recording has run past one clock offset interval;
        # the first ones may come before the recorder has reached the publisher.
        deadline = time.monotonic() + 6
        last = 0
        while time.monotonic() < deadline:
            last += 1
            mark(stream, last)
            time.sleep(0.05)
        time.sleep(0.5)  # the last markers on their way
    finally:
        stop_recording.set()
        recording.join(timeout=60)
        stop(publisher)
    assert not recording.is_alive()
    [summary] = result["streams"]
    assert summary["stream"] == endpoint + stream and summary["lost"] == 0, summary
    status, doc = verify(out)
    assert status == 0, doc
    [recorded] = doc["streams"]
    assert len(recorded["clock_offsets"]) >= 2 and all("uncertainty" in o for o in recorded["clock_offsets"])
    [loaded] = libxdf_load(out)
    codes = loaded["channels"][0]
    assert codes == list(range(last - len(codes) + 1, last + 1)) and len(codes) == summary["samples"] > 0, codes
