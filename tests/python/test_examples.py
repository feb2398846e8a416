"""The two examples run as a user runs them, on a stream in a private directory."""
import os
import subprocess
import sys
import time
from pathlib import Path

import quorvel
from conftest import PYTHON_DIR

EXAMPLES = Path(__file__).resolve().parents[2] / "examples"
ENV = dict(os.environ, PYTHONPATH=PYTHON_DIR)


def started(script, *args):
    return subprocess.Popen([sys.executable, str(EXAMPLES / script), *map(str, args)], env=ENV, text=True,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE)


def test_the_recorder_writes_one_csv_row_per_marker(stream_dir):
    name, out = stream_dir / "markers", stream_dir / "markers.csv"
    writer = quorvel.Writer(name)
    recorder = started("record_markers.py", out, "--stream", name, "--quiet", 1.0)
    while quorvel.info(name)["slots_live"] < 1:  # the recorder holds its slot; the writer holds none
        time.sleep(0.01)
    for event in (3, 0, 0, -9, 0, 12):
        writer.write(event=event, timestamp_ms=5000 + event)
    _, err = recorder.communicate(timeout=30)
    assert recorder.returncode == 0, err
    assert out.read_text().splitlines() == ["time_ms,event", "5003,3", "4991,-9", "5012,12"]
    assert "3 markers recorded; 0 samples lost" in err


def test_the_monitor_prints_the_rate_and_the_lost_count(stream_dir):
    name = stream_dir / "watched"
    writer = quorvel.Writer(name, rate=200)
    monitor = started("monitor.py", name, "--seconds", 2.5)
    deadline = time.monotonic() + 3
    while monitor.poll() is None and time.monotonic() < deadline:
        writer.write(event=1)
        time.sleep(0.005)
    out, err = monitor.communicate(timeout=30)
    assert monitor.returncode == 0, err
    lines = out.splitlines()
    assert lines[0] == f"{name}: watched, 200 samples/s declared"
    assert len(lines) >= 2 and all("samples/s" in line and "lost 0 (0 torn)" in line and "last marker 1" in line
                                   for line in lines[1:])
