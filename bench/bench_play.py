#!/usr/bin/python3
"""quorvel play: how late it writes, and what it costs.

Recordings are made by hand as XDF files (stamps exactly 1/rate apart) and
played by `quorvel play` into streams of a fresh
temporary directory, no reader attached (a reader costs the writer nothing
it waits for). Reported:
  - one stream of 8 float32 channels, the rate doubled from 1 kHz: the
    player's own lateness figures (how long after its due time on
    CLOCK_MONOTONIC each sample was written, p99 and worst), up to the first
    rate whose p99 is above 1 ms; the highest rate at or below it is the row;
  - 16 streams x 1 kHz x 8 float32 channels: the player's CPU (user + system
    time over the wall time, in % of one core), in --reps rounds, the spread
    of the rounds beside it as the A/A band.

    bench_play.py --lib-dir BUILD/lib [--seconds S] [--reps N]
"""
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import time

import paired_rounds

CHANNELS = 8
STREAMS = 16
P99_GOAL_MS = 1.0
CPU_GOAL = 5.0


def chunk(tag, content):
    body = struct.pack("<H", tag) + content
    return struct.pack("<BQ", 8, len(body)) + body


def write_recording(path, streams, rate, seconds):
    """STREAMS streams of CHANNELS float32 channels at RATE for SECONDS."""
    count = int(rate * seconds)
    values = struct.pack("<%df" % CHANNELS, *range(CHANNELS))
    with open(path, "wb") as f:
        f.write(b"XDF:" + chunk(1, b"<info><version>1.0</version></info>"))
        for sid in range(1, streams + 1):
            f.write(chunk(2, struct.pack("<I", sid) + (
                "<info><name>S%02d</name><type>EEG</type><channel_count>%d</channel_count><nominal_srate>%d"
                "</nominal_srate><channel_format>float32</channel_format></info>" % (sid, CHANNELS, rate)).encode()))
        for start in range(0, count, 1000):
            n = min(1000, count - start)
            for sid in range(1, streams + 1):
                body = b"".join(b"\x08" + struct.pack("<d", 1000.0 + (start + i) / rate) + values for i in range(n))
                f.write(chunk(3, struct.pack("<IBQ", sid, 8, n) + body))
    return count * streams


def play(tool, path, work, core, steady_from=None):
    """Plays PATH; returns (wall s, CPU s, lateness p99 ms, worst ms, samples,
    steady CPU share): the last is the CPU over the wall time from
    STEADY_FROM seconds on to the end, when given (the rings' first lap,
    whose first touch of every page the kernel pays for, left out)."""
    out = tempfile.mkdtemp(dir=work)
    start = time.monotonic()
    player = subprocess.Popen([tool, "play", path, "--dir", out], stderr=subprocess.PIPE, text=True,
                              preexec_fn=(lambda: paired_rounds.pin(core)) if core is not None else None)
    steady = None
    if steady_from is not None:
        time.sleep(steady_from)
        t0, c0 = time.monotonic(), paired_rounds.cpu_seconds(player.pid)
    err = player.stderr.read()
    if steady_from is not None:
        # The stderr pipe closes as the player exits: its CPU is still there.
        t1, c1 = time.monotonic(), paired_rounds.cpu_seconds(player.pid)
        steady = 100 * (c1 - c0) / (t1 - t0)
    _, status, usage = os.wait4(player.pid, 0)
    wall = time.monotonic() - start
    if os.waitstatus_to_exitcode(status) != 0:
        raise RuntimeError("quorvel play failed: " + err)
    late = re.search(r"lateness: p99 ([\d.]+) ms, worst ([\d.]+) ms over (\d+) samples", err)
    shutil.rmtree(out, ignore_errors=True)
    return (wall, usage.ru_utime + usage.ru_stime, float(late.group(1)), float(late.group(2)), int(late.group(3)),
            steady)


def main():
    args = paired_rounds.arguments(__doc__, reps=3).parse_args()
    bin_dir = os.path.join(os.path.dirname(os.path.abspath(args.lib_dir)), "bin")
    tool = os.path.join(bin_dir, "quorvel")
    if not os.path.exists(tool):
        print("\n## Playing a recording back\n\nNot built in this run (the quorvel tool is needed).")
        return
    core = paired_rounds.usable_cores()[-1]
    work = tempfile.mkdtemp(prefix="quorvel-bench-play-")
    try:
        rates = []
        rate = 1000
        sweep_seconds = max(0.5, 4 * args.seconds)
        while rate <= 1024000:
            path = os.path.join(work, "rate.xdf")
            write_recording(path, 1, rate, sweep_seconds)
            print("quorvel: play one stream at %d Hz" % rate, file=sys.stderr)
            # Unpinned, as a user runs it: on a shared machine the scheduler
            # finds a free core sooner than a pinned player gets its own.
            runs = sorted((play(tool, path, work, None) for _ in range(max(1, args.reps))), key=lambda r: r[2])
            rates.append((rate, runs))
            os.remove(path)
            # The whole sweep: on a busy machine a slower rate may miss where
            # a faster one holds. Ends where the player cannot keep up at all.
            if runs[len(runs) // 2][2] > 50 * P99_GOAL_MS:
                break
            rate *= 2
        # Long enough for a steady state well past the start (the file read,
        # the rings made and their pages faulted in).
        load_seconds = max(8.0, 40 * args.seconds)
        steady_from = min(6.0, load_seconds / 2)
        path = os.path.join(work, "load.xdf")
        written = write_recording(path, STREAMS, 1000, load_seconds)
        rounds = []
        for r in range(max(1, args.reps)):
            print("quorvel: play %d streams x 1 kHz, round %d" % (STREAMS, r + 1), file=sys.stderr)
            rounds.append(play(tool, path, work, core, steady_from))
    finally:
        shutil.rmtree(work, ignore_errors=True)

    holds = [rate for rate, runs in rates if runs[len(runs) // 2][2] <= P99_GOAL_MS]
    best = max(holds, default=0)
    missed_below = [rate for rate, _ in rates if rate < best and rate not in holds]
    whole = sorted(100 * c / w for w, c, _, _, _, _ in rounds)
    cpu = sorted(r[5] for r in rounds)
    median_cpu = cpu[len(cpu) // 2]
    p99s = sorted(r[2] for r in rounds)
    band = "rounds %.2f-%.2f %%" % (cpu[0], cpu[-1])
    paired_rounds.report_goal("quorvel play: the highest rate one stream of %d float32 channels replays at with "
                              "lateness p99 <= 1 ms (median of rounds)" % CHANNELS,
                              "%d samples/s%s" % (best, " (missed at %d slower)" % len(missed_below) if missed_below else ""),
                              "rounds: the table's ranges", "a figure, no goal to hold", "playing back")
    paired_rounds.report_goal("quorvel play: CPU at %d streams x 1 kHz x %d channels (steady) <= %g %% of a core"
                              % (STREAMS, CHANNELS, CPU_GOAL), "%.2f %%" % median_cpu, band,
                              "holds" if cpu[-1] <= CPU_GOAL else "does not hold" if cpu[0] > CPU_GOAL
                              else "cannot tell", "playing back")

    print("\n## Playing a recording back\n")
    print("`quorvel play` of recordings made by hand (stamps exactly 1/rate apart), into streams of a fresh "
          "directory with no reader; the rate sweep unpinned, the CPU rounds pinned to core %d. Lateness is the player's own figure: how long after its due time "
          "on CLOCK_MONOTONIC each sample was written. %s." % (core, paired_rounds.load_text()))
    print()
    print("One stream of %d float32 channels, %.1f s, the rate doubled from 1 kHz (to 1 M samples/s, or until the "
          "p99 is above %g ms):" % (CHANNELS, sweep_seconds, 50 * P99_GOAL_MS))
    print()
    print("| rate (samples/s) | lateness p99, median of %d rounds (range) | worst (range) | CPU (%% of a core) |"
          % max(1, args.reps))
    print("|---|---|---|---|")
    for rate, runs in rates:
        mid = runs[len(runs) // 2]
        worst = sorted(r[3] for r in runs)
        print("| %d | %.2f ms (%.2f-%.2f) | %.2f-%.2f ms | %.1f |" % (rate, mid[2], runs[0][2], runs[-1][2], worst[0],
                                                                    worst[-1], 100 * mid[1] / mid[0]))
    print()
    print("Highest rate with lateness p99 <= %g ms (median of the rounds): %d samples/s%s." % (
        P99_GOAL_MS, best, "; missed at %s samples/s, slower, in this run" % ", ".join(map(str, missed_below))
        if missed_below else ", and at every slower rate"))
    print()
    print("%d streams x 1 kHz x %d float32 channels, %.0f s (%d samples), %d rounds: CPU from %.0f s on (the start, "
          "reading the file and making the rings, left out) median %.2f %% of a core (%s); "
          "over the whole run, the start included, %.2f-%.2f %%; lateness p99 "
          "%.2f-%.2f ms." % (STREAMS, CHANNELS, load_seconds, written, len(rounds), steady_from, median_cpu, band,
                             whole[0], whole[-1], p99s[0], p99s[-1]))


if __name__ == "__main__":
    main()
