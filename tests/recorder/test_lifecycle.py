"""The life of a recorded local stream: one that appears after the recorder
started (named, or found by --all) is recorded from its first sample; one
removed and made anew goes on as a new stream of the file."""
import json
import os
import random
import signal
import subprocess
import sys
import tempfile
import time

import pytest

from recorder_support import (LOAD_CHECK, TOOL, WRITER, expected_value, libxdf_load, quorvel, run_writer,
                              slots_live, stop_recorder, verify, wait_until)
from test_record import lags

HERE = os.path.dirname(os.path.abspath(__file__))
WITH_PRIVATE_TMP = os.path.join(os.path.dirname(HERE), "with_private_tmp")
MODULE = os.environ.get("QUORVEL_BACKEND_MODULE", "")

SIGNAL_SAMPLES = 1000  # 2 s at 500 Hz
MARKS = 5
MODULE_MARKERS = 30

# Markers 1 to 30 through the marker module into /tmp/MarkerStream, 20 ms
# apart; "done" once the last is written.
MODULE_WRITER = """
import sys, time
sys.path.insert(0, sys.argv[1])
import _quorvel_backend as m
m.open_quorvel()
for marker in range(1, %d):
    m.send_marker(marker)
    time.sleep(0.02)
print("done", flush=True)
""" % (MODULE_MARKERS + 1)


def can_use_private_tmp():
    if not MODULE or os.geteuid() != 0:
        return False
    return subprocess.run(["unshare", "--mount", "true"], capture_output=True).returncode == 0


def record_streams_that_come_late(directory, by_all, with_module):
    """A recorder started a second before its streams: a 500 Hz signal,
    quorvel mark triggers and (WITH_MODULE) the marker module's markers in
    /tmp/MarkerStream. Every sample and marker is in the file."""
    signal_stream = os.path.join(directory, "EEG")
    marks = os.path.join(directory, "Triggers")
    named = [signal_stream, marks] + (["/tmp/MarkerStream"] if with_module else [])
    out = os.path.join(directory, "late.xdf")
    sources = ["--all", directory] if by_all else named
    recorder = subprocess.Popen([TOOL, "record", out, *sources], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                text=True)
    time.sleep(1.0)  # the lab's order: the recorder first, the stimulus program a second later
    assert recorder.poll() is None, recorder.communicate()
    writers = [subprocess.Popen(list(map(str, [WRITER, signal_stream, 8, 4, 500, SIGNAL_SAMPLES, 5, 10])),
                                stdout=subprocess.PIPE, text=True)]
    if with_module:
        writers.append(subprocess.Popen([sys.executable, "-c", MODULE_WRITER, os.path.dirname(MODULE)],
                                        stdout=subprocess.PIPE, text=True))
    for code in range(1, MARKS + 1):
        done = quorvel("mark", marks, code)
        assert done.returncode == 0, done.stderr
    for w in writers:
        assert w.wait(timeout=120) == 0
    for stream in named:
        wait_until(lambda: slots_live(stream) > 0 and lags(stream) == [0], "the recorder to read " + stream)
    status, err = stop_recorder(recorder)
    assert status == 0, err
    if not by_all:
        assert err.count("waiting for " + signal_stream) == 1, err

    status, doc = verify(out)
    assert status == 0, doc
    loaded = {s["name"]: s for s in libxdf_load(out)}
    want = {"EEG": [[expected_value(i, j) for i in range(SIGNAL_SAMPLES)] for j in range(8)],
            "EEG-events": [[i + 1 for i in range(0, SIGNAL_SAMPLES, 10)]],
            "Triggers": [list(range(1, MARKS + 1))]}
    if with_module:
        want["MarkerStream"] = [list(range(1, MODULE_MARKERS + 1))]
    got = {name: loaded[name]["channels"] if name in loaded else [] for name in want}
    # What is missing, stream by stream, says how far it went wrong.
    assert got == want, {name: (len(want[name][0]), len(got[name][0]) if got[name] else 0) for name in want}
    assert all(s.get("lost", 0) == 0 for s in doc["streams"]), doc


@pytest.mark.parametrize("by_all", [False, True], ids=["named", "all"])
def test_streams_that_appear_after_the_recorder_are_recorded_from_their_first_sample(workdir, by_all):
    if not LOAD_CHECK:
        pytest.skip("libxdf-dev is not installed: no independent reader to check against")
    if not can_use_private_tmp():
        # Without the marker module's stream, which lives in /tmp alone.
        record_streams_that_come_late(workdir, by_all, with_module=False)
        return
    keep = ":".join(os.path.dirname(p) for p in (TOOL, WRITER, MODULE, LOAD_CHECK) if p)
    done = subprocess.run([WITH_PRIVATE_TMP, sys.executable, "-c",
                           "import sys; sys.path.insert(0, sys.argv[1]); import test_lifecycle; "
                           "test_lifecycle.inside_private_tmp(sys.argv[2] == 'all')", HERE,
                           "all" if by_all else "named"],
                          capture_output=True, text=True, timeout=300, env=dict(os.environ, QUORVEL_KEEP_PATHS=keep))
    assert done.returncode == 0, done.stdout[-4000:] + done.stderr[-4000:]


def inside_private_tmp(by_all):
    assert not os.path.exists("/tmp/MarkerStream.#"), "not a private /tmp"
    # --all over /tmp itself, where the marker module's stream lives.
    record_streams_that_come_late("/tmp", by_all, with_module=True)


FIRST_FILE, SECOND_FILE = 2000, 3500


def record_a_first_file_and_remove_it(workdir, by_all):
    """A recorder of the stream S (by name or by --all) that has read its
    first file, FIRST_FILE samples, now removed: (stream, out, recorder)."""
    stream = os.path.join(workdir, "S")
    out = os.path.join(workdir, "out.xdf")
    run_writer(stream, 8, 4, 1000, 0)
    recorder = start_recorder_of(out, stream, ["--all", workdir] if by_all else [stream])
    run_writer(stream, 8, 4, 1000, FIRST_FILE, burst=50, pause_ms=10)
    wait_until(lambda: lags(stream) == [0], "the recorder to read the first file")
    done = quorvel("rm", "--force", stream)
    assert done.returncode == 0, done.stderr
    return stream, out, recorder


@pytest.mark.parametrize("by_all", [False, True], ids=["named", "all"])
def test_a_stream_removed_and_made_anew_goes_on_as_a_new_stream(workdir, by_all):
    # A stimulus program restarted with a fresh stream: quorvel rm, then a
    # new writer. The new file's samples follow the old one's last sample
    # under a new stream id, and none is missing.
    stream, out, recorder = record_a_first_file_and_remove_it(workdir, by_all)
    run_writer(stream, 8, 4, 1000, SECOND_FILE, burst=50, pause_ms=10)
    wait_until(lambda: lags(stream) == [0], "the recorder to read the new file")
    status, err = stop_recorder(recorder)
    assert status == 0, err
    assert "made anew" in err, err

    status, doc = verify(out)
    signal_streams = [s for s in doc["streams"] if s["name"] == "S"]
    assert [s["samples"] for s in signal_streams] == [FIRST_FILE, SECOND_FILE], (status, doc)
    assert status == 0 and doc["whole"] and all(s["lost"] == 0 for s in signal_streams), doc
    assert signal_streams[0]["id"] != signal_streams[1]["id"]
    loaded = [s for s in libxdf_load(out) if s["name"] == "S"]
    assert [s["channels"] for s in loaded] == [[[expected_value(i, j) for i in range(n)] for j in range(8)]
                                               for n in (FIRST_FILE, SECOND_FILE)]


MIDDLE_FILE = 300


@pytest.mark.parametrize("by_all", [False, True], ids=["named", "all"])
def test_a_file_made_and_removed_again_at_once_is_recorded_or_said(workdir, by_all):
    # Made anew twice well within the one-second look at the name: the
    # middle file, written whole and removed at once, is either recorded (the
    # recorder opened it as it appeared) or said to be missing, never left out
    # unsaid; the files before and after it are recorded whole.
    stream, out, recorder = record_a_first_file_and_remove_it(workdir, by_all)
    run_writer(stream, 8, 4, 1000, MIDDLE_FILE, burst=MIDDLE_FILE, pause_ms=0)
    assert quorvel("rm", "--force", stream).returncode == 0
    run_writer(stream, 8, 4, 1000, SECOND_FILE, burst=500, pause_ms=1)
    wait_until(lambda: slots_live(stream) > 0 and lags(stream) == [0], "the recorder to read the last file")
    status, err = stop_recorder(recorder)
    assert status == 0, err

    status, doc = verify(out)
    counts = [s["samples"] for s in doc["streams"] if s["name"] == "S"]
    said = "1 file made under the name and removed again before the recorder could open it" in err
    assert counts == ([FIRST_FILE, SECOND_FILE] if said else [FIRST_FILE, MIDDLE_FILE, SECOND_FILE]), (counts, err)
    assert status == 0 and all(s["lost"] == 0 for s in doc["streams"]), doc


def start_recorder_of(out, stream, sources):
    """quorvel record OUT SOURCES, returned once it reads STREAM."""
    recorder = subprocess.Popen([TOOL, "record", out, *sources], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                text=True)
    wait_until(lambda: slots_live(stream) > 0 or recorder.poll() is not None, "the recorder to open " + stream)
    assert recorder.poll() is None, recorder.communicate()
    return recorder


APPEND_KILLS = 20


def latest_number(stream):
    done = quorvel("info", "--json", stream)
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout)["latest_sample_number"]


def test_a_recorder_killed_at_random_moments_and_appended_to_a_second_later_loses_nothing(workdir):
    # 1 kHz, whose ring holds some 4 s: a recorder started again a second
    # after a kill finds every sample it had not recorded still there.
    stream = os.path.join(workdir, "EEG")
    out = os.path.join(workdir, "session.xdf")
    run_writer(stream, 8, 4, 1000, 0)
    writer = subprocess.Popen(list(map(str, [WRITER, stream, 8, 4, 1000, 10**7, 10, 10])), stdout=subprocess.PIPE,
                              text=True)
    try:
        base = int(writer.stdout.readline().split()[1])
        rng = random.Random(32)
        for round_ in range(APPEND_KILLS + 1):
            args = ["--sync-interval", "0.2"] + (["--append"] if round_ > 0 else [])
            recorder = start_recorder_of(out, stream, [stream, *args])
            if round_ == APPEND_KILLS:
                break
            time.sleep(rng.uniform(0.05, 1.2))
            recorder.send_signal(signal.SIGKILL)
            recorder.communicate(timeout=30)
            assert libxdf_load(out) is not None, "libxdf could not load the file after kill %d" % round_
            time.sleep(1.0)
        writer.kill()
        writer.communicate()
        written = latest_number(stream)
        wait_until(lambda: lags(stream) == [0], "the recorder to read the last samples")
        status, err = stop_recorder(recorder)
        assert status == 0, err
    finally:
        if writer.poll() is None:
            writer.kill()
            writer.communicate()

    status, doc = verify(out)
    assert status == 0, doc
    eeg = [s for s in doc["streams"] if s["name"] == "EEG"]
    assert len(eeg) == 1, doc  # one stream id throughout
    assert (eeg[0]["lost"], eeg[0]["gap_count"], eeg[0]["last_sample_number"]) == (0, 0, written), eeg
    loaded = [s for s in libxdf_load(out) if s["name"] == "EEG"]
    assert len(loaded) == 1
    # Sample i has the stamp base + i ms and its events channel i + 1 every tenth.
    indexes = [round(t * 1000) - base for t in loaded[0]["stamps"]]
    first = indexes[0]
    assert indexes == list(range(first, written)), "missing or twice: %d of %d" % (
        len(set(range(first, written)) - set(indexes)), len(indexes))
    assert first == eeg[0]["first_sample_number"] - 1
    assert loaded[0]["channels"][3] == [expected_value(i, 3) for i in indexes]
    events = [s for s in libxdf_load(out) if s["name"] == "EEG-events"]
    assert [s["channels"] for s in events] == [[[i + 1 for i in indexes if i % 10 == 0]]]
    print("--append after %d kills: %d samples written from the first recorded one, %d in the file, %d lost" % (
        APPEND_KILLS, written - first, len(indexes), eeg[0]["lost"]))


def test_an_append_killed_and_repaired_keeps_where_the_stream_stood(workdir):
    # A marker stream of keep-alives and an event every tenth sample: the
    # file tells its sample numbers by the notes after its chunks, through a
    # finished recording, one appended to and killed, and its repair.
    stream = os.path.join(workdir, "M")
    out = os.path.join(workdir, "session.xdf")
    run_writer(stream, 0, 4, 0, 0)
    recorder = start_recorder_of(out, stream, [stream])
    run_writer(stream, 0, 4, 0, 100)
    wait_until(lambda: lags(stream) == [0], "the recorder to read the first samples")
    assert stop_recorder(recorder)[0] == 0
    run_writer(stream, 0, 4, 0, 100)  # while nothing records
    recorder = start_recorder_of(out, stream, [stream, "--append", "--sync-interval", "0.1"])
    run_writer(stream, 0, 4, 0, 100)
    wait_until(lambda: lags(stream) == [0], "the appending recorder to read")
    wait_until(lambda: [s["samples"] for s in verify(out)[1]["streams"] if s["name"] == "M"] == [30],
               "the last events in the file")
    recorder.send_signal(signal.SIGKILL)
    recorder.communicate(timeout=30)

    # Each run of signal_writer numbers its events from 1 again: 1, 11, ..., 91.
    codes = [i + 1 for i in range(0, 100, 10)] * 3
    status, doc = verify(out)
    m = [s for s in doc["streams"] if s["name"] == "M"]
    assert status == 1 and len(m) == 1 and not m[0]["footer"], doc
    # The last event stored is sample 291; the keep-alives after it the file cannot tell.
    assert (m[0]["samples"], m[0]["first_sample_number"], m[0]["last_sample_number"]) == (30, 1, 291), m
    repaired = quorvel("verify", "--repair", out)
    assert repaired.returncode == 0, repaired.stdout + repaired.stderr
    status, doc = verify(out)
    m = [s for s in doc["streams"] if s["name"] == "M"]
    assert status == 0 and len(m) == 1, doc
    assert (m[0]["samples"], m[0]["samples_seen"], m[0]["keep_alives_skipped"], m[0]["lost"],
            m[0]["last_sample_number"]) == (30, 291, 261, 0, 291), m
    # The writer wrote 300: the nine keep-alives after the last note nobody
    # counted, so the counts are lower bounds and say so.
    assert m[0]["repaired"] and m[0]["counts_lower_bounds"], m
    text = [line for line in quorvel("verify", out).stdout.splitlines() if " M (" in line]
    assert len(text) == 1 and ", at least 0 lost, 0 torn, 261 keep-alives skipped (as the recorder's last note" in text[0], text
    loaded = [s for s in libxdf_load(out) if s["name"] == "M"]
    assert [s["channels"] for s in loaded] == [[codes]]


def test_an_append_after_the_stream_was_made_anew_ends_the_old_stream_and_takes_the_new_file_whole(workdir):
    stream = os.path.join(workdir, "S")
    out = os.path.join(workdir, "session.xdf")
    run_writer(stream, 2, 4, 100, 0)
    recorder = start_recorder_of(out, stream, [stream, "--sync-interval", "0.1"])
    run_writer(stream, 2, 4, 100, 100)
    wait_until(lambda: [s["samples"] for s in verify(out)[1]["streams"] if s["name"] == "S"] == [100],
               "the samples in the file")
    recorder.send_signal(signal.SIGKILL)
    recorder.communicate(timeout=30)
    assert quorvel("rm", "--force", stream).returncode == 0
    run_writer(stream, 2, 4, 100, 150)  # the new file, before the recorder is back
    recorder = start_recorder_of(out, stream, [stream, "--append"])
    wait_until(lambda: lags(stream) == [0], "the recorder to read the new file")
    assert stop_recorder(recorder)[0] == 0
    status, doc = verify(out)
    signal_streams = [s for s in doc["streams"] if s["name"] == "S"]
    assert status == 0, doc
    assert [(s["samples"], s["first_sample_number"], s["last_sample_number"], s["lost"]) for s in signal_streams] == [
        (100, 1, 100, 0), (150, 1, 150, 0)]
    loaded = [s for s in libxdf_load(out) if s["name"] == "S"]
    assert [s["channels"] for s in loaded] == [[[expected_value(i, j) for i in range(n)] for j in range(2)]
                                               for n in (100, 150)]
