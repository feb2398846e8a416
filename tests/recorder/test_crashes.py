"""A recorder killed with SIGKILL at random moments, and one whose disk
fills up: every file loads in Debian's libxdf up to its last whole chunk,
quorvel verify counts exactly what is there, and nothing written before the
last sync is lost."""
import json
import os
import random
import shutil
import signal
import subprocess
import sys
import tempfile
import time

import pytest

from recorder_support import (LOAD_CHECK, TOOL, WRITER, libxdf_load, quorvel, run_writer, start_recorder, start_writer,
                              stop_recorder, verify, wait_until)

KILLS = 30
SYNC_INTERVAL = 0.2
# A sample written this long before the kill is on the disk: a chunk is
# pushed within 0.1 s, written at once and synced within the sync interval;
# the rest is slack for a loaded machine.
SAFE_AGE = SYNC_INTERVAL + 1.3


def latest_number(stream):
    done = quorvel("info", "--json", stream)
    return json.loads(done.stdout)["latest_sample_number"] if done.returncode == 0 else 0


# Markers 1, 2, 3, ... through the marker module into /tmp/MarkerStream,
# whose streamer adds its keep-alives; "base 0" first, as signal_writer
# prints its base.
MODULE_WRITER = """
import sys, time
sys.path.insert(0, sys.argv[1])
import _quorvel_backend as m
m.open_quorvel()
print("base 0", flush=True)
marker = 0
while True:
    marker += 1
    m.send_marker(marker)
    time.sleep(0.02)
"""
MODULE = os.environ.get("QUORVEL_BACKEND_MODULE", "")
HERE = os.path.dirname(os.path.abspath(__file__))
WITH_PRIVATE_TMP = os.path.join(os.path.dirname(HERE), "with_private_tmp")


def test_a_recorder_killed_at_random_moments_leaves_files_that_load(workdir):
    marker_stream = os.path.join(workdir, "Markers")
    run_writer(marker_stream, 0, 4, 256, 0)
    kill_at_random_moments(workdir, marker_stream, start_writer(marker_stream, 0, 4, 256, 10**7, 1, 20))


def test_a_recorder_killed_while_a_writer_and_the_marker_module_write(workdir):
    """The same, with the marker module writing /tmp/MarkerStream: run in a
    private mount namespace with a /tmp of its own."""
    if not MODULE:
        pytest.skip("this build has no marker module")
    if not LOAD_CHECK:
        pytest.skip("libxdf-dev is not installed: no independent reader to check against")
    if os.geteuid() != 0:
        pytest.skip("a private /tmp needs root")
    probe = subprocess.run(["unshare", "--mount", "true"], capture_output=True, text=True)
    if probe.returncode != 0:
        pytest.skip("no private mount namespace here: " + probe.stderr.strip())
    keep = ":".join(os.path.dirname(p) for p in (TOOL, WRITER, MODULE, LOAD_CHECK) if p)
    done = subprocess.run([WITH_PRIVATE_TMP, sys.executable, "-c",
                           "import sys; sys.path.insert(0, sys.argv[1]); import test_crashes; "
                           "test_crashes.kill_with_the_marker_module()", HERE],
                          capture_output=True, text=True, timeout=540, env=dict(os.environ, QUORVEL_KEEP_PATHS=keep))
    print(done.stdout[-4000:])
    assert done.returncode == 0, done.stdout[-4000:] + done.stderr[-4000:]


def kill_with_the_marker_module():
    """Inside the private /tmp: the marker module's stream and a signal writer."""
    assert not os.path.exists("/tmp/MarkerStream.#"), "not a private /tmp"
    workdir = tempfile.mkdtemp(prefix="quorvel-recorder-kills-")
    module = subprocess.Popen([sys.executable, "-c", MODULE_WRITER, os.path.dirname(MODULE)], stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, text=True)
    kill_at_random_moments(workdir, "/tmp/MarkerStream", module, consecutive_markers=True)


def kill_at_random_moments(workdir, marker_stream, marker_writer, consecutive_markers=False):
    signal_stream = os.path.join(workdir, "EEG")
    run_writer(signal_stream, 8, 4, 1000, 0)
    # About 1 kHz of 8 items, and markers, for longer than the test runs.
    writers = [start_writer(signal_stream, 8, 4, 1000, 10**7, 10, 10), marker_writer]
    try:
        bases = [int(w.stdout.readline().split()[1]) for w in writers]
        # The marker stream exists once its writer has begun.
        wait_until(lambda: os.path.exists(marker_stream + ".#"), "the marker stream")
        rng = random.Random(24)
        rounds_with_markers = 0
        for round_ in range(KILLS):
            out = os.path.join(workdir, "kill%d.xdf" % round_)
            recorder = start_recorder(out, signal_stream, marker_stream, args=["--sync-interval", str(SYNC_INTERVAL)])
            started = time.monotonic()
            lifetime = rng.uniform(0.05, 2.5)
            snapshots = []
            while time.monotonic() - started < lifetime:
                # The number was the latest at some moment before the call
                # returned: it was written by then.
                number = latest_number(signal_stream)
                snapshots.append((time.monotonic(), number))
                time.sleep(0.05)
            recorder.send_signal(signal.SIGKILL)
            killed = time.monotonic()
            recorder.communicate(timeout=30)

            loaded = libxdf_load(out)
            assert loaded is not None, "libxdf could not load %s" % out
            status, doc = verify(out)
            assert status == 1 and not doc["whole"], doc
            ours = {s["name"]: s for s in doc["streams"]}
            theirs = {s["name"]: s for s in loaded}
            assert set(ours) == set(theirs)
            for name, s in ours.items():
                assert s["samples"] == len(theirs[name]["stamps"]), name
            if "EEG" not in ours:
                continue  # killed before the first chunk
            # Every sample from the first recorded one on, none missing.
            indexes = [round(t * 1000) - bases[0] for t in theirs["EEG"]["stamps"]]
            assert indexes == list(range(indexes[0], indexes[0] + len(indexes)))
            markers = [s for name, s in theirs.items() if not name.startswith("EEG")]
            if consecutive_markers and markers and markers[0]["channels"]:
                # Every marker from the first recorded one on, none missing,
                # and no keep-alive among them.
                codes = markers[0]["channels"][0]
                assert codes == list(range(int(codes[0]), int(codes[0]) + len(codes))), codes
                rounds_with_markers += 1
            safe = [number for at, number in snapshots if at <= killed - SAFE_AGE]
            if safe and safe[-1] > 0:
                # Sample number N has index N - 1 (the writer's first is 1).
                assert indexes[-1] >= safe[-1] - 1, (indexes[-1], safe[-1])
            repaired = quorvel("verify", "--repair", out)
            assert repaired.returncode == 0, repaired.stdout
            assert verify(out)[0] == 0
        if consecutive_markers:
            assert rounds_with_markers > 0, "no round recorded a marker"
    finally:
        for w in writers:
            w.kill()
            w.communicate()


FULL_DISK_SCRIPT = """
set -e
mount -t tmpfs -o size=1500k quorvel-full "$1"
head -c 1228800 /dev/zero > "$1/filler"
set +e
"$2" record "$1/out.xdf" "$3" --duration 60 --sync-interval 0.1
echo "status $?"
cp "$1/out.xdf" "$4"
"$2" verify --repair "$1/out.xdf"
echo "full disk repair $?"
ls "$1"
cmp -s "$1/out.xdf" "$4" && echo "the file untouched"
rm "$1/filler"
"$2" verify --repair "$1/out.xdf" > /dev/null
echo "repair $?"
cmp -s "$1/out.xdf.orig" "$4" && echo "the original kept"
cp "$4" "$1/again.xdf"
cp "$4" "$1/again.xdf.orig"
"$2" verify --repair "$1/again.xdf" > /dev/null
echo "repair going on $?"
cmp -s "$1/again.xdf.orig" "$4" && echo "the original kept again"
cp "$1/out.xdf" "$5"
"""


def test_a_full_disk_stops_the_recording_with_every_earlier_chunk(workdir):
    """The recording stops with every chunk before the one that did not fit,
    and its summary counts what the file holds. A repair on the full disk
    refuses to start (no room for its copy), changing nothing; once there is
    room it goes on, also from the copy an earlier repair kept."""
    if os.geteuid() != 0 or shutil.which("unshare") is None:
        pytest.skip("a small tmpfs needs root and a private mount namespace")
    stream = os.path.join(workdir, "EEG")
    run_writer(stream, 64, 4, 1000, 0)
    writer = start_writer(stream, 64, 4, 1000, 10**7, 10, 5)
    try:
        disk = os.path.join(workdir, "disk")
        os.mkdir(disk)
        copy = os.path.join(workdir, "copy.xdf")
        repaired = os.path.join(workdir, "repaired.xdf")
        done = subprocess.run(["unshare", "--mount", "--propagation", "private", "sh", "-c", FULL_DISK_SCRIPT, "sh",
                               disk, TOOL, stream, copy, repaired], capture_output=True, text=True, timeout=120)
    finally:
        writer.kill()
        writer.communicate()
    if "mount:" in done.stderr and "status" not in done.stdout:
        pytest.skip("cannot mount a tmpfs here: " + done.stderr.strip())
    said = done.stdout + done.stderr
    assert "status 1" in done.stdout, said
    assert "No space left on device" in done.stderr, done.stderr
    assert os.path.getsize(copy) <= 300 * 1024
    status, doc = verify(copy)
    assert status == 1
    assert not doc["damage"].startswith("cut at byte"), doc["damage"]  # whole chunks, footers missing
    loaded = libxdf_load(copy)
    assert loaded is not None
    assert {s["name"]: len(s["stamps"]) for s in loaded} == {s["name"]: s["samples"] for s in doc["streams"]}
    assert doc["streams"] and doc["streams"][0]["samples"] > 0
    # The summary: what the file holds, not what was queued for it.
    summary = [line for line in done.stderr.splitlines() if line.startswith("  " + stream + ": ")]
    assert len(summary) == 1, done.stderr
    in_file = {s["name"]: s["samples"] for s in doc["streams"]}
    assert summary[0].startswith(f"  {stream}: {in_file['EEG']} samples, {in_file.get('EEG-events', 0)} events"), \
        (summary, in_file)
    # On the full disk: refused before anything is made, the errno said.
    assert "full disk repair 0" not in done.stdout, said
    assert "No space left on device" in done.stderr.split("status 1")[-1] or "No space left" in said, said
    assert "out.xdf.orig" not in done.stdout and "out.xdf.repairing" not in done.stdout, said
    assert "the file untouched" in done.stdout, said
    # With room: repaired, the original kept whole; and a repair that finds
    # the copy an earlier one kept goes on from it.
    assert "repair 0" in done.stdout and "the original kept" in done.stdout, said
    assert "repair going on 0" in done.stdout and "the original kept again" in done.stdout, said
    status, doc = verify(repaired)
    assert status == 0, doc
    assert {s["name"]: s["samples"] for s in doc["streams"]} == in_file
