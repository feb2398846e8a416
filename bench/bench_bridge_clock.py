#!/usr/bin/env python3
"""The stream bridge's clock mapping where the true offset is known: a
publisher whose monotonic clock runs 12345 s ahead (a time namespace), and a
publisher behind a link that delays both directions by 5 +- 2 ms (two
network namespaces joined through vde_switch and wirefilter). Then the
clock's bound against drift: the publishing host's processes on a clock
that runs 0, 50 or 100 ppm fast (the clock shim, built beside the library),
over a plain veth link and links of 5 +- 2 and 50 +- 20 ms, and through a
60 s partition. Runs `quorvel publish` and `quorvel subscribe --stats` as
processes and prints markdown sections; needs root, and vde-switch and
vde-wirefilter for the delayed links.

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


def measure_drift(support, link, ppm, seconds, workdir, outage_s=0):
    """Publisher and marker writer on the publishing host with a clock PPM
    fast, the subscriber on the other; markers every 50 ms for SECONDS, a
    partition of OUTAGE_S in the middle. Each --stats line (once a second)
    against the true offset at its time, each marker's stamp against the
    one our clock would have given."""
    anchor = time.monotonic_ns()
    fast = support.fast_clock(ppm, anchor)
    processes = support.Processes(workdir)
    source, local = os.path.join(workdir, "source"), os.path.join(workdir, "local")
    publishing = [*link.on_publishing_host(), *fast]
    support.mark(source, 0, prefix=publishing)
    outage_end_ns = None
    try:
        endpoint = f"tcp://{link.PUBLISHER_ADDRESS}:7640"
        support.start_publisher(processes, [source], endpoint, prefix=publishing)
        subscriber = support.start_subscriber(processes, endpoint, "--as", local, prefix=link.on_subscribing_host())
        support.warm_up(source, local, prefix=publishing)
        event = 0

        def markers_for(duration):
            nonlocal event
            end = time.monotonic() + duration
            while time.monotonic() < end:
                event += 1
                support.mark(source, event, prefix=publishing)
                time.sleep(0.05)

        markers_for(seconds / 2 if outage_s else seconds)
        if outage_s:
            link.partition(True)
            markers_for(outage_s)
            link.partition(False)
            outage_end_ns = time.monotonic_ns()
            markers_for(seconds / 2)
        # The last marker; what a partition cost is counted, not waited for.
        last = time.monotonic() + (60 if outage_s else 15)
        while event not in {e for e, _ in support.samples(local)} and time.monotonic() < last:
            time.sleep(0.05)
        time.sleep(1.1)
        lines = support.stats_of(subscriber)
    finally:
        processes.stop_all()
    k = ppm * 1e-6
    errors = []
    for line in lines:
        truth_ms = (line["at_ms"] * 1e6 - anchor) * k / 1e6
        errors.append((abs(line["offset_ms"] - truth_ms), line))
    after = [(e, line) for e, line in errors
             if outage_end_ns is not None and 0 <= line["at_ms"] * 1e6 - outage_end_ns < 5e9]
    originals = {e: o for e, o in support.samples(source) if e > 0}
    arrived = [(e, o) for e, o in support.samples(local) if e > 0]
    off = []
    for e, mapped in arrived:
        true_local_ms = (originals[e] * 1e6 + anchor * k) / (1 + k) / 1e6
        d = (mapped - int(true_local_ms)) % 2**32
        off.append(min(d, 2**32 - d))
    worst_after = max(after, key=lambda x: x[0], default=None)
    return {
        "lines": len(lines),
        "outside": sum(1 for e, line in errors if e > line["uncertainty_ms"] + 0.001),
        "max_error": max((e for e, _ in errors), default=float("nan")),
        "median_error": statistics.median(e for e, _ in errors) if errors else float("nan"),
        "median_uncertainty": statistics.median(line["uncertainty_ms"] for line in lines) if lines else float("nan"),
        "round_trip": statistics.median(line["round_trip_ms"] for line in lines) if lines else float("nan"),
        "rate": lines[-1]["rate_ppm"] if lines else float("nan"),
        "rate_uncertainty": lines[-1]["rate_uncertainty_ppm"] if lines else float("nan"),
        "after_outage": f"{worst_after[0]:.3f} of {worst_after[1]['uncertainty_ms']:.3f}" if worst_after else "",
        "markers": len(originals),
        "arrived": len(arrived),
        "within_1ms": sum(1 for d in off if d <= 1),
        "max_off_ms": max(off, default=-1),
        "lost": lines[-1]["lost"] if lines else -1,
    }


def drift_row(name, m):
    return (f"| {name} | {m['lines']} | {m['outside']} | {m['max_error']:.3f} | {m['median_error']:.3f} | "
            f"{m['median_uncertainty']:.3f} | {m['round_trip']:.3f} | {m['rate']:.1f} +- {m['rate_uncertainty']:.1f} | "
            f"{m['after_outage']} | {m['within_1ms']} of {m['arrived']} (max {m['max_off_ms']} ms) | "
            f"{m['arrived']} of {m['markers']} | {m['lost']} |")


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
    drift_rows = []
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

        shim = os.path.join(os.path.abspath(args.lib_dir), "libquorvel_clock_shim.so")
        if os.path.exists(shim):
            os.environ["QUORVEL_CLOCK_SHIM"] = shim
            links = [("veth", None)]
            if all(shutil.which(p) for p in ("vde_switch", "wirefilter")):
                links += [("5 +- 2 ms", "5+2"), ("50 +- 20 ms", "50+20")]
            cases = [(name, delay, ppm, 0) for name, delay in links for ppm in (0, 50, 100)]
            cases.append(("veth", None, 100, 60))
            for name, delay, ppm, outage in cases:
                label = f"{name}, {ppm} ppm" + (f", {outage} s partition" if outage else "")
                log(f"drift: {label}, {seconds:.0f} s")
                d = os.path.join(workdir, "drift" + str(len(drift_rows)))
                os.mkdir(d)
                with support.DelayedLink(d, delay=delay) as link:
                    m = measure_drift(support, link, ppm, seconds, d, outage_s=outage)
                drift_rows.append(drift_row(label, m))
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

    print("\n## Stream bridge: the clock's bound against drift, delay and a partition\n")
    if not drift_rows:
        print("Not measured in this run: no clock shim beside the library.")
        return
    print(f"`bench/bench_bridge_clock.py`: the publishing host's `quorvel publish` and `quorvel mark` on a "
          f"monotonic clock that runs\nPPM fast (`tests/bridge/clock_shim.c`, LD_PRELOAD), `quorvel subscribe "
          f"--stats` on the other host, {seconds:.0f} s of a marker every\n50 ms (the partition row: half "
          "before, 60 s with the publishing host's link down, half after). Error: each\n`--stats` line's applied "
          "offset against the true one at its `at_ms` (the shim's rate from its anchor);\n\"outside\": lines "
          "whose error exceeds their `uncertainty_ms` (goal: <= 1 %). \"after partition\": the worst\nerror in "
          "the 5 s after the link came back, of the uncertainty stated then. Markers: the mapped\n"
          "`TIMESTAMPORIG` against the stamp our clock would have given (the ms rounding allows 1 ms); what a\n"
          "partition costs in samples is counted in \"lost\".\n")
    print("| link, publisher's clock | stats lines | outside | max error ms | median error ms | "
          "median uncertainty ms | median round trip ms | rate found ppm | after partition ms | "
          "arrived markers within 1 ms | markers arrived | lost |")
    print("|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|")
    for r in drift_rows:
        print(r)


if __name__ == "__main__":
    main()
