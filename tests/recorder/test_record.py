"""quorvel record and verify: what writers wrote is what the file holds, as
our reader and Debian's libxdf read it; refusals; cut files."""
import os
import signal

import pytest

from recorder_support import (expected_value, libxdf_load, quorvel, run_writer, start_recorder, stop_recorder,
                              verify)

COUNT = 500

# Streams as writers declare them: items, item size, rate, and the channel
# format the recording must give them.
LAYOUTS = [
    pytest.param(0, 4, 256, "int32", id="markers"),
    pytest.param(8, 4, 1000, "int32", id="8xint32"),
    pytest.param(4, 2, 500, "int16", id="4xint16"),
    pytest.param(3, 1, 100, "int8", id="3xint8"),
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
    cases = [
        ([out, os.path.join(workdir, "missing")], "there is no stream"),
        ([out, "tcp://127.0.0.1:1/S"], "remote source"),
        ([out], "name a stream"),
    ]
    for args, says in cases:
        done = quorvel("record", *args, "--duration", "1")
        assert done.returncode == 1, (args, done.stderr)
        assert says in done.stderr, done.stderr
        assert not os.path.exists(out), args

    with open(out, "w") as f:
        f.write("precious")
    done = quorvel("record", out, stream, "--duration", "0.2")
    assert done.returncode == 1 and "exists already" in done.stderr, done.stderr
    assert open(out).read() == "precious"
    done = quorvel("record", out, stream, "--duration", "0.2", "--force")
    assert done.returncode == 0, done.stderr


def chunk_ends(path):
    """The byte offsets where the chunks of PATH end (after the magic)."""
    data = open(path, "rb").read()
    ends, at = [], 4
    while at < len(data):
        width = data[at]
        length = int.from_bytes(data[at + 1:at + 1 + width], "little")
        at += 1 + width + length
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

        repair = quorvel("verify", "--repair", cut_file)
        assert repair.returncode == 0, repair.stdout + repair.stderr
        assert open(cut_file + ".orig", "rb").read() == data[:cut]
        status, doc = verify(cut_file)
        assert status == 0, doc
        assert doc["streams"][0]["samples"] == samples_there
        assert all(s["footer"] for s in doc["streams"])
        repaired = libxdf_load(cut_file)
        assert repaired is not None, "libxdf fails on a repaired file"
        assert len(repaired[0]["stamps"]) == samples_there
    print("libxdf loaded %d of %d files cut inside a chunk" % (sum(libxdf_inside), len(libxdf_inside)))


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
