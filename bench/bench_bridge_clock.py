#!/usr/bin/env python3
"""The stream bridge's clock mapping where the true offset is known: a
publisher whose monotonic clock runs 12345 s ahead (a time namespace), and a
publisher behind a link that delays both directions by 5 +- 2 ms (two
network namespaces joined through vde_switch and wirefilter). Runs
`quorvel publish` and `quorvel subscribe --stats` as processes and prints a
markdown section; needs root, and vde-switch and vde-wirefilter for the link.

    bench_bridge_clock.py --lib-dir BUILD/lib [--seconds S] [--reps N]

Each measurement lasts max(4, 8 x S x N) seconds, markers written every 50 ms.
"""
import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SHIFT_S = 12345


def log(text):
    print("bench_bridge_clock: " + text, file=sys.stderr, flush=True)


def measure(support, tool_prefix_pub, tool_prefix_sub, bind, connect, true_offset_ms, seconds, workdir,
            writer_prefix=()):
    """Publisher and subscriber for SECONDS with a marker every 50 ms; the
    --stats lines, and how the markers' mapped timestamps compare."""
    processes = support.Processes(workdir)
    source, local = os.path.join(workdir, "source"), os.path.join(workdir, "local")
    support.mark(source, 0)
    try:
        support.start_publisher(processes, [source], bind, prefix=tool_prefix_pub)
        subscriber = support.start_subscriber(processes, connect, "--as", local, prefix=tool_prefix_sub)
        support.warm_up(source, local, prefix=writer_prefix)
        end = time.monotonic() + seconds
        event = 0
        while time.monotonic() < end:
            event += 1
            support.mark(source, event, prefix=writer_prefix)
            time.sleep(0.05)
        support.wait_until(lambda: sum(e > 0 for e, _ in support.samples(local)) >= event, "every marker")
        time.sleep(1.1)
        lines = support.stats_of(subscriber)
    finally:
        processes.stop_all()
    originals = {e: o for e, o in support.samples(source) if e > 0}
    mapped = {e: o for e, o in support.samples(local) if e > 0}
    def off_by(e, o):  # mapped minus ideal, in whole ms, as a signed 32-bit difference
        d = (mapped[e] - (o - round(true_offset_ms))) % 2**32
        return d - 2**32 if d >= 2**31 else d

    off = [abs(off_by(e, o)) for e, o in originals.items() if e in mapped]
    errors = [abs(line["offset_ms"] - true_offset_ms) for line in lines]
    return {
        "lines": len(lines),
        "max_error": max(errors) if errors else float("nan"),
        "median_error": statistics.median(errors) if errors else float("nan"),
        "median_uncertainty": statistics.median(line["uncertainty_ms"] for line in lines) if lines else float("nan"),
        "min_uncertainty": min((line["uncertainty_ms"] for line in lines), default=float("nan")),
        "violations": sum(1 for line, e in zip(lines, errors) if e > line["uncertainty_ms"] + 0.001),
        "round_trip": statistics.median(line["round_trip_ms"] for line in lines) if lines else float("nan"),
        "markers": len(originals),
        "arrived": len(mapped),
        "exact": sum(1 for d in off if d == 0),
        "max_off_ms": max(off, default=-1),
        "lost": lines[-1]["lost"] if lines else -1,
    }


def row(name, m, goal):
    return (f"| {name} | {m['lines']} | {m['max_error']:.3f} | {m['median_error']:.3f} | "
            f"{m['median_uncertainty']:.3f} | {m['violations']} | {m['round_trip']:.3f} | "
            f"{m['arrived']} of {m['markers']} | {m['exact']} of {m['markers']}, max {m['max_off_ms']} ms off | "
            f"{m['lost']} | {goal} |")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--lib-dir", required=True)
    parser.add_argument("--seconds", type=float, default=0.5)
    parser.add_argument("--reps", type=int, default=5)
    args = parser.parse_args()
    seconds = max(4.0, 8 * args.seconds * args.reps)
    tool = os.path.join(os.path.dirname(os.path.abspath(args.lib_dir)), "bin", "quorvel")
    print("## Stream bridge: clock mapping against a known offset\n")
    if os.geteuid() != 0:
        print("Not measured in this run: time and network namespaces need root.")
        return
    if not os.access(tool, os.X_OK):
        print(f"Not measured in this run: no quorvel tool at {tool}.")
        return
    os.environ["QUORVEL_TOOL"] = tool
    sys.path.insert(0, os.path.join(os.path.dirname(HERE), "tests", "bridge"))
    import bridge_support as support

    rows = []
    workdir = tempfile.mkdtemp(prefix="quorvel-bench-bridge-")
    try:
        shifted = ["unshare", "--time", "--monotonic", str(SHIFT_S), "--fork", "--kill-child=SIGTERM"]
        if subprocess.run([*shifted, "true"], capture_output=True).returncode == 0:
            log(f"publisher in a time namespace, {seconds:.0f} s")
            d = os.path.join(workdir, "shifted")
            os.mkdir(d)
            m = measure(support, shifted, (), "ipc://" + d + "/requests", "ipc://" + d + "/requests",
                        SHIFT_S * 1000.0, seconds, d, writer_prefix=shifted)
            rows.append(row(f"publisher's clock {SHIFT_S} s ahead (time namespace), ipc", m, "<= 0.5 ms"))
        else:
            rows.append("| time namespace | not available here | | | | | | | | | |")
        if all(shutil.which(p) for p in ("vde_switch", "wirefilter")):
            log(f"publisher behind a 5+2 ms link, {seconds:.0f} s")
            d = os.path.join(workdir, "delayed")
            os.mkdir(d)
            with support.DelayedLink(d) as link:
                endpoint = f"tcp://{link.PUBLISHER_ADDRESS}:7640"
                m = measure(support, link.on_publishing_host(), link.on_subscribing_host(), endpoint, endpoint,
                            0.0, seconds, d)
            rows.append(row("5 ms +- 2 ms each way (vde wirefilter between network namespaces), TCP", m, "<= 1 ms"))
        else:
            rows.append("| delayed link | vde_switch or wirefilter not installed | | | | | | | | | |")
    finally:
        shutil.rmtree(workdir, ignore_errors=True)

    print(f"`bench/bench_bridge_clock.py`: `quorvel publish` and `quorvel subscribe --stats` as processes for "
          f"{seconds:.0f} s each, a\nmarker written on the publishing side every 50 ms. Error: the subscriber's "
          "offset (one `--stats` line a second)\nagainst the true one. \"mapped exactly\": markers whose "
          "`TIMESTAMPORIG` arrived as the original minus the true\noffset, to the millisecond (the mapping "
          "subtracts the offset rounded to whole ms, so an error just\nover 0.5 ms moves every timestamp by 1 ms).\n")
    print("| publisher | stats lines | max error ms | median error ms | median uncertainty ms | "
          "error above uncertainty | median round trip ms | markers arrived | mapped exactly | lost | goal |")
    print("|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---|")
    for r in rows:
        print(r)


if __name__ == "__main__":
    main()
