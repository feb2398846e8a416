"""The long fork run of the marker module: a parent whose streamer is running
forks many children, one after another, while it sends markers itself; each
child sends a marker (and so starts a streamer of its own) or only exits, by
os._exit() or by the end of its interpreter (which runs the module's
teardown). Every child must end within a bound, and every marker a child sent
must reach a reader of the stream.

Not part of the test suite (it takes minutes). Run it from a build:

    cmake --build build --target backend_fork_run

which runs, in a private /tmp,

    QUORVEL_LIB_DIR=build/lib QUORVEL_BACKEND_MODULE=build/lib/_quorvel_backend...so \\
        tests/with_private_tmp /usr/bin/python3 tests/backend/fork_run.py --forks 20000

Prints one line of figures; exits 1 if a child hung, failed or lost a marker.
"""

import argparse
import os
import sys
import time

sys.path[0:0] = [os.path.dirname(os.environ["QUORVEL_BACKEND_MODULE"]), os.path.dirname(os.path.abspath(__file__))]

import _quorvel_backend as m  # noqa: E402
import marker_reader as mr  # noqa: E402
from forked import wait_bounded  # noqa: E402

CHILD_MARKER_BASE = 1_000_000


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--forks", type=int, default=20000)
    parser.add_argument("--bound", type=float, default=10.0, help="seconds a child may take")
    args = parser.parse_args()

    if os.path.exists(mr.BACKING_FILE) and os.environ.get("QUORVEL_FORK_RUN_ANY_TMP") != "1":
        sys.exit("fork_run: /tmp/MarkerStream.# exists: run this in a private /tmp (tests/with_private_tmp)")

    reader = mr.StreamLibrary().open()
    m.send_marker(1)
    sent, seen = set(), set()
    hung = failed = 0
    started = time.monotonic()
    for i in range(args.forks):
        mode = i % 4  # 0, 1: send a marker; 2: only os._exit(); 3: only end
        pid = os.fork()
        if pid == 0:
            if mode < 2:
                m.send_marker(CHILD_MARKER_BASE + i)
            if mode in (0, 2):
                os._exit(0)
            sys.exit(0)  # the end of the interpreter: the teardown runs
        if mode < 2:
            sent.add(CHILD_MARKER_BASE + i)
        status = wait_bounded(pid, args.bound)
        if status == "hung":
            hung += 1
        elif status != 0:
            failed += 1
        m.send_marker(2)
        seen.update(event for event in (mr.parse(r).event for r in reader.read_all()) if event >= CHILD_MARKER_BASE)
    elapsed = time.monotonic() - started
    seen.update(event for event in (mr.parse(r).event for r in reader.read_all()) if event >= CHILD_MARKER_BASE)
    lost = len(sent - seen)
    print(f"fork_run: {args.forks} forks in {elapsed:.1f} s ({elapsed / args.forks * 1000:.2f} ms each): "
          f"{hung} hung, {failed} failed, {len(sent)} child markers sent, {lost} not seen by the reader")
    sys.exit(1 if hung or failed or lost else 0)


if __name__ == "__main__":
    main()
