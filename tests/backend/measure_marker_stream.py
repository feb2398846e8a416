"""Prints two figures of the marker module: the keep-alive period as a reader
sees it, and the cost of one send_marker call from Python.

    QUORVEL_LIB_DIR=<build>/lib /usr/bin/python3 tests/backend/measure_marker_stream.py

Runs in a private mount namespace with its own /tmp (needs root), so that the
machine's marker stream is not touched. Figures only, no verdict.
"""

import json
import os
import statistics
import subprocess
import sys
import time

WATCH_SECONDS = 3.0
CALLS = 100_000

WRITER = f"""
import json, sys, time, timeit
sys.path.insert(0, {os.environ.get("QUORVEL_LIB_DIR", "")!r})
import _quorvel_backend as m
m.open_quorvel()
sys.stdin.readline()
marker = min(timeit.repeat("send_marker(1)", globals={{"send_marker": m.send_marker}}, number={CALLS}, repeat=5))
builtin = min(timeit.repeat("abs(1)", number={CALLS}, repeat=5))
print(json.dumps({{"send_marker_us": marker / {CALLS} * 1e6, "builtin_us": builtin / {CALLS} * 1e6}}))
"""


def measure() -> None:
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    import marker_reader as mr

    library = mr.StreamLibrary()
    reader = library.open()
    writer = subprocess.Popen([sys.executable, "-c", WRITER], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    arrivals, stamps = [], []
    while not arrivals or arrivals[-1] - arrivals[0] < WATCH_SECONDS:
        if reader.nodes_to_read():
            record = reader.read()
            arrivals.append(time.perf_counter())
            stamps.append(mr.parse(record).recv)
    writer.stdin.write("\n")
    writer.stdin.flush()
    costs = json.loads(writer.stdout.read().strip().splitlines()[-1])
    writer.wait()

    # The first sample is the open_quorvel marker; keep-alives follow.
    gaps_us = sorted((b - a) * 1e6 for a, b in zip(arrivals[1:], arrivals[2:]))
    p99 = gaps_us[int(len(gaps_us) * 0.99)]
    stamp_mean_ms = (stamps[-1] - stamps[1]) / (len(stamps) - 2)
    print(f"keep-alive period over {WATCH_SECONDS:.0f} s, {len(gaps_us)} gaps (reader arrival times):")
    print(f"  mean {statistics.fmean(gaps_us):7.0f} us   median {statistics.median(gaps_us):7.0f} us   "
          f"p99 {p99:7.0f} us   max {gaps_us[-1]:7.0f} us")
    print(f"  mean from the samples' own stamps: {stamp_mean_ms:.3f} ms (nominal: 3 ms sleep + write)")
    print(f"send_marker from Python, best of 5 x {CALLS} calls:")
    print(f"  {costs['send_marker_us']:.3f} us per call; a builtin abs(1) call: {costs['builtin_us']:.3f} us "
          f"({costs['send_marker_us'] / costs['builtin_us']:.0f}x)")


if __name__ == "__main__":
    if os.environ.get("QV_MEASURE_IN_NAMESPACE") != "1":
        os.environ["QV_MEASURE_IN_NAMESPACE"] = "1"
        with_private_tmp = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "with_private_tmp")
        command = [with_private_tmp, sys.executable, os.path.abspath(__file__)]
        sys.exit(subprocess.run(command).returncode)
    measure()
