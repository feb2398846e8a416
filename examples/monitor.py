#!/usr/bin/python3
"""Shows a stream live: once a second, the rate of samples, how many were
lost, and the last marker.

    monitor.py [STREAM] [--seconds S]

STREAM defaults to /tmp/MarkerStream; runs until Ctrl-C or for S seconds.
"""
import argparse
import time
import warnings

import quorvel


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("stream", nargs="?", default="/tmp/MarkerStream")
    parser.add_argument("--seconds", type=float, default=None, help="stop after this long")
    args = parser.parse_args()
    # Losses are shown in every line instead of as warnings.
    warnings.simplefilter("ignore", quorvel.LossWarning)

    with quorvel.Reader(args.stream) as reader:
        print(f"{args.stream}: {reader.header.name}, {reader.header.sampling_rate} samples/s declared")
        start = since = time.monotonic()
        count, last_marker = 0, None
        try:
            while args.seconds is None or time.monotonic() - start < args.seconds:
                chunk = reader.read_chunk(timeout=0.1)
                count += len(chunk.numbers)
                markers = chunk.events[chunk.events != 0]
                if len(markers):
                    last_marker = int(markers[-1])
                now = time.monotonic()
                if now - since >= 1.0:
                    print(f"{count / (now - since):9.1f} samples/s   lost {reader.lost} ({reader.torn} torn)   "
                          f"last marker {last_marker}", flush=True)
                    since, count = now, 0
        except KeyboardInterrupt:
            pass


if __name__ == "__main__":
    main()
