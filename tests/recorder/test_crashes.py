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
import time

import pytest

from recorder_support import (TOOL, WRITER, libxdf_load, quorvel, run_writer, start_recorder, start_writer,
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


def test_a_recorder_killed_at_random_moments_leaves_files_that_load(workdir):
    signal_stream = os.path.join(workdir, "EEG")
    marker_stream = os.path.join(workdir, "Markers")
    run_writer(signal_stream, 8, 4, 1000, 0)
    run_writer(marker_stream, 0, 4, 256, 0)
    # About 1 kHz of 8 items, and markers, for longer than the test runs.
    writers = [start_writer(signal_stream, 8, 4, 1000, 10**7, 10, 10),
               start_writer(marker_stream, 0, 4, 256, 10**7, 1, 20)]
    try:
        bases = [int(w.stdout.readline().split()[1]) for w in writers]
        rng = random.Random(24)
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
            safe = [number for at, number in snapshots if at <= killed - SAFE_AGE]
            if safe and safe[-1] > 0:
                # Sample number N has index N - 1 (the writer's first is 1).
                assert indexes[-1] >= safe[-1] - 1, (indexes[-1], safe[-1])
            repaired = quorvel("verify", "--repair", out)
            assert repaired.returncode == 0, repaired.stdout
            assert verify(out)[0] == 0
    finally:
        for w in writers:
            w.kill()
            w.communicate()


FULL_DISK_SCRIPT = """
set -e
mount -t tmpfs -o size=300k quorvel-full "$1"
set +e
"$2" record "$1/out.xdf" "$3" --duration 60 --sync-interval 0.1
echo "status $?"
cp "$1/out.xdf" "$4"
"""


def test_a_full_disk_stops_the_recording_with_every_earlier_chunk(workdir):
    if os.geteuid() != 0 or shutil.which("unshare") is None:
        pytest.skip("a small tmpfs needs root and a private mount namespace")
    stream = os.path.join(workdir, "EEG")
    run_writer(stream, 64, 4, 1000, 0)
    writer = start_writer(stream, 64, 4, 1000, 10**7, 10, 5)
    try:
        disk = os.path.join(workdir, "disk")
        os.mkdir(disk)
        copy = os.path.join(workdir, "copy.xdf")
        done = subprocess.run(["unshare", "--mount", "--propagation", "private", "sh", "-c", FULL_DISK_SCRIPT, "sh",
                               disk, TOOL, stream, copy], capture_output=True, text=True, timeout=120)
    finally:
        writer.kill()
        writer.communicate()
    if "mount:" in done.stderr and "status" not in done.stdout:
        pytest.skip("cannot mount a tmpfs here: " + done.stderr.strip())
    assert "status 1" in done.stdout, done.stdout + done.stderr
    assert "No space left on device" in done.stderr, done.stderr
    assert os.path.getsize(copy) <= 300 * 1024
    status, doc = verify(copy)
    assert status == 1
    assert not doc["damage"].startswith("cut at byte"), doc["damage"]  # whole chunks, footers missing
    loaded = libxdf_load(copy)
    assert loaded is not None
    assert {s["name"]: len(s["stamps"]) for s in loaded} == {s["name"]: s["samples"] for s in doc["streams"]}
    assert doc["streams"] and doc["streams"][0]["samples"] > 0
