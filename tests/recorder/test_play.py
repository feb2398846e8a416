"""quorvel play and quorvel.play: a recording played back into streams, read
by a recorder and by readers, holds every value, event and original stamp
that was recorded, in order, on the recorded schedule; loops, seeks, pauses,
lossless readers and refusals."""
import os
import signal
import struct
import subprocess
import sys
import threading
import time

import pytest

import xdf_bytes
from recorder_support import TOOL, WAIT_SECONDS, quorvel, run_writer, start_recorder, stop_recorder, wait_until

PYTHON_DIR = os.environ.get("QUORVEL_PYTHON_DIR")
if PYTHON_DIR:
    sys.path.insert(0, PYTHON_DIR)
    import numpy as np  # noqa: E402
    import quorvel as qv  # noqa: E402
# Most tests read with the package; the tool's own test runs without it (the
# sanitizers' builds have no package).
needs_package = pytest.mark.skipif(not PYTHON_DIR, reason="the quorvel package is not built")

# 3 s of 8 channels at 1 kHz; QUORVEL_PLAY_SECONDS=20 for the full session by hand.
SAMPLES = int(float(os.environ.get("QUORVEL_PLAY_SECONDS", "3")) * 1000)
CHANNELS = 8
LABELS = ["Fp1", "Fp2", "C3", "Cz", "C4", "P3", "P4", "Oz"]
MARKER_AT = list(range(13, SAMPLES, 97))   # ms after the first sample
NOTE_AT = list(range(40, SAMPLES, 333))
EEG_EVENT_EVERY = 250


def quantile(values, q):
    values = sorted(values)
    return values[min(len(values) - 1, int(q * len(values)))] if values else 0


@pytest.fixture(scope="module")
def recording(tmp_path_factory):
    """A recording made as a live session makes one: an 8-channel float32
    stream at 1 kHz with events, and a marker stream, written with stamps 1
    ms apart (values: random bit patterns, NaNs and all) and recorded by
    quorvel record. Returns (path, base, rows, eeg events, markers)."""
    workdir = str(tmp_path_factory.mktemp("play-recording"))
    eeg, markers = os.path.join(workdir, "EEG"), os.path.join(workdir, "Markers")
    w = qv.Writer(eeg, items=CHANNELS, format="float32", labels=LABELS, units="uV", type="EEG", rate=1000,
                  source_id="amp-1")
    m = qv.Writer(markers, items=0, rate=0, type="Markers")
    notes = os.path.join(workdir, "Notes")
    n = qv.Writer(notes, format="string", rate=0, type="Markers")
    out = os.path.join(workdir, "session.xdf")
    recorder = start_recorder(out, eeg, markers, notes)
    rows = np.random.default_rng(7).integers(0, 2**32, (SAMPLES, CHANNELS), dtype=np.uint32).view(np.float32)
    events = [i // EEG_EVENT_EVERY + 1 if i % EEG_EVENT_EVERY == 1 else 0 for i in range(SAMPLES)]
    base = qv.now_ms() - SAMPLES
    marks = iter(MARKER_AT)
    next_mark = next(marks)
    note_texts = {t: note_texts_of(t) for t in NOTE_AT}
    for i in range(SAMPLES):
        w.write(rows[i], events[i], timestamp_ms=base + i)
        if i == next_mark:
            m.write(None, 1000 + i, timestamp_ms=base + i)
            next_mark = next(marks, -1)
        if i in note_texts:
            n.write(note_texts[i], 7 if i % 2 else 0, timestamp_ms=base + i)
        if i % 500 == 499:
            time.sleep(0.05)  # a ring and more of slack for the recorder
    w.close()
    m.close()
    n.close()
    time.sleep(0.3)
    status, err = stop_recorder(recorder)
    assert status == 0, err
    return out, base, rows, events, [(t, 1000 + t) for t in MARKER_AT]


def note_texts_of(t):
    k = NOTE_AT.index(t)
    return "trial %d: Stimulus \u00e9\u6f22 \U0001f600 %s" % (k, "x" * (k * 37 % 300))


def read_all(reader, until_count, got, stop):
    while len(got["origin"]) < until_count and not stop.is_set():
        chunk = reader.read_chunk(512, timeout=0.05)
        got["origin"].extend(int(x) for x in chunk.origin_ms)
        got["receive"].extend(int(x) for x in chunk.receive_ms)
        got["events"].extend(int(x) for x in chunk.events)
        got["numbers"].extend(int(x) for x in chunk.numbers)
        if chunk.items is not None and len(chunk.origin_ms):
            got["items"].append(np.array(chunk.items, copy=True))
    got["lost"] = reader.lost


def start_readers(streams, counts):
    """A reader thread per stream, each reading COUNT samples (or until stopped)."""
    stop = threading.Event()
    results, threads = [], []
    for stream, count in zip(streams, counts):
        got = {"origin": [], "receive": [], "events": [], "numbers": [], "items": [], "lost": 0}
        reader = qv.Reader(stream)
        t = threading.Thread(target=read_all, args=(reader, count, got, stop), daemon=True)
        t.start()
        results.append(got)
        threads.append(t)
    return results, threads, stop


def wait_for_stream(stream, process=None):
    def made():
        assert process is None or process.poll() is None, process.communicate()
        return os.path.exists(stream + ".#")
    wait_until(made, "the player to make " + stream)


@needs_package
def test_a_replay_holds_every_value_event_and_stamp_on_the_recorded_schedule(recording, tmp_path):
    path, base, rows, events, markers = recording
    out = str(tmp_path)
    eeg, mk = os.path.join(out, "EEG"), os.path.join(out, "Markers")
    notes = os.path.join(out, "Notes")
    player = subprocess.Popen([TOOL, "play", path, "--dir", out, "--paused"], stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, text=True)
    for stream in (eeg, mk, notes):
        wait_for_stream(stream, player)
    # Declared before any sample: the layout and description as recorded.
    header = qv.Reader(eeg).header
    assert (header.items, header.item_size, header.sampling_rate) == (CHANNELS, 4, 1000)
    replay = os.path.join(out, "replay.xdf")
    recorder = start_recorder(replay, eeg, mk, notes)
    got, threads, stop = start_readers([eeg, mk], [SAMPLES, len(markers)])
    started_ms = qv.now_ms()
    player.send_signal(signal.SIGUSR1)
    _, err = player.communicate(timeout=SAMPLES / 1000 + WAIT_SECONDS)
    assert player.returncode == 0, err
    for t in threads:
        t.join(WAIT_SECONDS)
    stop.set()
    status, rec_err = stop_recorder(recorder)
    assert status == 0, rec_err
    assert "%d samples" % (SAMPLES + len(markers) + len(NOTE_AT)) in err, err

    # The replay's recording holds, byte for byte, what the first one held.
    first, again = xdf_bytes.read(path), xdf_bytes.read(replay)
    assert set(again) == {"EEG", "EEG-events", "Markers", "Notes", "Notes-events"}
    for name in again:
        assert again[name]["stamps"] == first[name]["stamps"], name
        assert again[name]["values"] == first[name]["values"], name
    assert again["EEG"]["values"] == [r.tobytes() for r in rows]
    assert [v.decode() for v in again["Notes"]["values"]] == [note_texts_of(t) for t in NOTE_AT]

    # The readers: every sample once, in order, its original stamp kept.
    eeg_got, mk_got = got
    assert eeg_got["lost"] == 0 and mk_got["lost"] == 0
    assert eeg_got["origin"] == [(base + i) & 0xFFFFFFFF for i in range(SAMPLES)]
    assert eeg_got["events"] == events
    assert np.concatenate(eeg_got["items"]).tobytes() == rows.tobytes()
    assert mk_got["origin"] == [base + t for t, _ in markers]
    assert mk_got["events"] == [e for _, e in markers]
    assert eeg_got["numbers"] == sorted(eeg_got["numbers"])
    # Never early against the schedule (which began after the signal).
    assert all(r >= started_ms + (o - base) for r, o in zip(eeg_got["receive"], eeg_got["origin"]))

    # The timing, printed: against the recorded intervals, and between streams.
    rec = eeg_got["receive"]
    interval_error = [abs((rec[i + 1] - rec[i]) - 1) for i in range(len(rec) - 1)]
    eeg_delay = {o: r - o for o, r in zip(eeg_got["origin"], rec)}
    between = [abs((r - o) - eeg_delay[o]) for o, r in zip(mk_got["origin"], mk_got["receive"])]
    print("replay timing (ms, receive stamps, 1 ms resolution): interval error p99 %d max %d; between streams p99 %d "
          "max %d; player: %s" % (quantile(interval_error, 0.99), max(interval_error), quantile(between, 0.99),
                                  max(between), err.strip().splitlines()[-1]))


@needs_package
def test_speed_two_plays_in_half_the_time_and_never_early(recording, tmp_path):
    path, base, _, _, _ = recording
    out = str(tmp_path)
    eeg = os.path.join(out, "EEG")
    with qv.Player(path, directory=out, streams=["EEG"], speed=2, start=0.5, end=2.5, paused=True) as player:
        got, threads, _ = start_readers([eeg], [2001])
        started_ms = qv.now_ms()
        player.resume()
        assert player.wait(WAIT_SECONDS)
        threads[0].join(WAIT_SECONDS)
        status = player.status()
    got = got[0]
    assert got["origin"] == [base + 500 + i for i in range(2001)]
    assert status["streams"] == [{"recorded": os.path.join(os.path.dirname(path), "EEG"), "stream": eeg,
                                  "samples": 2001, "events": 8, "events_not_played": 0}]
    excess = [r - started_ms - (o - base - 500) / 2 for r, o in zip(got["receive"], got["origin"])]
    assert min(excess) >= -1, "a sample came before its time at speed 2"
    # At speed 1 the second half would be at least 500 ms behind this.
    assert quantile(excess[1000:], 0.5) < 500, quantile(excess[1000:], 0.5)
    print("speed 2: median lateness %.1f ms in the second second, intervals %s ms" %
          (quantile(excess[1000:], 0.5), sorted(set(np.diff(got["receive"]).tolist()))))


@needs_package
def test_a_loop_starts_every_lap_with_its_marker(recording, tmp_path):
    path, base, _, _, _ = recording
    out = str(tmp_path)
    eeg, laps = os.path.join(out, "EEG"), os.path.join(out, "PlayMarkers")
    span = 200  # samples: 0 .. 0.199 s
    with qv.Player(path, directory=out, streams=["EEG"], loop=True, end=0.199, speed=4, paused=True) as player:
        got, threads, stop = start_readers([eeg, laps], [3 * span, 3])
        player.resume()
        threads[1].join(WAIT_SECONDS)
        threads[0].join(WAIT_SECONDS)
    stop.set()
    eeg_got, lap_got = got
    assert lap_got["events"] == [1, 2, 3]
    assert eeg_got["origin"][:3 * span] == [base + i for _ in range(3) for i in range(span)]
    # Each lap's marker is written before the lap's first sample.
    firsts = [eeg_got["receive"][k * span] for k in range(3)]
    assert all(m <= f for m, f in zip(lap_got["receive"], firsts))


@needs_package
def test_pause_writes_nothing_and_seek_goes_on_from_there(recording, tmp_path):
    path, base, _, _, _ = recording
    out = str(tmp_path)
    eeg = os.path.join(out, "EEG")
    seek_to = SAMPLES - 500  # ms: what is left fits in a ring for the reader that reads at the end
    player = qv.Player(path, directory=out, streams="EEG", paused=True)
    reader = qv.Reader(eeg)
    time.sleep(0.2)
    assert reader.read_chunk(10, timeout=0).origin_ms.size == 0
    assert player.status()["paused"] and player.status()["samples"] == 0
    player.seek(seek_to / 1000)
    player.resume()
    first = reader.read(timeout=WAIT_SECONDS)
    assert first.origin_ms == base + seek_to
    player.pause()
    wait_until(lambda: player.status()["paused"], "the player to pause")
    written = player.status()["samples"]
    time.sleep(0.2)
    assert player.status()["samples"] == written
    player.resume()
    assert player.wait(WAIT_SECONDS)
    assert player.status()["samples"] == SAMPLES - seek_to
    numbers = []
    while (chunk := reader.read_chunk(1000, timeout=0)).origin_ms.size:
        numbers.extend(chunk.origin_ms.tolist())
    assert [first.origin_ms] + numbers == [base + i for i in range(seek_to, SAMPLES)]


@needs_package
def test_play_in_process_returns_its_summary(recording, tmp_path):
    path, _, _, _, markers = recording
    result = qv.play(path, directory=str(tmp_path), speed=0, rename={"EEG": "Replayed"})
    by_stream = {s["stream"]: s for s in result["streams"]}
    assert by_stream[os.path.join(str(tmp_path), "Replayed")]["samples"] == SAMPLES
    assert by_stream[os.path.join(str(tmp_path), "Markers")]["events"] == len(markers)
    assert result["finished"] and result["scheduled"] == 0


@needs_package
def test_a_reader_that_joins_late_is_never_lapped_at_speed_zero_lossless(tmp_path):
    """A file of another recorder (no description of its own), 20 000 samples:
    a slow reader from the start and one that joins later both get every
    sample from where they began, none lost."""
    count = 20000
    path = str(tmp_path / "other.xdf")
    values = np.arange(count * 4, dtype=np.int32).reshape(count, 4)
    xdf_bytes.write(path, [(xdf_bytes.stream_header("Other", 4, "int32", 500, labels=["a", "b", "c", "d"]),
                            [(100.0 + i / 500, values[i].tobytes()) for i in range(count)])])
    out = str(tmp_path)
    stream = os.path.join(out, "Other")
    player = qv.Player(path, directory=out, speed=0, lossless=True, paused=True)
    assert qv.Reader(stream).header.items == 4
    early = qv.Reader(stream)
    player.resume()
    got_early = []
    late, got_late = None, []
    while len(got_early) < count:
        chunk = early.read_chunk(200, timeout=WAIT_SECONDS)
        got_early.extend(chunk.items[:, 0].tolist())
        time.sleep(0.001)
        if late is None and len(got_early) > 5000:
            late = qv.Reader(stream)
        if late is not None:
            c = late.read_chunk(50, timeout=0)
            if c.items is not None:
                got_late.extend(c.items[:, 0].tolist())
    assert player.wait(WAIT_SECONDS)
    while (c := late.read_chunk(1000, timeout=0)).origin_ms.size:
        got_late.extend(c.items[:, 0].tolist())
    assert early.lost == 0 and late.lost == 0
    assert got_early == values[:, 0].tolist()
    assert got_late and got_late == values[count - len(got_late):, 0].tolist()
    assert player.status()["reader_waits"] > 0
    # Stamps of another recorder's clock keep their milliseconds.
    assert qv.Reader(stream).header.sampling_rate == 500


@needs_package
def test_a_remote_stream_plays_on_the_recorder_clock_by_its_clock_offsets(tmp_path):
    """Stream B's clock is 100 s behind the recorder's: its ClockOffset
    chunks (collection times on its own clock) say +100 s. Each of its
    samples goes out between the samples of stream A that come before and
    after it on the recorder's clock, as the order of the receive stamps
    shows (the player writes in timeline order, however late)."""
    path = str(tmp_path / "two-clocks.xdf")
    a = [(1000.0 + i / 10, struct.pack("<h", i)) for i in range(10)]
    b = [(900.0 + 0.05 + i / 5, struct.pack("<h", 100 + i)) for i in range(5)]
    # And text markers as another recorder stores them: a string channel.
    cues = [(1000.33, "go \u2192 left".encode()), (1000.71, b"stop")]
    xdf_bytes.write(path, [(xdf_bytes.stream_header("A", 1, "int16", 10), a),
                           (xdf_bytes.stream_header("B", 1, "int16", 5), b),
                           (xdf_bytes.stream_header("Cues", 1, "string", 0, stream_type="Markers"),
                            [(t, xdf_bytes.string_value(v)) for t, v in cues])],
                    offsets={1: [(900.0, 100.0), (901.0, 100.0)]})
    out = str(tmp_path)
    with qv.Player(path, directory=out, speed=4, paused=True) as player:
        readers = [qv.Reader(os.path.join(out, name)) for name in ("A", "B")]
        cue_reader = qv.Reader(os.path.join(out, "Cues"))
        assert cue_reader.header.format == "string" and cue_reader.header.items == len(cues[0][1])
        player.resume()
        assert player.wait(WAIT_SECONDS)
    assert [s.items for s in iter(lambda: cue_reader.read(timeout=0), None)] == [v.decode() for _, v in cues]
    got = [r.read_chunk(100, timeout=0) for r in readers]
    assert got[0].items[:, 0].tolist() == list(range(10)) and got[1].items[:, 0].tolist() == [100 + i for i in range(5)]
    receive_a = got[0].receive_ms.tolist()
    for i, r in enumerate(got[1].receive_ms.tolist()):
        # B's sample i is at 1000.05 + 0.2 i: after A's 2i, before A's 2i + 1.
        assert receive_a[2 * i] <= r <= receive_a[2 * i + 1], (i, r, receive_a)
    assert got[1].origin_ms.tolist() == [round(t * 1000) for t, _ in b]


@needs_package
def test_ctrl_c_stops_cleanly_with_a_summary(recording, tmp_path):
    path = recording[0]
    player = subprocess.Popen([TOOL, "play", path, "--dir", str(tmp_path)], stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, text=True)
    wait_for_stream(os.path.join(str(tmp_path), "EEG"), player)
    player.send_signal(signal.SIGINT)
    _, err = player.communicate(timeout=WAIT_SECONDS)
    assert player.returncode == 0, err
    assert "quorvel play: stopped at" in err and "EEG" in err
    # The streams stay, and nobody writes them: another play may.
    done = quorvel("play", path, "--dir", str(tmp_path), "--speed", "0")
    assert done.returncode == 0, done.stderr


@needs_package
def test_a_stream_a_live_writer_owns_is_refused_unless_forced(recording, tmp_path):
    path = recording[0]
    out = str(tmp_path)
    eeg = os.path.join(out, "EEG")
    writer = qv.Writer(eeg, items=2)
    writer.write([1, 2])
    done = quorvel("play", path, "--dir", out, "--speed", "0")
    assert done.returncode == 1 and "is written by a live writer" in done.stderr, done.stderr
    with pytest.raises(OSError):
        qv.play(path, directory=out, speed=0)
    done = quorvel("play", path, "--dir", out, "--speed", "0", "--force")
    assert done.returncode == 0, done.stderr
    assert qv.Reader(eeg).header.items == CHANNELS
    writer.write([3, 4])  # the old writer writes on into the removed file, unharmed
    writer.close()


@needs_package
def test_refusals(recording, tmp_path):
    path = recording[0]
    out = str(tmp_path)
    # What the recording cannot give fails (1); a command line play does not
    # take is refused before the file is read (2).
    cases = [
        ([path, "--streams", "Nope"], 1, "holds no stream Nope"),
        ([path, "--as", "Nope=X"], 1, "no stream Nope is played"),
        ([path, "--as", "EEG"], 2, "give it as NAME=LOCAL"),
        ([path, "--as", "EEG=Same", "--as", "Markers=Same"], 1, "would both play into"),
        ([path, "--from", "2", "--to", "1"], 2, "ends before it starts"),
        ([path, "--from", "100"], 1, "no samples between"),
    ]
    for args, status, message in cases:
        done = quorvel("play", *args, "--dir", out, "--speed", "0")
        assert done.returncode == status and message in done.stderr, (args, done.returncode, done.stderr)
    for streams in (42, [42]):
        with pytest.raises(TypeError, match="^streams must be"):
            qv.play(path, directory=out, speed=0, streams=streams)
    assert not os.path.exists(os.path.join(out, "EEG.#"))


def test_files_it_cannot_play_are_refused_and_a_name_is_never_a_path(tmp_path):
    out = str(tmp_path)
    hostile = str(tmp_path / "hostile.xdf")
    xdf_bytes.write(hostile, [(xdf_bytes.stream_header("..", 1, "int16", 100), [(1.0, b"\1\0")])])
    doubles = str(tmp_path / "doubles.xdf")
    xdf_bytes.write(doubles, [(xdf_bytes.stream_header("D", 1, "double64", 100), [(1.0, b"\0" * 8)])])
    far = str(tmp_path / "far.xdf")
    xdf_bytes.write(far, [(xdf_bytes.stream_header("F", 1, "int16", 100), [(1.0, b"\1\0"), (9e11, b"\2\0")])])
    nan = str(tmp_path / "nan.xdf")
    xdf_bytes.write(nan, [(xdf_bytes.stream_header("N", 1, "int16", 100), [(1.0, b"\1\0"), (float("nan"), b"\2\0")])])
    wide = str(tmp_path / "wide.xdf")
    xdf_bytes.write(wide, [(xdf_bytes.stream_header("W", 700, "int32", 100), [(1.0, b"\0" * 2800)])])
    cases = [
        ([far], "more than a hundred years from the first"),
        ([nan], "has no usable time stamp"),
        ([wide], "does not fit in a sample record"),
        ([os.path.join(out, "missing.xdf")], "cannot read"),
        ([hostile], "give it one with --as"),
        ([doubles], "has no item format here"),
    ]
    for args, message in cases:
        done = quorvel("play", *args, "--dir", out, "--speed", "0")
        assert done.returncode == 1 and message in done.stderr, (args, done.stderr)
    assert not os.path.exists(os.path.join(out, "...#"))
    assert [f for f in os.listdir(out) if f.endswith(".#")] == []
    done = quorvel("play", hostile, "--dir", out, "--as", "..=Fine", "--speed", "0")
    assert done.returncode == 0, done.stderr
    assert os.path.exists(os.path.join(out, "Fine.#"))


def test_the_tool_alone_plays_pauses_and_resumes_what_it_recorded(tmp_path):
    """quorvel record, quorvel play --paused, SIGUSR1 to start, to pause and
    to go on, a second quorvel record of the replay: the two files hold the
    same samples, byte for byte (no package needed)."""
    work = str(tmp_path)
    eeg, markers = os.path.join(work, "EEG"), os.path.join(work, "Markers")
    run_writer(eeg, 8, 4, 1000, 0, description=("float32", "EEG"))
    run_writer(markers, 0, 4, 0, 0)
    first = os.path.join(work, "first.xdf")
    recorder = start_recorder(first, eeg, markers)
    run_writer(eeg, 8, 4, 1000, 1500, burst=100, pause_ms=20, description=("float32", "EEG"))
    run_writer(markers, 0, 4, 0, 100, burst=10, pause_ms=20)
    time.sleep(0.3)
    assert stop_recorder(recorder)[0] == 0
    out = os.path.join(work, "out")
    os.mkdir(out)
    player = subprocess.Popen([TOOL, "play", first, "--dir", out, "--paused", "--progress"], stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, text=True)
    for name in ("EEG", "Markers"):
        wait_for_stream(os.path.join(out, name), player)
    again = os.path.join(work, "again.xdf")
    recorder = start_recorder(again, os.path.join(out, "EEG"), os.path.join(out, "Markers"))
    for _ in range(3):  # start, pause, go on
        player.send_signal(signal.SIGUSR1)
        time.sleep(0.2)
    _, err = player.communicate(timeout=WAIT_SECONDS)
    assert player.returncode == 0, err
    time.sleep(0.3)
    assert stop_recorder(recorder)[0] == 0, err
    a, b = xdf_bytes.read(first), xdf_bytes.read(again)
    assert set(a) == set(b) == {"EEG", "EEG-events", "Markers"}
    for name in a:
        assert (b[name]["stamps"], b[name]["values"]) == (a[name]["stamps"], a[name]["values"]), name
    assert "1510 samples" in err, err  # 1500 and the 10 markers among 100 (the rest keep-alives)


@needs_package
def test_an_event_that_came_with_no_sample_is_said_not_played(tmp_path):
    """A quorvel mark record in a signal stream is no sample of it: the
    recorder put its event into EEG-events at the record's own stamp, which
    no sample of EEG has, so the replay has no sample to carry it, and says
    so rather than dropping it in silence."""
    work = str(tmp_path)
    eeg = os.path.join(work, "EEG")
    writer = qv.Writer(eeg, items=2, format="int16", rate=100)
    path = os.path.join(work, "marked.xdf")
    recorder = start_recorder(path, eeg)
    base = qv.now_ms() - 60000  # a minute back: no mark made now shares a stamp with these
    for i in range(10):
        writer.write([i, -i], event=5 if i == 3 else 0, timestamp_ms=base + 10 * i)
    assert quorvel("mark", eeg, "9").returncode == 0
    assert stop_recorder(recorder)[0] == 0
    assert xdf_bytes.read(path)["EEG-events"]["values"] == [struct.pack("<i", 5), struct.pack("<i", 9)]

    out = os.path.join(work, "out")
    os.mkdir(out)
    done = quorvel("play", path, "--dir", out, "--speed", "0")
    assert done.returncode == 0, done.stderr
    assert "10 samples, 1 events" in done.stderr, done.stderr
    assert ": 1 event of its events companion came with no sample of it" in done.stderr, done.stderr
    result = qv.play(path, directory=out, speed=0)
    assert [(s["events"], s["events_not_played"]) for s in result["streams"]] == [(1, 1)]
