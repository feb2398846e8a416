"""quorvel record and verify: what writers wrote is what the file holds, as
our reader and Debian's libxdf read it; refusals; cut files."""
import json
import os
import re
import signal
import socket
import struct
import time
import xml.etree.ElementTree as ElementTree
from xml.sax.saxutils import escape as xml_escape

import pytest

import xdf_bytes

from recorder_support import (expected_value, libxdf_load, mark, quorvel, run_writer, slots_live, start_recorder,
                              stop_recorder, synchronised_as_the_python_loader_does, verify, wait_until, xdf_marker_fixture,
                              xdf_raw)

COUNT = 500

# Streams as writers declare them: items, item size, rate, and the channel
# format the recording must give them.
LAYOUTS = [
    pytest.param(0, 4, 256, "int32", id="markers"),
    pytest.param(8, 4, 1000, "int32", id="8xint32"),
    pytest.param(4, 2, 500, "int16", id="4xint16"),
    pytest.param(3, 1, 100, "int16", id="3xuint8"),  # XDF has no uint8: widened, every value kept
    pytest.param(64, 4, 1000, "int32", id="64xint32"),
]


@pytest.mark.parametrize("items,item_size,rate,channel_format", LAYOUTS)
def test_every_sample_is_recorded_as_written(workdir, items, item_size, rate, channel_format):
    stream = os.path.join(workdir, "S")
    out = os.path.join(workdir, "out.xdf")
    run_writer(stream, items, item_size, rate, 0)  # the stream, declared, before the recorder opens it
    recorder = start_recorder(out, stream)
    base = run_writer(stream, items, item_size, rate, COUNT, burst=50, pause_ms=5)
    status, err = stop_recorder(recorder)
    assert status == 0, err

    stamps = [(base + i) / 1000 for i in range(COUNT)]
    event_indexes = [i for i in range(COUNT) if i % 10 == 0]
    if items == 0:
        # Only the non-zero events; the keep-alives counted in the footer.
        want = {"S": (1, [stamps[i] for i in event_indexes], [[i + 1 for i in event_indexes]])}
    else:
        want = {"S": (items, stamps, [[expected_value(i, j) for i in range(COUNT)] for j in range(items)]),
                "S-events": (1, [stamps[i] for i in event_indexes], [[i + 1 for i in event_indexes]])}

    status, doc = verify(out)
    assert status == 0, doc
    assert doc["whole"]
    by_name = {s["name"]: s for s in doc["streams"]}
    assert set(by_name) == set(want)
    main = by_name["S"]
    assert main["samples_seen"] == COUNT and main["lost"] == 0 and main["torn"] == 0
    assert main["keep_alives_skipped"] == (COUNT - len(event_indexes) if items == 0 else 0)
    assert main["channel_format"] == channel_format
    for name, (channels, want_stamps, _) in want.items():
        assert by_name[name]["samples"] == len(want_stamps)
        assert by_name[name]["channel_count"] == channels
        assert by_name[name]["first_timestamp"] == want_stamps[0]
        assert by_name[name]["last_timestamp"] == want_stamps[-1]

    loaded = libxdf_load(out)
    assert loaded is not None, "libxdf could not load the recording"
    got = {s["name"]: s for s in loaded}
    assert set(got) == set(want)
    for name, (channels, want_stamps, want_values) in want.items():
        assert got[name]["channel_count"] == channels
        assert got[name]["stamps"] == pytest.approx(want_stamps, abs=1e-9)
        assert got[name]["channels"] == want_values


def test_refusals_leave_no_file(workdir):
    stream = os.path.join(workdir, "S")
    run_writer(stream, 2, 4, 100, 1)
    out = os.path.join(workdir, "out.xdf")
    # A command line that names what is not there, or that is no command
    # line of record, exits 2; one that cannot be done, 1.
    cases = [
        ([out, os.path.join(workdir, "missing"), "--no-wait"], 2, "there is no stream " + os.path.join(workdir, "missing")),
        ([out, "tcp://127.0.0.1/S"], 2, "give the publisher as tcp://HOST:PORT"),
        ([out, "tcp://127.0.0.1:99999/S"], 2, "is no port"),
        ([out, "ipc:///tmp/requests"], 2, "only tcp://"),
        ([out], 2, "name a stream"),
        ([out, "--all", os.path.join(workdir, "no-such-directory")], 1, "cannot read the directory"),
        # Nothing to go on with: the way out is to record without --append.
        ([out, "--append"], 1, "there is no recording " + out + " to go on with (no such file); record without appending"),
        ([out, stream, "--append"], 1, "there is no recording " + out + " to go on with"),
    ] + [([out, stream, "--duration", bad], 2, '"%s" is no duration: give seconds above 0' % bad)
         for bad in ("0", "-1", "abc", "1e400", "nan", "")]
    for args, status, says in cases:
        done = quorvel("record", *args, *([] if "--duration" in args else ["--duration", "1"]))
        assert done.returncode == status, (args, done.stderr)
        assert says in done.stderr and len(done.stderr) < 400, done.stderr
        assert not os.path.exists(out), args

    with open(out, "w") as f:
        f.write("precious")
    done = quorvel("record", out, stream, "--duration", "0.2")
    assert done.returncode == 1 and "exists already" in done.stderr, done.stderr
    assert open(out).read() == "precious"
    done = quorvel("record", out, stream, "--duration", "0.2", "--force")
    assert done.returncode == 0, done.stderr


def chunk_ends(path, tag=None):
    """The byte offsets where the chunks of PATH end (after the magic), or
    only those of chunks with TAG."""
    data = open(path, "rb").read()
    ends, at = [], 4
    while at < len(data):
        width = data[at]
        length = int.from_bytes(data[at + 1:at + 1 + width], "little")
        chunk_tag = int.from_bytes(data[at + 1 + width:at + 3 + width], "little")
        at += 1 + width + length
        if tag is None or chunk_tag == tag:
            ends.append(at)
    return data, ends


def test_cut_files_are_reported_and_repaired(workdir):
    stream = os.path.join(workdir, "S")
    out = os.path.join(workdir, "out.xdf")
    run_writer(stream, 4, 4, 1000, 0)
    recorder = start_recorder(out, stream, args=["--sync-interval", "0.05"])
    run_writer(stream, 4, 4, 1000, 2000, burst=100, pause_ms=20)
    assert stop_recorder(recorder)[0] == 0
    data, ends = chunk_ends(out)
    assert ends[-1] == len(data)
    whole_count = verify(out)[1]["streams"][0]["samples"]
    assert whole_count == 2000
    assert verify(out)[1]["no_samples_from"] == []

    libxdf_inside = []
    # The last three chunks are the two footers and a boundary: every cut below
    # leaves a footer out.
    for cut in sorted({ends[len(ends) // 2], ends[-4], ends[len(ends) // 2] + 7, ends[-3] + 20, len(data) - 1}):
        cut_file = os.path.join(workdir, "cut%d.xdf" % cut)
        with open(cut_file, "wb") as f:
            f.write(data[:cut])
        at_boundary = cut in ends
        status, doc = verify(cut_file)
        assert status == 1, doc
        assert not doc["whole"]
        if not at_boundary:
            assert doc["damage"].startswith("cut at byte "), doc["damage"]
            assert doc["whole_bytes"] == max(e for e in [4] + ends if e <= cut)
        samples_there = doc["streams"][0]["samples"] if doc["streams"] else 0
        loaded = libxdf_load(cut_file)
        if at_boundary:
            assert loaded is not None, "libxdf fails on a file cut between two chunks"
        else:
            libxdf_inside.append(loaded is not None)

        footed = {s["id"] for s in doc["streams"] if s["footer"]}
        repair = quorvel("verify", "--repair", cut_file)
        assert repair.returncode == 0, repair.stdout + repair.stderr
        assert open(cut_file + ".orig", "rb").read() == data[:cut]
        status, doc = verify(cut_file)
        assert status == 0, doc
        assert doc["streams"][0]["samples"] == samples_there
        assert all(s["footer"] for s in doc["streams"])
        # What the recorder skipped or missed is not in the file: a footer
        # written by repair does not state it, as 0 or otherwise.
        for s in doc["streams"]:
            unknown = {k: s[k] for k in ("keep_alives_skipped", "lost", "torn", "gap_count", "gaps")}
            if s["id"] in footed:
                assert "repaired" not in s and None not in unknown.values() and "counts_lower_bounds" not in s, s
            else:
                assert s["repaired"] and set(unknown.values()) == {None} and "counts_lower_bounds" not in s, s
        first = quorvel("verify", cut_file).stdout.split("stream 1 ")[1].split("\n")[0]
        assert ("keep-alives skipped not known" in first) == (1 not in footed), first
        assert ("0 keep-alives skipped" in first) == (1 in footed), first
        repaired = libxdf_load(cut_file)
        assert repaired is not None, "libxdf fails on a repaired file"
        assert len(repaired[0]["stamps"]) == samples_there
    print("libxdf loaded %d of %d files cut inside a chunk" % (sum(libxdf_inside), len(libxdf_inside)))


def record_thirty(workdir):
    """Stream S, 30 samples of it recorded into out.xdf: the stream, the
    file, its bytes and where its stream headers end (S and S-events)."""
    stream = os.path.join(workdir, "S")
    out = os.path.join(workdir, "out.xdf")
    run_writer(stream, 2, 4, 100, 0)
    recorder = start_recorder(out, stream)
    run_writer(stream, 2, 4, 100, 30)
    assert stop_recorder(recorder)[0] == 0
    data, header_ends = chunk_ends(out, tag=2)
    assert len(header_ends) == 2
    return stream, out, data, header_ends


def test_a_file_cut_after_a_stream_header_is_repaired_without_that_stream(workdir):
    _, _, data, header_ends = record_thirty(workdir)
    for n, cut in enumerate(header_ends):
        cut_file = os.path.join(workdir, "header%d.xdf" % n)
        with open(cut_file, "wb") as f:
            f.write(data[:cut])
        assert verify(cut_file)[0] == 1
        repair = quorvel("verify", "--repair", cut_file)
        assert repair.returncode == 0, repair.stdout + repair.stderr
        status, doc = verify(cut_file)
        assert status == 0, doc
        # The stream whose header was the last chunk had no samples: left out.
        assert [s["name"] for s in doc["streams"]] == (["S"] if n == 1 else [])
        loaded = libxdf_load(cut_file) if doc["streams"] else []
        assert loaded is not None, "libxdf fails on a repaired file"


def test_a_recording_killed_before_its_first_stream_is_not_whole(workdir):
    """The FileHeader goes in with the first chunks: a recorder killed while
    its stream had nothing to record leaves the magic alone, which verify
    calls cut and libxdf loads as no streams; a repair makes it whole. One
    stopped in order writes its FileHeader as it ends."""
    stream = os.path.join(workdir, "S")
    run_writer(stream, 2, 4, 100, 0)
    for how, whole in ((signal.SIGKILL, False), (signal.SIGTERM, True)):
        out = os.path.join(workdir, "out%d.xdf" % how)
        recorder = start_recorder(out, stream)
        time.sleep(0.3)
        assert stop_recorder(recorder, how)[0] == (-signal.SIGKILL if how == signal.SIGKILL else 0)
        status, doc = verify(out)
        assert doc["whole"] == whole and status == (0 if whole else 1), doc
        assert libxdf_load(out) == []
        if not whole:
            assert "before it wrote anything" in doc["damage"], doc["damage"]
            repair = quorvel("verify", "--repair", out)
            assert repair.returncode == 0, repair.stdout + repair.stderr
            assert verify(out)[0] == 0


def test_files_made_beside_a_recording_never_go_through_a_planted_link(workdir):
    """A symbolic link planted under the name of a file the tools make beside
    a recording (the repair's copy and rebuild, the recording itself with
    --force, an export's table and sidecar) is refused or replaced, never
    written through: its target stays as it was."""
    stream, out, data, header_ends = record_thirty(workdir)
    victim = os.path.join(workdir, "victim")
    with open(victim, "wb") as f:
        f.write(b"precious")
    # Cut after the last header: the repair writes the file anew beside it.
    for planted in (".repairing", ".orig"):
        cut_file = os.path.join(workdir, "cut%s.xdf" % planted)
        with open(cut_file, "wb") as f:
            f.write(data[:header_ends[-1]])
        os.symlink(victim, cut_file + planted)
        repair = quorvel("verify", "--repair", cut_file)
        assert repair.returncode != 0, repair.stdout
        assert cut_file + planted + " exists already" in repair.stderr, repair.stderr
        assert open(victim, "rb").read() == b"precious"
        assert open(cut_file, "rb").read() == data[:header_ends[-1]], "the file changed"
        assert os.path.islink(cut_file + planted)
        # The link gone, the repair goes on (from the copy it kept, if any).
        os.unlink(cut_file + planted)
        repair = quorvel("verify", "--repair", cut_file)
        assert repair.returncode == 0, repair.stdout + repair.stderr
        assert open(cut_file + ".orig", "rb").read() == data[:header_ends[-1]]
        assert verify(cut_file)[0] == 0
    # --force replaces what is under the name, a link itself, not its target.
    linked = os.path.join(workdir, "linked.xdf")
    os.symlink(victim, linked)
    assert quorvel("record", linked, stream, "--duration", "0.2").returncode == 1
    recorder = start_recorder(linked, stream, args=["--force"])
    assert stop_recorder(recorder)[0] == 0
    assert not os.path.islink(linked) and open(victim, "rb").read() == b"precious"
    tsv = os.path.join(workdir, "sub-01_events.tsv")
    for name in (tsv, tsv[:-4] + ".json"):
        os.symlink(victim, name)
        done = quorvel("export", out, "--events", "S-events", "-o", tsv)
        assert done.returncode == 1 and "exists already" in done.stderr, done.stderr
        done = quorvel("export", out, "--events", "S-events", "-o", tsv, "--force")
        assert done.returncode == 0, done.stderr
        assert not os.path.islink(name) and open(victim, "rb").read() == b"precious"
        os.unlink(tsv)
        os.unlink(tsv[:-4] + ".json")


def test_a_recorder_stopped_by_ctrl_c_finishes_every_stream(workdir):
    streams = [os.path.join(workdir, n) for n in ("A", "B")]
    for s in streams:
        run_writer(s, 2, 4, 100, 0)
    out = os.path.join(workdir, "out.xdf")
    recorder = start_recorder(out, *streams)
    for s in streams:
        run_writer(s, 2, 4, 100, 30)
    status, err = stop_recorder(recorder, signal.SIGINT)
    assert status == 0, err
    status, doc = verify(out)
    assert status == 0
    assert sorted(s["name"] for s in doc["streams"]) == ["A", "A-events", "B", "B-events"]
    assert all(s["footer"] for s in doc["streams"])
    # The slots are given back.
    for s in streams:
        assert quorvel("info", "--json", s).returncode == 0


def test_events_export_as_bids(workdir):
    signal_stream, marker_stream = os.path.join(workdir, "EEG"), os.path.join(workdir, "Markers")
    run_writer(signal_stream, 4, 4, 1000, 0)
    run_writer(marker_stream, 0, 4, 256, 0)
    codes_stream = os.path.join(workdir, "Codes")
    mark(codes_stream, 0)
    out = os.path.join(workdir, "out.xdf")
    recorder = start_recorder(out, signal_stream, marker_stream, codes_stream)
    eeg_base = run_writer(signal_stream, 4, 4, 1000, 100)
    marker_base = run_writer(marker_stream, 0, 4, 256, 30)
    big_codes = [2147483547, -2147483548, 16777217, 16777216, -7]
    for code in big_codes:
        mark(codes_stream, code)
    assert stop_recorder(recorder)[0] == 0
    labels = os.path.join(workdir, "labels.tsv")
    with open(labels, "w") as f:
        f.write("code\tlabel\n1\tstart\n11\tgo\tignored column\n")
    zero = min(eeg_base, marker_base) / 1000

    cases = [
        # stream, --onset-zero, the events and their stamps (ms)
        ("Markers", [], [(i + 1, marker_base + i) for i in range(0, 30, 10)], zero),
        ("EEG", [], [(i + 1, eeg_base + i) for i in range(0, 100, 10)], zero),
        ("EEG-events", ["--onset-zero", "EEG"], [(i + 1, eeg_base + i) for i in range(0, 100, 10)], eeg_base / 1000),
    ]
    for n, (stream, extra, events, zero_s) in enumerate(cases):
        tsv = os.path.join(workdir, "sub-01_run-%d_events.tsv" % n)
        done = quorvel("export", out, "--events", stream, "-o", tsv, "--labels", labels, *extra)
        assert done.returncode == 0, done.stderr
        rows = [line.split("\t") for line in open(tsv).read().splitlines()]
        assert rows[0] == ["onset", "duration", "value", "trial_type"]
        want_labels = {1: "start", 11: "go"}
        assert [(int(r[2]), r[3]) for r in rows[1:]] == [(code, want_labels.get(code, "n/a")) for code, _ in events]
        for r, (_, stamp) in zip(rows[1:], events):
            assert float(r[0]) == pytest.approx(stamp / 1000 - zero_s, abs=1e-6)
            assert r[1] == "0"
        sidecar = json.load(open(tsv[:-4] + ".json"))
        assert set(sidecar) == {"onset", "duration", "value", "trial_type"}
        assert sidecar["trial_type"]["Levels"] == {"start": "event code 1", "go": "event code 11"}

    # Event codes are int32 in the file and come back exact from it and from
    # export; Debian's libxdf keeps every value as a 32-bit float, so a code
    # past 2^24 comes back rounded to the nearest float (the docs say so).
    tsv = os.path.join(workdir, "codes_events.tsv")
    done = quorvel("export", out, "--events", "Codes", "-o", tsv)
    assert done.returncode == 0, done.stderr
    assert [int(line.split("\t")[2]) for line in open(tsv).read().splitlines()[1:]] == big_codes
    as_float = [struct.unpack("<f", struct.pack("<f", code))[0] for code in big_codes]
    assert as_float[:3] == [2147483520.0, -2147483520.0, 16777216.0]
    assert {s["name"]: s for s in libxdf_load(out)}["Codes"]["channels"][0] == as_float

    refusals = [
        (["--events", "Nope", "-o", os.path.join(workdir, "x_events.tsv")], "has no stream Nope"),
        (["--events", "Markers", "-o", os.path.join(workdir, "sub-01_run-0_events.tsv")], "exists already"),
    ]
    for args, says in refusals:
        done = quorvel("export", out, *args)
        assert done.returncode == 1 and says in done.stderr, done.stderr

    # A long labels file, each label twice: every label once in the sidecar,
    # where it first comes, with the last code that has it (80 000 lines
    # took 3.9 s when each label was looked up through all those before it).
    many = os.path.join(workdir, "many.tsv")
    with open(many, "w") as f:
        f.write("code\tlabel\n" + "".join("%d\tl%d\n" % (code, code % 40000) for code in range(80000)))
    tsv = os.path.join(workdir, "sub-01_run-9_events.tsv")
    done = quorvel("export", out, "--events", "Markers", "-o", tsv, "--labels", many)
    assert done.returncode == 0, done.stderr
    levels = json.load(open(tsv[:-4] + ".json"))["trial_type"]["Levels"]
    assert list(levels)[:3] == ["l0", "l1", "l2"] and len(levels) == 40000
    assert levels["l1"] == "event code 40001" and levels["l39999"] == "event code 79999"
    assert [r.split("\t")[3] for r in open(tsv).read().splitlines()[1:]] == ["l1", "l11", "l21"]


MARKER_HEADER = ('<streamsample><reserved bytes="24"/><filesample><stream_count bytes="4"/><sample>'
                 '<stream name="Cues" bytes="16" sampling_rate="0"><timestamp bytes="4"/><event bytes="4"/>'
                 '<data_items bytes="4"/><item_size bytes="4" value="4"/><data bytes="0" items="0"/></stream>'
                 '</sample></filesample><description type="Markers"><event code="3" label="go"/>'
                 '<event code="5" label="stop"/><event code="x" label="not a code"/></description></streamsample>')


def test_event_labels_of_the_recorded_header_are_the_trial_types(workdir):
    # What the stream's own description says its codes stand for, as the
    # recorder keeps it (the header in desc/quorvel); a labels file wins.
    header = xdf_bytes.stream_header("Cues", 1, "int32", 0, stream_type="Markers").replace(
        "</desc>", "<quorvel><header>%s</header></quorvel></desc>" % xml_escape(MARKER_HEADER))
    out = os.path.join(workdir, "cues.xdf")
    xdf_bytes.write(out, [(header, [(1.0 + i, struct.pack("<i", code)) for i, code in enumerate([3, 5, 7, 3])])])
    labels = os.path.join(workdir, "labels.tsv")
    with open(labels, "w") as f:
        f.write("code\tlabel\n5\tresponse\n")
    for extra, want, whence in [([], ["go", "stop", "n/a", "go"], " from the stream's description"),
                                (["--labels", labels], ["go", "response", "n/a", "go"],
                                 " from %s and the stream's description" % labels)]:
        tsv = os.path.join(workdir, "cues_events.tsv")
        done = quorvel("export", out, "--events", "Cues", "-o", tsv, "--force", *extra)
        assert done.returncode == 0, done.stderr
        assert [line.split("\t")[3] for line in open(tsv).read().splitlines()[1:]] == want
        sidecar = json.load(open(tsv[:-4] + ".json"))["trial_type"]
        assert sidecar["Description"] == "The event code's label" + whence
        assert set(sidecar["Levels"]) == set(want) - {"n/a"}


def test_all_records_every_stream_of_a_directory_also_later_ones(workdir):
    for name in ("A", "B"):
        run_writer(os.path.join(workdir, name), 2, 4, 100, 0)
    out = os.path.join(workdir, "out.xdf")
    recorder = start_recorder(out, os.path.join(workdir, "A"), os.path.join(workdir, "B"), args=["--all", workdir])
    # --all found A and B on its own as well: each is recorded once.
    late = os.path.join(workdir, "Late")
    run_writer(late, 2, 4, 100, 0)
    wait_until(lambda: slots_live(late) > 0, "the recorder to find the new stream")
    for name in ("A", "B", "Late"):
        run_writer(os.path.join(workdir, name), 2, 4, 100, 20)
    assert stop_recorder(recorder)[0] == 0
    status, doc = verify(out)
    assert status == 0
    assert sorted(s["name"] for s in doc["streams"]) == ["A", "A-events", "B", "B-events", "Late", "Late-events"]
    assert all(s["samples"] == 20 for s in doc["streams"] if not s["name"].endswith("-events"))


def test_a_described_float_stream_keeps_its_format_labels_and_units(workdir):
    stream = os.path.join(workdir, "Amp")
    out = os.path.join(workdir, "out.xdf")
    run_writer(stream, 8, 4, 500, 0, description=("float32", "EEG"))
    started = time.monotonic()
    recorder = start_recorder(out, stream, args=["--session", "sub-01_ses-02"])
    base = run_writer(stream, 8, 4, 500, 200, description=("float32", "EEG"))
    assert stop_recorder(recorder)[0] == 0
    status, doc = verify(out)
    assert status == 0
    amp = [s for s in doc["streams"] if s["name"] == "Amp"][0]
    assert (amp["type"], amp["channel_format"], amp["channel_count"], amp["nominal_srate"]) == ("EEG", "float32", 8, 500)
    loaded = {s["name"]: s for s in libxdf_load(out)}
    assert loaded["Amp"]["channel_format"] == "float32"
    assert loaded["Amp"]["labels"] == [["ch%d" % j, "uV"] for j in range(8)]
    assert loaded["Amp"]["channels"] == [[float(expected_value(i, j)) for i in range(200)] for j in range(8)]
    assert loaded["Amp"]["stamps"] == pytest.approx([(base + i) / 1000 for i in range(200)], abs=1e-9)

    # The header fields the field's scripts key on: a uid new for each
    # stream of each recording, the machine, the session, the version of
    # the system, and each channel's type; created_at on the stream's clock
    # (here the recorder's), when its recording began.
    # The second with a ClockOffset chunk at least every second: 0 (the
    # writer's clock is the recorder's), at the recorder's time.
    again = os.path.join(workdir, "again.xdf")
    recorder = start_recorder(again, stream, args=["--offset-interval", "1"])
    run_writer(stream, 8, 4, 500, 250, burst=10, pause_ms=100, description=("float32", "EEG"))
    assert stop_recorder(recorder)[0] == 0
    offsets = [s for s in verify(again)[1]["streams"] if s["name"] == "Amp"][0]["clock_offsets"]
    times = [o["time"] for o in offsets]
    assert len(times) >= 3 and {o["offset"] for o in offsets} == {0} and times == sorted(times), offsets
    # (Half a second late at most on a busy machine: without the option
    # there would be one at the start and one at the end.)
    assert max(b - a for a, b in zip(times, times[1:])) <= 1.5, times
    version = quorvel("--version").stdout.split()[-1]
    uids = []
    for path, session in ((out, "sub-01_ses-02"), (again, "")):
        for s in xdf_raw(path).values():
            info = ElementTree.fromstring(s["header"])
            fields = {k: info.findtext(k) for k in ("session_id", "hostname", "version")}
            assert fields == {"session_id": session, "hostname": socket.gethostname(), "version": version}, s["name"]
            uids.append(info.findtext("uid"))
            assert started <= float(info.findtext("created_at")) <= s["stamps"][0] + 1, s["name"]
            types = [c.findtext("type") for c in info.find("desc").find("channels").findall("channel")]
            assert types == (["EEG"] * 8 if s["name"] == "Amp" else ["Markers"]), s["name"]
    assert len(uids) == 4 and len(set(uids)) == 4, uids
    assert all(re.fullmatch(r"[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}", u) for u in uids), uids


def test_a_header_edited_while_recording_continues_as_a_new_stream(workdir):
    stream = os.path.join(workdir, "S")
    out = os.path.join(workdir, "out.xdf")
    run_writer(stream, 2, 4, 100, 0)
    recorder = start_recorder(out, stream)
    run_writer(stream, 2, 4, 100, 50)
    # The recorder has read those before the layout changes.
    wait_until(lambda: lags(stream) == [0], "the recorder to read the first samples")
    run_writer(stream, 4, 2, 200, 60)
    assert stop_recorder(recorder)[0] == 0
    status, doc = verify(out)
    assert status == 0
    signal = [s for s in doc["streams"] if s["name"] == "S"]
    assert [(s["channel_count"], s["channel_format"], s["nominal_srate"], s["samples"]) for s in signal] == [
        (2, "int32", 100, 50), (4, "int16", 200, 60)]
    assert signal[0]["id"] != signal[1]["id"]
    loaded = [s for s in libxdf_load(out) if s["name"] == "S"]
    assert [(s["channel_count"], len(s["stamps"])) for s in loaded] == [(2, 50), (4, 60)]
    assert loaded[1]["channels"] == [[expected_value(i, j) for i in range(60)] for j in range(4)]


def lags(stream):
    """The unread samples of each live reader of STREAM."""
    slots = json.loads(quorvel("info", "--json", stream).stdout)["slots"]
    return [s["lag"] for s in slots if s["state"] == "live" and not s["writer"]]


def test_a_marker_stream_of_keep_alives_alone_leaves_no_stream_in_the_file(workdir):
    # Keep-alives are skipped, so the stream stores nothing: neither its
    # header nor its footer goes into the file, and every reader loads it.
    stream = os.path.join(workdir, "Markers")
    out = os.path.join(workdir, "out.xdf")
    run_writer(stream, 0, 4, 256, 0)
    recorder = start_recorder(out, stream)
    done = quorvel("mark", stream, 0)
    assert done.returncode == 0, done.stderr
    wait_until(lambda: json.loads(quorvel("info", "--json", stream).stdout)["latest_sample_number"] >= 1, "the mark")
    status, err = stop_recorder(recorder)
    assert status == 0, err
    assert "1 keep-alives skipped" in err, err
    status, doc = verify(out)
    assert status == 0 and doc["streams"] == [], doc
    assert libxdf_load(out) == []
    # Its trace: the FileHeader names it among the streams recorded.
    assert doc["no_samples_from"] == [stream], doc
    assert "recorded from %s: no samples" % stream in quorvel("verify", out).stdout


def test_a_file_of_the_earlier_clock_offsets_is_read_as_it_is_and_repaired_to_the_fields_convention(workdir):
    """quorvel record once stored a ClockOffset's collection time on the
    recorder's clock; a FileHeader without recorder_version says so. A
    stream stamped SHIFT ahead and RATE fast of the recorder: export places
    its events right as the file is, and verify --repair moves the times to
    the stream's clock, after which libxdf and the Python loader's method
    place them right too."""
    shift, rate = 100000.0, 50e-6

    def stream_clock(t):  # the stream's stamp at T of the recorder's clock
        return t + shift + rate * t

    moments = [10.5 + 1.5 * i for i in range(14)]  # of the recorder's clock
    offset_times = [10.0 + 5 * i for i in range(5)]
    old_offsets = [(t, t - stream_clock(t)) for t in offset_times]
    out = os.path.join(workdir, "old.xdf")
    xdf_marker_fixture(out, "<info><version>1.0</version><recorder>quorvel record</recorder></info>", old_offsets,
                       [(stream_clock(t), i + 1) for i, t in enumerate(moments)],
                       [(t, v, 1e-5) for t, v in old_offsets])

    def onsets(path, name):
        tsv = os.path.join(workdir, name)
        done = quorvel("export", path, "--events", "Markers", "-o", tsv)
        assert done.returncode == 0, done.stderr
        return [float(line.split("\t")[0]) for line in open(tsv).read().splitlines()[1:]]

    truth = [t - moments[0] for t in moments]
    before = onsets(out, "old_events.tsv")
    assert before == pytest.approx(truth, abs=2e-6)
    status, doc = verify(out)
    assert status == 0 and doc["offset_times"] == "recorder clock", doc
    text = quorvel("verify", out).stdout
    assert "--repair rewrites them" in text and "of the recorder's clock" in text, text

    repair = quorvel("verify", "--repair", out)
    assert repair.returncode == 0 and "clock offsets rewritten" in repair.stdout, repair.stdout + repair.stderr
    assert os.path.exists(out + ".orig")
    status, doc = verify(out)
    assert status == 0 and doc["offset_times"] == "stream clock", doc
    stream = doc["streams"][0]
    assert [o["time"] for o in stream["clock_offsets"]] == pytest.approx([stream_clock(t) for t in offset_times],
                                                                        abs=1e-9)
    assert [o["uncertainty"] for o in stream["clock_offsets"]] == [1e-5] * 5
    raw = xdf_raw(out)[1]
    footer_times = [float(t.split("<")[0]) for t in raw["footer"].split("<time>")[1:]]
    assert footer_times == [o["time"] for o in stream["clock_offsets"]]
    assert onsets(out, "repaired_events.tsv") == pytest.approx(before, abs=1e-9)
    # Again: nothing left to rewrite.
    again = quorvel("verify", "--repair", out)
    assert again.returncode == 0 and "rewritten" not in again.stdout, again.stdout

    fitted = synchronised_as_the_python_loader_does(raw["stamps"], raw["clock_offsets"])
    assert fitted == pytest.approx(moments, abs=1e-6)
    loaded = libxdf_load(out)
    assert loaded is not None
    assert loaded[0]["stamps"] == pytest.approx(moments, abs=rate * 5 + 1e-6)


def test_verify_says_an_offsets_uncertainty_is_not_known_where_the_footer_gives_none(workdir):
    """A recording gone on with --append has no uncertainty for the offsets
    its killed recorder wrote (NaN in the footer): verify says so, never
    "nan", and --json gives null."""
    out = os.path.join(workdir, "appended.xdf")
    header = "<info><version>1.0</version><recorder>quorvel record</recorder><recorder_version>1</recorder_version></info>"
    xdf_marker_fixture(out, header, [(10.0, 0.0), (15.0, 0.0)], [(11.0, 1), (16.0, 2)],
                       [(10.0, 0.0, float("nan")), (15.0, 0.0, 2.5e-6)])
    text = quorvel("verify", out).stdout
    lines = [line for line in text.splitlines() if "clock offset at" in line]
    assert len(lines) == 2, text
    assert lines[0].endswith(", uncertainty not known") and "+-" not in lines[0], text
    assert lines[1].endswith(" +- 0.000002500 s"), text
    assert "nan" not in text.lower(), text
    status, doc = verify(out)
    assert status == 0, doc
    assert [o["uncertainty"] for o in doc["streams"][0]["clock_offsets"]] == [None, 2.5e-6], doc
