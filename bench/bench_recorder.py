#!/usr/bin/python3
"""quorvel record under load, beside quorvel tail --format csv > file.

Sixteen writer processes at about 1 kHz of 64 int32 items and a marker
writer are recorded for 120 x --seconds (60 s at the default 0.5) by one
quorvel record, and in the same run by one `quorvel tail --format csv >
file` per stream. Reported: samples stored and lost, each reader's CPU (its
process time over the wall time, in % of one core) and bytes on disk per
sample. Then the highest rate one stream is recorded at with 0 lost: a writer
flat out in bursts, rates doubled until the recorder loses samples.

Streams and files live in a fresh temporary directory; no real stream is
touched.

    bench_recorder.py --lib-dir BUILD/lib [--seconds S] [--reps N]
"""
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

import paired_rounds

STREAMS = 16
ITEMS = 64


def slots_live(tool, stream):
    done = subprocess.run([tool, "info", "--json", stream], capture_output=True, text=True)
    return json.loads(done.stdout)["slots_live"] if done.returncode == 0 else 0


def wait_for_slots(tool, stream, count):
    deadline = time.monotonic() + 30
    while slots_live(tool, stream) < count:
        if time.monotonic() > deadline:
            raise RuntimeError("readers did not open " + stream)
        time.sleep(0.05)


def verify(tool, path):
    done = subprocess.run([tool, "verify", "--json", path], capture_output=True, text=True)
    return json.loads(done.stdout)


def load_run(tool, writer, work, duration):
    streams = [os.path.join(work, "S%02d" % i) for i in range(STREAMS)]
    markers = os.path.join(work, "Markers")
    for s in streams:
        subprocess.run([writer, s, str(ITEMS), "4", "1000", "0"], check=True, capture_output=True)
    subprocess.run([writer, markers, "0", "4", "256", "0"], check=True, capture_output=True)
    out = os.path.join(work, "load.xdf")
    recorder = subprocess.Popen([tool, "record", out, *streams, markers], stderr=subprocess.PIPE, text=True)
    tails = []
    for s in streams + [markers]:
        f = open(s + ".csv", "w")
        tails.append((subprocess.Popen([tool, "tail", "--format", "csv", s], stdout=f, stderr=subprocess.PIPE,
                                       text=True), f, s))
    for s in streams + [markers]:
        wait_for_slots(tool, s, 2)
    count = int(duration * 1000)
    writers = [subprocess.Popen([writer, s, str(ITEMS), "4", "1000", str(count), "10", "10"], stdout=subprocess.DEVNULL)
               for s in streams]
    writers.append(subprocess.Popen([writer, markers, "0", "4", "256", str(int(duration * 10)), "1", "100"],
                                    stdout=subprocess.DEVNULL))
    start = time.monotonic()
    rec_cpu0 = paired_rounds.cpu_seconds(recorder.pid)
    tail_cpu0 = sum(paired_rounds.cpu_seconds(t.pid) for t, _, _ in tails)
    for w in writers:
        w.wait()
    time.sleep(0.5)
    wall = time.monotonic() - start
    rec_cpu = paired_rounds.cpu_seconds(recorder.pid) - rec_cpu0
    tail_cpu = sum(paired_rounds.cpu_seconds(t.pid) for t, _, _ in tails) - tail_cpu0
    recorder.terminate()
    _, rec_err = recorder.communicate(timeout=60)
    tail_lost = 0
    for t, f, _ in tails:
        t.terminate()
        _, err = t.communicate(timeout=60)
        f.close()
        tail_lost += sum(int(line.split()[3]) for line in err.splitlines() if " lost " in line)
    doc = verify(tool, out)
    signal = [s for s in doc["streams"] if s["name"].startswith("S") and not s["name"].endswith("-events")]
    stored = sum(s["samples"] for s in signal)
    lost = sum(s["lost"] + s["torn"] for s in doc["streams"] if "lost" in s)
    csv_bytes = sum(os.path.getsize(s + ".csv") for s in streams)
    csv_lines = sum(sum(1 for _ in open(s + ".csv")) - 1 for s in streams)
    return {
        "wall": wall, "written": count * STREAMS, "stored": stored, "lost": lost,
        "rec_cpu": 100 * rec_cpu / wall, "tail_cpu": 100 * tail_cpu / wall,
        "xdf_bytes_per_sample": os.path.getsize(out) / max(1, stored),
        "csv_bytes_per_sample": csv_bytes / max(1, csv_lines), "tail_rows": csv_lines, "tail_lost": tail_lost,
    }


def rate_run(tool, writer, work, rate_khz, seconds):
    stream = os.path.join(work, "Fast%d" % rate_khz)
    subprocess.run([writer, stream, str(ITEMS), "4", str(rate_khz * 1000), "0"], check=True, capture_output=True)
    out = stream + ".xdf"
    recorder = subprocess.Popen([tool, "record", out, stream], stderr=subprocess.PIPE, text=True)
    wait_for_slots(tool, stream, 1)
    count = int(rate_khz * 1000 * seconds)
    start = time.monotonic()
    # Bursts of RATE samples a millisecond apart: the rate, in bursts.
    subprocess.run([writer, stream, str(ITEMS), "4", str(rate_khz * 1000), str(count), str(rate_khz), "1"],
                   check=True, stdout=subprocess.DEVNULL)
    achieved = count / (time.monotonic() - start)
    time.sleep(0.3)
    recorder.terminate()
    recorder.communicate(timeout=60)
    s = verify(tool, out)["streams"][0]
    return achieved, s["samples"], s["lost"] + s["torn"]


def main():
    args = paired_rounds.arguments(__doc__, reps=1).parse_args()
    bin_dir = os.path.join(os.path.dirname(os.path.abspath(args.lib_dir)), "bin")
    tool, writer = os.path.join(bin_dir, "quorvel"), os.path.join(bin_dir, "signal_writer")
    if not (os.path.exists(tool) and os.path.exists(writer)):
        print("\n## Recorder\n\nNot built in this run (the quorvel tool and the tests' signal_writer are needed).")
        return
    work = tempfile.mkdtemp(prefix="quorvel-bench-recorder-")
    try:
        duration = max(2.0, 120 * args.seconds)
        print("quorvel: recorder under load for %.0f s" % duration, file=sys.stderr)
        load = load_run(tool, writer, work, duration)
        rates = []
        rate = 8
        while rate <= 512:
            achieved, stored, lost = rate_run(tool, writer, work, rate, max(1.0, 4 * args.seconds))
            rates.append((achieved, stored, lost))
            if lost > 0:
                break
            rate *= 2
    finally:
        shutil.rmtree(work, ignore_errors=True)
    best = max((a for a, _, lost in rates if lost == 0), default=0)
    paired_rounds.report_goal(
        "quorvel record: %d streams x 1 kHz x %d items + markers, %.0f s: 0 lost, CPU <= 10 %% of a core"
        % (STREAMS, ITEMS, load["wall"]),
        "%d lost, %.1f %% (tail --format csv: %.1f %%)" % (load["lost"], load["rec_cpu"], load["tail_cpu"]), "-",
        "holds" if load["lost"] == 0 and load["rec_cpu"] <= 10 else "does not hold", "recorder")
    print("\n## Recorder\n")
    print("%d streams of %d int32 items at about 1 kHz (written in bursts of 10 every 10 ms) and a marker stream, "
          "%.0f s, recorded by one `quorvel record` and, in the same run, by one `quorvel tail --format csv > "
          "file` per stream. CPU is each reader's process time over the wall time, in %% of one core (the tails "
          "summed)." % (STREAMS, ITEMS, load["wall"]))
    print()
    print("| reader | samples written | stored | lost | CPU (% of a core) | bytes per sample on disk |")
    print("|---|---|---|---|---|---|")
    print("| quorvel record (one XDF file) | %d | %d | %d | %.1f | %.1f |" % (
        load["written"], load["stored"], load["lost"], load["rec_cpu"], load["xdf_bytes_per_sample"]))
    print("| quorvel tail --format csv > file (17 processes) | %d | %d | %d | %.1f | %.1f |" % (
        load["written"], load["tail_rows"], load["tail_lost"], load["tail_cpu"], load["csv_bytes_per_sample"]))
    print()
    print("One stream of %d items, its writer in bursts a millisecond apart, the rate doubled until the recorder "
          "loses samples:" % ITEMS)
    print()
    print("| rate written (samples/s) | stored | lost |")
    print("|---|---|---|")
    for achieved, stored, lost in rates:
        print("| %.0f | %d | %d |" % (achieved, stored, lost))
    print()
    print("Highest rate recorded with 0 lost: %.0f samples/s." % best)


if __name__ == "__main__":
    main()
