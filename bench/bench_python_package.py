#!/usr/bin/python3
"""The Python package quorvel, measured from Python.

1. What Reader.read() of an available sample, Reader.read_chunk() and
   Writer.write() cost, each next to a ctypes program doing the same work
   through libquorvel32.so (ds_Read or ds_Write, the fields unpacked with
   struct, the items as a numpy array), in paired rounds: each round runs
   the package, the ctypes program and the package again (the A/A control)
   in a fresh random order, and a ratio is the median of the per-round
   ratios. The process is pinned to one core.
2. How a waiting reader wakes: a writer in another process writes at 10 Hz,
   1 kHz and 100 kHz, stamping each sample with CLOCK_MONOTONIC in ns; the
   reader, waiting in read(), takes the time again when read() returns. The
   reader's CPU (its process time over the wall time) is measured alongside,
   and once with no writer at all (idle). Reader and writer are each pinned
   to a core of their own; at each rate the package and a pipe take turns,
   in a random order.

Streams live in a fresh temporary directory; no real stream is touched.

    bench_python_package.py --lib-dir BUILD/lib [--seconds S] [--reps N] [--markdown FILE]

--lib-dir holds the package (quorvel/) and libquorvel32.so. Prints a note and
exits 0 when they are not built.
"""
import argparse
import collections
import ctypes
import os
import statistics
import struct
import subprocess
import sys
import tempfile
import time

import paired_rounds

RING_NODES = 4096
BATCH = 4000  # samples written before each timed pass of reads; fits the ring
RECORD_SIZE = 2604
# TIMESTAMPRECV at 0, TIMESTAMPORIG at 28, EVENT at 32 of a one-stream record.
FIELDS = struct.Struct("<I24xIi")


def parse_args():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--lib-dir", required=True, help="directory holding quorvel/ and libquorvel32.so")
    parser.add_argument("--seconds", type=float, default=0.5, help="seconds per repetition")
    parser.add_argument("--reps", type=int, default=5)
    parser.add_argument("--markdown", help="also write the tables to this file")
    parser.add_argument("--writer", nargs=3, metavar=("STREAM", "RATE", "SECONDS"), help=argparse.SUPPRESS)
    parser.add_argument("--pipe-fd", type=int, help=argparse.SUPPRESS)
    return parser.parse_args()


class CTypesStream:
    """A stream through libquorvel32.so, as a Python program without the
    package reads and writes it."""

    def __init__(self, lib_dir, name):
        lib = ctypes.CDLL(os.path.join(lib_dir, "libquorvel32.so"))
        self.open, self.read_c, self.write_c, self.clock = (lib["_ds_Open"], lib["_ds_Read"], lib["_ds_Write"],
                                                            lib["_ds_TimestampMs"])
        self.open.restype, self.open.argtypes = ctypes.c_void_p, [ctypes.c_char_p]
        self.read_c.restype, self.read_c.argtypes = ctypes.c_uint32, [ctypes.c_void_p, ctypes.c_void_p]
        self.write_c.restype, self.write_c.argtypes = ctypes.c_uint32, [ctypes.c_void_p, ctypes.c_void_p,
                                                                        ctypes.c_int32]
        self.clock.restype, self.clock.argtypes = ctypes.c_uint32, []
        self.close_c = lib["_ds_Close"]
        self.close_c.argtypes = [ctypes.c_void_p]
        self.handle = self.open(os.fsencode(name))
        self.buffer = ctypes.create_string_buffer(RECORD_SIZE)

    def close(self):
        self.close_c(self.handle)


CSample = collections.namedtuple("CSample", "receive_ms origin_ms event items")


def ctypes_reader(stream, np, items):
    """read(): one sample as a named tuple (receive_ms, origin_ms, event,
    items), or None: what Reader.read() gives, but the sample number, which
    the C interface does not show."""
    read_c, handle, buffer, unpack, frombuffer = stream.read_c, stream.handle, stream.buffer, FIELDS.unpack_from, \
        np.frombuffer

    def read():
        if read_c(handle, buffer) == 0:
            return None
        receive, origin, event = unpack(buffer)
        return CSample(receive, origin, event, frombuffer(buffer, np.int32, items, 44).copy())
    return read


def ctypes_chunk_reader(stream, np):
    """read_chunk(n): up to n samples into numpy arrays, as a ctypes program would."""
    read_c, handle, buffer, unpack = stream.read_c, stream.handle, stream.buffer, FIELDS.unpack_from

    def read_chunk(n):
        receive, origin, events = np.empty(n, np.uint32), np.empty(n, np.uint32), np.empty(n, np.int32)
        count = 0
        while count < n and read_c(handle, buffer) != 0:
            receive[count], origin[count], events[count] = unpack(buffer)
            count += 1
        return receive[:count], origin[:count], events[:count]
    return read_chunk


def ctypes_writer(stream):
    """write(event): one marker record stamped now."""
    write_c, handle, clock, record = stream.write_c, stream.handle, stream.clock, ctypes.create_string_buffer(
        RECORD_SIZE)
    struct.pack_into("<iii", record, 20, 640, 1, 0)
    struct.pack_into("<ii", record, 36, 0, 4)
    pack = FIELDS.pack_into

    def write(event):
        now = clock()
        pack(record, 0, now, now, event)
        write_c(handle, record, RECORD_SIZE)
    return write


def per_call_ns(fill, call, seconds):
    """ns per call of CALL, over passes of BATCH calls each after FILL."""
    calls, spent = 0, 0
    end = time.perf_counter() + seconds
    while time.perf_counter() < end or calls == 0:
        fill()
        t0 = time.perf_counter_ns()
        for _ in range(BATCH):
            call()
        spent += time.perf_counter_ns() - t0
        calls += BATCH
    return spent / calls


def samples_per_second(fill, read_all, seconds):
    """Samples per second that READ_ALL takes from BATCH samples written by FILL."""
    samples, spent = 0, 0
    end = time.perf_counter() + seconds
    while time.perf_counter() < end or samples == 0:
        fill()
        t0 = time.perf_counter_ns()
        got = read_all()
        spent += time.perf_counter_ns() - t0
        assert got == BATCH, got
        samples += got
    return samples * 1e9 / spent


def measure_calls(quorvel, np, lib_dir, directory, seconds, reps, orders):
    """The figures of each variant, one per round: name -> [figure per round]."""
    name = os.path.join(directory, "calls")
    writer = quorvel.Writer(name, items=0, item_size=4, rate=0)
    reader = quorvel.Reader(name)
    c_stream = CTypesStream(lib_dir, name)

    def fill():
        writer.write_chunk(None, events=np.ones(BATCH, dtype=np.int32))

    # Both readers see every sample: each pass drains the other's copy too.
    def fill_for_package():
        fill()
        while c_read() is not None:
            pass

    def fill_for_ctypes():
        fill()
        reader.read_chunk()

    def drain():
        reader.read_chunk()
        while c_read() is not None:
            pass

    read, c_read = reader.read, ctypes_reader(c_stream, np, 0)
    c_chunk = ctypes_chunk_reader(c_stream, np)
    write, c_write = writer.write, ctypes_writer(c_stream)
    for _ in range(2):  # every node of the ring mapped and touched before timing
        fill_for_package()
        reader.read_chunk()

    def read_package():
        return per_call_ns(fill_for_package, read, seconds)

    def chunk_package():
        return samples_per_second(fill_for_package, lambda: len(reader.read_chunk().numbers), seconds)

    def write_package():
        return per_call_ns(drain, lambda: write(event=1), seconds)

    results = {}
    for kind, variants in (
            ("read", {"package": read_package, "ctypes": lambda: per_call_ns(fill_for_ctypes, c_read, seconds),
                      "again": read_package}),
            ("chunk", {"package": chunk_package, "again": chunk_package,
                       "ctypes": lambda: samples_per_second(fill_for_ctypes, lambda: len(c_chunk(BATCH)[0]), seconds)}),
            ("write", {"package": write_package, "ctypes": lambda: per_call_ns(drain, lambda: c_write(1), seconds),
                       "again": write_package})):
        results[kind] = paired_rounds.in_rounds(reps, variants, orders)
    c_stream.close()
    return results


def run_writer(name, rate, seconds, pipe_fd=None):
    """The writer of the wake-up measurement: RATE samples a second for
    SECONDS, each carrying CLOCK_MONOTONIC in ns as two int32 items; paced by
    spinning, so that each write leaves on time. With PIPE_FD, the same
    stamps go down a pipe instead, 8 bytes each, 0 at the end."""
    import numpy as np
    import quorvel
    if pipe_fd is not None:
        class PipeWriter:
            def write(self, items, event=0):
                os.write(pipe_fd, struct.pack("<q", 0 if event else int(items.view(np.uint32).astype(np.int64)[0])
                                              | int(items.view(np.uint32).astype(np.int64)[1]) << 32))
        writer = PipeWriter()
    else:
        writer = quorvel.Writer(name, items=2, item_size=4)
    period = int(1e9 / rate)
    stamp = np.zeros(2, dtype=np.int64)
    sys.stdout.write("ready\n")
    sys.stdout.flush()
    sys.stdin.readline()
    start = time.monotonic_ns()
    end = start + int(seconds * 1e9)
    due = start
    while due < end:
        while time.monotonic_ns() < due:
            pass
        now = time.monotonic_ns()
        stamp[0], stamp[1] = now & 0xFFFFFFFF, now >> 32
        writer.write(stamp.astype(np.uint32).view(np.int32))
        due += period
    writer.write(np.zeros(2, dtype=np.int32), event=-1)  # the end


def wakeup_figures(latencies, cpu, wall, lost):
    """Median, p99 and max of LATENCIES (ns) in µs, and CPU as % of a core."""
    latencies = sorted(latencies)

    def at(share):
        return latencies[min(int(len(latencies) * share), len(latencies) - 1)] / 1e3 if latencies else float("nan")
    return dict(samples=len(latencies), cpu=100 * cpu / wall, lost=lost, median=at(0.5), p99=at(0.99), max=at(1.0))


def on_writer_core():
    """Pins a writer process to its own core, before it starts (and before
    any thread of its own does)."""
    paired_rounds.pin(WRITER_CORE)


def measure_wakeups(quorvel, np, directory, rate, seconds):
    name = os.path.join(directory, f"wake-{rate}")
    writer = subprocess.Popen([sys.executable, os.path.abspath(__file__), "--lib-dir", LIB_DIR, "--writer", name,
                               str(rate), str(seconds)], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True,
                              preexec_fn=on_writer_core)
    assert writer.stdout.readline() == "ready\n"
    reader = quorvel.Reader(name)  # once the writer has set the header
    latencies = []
    cpu0, wall0 = time.process_time(), time.monotonic()
    writer.stdin.write("go\n")
    writer.stdin.flush()
    read = reader.read
    while True:
        sample = read(timeout=10)
        now = time.monotonic_ns()
        if sample is None or sample.event == -1:
            break
        items = sample.items.view(np.uint32)
        latencies.append(now - (int(items[0]) | int(items[1]) << 32))
    cpu, wall = time.process_time() - cpu0, time.monotonic() - wall0
    writer.wait(timeout=30)
    reader.close()
    return wakeup_figures(latencies, cpu, wall, reader.lost)


def measure_pipe_wakeups(rate, seconds):
    """The same writer and pacing with a pipe and a blocking os.read(): what
    a kernel wake-up costs here, for comparison."""
    read_end, write_end = os.pipe()
    writer = subprocess.Popen([sys.executable, os.path.abspath(__file__), "--lib-dir", LIB_DIR, "--writer", "-",
                               str(rate), str(seconds), "--pipe-fd", str(write_end)], stdin=subprocess.PIPE,
                              stdout=subprocess.PIPE, text=True, pass_fds=(write_end,), preexec_fn=on_writer_core)
    os.close(write_end)
    assert writer.stdout.readline() == "ready\n"
    latencies = []
    cpu0, wall0 = time.process_time(), time.monotonic()
    writer.stdin.write("go\n")
    writer.stdin.flush()
    while True:
        data = os.read(read_end, 8)
        now = time.monotonic_ns()
        if len(data) < 8 or struct.unpack("<q", data)[0] == 0:
            break
        latencies.append(now - struct.unpack("<q", data)[0])
    cpu, wall = time.process_time() - cpu0, time.monotonic() - wall0
    writer.wait(timeout=30)
    os.close(read_end)
    return wakeup_figures(latencies, cpu, wall, 0)


def measure_idle(quorvel, directory, seconds):
    reader = quorvel.Reader(os.path.join(directory, "idle"), create=True)
    cpu0, wall0 = time.process_time(), time.monotonic()
    assert reader.read(timeout=seconds) is None
    return 100 * (time.process_time() - cpu0) / (time.monotonic() - wall0)


def spread_text(values, scale=1.0, digits=0):
    median, low, high = (v * scale for v in paired_rounds.spread(values))
    return f"{median:.{digits}f} ({low:.{digits}f}–{high:.{digits}f})"


def ratio_text(r):
    return f"{r[0]:.2f}x ({r[1]:.2f}–{r[2]:.2f})"


def call_rows(calls):
    """The table's rows and the goals they judge: (operation, package figures,
    ctypes figures, ratio, A/A, goals), each goal (text, verdict)."""
    rows = []
    # (kind, label, scale, digits, faster: ctypes / package or package / ctypes, bound, ratio bound)
    for kind, label, scale, digits, per_call, bound, ratio_bound in (
            ("read", "`Reader.read()` of an available sample, ns", 1, 0, True, 1000, 10),
            ("chunk", "`Reader.read_chunk()` of 4000 samples, M samples/s", 1e-6, 2, False, 5e6, 10),
            ("write", "`Writer.write()` of a marker, ns", 1, 0, True, 1000, None)):
        figures = calls[kind]
        package, c_figures, again = figures["package"], figures["ctypes"], figures["again"]
        aa = paired_rounds.ratio_of_rounds(again, package)
        faster = paired_rounds.ratio_of_rounds(c_figures, package) if per_call else paired_rounds.ratio_of_rounds(package, c_figures)
        median = paired_rounds.spread(package)[0]
        goals = []
        if per_call:
            goals.append((f"≤ {bound:.0f} ns", paired_rounds.verdict(median, aa, "<=", bound), f"{median:.0f} ns"))
        else:
            goals.append((f"≥ {bound * 1e-6:.0f} M/s", paired_rounds.verdict(median, aa, ">=", bound),
                          f"{median * 1e-6:.2f} M/s"))
        if ratio_bound:
            goals.append((f"≥ {ratio_bound}x", paired_rounds.verdict(faster[0], aa, ">=", ratio_bound),
                          f"{faster[0]:.1f}x"))
        rows.append((label, spread_text(package, scale, digits), spread_text(c_figures, scale, digits), faster, aa, goals))
    return rows


def markdown(calls, wakeups, pipes, idle, seconds, reps, seed, load):
    lines = [
        "## The Python package quorvel",
        "",
        f"`bench/bench_python_package.py`, Debian's /usr/bin/python3, one process pinned to core {READER_CORE}; marker",
        f"records (no items). {reps} paired rounds of {seconds:g} s per variant: each round runs the package, the ctypes",
        "program and the package again (the A/A control) in a fresh random order (seed "
        f"{seed}; QUORVEL_BENCH_SEED={seed} repeats it). Figures: median (lowest–highest round); \"faster by\" and the",
        "A/A are medians of per-round ratios. A goal is judged only where its bound lies outside the figure times",
        "the A/A spread. The ctypes column is a Python program doing the same work through libquorvel32.so:",
        "ds_Read or ds_Write, the fields packed or unpacked with struct, the items as a numpy array.",
        f"During the run: {load}.",
        "",
        "| operation | quorvel | ctypes, same work | quorvel faster by | A/A: package again / package | goal | verdict |",
        "|---|---|---|---|---|---|---|",
    ]
    for label, package, c_text, faster, aa, goals in call_rows(calls):
        for i, (goal, judged, figure) in enumerate(goals):
            head = f"| {label} | {package} | {c_text} | {ratio_text(faster)} | {ratio_text(aa)} |" if i == 0 else "| | | | | |"
            lines.append(f"{head} {goal} | {judged} |")
            paired_rounds.report_goal(f"Python: {label.split(',')[0]}: {goal}", figure, ratio_text(aa), judged,
                                      "the Python package")
    lines += [
        "",
        "## The Python package quorvel: a waiting reader",
        "",
        "A writer in another process writes at the rate given, each sample stamped with CLOCK_MONOTONIC;",
        "the reader waits in `Reader.read()` and takes the time when it returns. Its CPU is its process time",
        "over the wall time. A wait spins about 20 µs, then sleeps on the stream's head word until the writer",
        "wakes it, each sleep at most a pause that doubles from 50 µs to 10 ms (from 10 ms at once for a reader",
        "a writer has woken before); the idle reader is a fresh one that no writer has woken.",
        f"The reader on core {READER_CORE}, the writer on core {WRITER_CORE}; at each rate the package and the pipe",
        f"run one after the other in a random order. During the run: {load}.",
        "",
        "The pipe rows are the same writer sending the stamps down a pipe to a reader blocked in",
        "os.read(): a kernel wake-up on this machine, for comparison.",
        "",
        "| writer | reader | samples | wake-up latency, median µs | p99 µs | max µs | reader CPU, % of a core | lost |",
        "|---|---|---|---|---|---|---|---|",
    ]
    for rate in wakeups:
        label = f"{rate / 1000:g} kHz" if rate >= 1000 else f"{rate} Hz"
        for kind, w in (("`Reader.read()`", wakeups[rate]), ("pipe, os.read()", pipes[rate])):
            lines.append(f"| {label} | {kind} | {w['samples']} | {w['median']:.0f} | {w['p99']:.0f} | "
                         f"{w['max']:.0f} | {w['cpu']:.1f} | {w['lost']} |")
    lines.append(f"| none (idle) | `Reader.read()` | 0 | – | – | – | {idle:.2f} | – |")
    lines.append("")
    lines.append("Goals: a waiting reader wakes within 200 µs of a write, at ≤ 2 % of a core while idle.")
    slowest = max(w["median"] for w in wakeups.values())
    paired_rounds.report_goal("Python: a waiting reader wakes within 200 µs of a write (median, 10 Hz to 100 kHz)",
                              f"{slowest:.0f} µs at the slowest rate", "-", "holds" if slowest <= 200 else "does not hold",
                              "the Python package")
    paired_rounds.report_goal("Python: an idle waiting reader costs ≤ 2 % of a core", f"{idle:.2f} %", "-",
                              "holds" if idle <= 2 else "does not hold", "the Python package")
    return "\n".join(lines) + "\n"


def main():
    global LIB_DIR, READER_CORE, WRITER_CORE
    args = parse_args()
    LIB_DIR = os.path.abspath(args.lib_dir)
    sys.path.insert(0, LIB_DIR)
    if args.writer:
        run_writer(args.writer[0], float(args.writer[1]), float(args.writer[2]), args.pipe_fd)
        return
    try:
        import numpy as np
        import quorvel
    except ImportError as error:
        print(f"bench_python_package: {error}; skipped")
        return
    cores = paired_rounds.usable_cores()
    # The last cores: the C++ benchmarks start from the first.
    READER_CORE, WRITER_CORE = cores[-1], cores[-2] if len(cores) > 1 else cores[-1]
    load = paired_rounds.load_text()  # before pinning, which leaves one core usable
    paired_rounds.pin(READER_CORE)
    orders = paired_rounds.RoundOrders()
    seconds, reps = args.seconds, max(1, args.reps)
    with tempfile.TemporaryDirectory(prefix="quorvel-bench-python-") as directory:
        calls = measure_calls(quorvel, np, LIB_DIR, directory, seconds, reps, orders)
        # Enough samples at each rate for a p99 (a handful in a short run),
        # within a few seconds.
        wanted = 200 if seconds >= 0.25 else 5
        durations = {rate: min(max(seconds * 4, wanted / rate), 5.0) for rate in (10, 1000, 100_000)}
        wakeups, pipes = {}, {}
        for rate, d in durations.items():
            for i in orders.next(2):
                if i == 0:
                    wakeups[rate] = measure_wakeups(quorvel, np, directory, rate, d)
                else:
                    pipes[rate] = measure_pipe_wakeups(rate, d)
        idle = measure_idle(quorvel, directory, max(seconds * 4, 0.2))
    text = markdown(calls, wakeups, pipes, idle, seconds, reps, orders.seed, load)
    print(text, end="")
    if args.markdown:
        with open(args.markdown, "w") as out:
            out.write(text)


if __name__ == "__main__":
    main()
