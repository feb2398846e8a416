#!/usr/bin/python3
"""The Python marker path, measured from Python.

1. What one send_marker call costs, next to an empty Python function call,
   a socket.send of a 2604-byte record on a Unix datagram socket pair and,
   when python3-zmq is installed, a ZeroMQ send of the same record: in
   paired rounds, each running every call (send_marker twice, the second
   the A/A control) in a fresh random order, on one pinned core.
2. The keep-alive period as a reader in another process sees it: the gaps
   between consecutive keep-alive samples, while the sending process idles
   and while another of its Python threads computes flat out (on a core of
   its own).

The marker stream is /tmp/MarkerStream, so the script runs itself in a
private mount namespace with a /tmp of its own (it needs root for that) and
never meets a real marker stream of the machine.

    bench_marker.py --lib-dir BUILD/lib [--seconds S] [--reps N] [--markdown FILE]

Prints a note and exits 0 when the module or the library is not built.
"""
import argparse
import ctypes
import os
import socket
import statistics
import struct
import subprocess
import sys
import threading
import time

import paired_rounds

RECORD_SIZE = 2604
EVENT_OFFSET = 32
PRIVATE_TMP_MARK = "QVBENCH_PRIVATE_TMP"
# Markers that tell the reader which phase the samples after them belong to.
PHASE_IDLE, PHASE_BUSY, PHASE_END = 7001, 7002, 7003


def parse_args():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--lib-dir", required=True, help="directory holding _quorvel_backend and libquorvel32.so")
    parser.add_argument("--seconds", type=float, default=0.3, help="seconds per repetition")
    parser.add_argument("--reps", type=int, default=5)
    parser.add_argument("--markdown", help="also write the tables to this file")
    parser.add_argument("--markdown-fd", type=int, help=argparse.SUPPRESS)
    parser.add_argument("--reader", action="store_true", help=argparse.SUPPRESS)
    return parser.parse_args()


def in_private_tmp(args):
    """Re-runs this script in a private mount namespace with its own /tmp."""
    if os.environ.get(PRIVATE_TMP_MARK) == "1":
        return None
    if os.geteuid() != 0:
        return "needs root for a private /tmp (unshare --mount); skipped"
    env = dict(os.environ, **{PRIVATE_TMP_MARK: "1"})
    with_private_tmp = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "tests",
                                    "with_private_tmp")
    command = [with_private_tmp, sys.executable, os.path.abspath(sys.argv[0])] + sys.argv[1:]
    # A file under the real /tmp is out of sight behind the private one: the
    # tables go through a descriptor opened here.
    fds = ()
    if args.markdown:
        fd = os.open(args.markdown, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
        command += ["--markdown-fd", str(fd)]
        fds = (fd,)
    if env.get("QUORVEL_BENCH_GOALS"):
        fd = os.open(env["QUORVEL_BENCH_GOALS"], os.O_WRONLY | os.O_CREAT | os.O_APPEND, 0o644)
        env["QUORVEL_BENCH_GOALS"] = f"/proc/self/fd/{fd}"
        fds += (fd,)
    sys.exit(subprocess.call(command, env=env, pass_fds=fds))


def per_call_ns(call, seconds, batch=32, drain=None):
    """ns per call: batches of BATCH calls timed, DRAIN run untimed after each."""
    calls, spent = 0, 0
    end = time.perf_counter() + seconds
    while time.perf_counter() < end:
        t0 = time.perf_counter_ns()
        for _ in range(batch):
            call()
        spent += time.perf_counter_ns() - t0
        calls += batch
        if drain:
            drain(batch)
    return spent / calls


def spread(values):
    return statistics.median(values), min(values), max(values)


class Report:
    def __init__(self):
        self.lines = []

    def line(self, text=""):
        print(text, flush=True)
        self.lines.append(text)

    def save(self, args):
        if args.markdown_fd is not None:
            with os.fdopen(args.markdown_fd, "w") as f:
                f.write("\n".join(self.lines) + "\n")
        elif args.markdown:
            with open(args.markdown, "w") as f:
                f.write("\n".join(self.lines) + "\n")


def call_costs(args, backend, report):
    record = bytes(RECORD_SIZE)
    rows = []

    def empty(marker):
        pass

    rows.append(("empty Python function call f(7)", lambda: empty(7), None))
    rows.append(("_quorvel_backend.send_marker(7)", lambda: backend.send_marker(7), None))

    sender, receiver = socket.socketpair(socket.AF_UNIX, socket.SOCK_DGRAM)

    def drain_socket(n):
        for _ in range(n):
            receiver.recv(RECORD_SIZE)

    rows.append(("socket.send of 2604 B, Unix datagram pair", lambda: sender.send(record), drain_socket))
    zmq_note = None
    try:
        import zmq
        context = zmq.Context()
        pull = context.socket(zmq.PULL)
        address = "ipc:///tmp/quorvel-bench-zmq"
        pull.bind(address)
        push = context.socket(zmq.PUSH)
        push.connect(address)

        def drain_zmq(n):
            for _ in range(n):
                pull.recv()

        rows.append(("zmq PUSH send of 2604 B, ipc://", lambda: push.send(record), drain_zmq))
    except ImportError:
        zmq_note = "python3-zmq is not installed: no ZeroMQ row."

    rows.insert(2, ("_quorvel_backend.send_marker(7) again (A/A)", lambda: backend.send_marker(7), None))
    for name, call, drain in rows:
        per_call_ns(call, 0.05, drain=drain)  # warm up
    orders = paired_rounds.RoundOrders()
    results = paired_rounds.in_rounds(args.reps, {name: (lambda call=call, drain=drain: per_call_ns(
        call, args.seconds, drain=drain)) for name, call, drain in rows}, orders)

    empty_ns = spread(results[rows[0][0]])[0]
    marker, again = results[rows[1][0]], results[rows[2][0]]
    aa = paired_rounds.ratio_of_rounds(again, marker)
    marker_ns = spread(marker)[0]
    judged = paired_rounds.verdict(marker_ns, aa, "<", 1000)
    report.line("## The Python marker path: cost of one call")
    report.line()
    report.line("%d paired rounds of %.2f s per call, in batches of 32 calls (a socket is drained between batches, "
                "untimed); each round runs every call in a fresh random order (seed %d; QUORVEL_BENCH_SEED=%d repeats "
                "it), the process pinned to core %d. Every row is called through the same lambda, so the last column "
                "is what the call adds to an empty Python call. send_marker runs twice in each round: the second is the "
                "A/A control, whose per-round ratio to the first (%.2fx, %.2f-%.2f) bounds what this machine makes of no "
                "change. During the run: %s." % (args.reps, args.seconds, orders.seed, orders.seed, CALL_CORE, aa[0],
                                                  aa[1], aa[2], LOAD))
    report.line()
    report.line("Goal: send_marker under 1 us: %s." % judged)
    paired_rounds.report_goal("Python: send_marker < 1 us", "%.0f ns" % marker_ns, "%.2fx (%.2f-%.2f)" % aa, judged,
                              "the Python marker path")
    report.line()
    report.line("| call | ns per call | spread | minus the empty call |")
    report.line("|---|---:|---:|---:|")
    for name, _, _ in rows:
        median, low, high = spread(results[name])
        report.line("| %s | %.0f | %.0f - %.0f | %.0f |" % (name, median, low, high, median - empty_ns))
    if zmq_note:
        report.line()
        report.line(zmq_note)


def reader_main(args):
    """The reader process: prints 'arrival_ns event' for every sample."""
    lib = ctypes.CDLL(os.path.join(args.lib_dir, "libquorvel32.so"))
    ds_open = getattr(lib, "_ds_Open")
    ds_open.restype = ctypes.c_void_p
    ds_open.argtypes = [ctypes.c_char_p]
    ds_read = getattr(lib, "_ds_Read")
    ds_read.restype = ctypes.c_uint32
    ds_read.argtypes = [ctypes.c_void_p, ctypes.c_void_p]
    handle = ds_open(b"/tmp/MarkerStream")
    if not handle:
        sys.exit("bench_marker: the reader cannot open /tmp/MarkerStream")
    buf = ctypes.create_string_buffer(RECORD_SIZE)
    out = []
    print("ready", flush=True)
    while True:
        if ds_read(handle, buf) == 0:
            time.sleep(0.00005)
            continue
        now = time.monotonic_ns()
        event = struct.unpack_from("<i", buf.raw, EVENT_OFFSET)[0]
        out.append("%d %d" % (now, event))
        if event == PHASE_END:
            break
    sys.stdout.write("\n".join(out) + "\n")


def busy_python(stop):
    if BUSY_CORE is not None:
        paired_rounds.pin(BUSY_CORE)  # this thread alone
    x = 0
    while not stop.is_set():
        for i in range(10000):
            x += i * i


def keep_alive_gaps(args, backend, report):
    backend.open_quorvel()  # the streamer runs from here on
    reader = subprocess.Popen([sys.executable, os.path.abspath(__file__), "--reader", "--lib-dir", args.lib_dir],
                              stdout=subprocess.PIPE, text=True,
                              preexec_fn=lambda: paired_rounds.pin(READER_CORE))
    reader.stdout.readline()
    phase_seconds = max(args.seconds * args.reps, 0.1)
    backend.send_marker(PHASE_IDLE)
    time.sleep(phase_seconds)
    stop = threading.Event()
    worker = threading.Thread(target=busy_python, args=(stop,))
    backend.send_marker(PHASE_BUSY)
    worker.start()
    time.sleep(phase_seconds)
    stop.set()
    worker.join()
    backend.send_marker(PHASE_END)
    output, _ = reader.communicate(timeout=30)

    gaps = {PHASE_IDLE: [], PHASE_BUSY: []}
    phase, last = None, None
    samples = [tuple(map(int, l.split())) for l in output.splitlines() if l.strip()]
    for arrival, event in samples:
        if event in (PHASE_IDLE, PHASE_BUSY, PHASE_END):
            phase, last = event, None
            continue
        if event != 0 or phase not in gaps:
            continue
        if last is not None:
            gaps[phase].append((arrival - last) / 1e6)
        last = arrival

    report.line()
    report.line("## The Python marker path: keep-alive period seen by a reader")
    report.line()
    report.line("Gaps between consecutive keep-alive samples as a ctypes reader in another process sees them "
                "(it polls every 50 us, on core %d), %.1f s per phase. The writer thread sleeps 3 ms after each write; it "
                "runs on core %d with the process's main thread, the computing thread on core %s."
                % (READER_CORE, phase_seconds, CALL_CORE, BUSY_CORE if BUSY_CORE is not None else CALL_CORE))
    report.line()
    report.line("| sending process | samples | p50 | p99 | max |")
    report.line("|---|---:|---:|---:|---:|")
    for phase, name in ((PHASE_IDLE, "idle"), (PHASE_BUSY, "another Python thread computing")):
        g = sorted(gaps[phase])
        if not g:
            report.line("| %s | 0 | | | |" % name)
            continue
        p99 = g[min(len(g) - 1, int(0.99 * (len(g) - 1) + 0.5))]
        report.line("| %s | %d | %.2f ms | %.2f ms | %.2f ms |" % (name, len(g), statistics.median(g), p99, g[-1]))


def main():
    args = parse_args()
    if args.reader:
        return reader_main(args)
    skipped = in_private_tmp(args)
    report = Report()
    if skipped is None:
        sys.path.insert(0, args.lib_dir)
        try:
            import _quorvel_backend as backend
        except ImportError as e:
            skipped = "_quorvel_backend is not built (%s); skipped" % e
        if not os.path.exists(os.path.join(args.lib_dir, "libquorvel32.so")):
            skipped = "libquorvel32.so is not built; skipped"
    if skipped is not None:
        report.line("## The Python marker path")
        report.line()
        report.line("bench_marker.py: " + skipped + ".")
        report.save(args)
        return 0
    global CALL_CORE, BUSY_CORE, READER_CORE, LOAD
    cores = paired_rounds.usable_cores()
    LOAD = paired_rounds.load_text()
    # The last cores: the C++ benchmarks start from the first.
    CALL_CORE = cores[-1]
    READER_CORE = cores[-2] if len(cores) > 1 else cores[-1]
    BUSY_CORE = cores[-3] if len(cores) > 2 else None
    paired_rounds.pin(CALL_CORE)  # threads started from here on (the streamer's) start here too
    call_costs(args, backend, report)
    keep_alive_gaps(args, backend, report)
    report.save(args)
    return 0


if __name__ == "__main__":
    sys.exit(main())
