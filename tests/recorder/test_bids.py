"""quorvel export --bids: recordings made as BIDS EEG datasets, judged by the
official BIDS validator and read back by MNE-Python against what Debian's
libxdf reads from the XDF file."""
import csv
import json
import os
import signal
import subprocess
import sys
import time

import pytest

from recorder_support import (TOOL, WRITER, expected_value, libxdf_load, mark, publish, quorvel, run_writer,
                              start_recorder, stop, stop_recorder, verify, wait_until)

VALIDATOR = os.environ.get("QUORVEL_BIDS_VALIDATOR", "")
FIXTURE = os.environ.get("QUORVEL_BIDS_FIXTURE", "bids_fixture")
SUBJECT = ["--subject", "01", "--author", "A. Tester", "--author", "B. Tester", "--line-freq", "50", "--reference", "Cz"]

mne = pytest.importorskip("mne", reason="MNE-Python (Debian: python3-mne) reads the BrainVision files back")
np = pytest.importorskip("numpy")


def export(xdf, root, *args):
    done = quorvel("export", xdf, "--bids", root, *args)
    assert done.returncode == 0, done.stderr
    return done


def validate(root):
    """Every error and warning the validator reports: (key, files) pairs."""
    if not VALIDATOR:
        pytest.skip("no npm here: the BIDS validator is not installed")
    done = subprocess.run(["node", VALIDATOR, "--json", root], capture_output=True, text=True, timeout=120)
    doc = json.loads(done.stdout)
    found = []
    for severity in ("errors", "warnings"):
        for issue in doc["issues"][severity]:
            files = sorted((f.get("file") or {}).get("relativePath", "") for f in issue["files"])
            found.append((severity, issue["key"], files, issue["reason"]))
    return found


def table(path):
    with open(path, newline="") as f:
        return list(csv.DictReader(f, delimiter="\t"))


def read_raw(vhdr):
    return mne.io.read_raw_brainvision(vhdr, preload=True, verbose="error")


def check_annotations(raw, events_tsv):
    """MNE's annotations from the .vmrk are the rows of _events.tsv, to the
    sample: each marker under its text, each boundary a New Segment."""
    rows = table(events_tsv)
    rate = raw.info["sfreq"]
    got = sorted((int(round(onset * rate)), text) for onset, text in zip(raw.annotations.onset, raw.annotations.description))
    got.remove((0, "New Segment/"))
    want = []
    for row in rows:
        sample = int(row["sample"])
        assert round(float(row["onset"]) * rate) == sample, row
        if row["value"] == "boundary":
            want.append((sample, "New Segment/"))
        elif row["value"].lstrip("-").isdigit():
            want.append((sample, "Stimulus/S%3d" % int(row["value"])))
        else:
            want.append((sample, "Comment/" + row["value"]))
    assert got == sorted(want)
    return rows


def check_data(raw, names, units, rate, values):
    """The BrainVision data as MNE reads them: the names, units and rate of
    the XDF stream, and its float32 VALUES (channels x samples) exactly."""
    assert raw.ch_names == names
    assert [raw._orig_units[n] for n in names] == units
    assert raw.info["sfreq"] == rate
    scale = {"µV": 1e-6, "mV": 1e-3, "V": 1.0}
    want = np.array(values, dtype=np.float32).astype(np.float64) * np.array([[scale[u]] for u in units])
    got = raw.get_data()
    assert got.shape == want.shape
    assert np.array_equal(np.isnan(got), np.isnan(want))
    assert np.array_equal(got[~np.isnan(got)], want[~np.isnan(want)])


# The Python package gives a marker stream's description its event labels;
# builds without it (the sanitizers') test the labels file alone.
PYTHON_PACKAGE = os.path.isdir(os.path.join(os.environ.get("QUORVEL_PYTHON_DIR", ""), "quorvel"))


def record_eeg_and_markers(workdir, codes, between=None, event_labels=None):
    """A recording of an 8-channel float32 EEG stream at 500 Hz, two runs of
    its writer of 750 samples each, and between them a marker stream sent
    CODES (so that each marker lies among the EEG samples however slowly a
    busy machine runs), its description labelling EVENT_LABELS; BETWEEN(recorder,
    out, eeg) is called after, and returns the recorder to stop."""
    eeg, markers = os.path.join(workdir, "EEG"), os.path.join(workdir, "Markers")
    description = ("float32", "EEG")
    run_writer(eeg, 8, 4, 500, 0, description=description)
    mark(markers, 0)
    if event_labels and PYTHON_PACKAGE:
        labelling = ("import sys; sys.path.insert(0, sys.argv[1]); import quorvel\n"
                     "quorvel.Writer(sys.argv[2], type='Markers', event_labels=eval(sys.argv[3])).close()\n")
        subprocess.run([sys.executable, "-c", labelling, os.environ["QUORVEL_PYTHON_DIR"], markers, repr(event_labels)],
                       check=True, timeout=60)
    out = os.path.join(workdir, "session.xdf")
    recorder = start_recorder(out, eeg, markers)
    # Stamped as they are written (a millisecond apart, 50 every 50 ms), so
    # that the runs and the markers follow one another in time.
    run_writer(eeg, 8, 4, 500, 750, burst=50, pause_ms=50, description=description)
    for code in codes:
        mark(markers, code)
    run_writer(eeg, 8, 4, 500, 750, burst=50, pause_ms=50, description=description)
    if between:
        recorder = between(recorder, out, eeg)
    assert stop_recorder(recorder)[0] == 0
    return out


def test_a_recording_with_markers_becomes_a_dataset_the_validator_passes_and_mne_reads(workdir):
    # Code 7 labelled by the marker stream's description alone; 5 by it and
    # by the labels file, which wins.
    out = record_eeg_and_markers(workdir, [3, 5, 7, 5], event_labels={7: "probe", 5: "not this"})
    labels = os.path.join(workdir, "labels.tsv")
    with open(labels, "w") as f:
        f.write("code\tlabel\n3\tcue/left\n5\tresponse\n")
    root = os.path.join(workdir, "dataset")
    done = export(out, root, *SUBJECT, "--task", "oddball", "--labels", labels)
    assert "sub-01_task-oddball_eeg.vhdr: EEG, 8 channels" in done.stdout, done.stdout
    assert validate(root) == []

    eeg_dir = os.path.join(root, "sub-01", "eeg")
    raw = read_raw(os.path.join(eeg_dir, "sub-01_task-oddball_eeg.vhdr"))
    theirs = {s["name"]: s for s in libxdf_load(out)}
    check_data(raw, [label for label, _ in theirs["EEG"]["labels"]], ["µV"] * 8, 500.0, theirs["EEG"]["channels"])
    rows = check_annotations(raw, os.path.join(eeg_dir, "sub-01_task-oddball_events.tsv"))
    markers = [(r["value"], r["trial_type"]) for r in rows if r["stream"] == "Markers"]
    probe = "probe" if PYTHON_PACKAGE else "n/a"
    assert markers == [("3", "cue/left"), ("5", "response"), ("7", probe), ("5", "response")]
    trial_type = json.load(open(os.path.join(eeg_dir, "sub-01_task-oddball_events.json")))["trial_type"]
    whence = "labels.tsv and the streams' descriptions" if PYTHON_PACKAGE else "labels.tsv"
    assert trial_type["Description"].startswith("The event code's label from " + whence), trial_type
    assert {"cue/left", "response", probe} - {"n/a"} <= set(trial_type["Levels"])
    # The EEG stream's own events are on its own samples: every 10th of each run.
    own = [int(r["sample"]) for r in rows if r["stream"] == "EEG-events"]
    assert own == list(range(0, 1500, 10))
    # The markers, sent between the runs, between their samples.
    assert all(749 <= int(r["sample"]) <= 750 for r in rows if r["stream"] == "Markers")

    sidecar = json.load(open(os.path.join(eeg_dir, "sub-01_task-oddball_eeg.json")))
    assert (sidecar["SamplingFrequency"], sidecar["EEGChannelCount"], sidecar["PowerLineFrequency"],
            sidecar["EEGReference"], sidecar["RecordingDuration"]) == (500, 8, 50, "Cz", 3.0)
    assert sidecar["SoftwareVersions"].startswith("quorvel record"), sidecar
    channels = table(os.path.join(eeg_dir, "sub-01_task-oddball_channels.tsv"))
    assert [(c["name"], c["type"], c["units"], c["sampling_frequency"]) for c in channels] == [
        ("ch%d" % j, "EEG", "µV", "500") for j in range(8)]
    scans = table(os.path.join(root, "sub-01", "sub-01_scans.tsv"))
    assert [s["filename"] for s in scans] == ["eeg/sub-01_task-oddball_eeg.vhdr"]
    acquired = scans[0]["acq_time"]
    assert acquired.startswith(time.strftime("%Y-%m-%dT", time.gmtime())[:8]), acquired
    assert raw.info["meas_date"].isoformat().replace("+00:00", "") == acquired


def test_two_eeg_streams_and_text_markers_become_two_sets_named_inside_the_dataset(workdir):
    out = os.path.join(workdir, "fixture.xdf")
    subprocess.run([FIXTURE, out], check=True)
    root = os.path.join(workdir, "dataset")
    for run in ("1", "2"):
        export(out, root, *SUBJECT, "--session", "lab", "--run", run)
    assert validate(root) == []
    # Every file the export made lies under the dataset, named by letters and digits.
    made = sorted(os.path.relpath(os.path.join(d, f), workdir) for d, _, files in os.walk(workdir) for f in files)
    assert all(m.startswith("dataset/") or m == "fixture.xdf" for m in made), made
    eeg_dir = os.path.join(root, "sub-01", "ses-lab", "eeg")
    assert sorted(f for f in os.listdir(eeg_dir) if f.endswith(".vhdr")) == [
        "sub-01_ses-lab_task-recording_acq-Amp1_run-%s_eeg.vhdr" % r for r in "12"] + [
        "sub-01_ses-lab_task-recording_acq-Amp2_run-%s_eeg.vhdr" % r for r in "12"]
    assert [p["participant_id"] for p in table(os.path.join(root, "participants.tsv"))] == ["sub-01"]
    assert len(table(os.path.join(root, "sub-01", "ses-lab", "sub-01_ses-lab_scans.tsv"))) == 4

    theirs = {s["name"]: s for s in libxdf_load(out)}
    stem = os.path.join(eeg_dir, "sub-01_ses-lab_task-recording_acq-%s_run-1_")
    amp = read_raw(stem % "Amp1" + "eeg.vhdr")
    check_data(amp, ["Fp1", "F,z", "Cz", "Ünï"], ["µV", "µV", "mV", "V"], 250.0, theirs["Amp/../1"]["channels"])
    amp2 = read_raw(stem % "Amp2" + "eeg.vhdr")
    check_data(amp2, ["A", "B"], ["µV", "µV"], 250.0, theirs["Amp 2"]["channels"])
    texts = ["cue/left", "response, correct", "Grüße ✓", "tab here"]
    for raw, name, first in ((amp, "Amp1", 1000.0), (amp2, "Amp2", 1000.5)):
        rows = check_annotations(raw, stem % name + "events.tsv")
        # Each at its time from the set's first sample, where the set has it.
        want = [(t, round((1000.2 + 0.3 * k - first) * 250)) for k, t in enumerate(texts) if 1000.2 + 0.3 * k >= first]
        assert [(r["trial_type"], int(r["sample"])) for r in rows] == want
        assert all(r["value"] == r["trial_type"] for r in rows)
    assert "1 outside the data left out" in quorvel("export", out, "--bids", os.path.join(workdir, "other"),
                                                    "--subject", "02").stdout


def lap_the_recorder(recorder, out, eeg):
    # Stopped, the recorder is lapped by more than a ring of samples.
    recorder.send_signal(signal.SIGSTOP)
    run_writer(eeg, 8, 4, 500, 6000, description=("float32", "EEG"))
    recorder.send_signal(signal.SIGCONT)
    run_writer(eeg, 8, 4, 500, 300, description=("float32", "EEG"))
    return recorder


def restart_the_recorder(recorder, out, eeg):
    # A recorder that stopped, and went on with the file (--append) after
    # more than a ring of samples was written.
    assert stop_recorder(recorder)[0] == 0
    run_writer(eeg, 8, 4, 500, 6000, description=("float32", "EEG"))
    recorder = start_recorder(out, eeg, args=["--append"])
    run_writer(eeg, 8, 4, 500, 300, description=("float32", "EEG"))
    return recorder


@pytest.mark.parametrize("between", [lap_the_recorder, restart_the_recorder], ids=["lapped", "restarted"])
def test_lost_samples_are_nan_between_new_segments_and_boundary_rows(workdir, between):
    out = record_eeg_and_markers(workdir, [9], between=between)
    status, doc = verify(out)
    assert status == 0
    eeg = [s for s in doc["streams"] if s["name"] == "EEG"][0]
    # Missing from the file are the samples lost and those read torn (a
    # lapped recorder may copy a node as the writer rewrites it), which
    # the footer counts apart. How many depends on how far the recorder
    # had read when it stopped; the export must fill exactly those.
    missing = eeg["lost"] + eeg["torn"]
    assert eeg["gap_count"] == 1 and missing > 0, eeg
    root = os.path.join(workdir, "dataset")
    done = export(out, root, *SUBJECT, "--eeg", "EEG", "--events", "Markers")
    assert validate(root) == []

    eeg_dir = os.path.join(root, "sub-01", "eeg")
    raw = read_raw(os.path.join(eeg_dir, "sub-01_task-recording_eeg.vhdr"))
    rows = check_annotations(raw, os.path.join(eeg_dir, "sub-01_task-recording_events.tsv"))
    boundaries = [r for r in rows if r["value"] == "boundary"]
    assert sum(int(r["missing_samples"]) for r in boundaries) == missing
    assert "%d gaps (%d samples of NaN)" % (len(boundaries), missing) in done.stdout
    # Four writer runs: 750, 750, 6000 and 300 samples, each counting its
    # values from 0; every sample not lost is at its place, the lost ones NaN.
    data = raw.get_data() * 1e6
    assert data.shape[1] == 750 + 750 + 6000 + 300
    index = np.concatenate([np.arange(750), np.arange(750), np.arange(6000), np.arange(300)])
    want = np.array([[float(expected_value(i, j)) for i in index] for j in range(8)])
    for r in boundaries:
        start, count = int(r["sample"]), int(r["missing_samples"])
        assert float(r["duration"]) == pytest.approx(count / 500, abs=1e-6)
        want[:, start:start + count] = np.nan
    assert np.array_equal(np.isnan(data), np.isnan(want))
    assert np.allclose(data[~np.isnan(data)], want[~np.isnan(want)], rtol=0, atol=1e-9)


def test_text_markers_come_back_exactly(workdir):
    python_dir = os.environ.get("QUORVEL_PYTHON_DIR", "")
    if not python_dir:
        pytest.skip("the quorvel package is not built")
    eeg, cues = os.path.join(workdir, "EEG"), os.path.join(workdir, "Cues")
    texts = ["cue/left", "Grüße, ✓ — ünï", "response/correct", "鍵"]
    writer = ("import sys, time; sys.path.insert(0, sys.argv[1]); import quorvel\n"
              "with quorvel.Writer(sys.argv[2], format='string') as w:\n"
              "    for text in sys.argv[3:]:\n"
              "        time.sleep(0.2); w.write(text)\n")
    # The text stream declared before the recorder opens it.
    subprocess.run([sys.executable, "-c", writer, python_dir, cues], check=True, timeout=60)
    run_writer(eeg, 4, 4, 500, 0, description=("float32", "EEG"))
    out = os.path.join(workdir, "session.xdf")
    recorder = start_recorder(out, eeg, cues)
    # EEG samples until the texts are written (up to a minute of them).
    signal_writer = subprocess.Popen(list(map(str, [WRITER, eeg, 4, 4, 500, 60000, 50, 50, "float32", "EEG"])),
                                     stdout=subprocess.PIPE, text=True)
    assert signal_writer.stdout.readline().startswith("base ")
    subprocess.run([sys.executable, "-c", writer, python_dir, cues, *texts], check=True, timeout=60)
    time.sleep(0.3)
    signal_writer.terminate()
    signal_writer.wait(timeout=30)
    assert stop_recorder(recorder)[0] == 0
    root = os.path.join(workdir, "dataset")
    export(out, root, *SUBJECT, "--events", "Cues")
    assert validate(root) == []
    eeg_dir = os.path.join(root, "sub-01", "eeg")
    raw = read_raw(os.path.join(eeg_dir, "sub-01_task-recording_eeg.vhdr"))
    rows = check_annotations(raw, os.path.join(eeg_dir, "sub-01_task-recording_events.tsv"))
    assert [(r["value"], r["trial_type"], r["stream"]) for r in rows] == [(t, t, "Cues") for t in texts]
    vmrk = open(os.path.join(eeg_dir, "sub-01_task-recording_eeg.vmrk"), encoding="utf-8").read()
    assert "Comment,Grüße\\1 ✓ — ünï," in vmrk


SHIFT_S = 12345
SHIFTED = ["unshare", "--time", "--monotonic", str(SHIFT_S), "--fork", "--kill-child=SIGTERM"]


def test_a_remote_eeg_stream_with_a_clock_offset_gets_the_local_markers_at_their_samples(workdir):
    if os.geteuid() != 0:
        pytest.skip("a time namespace needs root")
    probe = subprocess.run([*SHIFTED, "true"], capture_output=True, text=True)
    if probe.returncode != 0:
        pytest.skip("no time namespace here: " + probe.stderr.strip())
    eeg, local = os.path.join(workdir, "EEG"), os.path.join(workdir, "Local")
    description = ["float32", "EEG"]
    run_writer(eeg, 4, 4, 1000, 0, description=description)
    mark(local, 0)
    publisher, endpoint = publish(workdir, [eeg], prefix=SHIFTED)
    out = os.path.join(workdir, "remote.xdf")
    log = open(os.path.join(workdir, "recorder.err"), "w+")
    recorder = subprocess.Popen([TOOL, "record", out, endpoint, local], stdout=subprocess.DEVNULL, stderr=log)
    try:
        wait_until(lambda: recorder.poll() is None and "publisher run" in open(log.name).read(),
                   "the recorder to reach the publisher")
        # Eight seconds of samples, stamped as they are written; the markers
        # go out in the first seconds of them.
        writer = subprocess.Popen([*SHIFTED, *map(str, [WRITER, eeg, 4, 4, 1000, 8000, 20, 20, *description])],
                                  stdout=subprocess.PIPE, text=True)
        time.sleep(0.5)
        for event in (1, 2, 3):
            mark(local, event)
            time.sleep(0.4)
        assert writer.wait(timeout=120) == 0
        time.sleep(3.0)  # past a periodic clock offset, and the last samples on their way
    finally:
        stop(recorder)
        stop(publisher)
    assert recorder.returncode == 0, open(log.name).read()
    status, doc = verify(out)
    assert status == 0, doc
    ours = {s["name"]: s for s in doc["streams"]}
    assert len(ours["EEG"]["clock_offsets"]) >= 2, ours["EEG"]
    root = os.path.join(workdir, "dataset")
    export(out, root, *SUBJECT)
    assert validate(root) == []

    eeg_dir = os.path.join(root, "sub-01", "eeg")
    raw = read_raw(os.path.join(eeg_dir, "sub-01_task-recording_eeg.vhdr"))
    theirs = {s["name"]: s for s in libxdf_load(out)}
    check_data(raw, ["ch%d" % j for j in range(4)], ["µV"] * 4, 1000.0, theirs["EEG"]["channels"])
    rows = check_annotations(raw, os.path.join(eeg_dir, "sub-01_task-recording_events.tsv"))
    assert [int(r["sample"]) for r in rows if r["stream"] == "EEG-events"] == list(range(0, 8000, 10))
    # The local markers where libxdf, mapping the EEG stamps by the recorded
    # offsets, puts them: within the offsets' uncertainty.
    widest = max(o["uncertainty"] for o in ours["EEG"]["clock_offsets"])
    eeg_stamps = np.array(theirs["EEG"]["stamps"])
    local_rows = [r for r in rows if r["stream"] == "Local"]
    assert [r["value"] for r in local_rows] == ["1", "2", "3"]
    for r, stamp in zip(local_rows, theirs["Local"]["stamps"]):
        where = np.interp(stamp, eeg_stamps, np.arange(len(eeg_stamps)))
        assert abs(int(r["sample"]) - where) <= widest * 1000 + 2, (r, where)


def test_what_bids_cannot_hold_is_refused_and_nothing_is_written(workdir):
    good, bad = os.path.join(workdir, "fixture.xdf"), os.path.join(workdir, "bad.xdf")
    subprocess.run([FIXTURE, good], check=True)
    subprocess.run([FIXTURE, bad, "bad"], check=True)
    cut = os.path.join(workdir, "cut.xdf")
    with open(cut, "wb") as f:
        f.write(open(good, "rb").read()[:-30])
    root = os.path.join(workdir, "dataset")
    # What the file cannot give fails (1); a command line the export does not
    # take is refused before the file is read (2).
    cases = [
        ([bad, "--subject", "01", "--eeg", "Irregular"], 1, "has no regular sampling rate"),
        ([bad, "--subject", "01", "--eeg", "Words"], 1, "holds text, not EEG samples"),
        ([bad, "--subject", "01", "--eeg", "Nope"], 1, "has no stream Nope"),
        ([good, "--subject", "01", "--events", "Amp 2"], 1, "holds no events"),
        ([good, "--subject", "../01"], 2, "\"../01\" is no BIDS label"),
        ([good, "--subject", "01", "--task", "a_b"], 2, "\"a_b\" is no BIDS label"),
        ([good, "--subject", "01", "--session", "x/y"], 2, "\"x/y\" is no BIDS label"),
        ([cut, "--subject", "01"], 1, "is not whole"),
        ([good], 2, "needs --subject"),
    ]
    for args, status, says in cases:
        done = quorvel("export", args[0], "--bids", root, *args[1:])
        assert done.returncode == status and says in done.stderr, (args, done.returncode, done.stderr)
        assert not os.path.exists(root), args
    # A writer that paused, nothing lost: the data go on, and the export says so.
    paused = os.path.join(workdir, "paused.xdf")
    subprocess.run([FIXTURE, paused, "paused"], check=True)
    done = export(paused, os.path.join(workdir, "other"), "--subject", "01")
    assert "sample 100 is stamped 5.010000 s after the one before" in done.stderr, done.stderr
    assert "200 samples at 100 Hz" in done.stdout, done.stdout
    export(good, root, "--subject", "01")
    again = quorvel("export", good, "--bids", root, "--subject", "01")
    assert again.returncode == 1 and "exists already; give --force" in again.stderr, again.stderr
    export(good, root, "--subject", "01", "--force")
