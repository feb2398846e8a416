#!/usr/bin/python3
"""Records the markers of a stream to a CSV file, one row per marker:
its time (ms of quorvel.now_ms()) and its event code.

    record_markers.py OUT.csv [--stream /tmp/MarkerStream] [--quiet S]

Runs until Ctrl-C, or until no marker came for S seconds.
"""
import argparse
import csv
import sys

import quorvel


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("out", help="the CSV file to write")
    parser.add_argument("--stream", default="/tmp/MarkerStream")
    parser.add_argument("--quiet", type=float, default=None, help="stop after this many seconds without a marker")
    args = parser.parse_args()

    count = 0
    with quorvel.Reader(args.stream) as reader, open(args.out, "w", newline="") as out:
        rows = csv.writer(out)
        rows.writerow(["time_ms", "event"])
        try:
            for time_ms, event in reader.markers(timeout=args.quiet):
                rows.writerow([time_ms, event])
                out.flush()
                count += 1
        except KeyboardInterrupt:
            pass
        print(f"{count} markers recorded; {reader.lost} samples lost", file=sys.stderr)


if __name__ == "__main__":
    main()
