"""The marker module's process killed while its writer thread runs, programs
that exit with markers in flight, and `quorvel release` after killed readers.

Everything that touches /tmp/MarkerStream runs inside a mount namespace of
its own with a private tmpfs on /tmp (root only; skipped otherwise).
"""
import os
import subprocess
import sys
import textwrap

import pytest

LIB_DIR = os.environ.get("QUORVEL_LIB_DIR", "")
MODULE = os.environ.get("QUORVEL_BACKEND_MODULE", "")
TOOL = os.environ.get("QUORVEL_TOOL", "")
# A private mount namespace with a /tmp of its own.
NAMESPACE = [os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "with_private_tmp")]

# Shared by the scenarios: the stream library through ctypes, and the 2604-
# byte record's fields a reader checks.
PRELUDE = textwrap.dedent("""\
    import ctypes, os, signal, struct, subprocess, sys, time
    lib = ctypes.CDLL(os.path.join(os.environ["QUORVEL_LIB_DIR"], "libquorvel32.so"))
    lib._ds_Open.restype = ctypes.c_void_p
    lib._ds_Open.argtypes = [ctypes.c_char_p]
    for f in ("_ds_Read", "_ds_NodesToRead", "_ds_HeadPos"):
        getattr(lib, f).restype = ctypes.c_uint32
        getattr(lib, f).argtypes = [ctypes.c_void_p] + ([ctypes.c_void_p] if f == "_ds_Read" else [])
    lib._ds_TailIs.restype = ctypes.c_int32
    lib._ds_TailIs.argtypes = [ctypes.c_void_p]
    lib._ds_Close.argtypes = [ctypes.c_void_p]
    STREAM = b"/tmp/MarkerStream"
    MODULE_DIR = os.path.dirname(os.environ["QUORVEL_BACKEND_MODULE"])

    def python(code):
        return python_with_args(code)

    def python_with_args(code, *args):
        return subprocess.Popen([sys.executable, "-c", "import sys; sys.path.insert(0, %r)\\n" % MODULE_DIR + code,
                                 *args])

    def drain(handle):
        buf = ctypes.create_string_buffer(2604)
        events = []
        while True:
            size = lib._ds_Read(handle, buf)
            if size == 0:
                return events
            assert size == 2604, size
            nstreams, event = struct.unpack_from("<i4xi", buf.raw, 24)
            assert nstreams == 1, nstreams
            events.append(event)
""")


# Two Python threads send markers flat out until the process is killed.
TWO_THREAD_SENDER = """\
import threading, _quorvel_backend as m
m.open_quorvel()
def send(base):
    k = 0
    while True:
        m.send_marker(base + k % 1000); k += 1
for base in (1000, 2000):
    threading.Thread(target=send, args=(base,), daemon=True).start()
threading.Event().wait()
"""

# A reader that holds a slot until it is killed.
HOLDING_READER = """\
import ctypes, os, sys, time
lib = ctypes.CDLL(os.path.join(os.environ["QUORVEL_LIB_DIR"], "libquorvel32.so"))
lib._ds_Open.restype = ctypes.c_void_p
lib._ds_Open.argtypes = [ctypes.c_char_p]
assert lib._ds_Open(b"/tmp/MarkerStream")
print("open", flush=True)
time.sleep(60)
"""


def run_in_namespace(code):
    if os.geteuid() != 0:
        pytest.skip("needs root for a private mount namespace")
    if not MODULE or not os.path.exists(MODULE):
        pytest.skip("the marker module is not in this build")
    env = dict(os.environ, QV_TWO_THREAD_SENDER=TWO_THREAD_SENDER, QV_HOLDING_READER=HOLDING_READER,
               QV_PACED_SENDER=PACED_SENDER)
    script = PRELUDE + textwrap.dedent(code) + "print('scenario complete')\n"
    done = subprocess.run(NAMESPACE + [sys.executable, "-c", script], env=env,
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == 0 and "scenario complete" in done.stdout, done.stdout + done.stderr
    return done.stdout


def test_killed_module_process_and_markers_in_flight_leave_the_stream_usable():
    out = run_in_namespace("""
        reader = lib._ds_Open(STREAM)
        assert reader
        writer = python(os.environ["QV_TWO_THREAD_SENDER"])
        seen = []
        end = time.monotonic() + 1.0
        while time.monotonic() < end:
            seen += drain(reader)
        writer.send_signal(signal.SIGKILL)
        writer.wait()
        while True:
            got = drain(reader)
            seen += got
            if not got:
                break
        assert any(1000 <= e < 2000 for e in seen) and any(2000 <= e < 3000 for e in seen), seen[:20]
        assert all(e == 0 or 1000 <= e < 3000 for e in seen), set(seen) - set(range(1000, 3000))

        # A program that exits with markers just sent, then the next one.
        for program, markers in ((1, range(5000, 5010)), (2, [6000])):
            head = lib._ds_HeadPos(reader)
            child = python("import _quorvel_backend as m\\nfor e in %r: m.send_marker(e)\\n" % list(markers))
            assert child.wait() == 0
            got = [e for e in drain(reader) if e != 0]
            assert got == list(markers), (program, got)
            assert lib._ds_HeadPos(reader) != head
        print("markers read from the killed two-thread program:", len(seen))
    """)
    print(out)


@pytest.mark.skipif(not TOOL or not os.path.exists(TOOL), reason="the quorvel tool is not in this build")
def test_release_frees_the_slots_of_killed_readers():
    out = run_in_namespace("""
        keeper = lib._ds_Open(STREAM)
        readers = [python(os.environ["QV_HOLDING_READER"]) for _ in range(3)]
        # Until each reader holds its slot: slots 1, 2 and 3 taken.
        deadline = time.monotonic() + 20
        while True:
            words = open("/tmp/MarkerStream.#", "rb").read(80)
            if struct.unpack_from("<I", words, 76)[0] == 0b1111 or time.monotonic() > deadline:
                break
            time.sleep(0.01)
        for r in readers:
            r.send_signal(signal.SIGKILL)
            r.wait()
        tool = os.environ["QUORVEL_TOOL"]
        words = open("/tmp/MarkerStream.#", "rb").read(80)
        assert struct.unpack_from("<I", words, 76)[0] == 0b1111, "killed readers' slots stay taken"
        done = subprocess.run([tool, "release", "--dead", "/tmp/MarkerStream"], capture_output=True, text=True)
        assert done.returncode == 0, done.stderr
        words = open("/tmp/MarkerStream.#", "rb").read(80)
        assert struct.unpack_from("<I", words, 76)[0] == 0b0001, (done.stdout, "only the live keeper's slot stays")
        assert lib._ds_TailIs(keeper) == 0
        print(done.stdout)
    """)
    print(out)


# Sends MARKERS markers, BASE + 0 .. BASE + MARKERS - 1, in bursts of 10
# with a pause between: about 2000 a second, so that a reader keeps up with
# two of these at once however the writes interleave.
PACED_SENDER = """\
import os, sys, time, _quorvel_backend as m
base, markers = int(sys.argv[1]), int(sys.argv[2])
for k in range(markers):
    m.send_marker(base + k)
    if k % 10 == 9:
        time.sleep(0.005)
"""


@pytest.mark.skipif(not TOOL or not os.path.exists(TOOL), reason="the quorvel tool is not in this build")
def test_two_marker_processes_and_quorvel_mark_at_once_deliver_every_marker_once():
    # Every node carries its sample number at node bytes 4..11, 12 bytes
    # before the payload address ds_ReadPtr hands out: a reader that sees the
    # numbers rise by one from node to node missed nothing, so a marker
    # missing or repeated then was lost or repeated by the writers.
    out = run_in_namespace("""
        import collections, threading
        lib._ds_ReadPtr.restype = ctypes.c_uint32
        lib._ds_ReadPtr.argtypes = [ctypes.c_void_p, ctypes.POINTER(ctypes.c_void_p)]
        reader = lib._ds_Open(STREAM)
        assert reader
        markers, marks = 1500, 200
        senders = [python_with_args(os.environ["QV_PACED_SENDER"], str(base), str(markers))
                   for base in (1_000_000, 2_000_000)]
        tool = os.environ["QUORVEL_TOOL"]
        failures = []
        def mark_all():
            for j in range(marks):
                done = subprocess.run([tool, "mark", "/tmp/MarkerStream", str(3_000_000 + j)],
                                      capture_output=True, text=True)
                if done.returncode != 0:
                    failures.append(done.stderr)
        marker = threading.Thread(target=mark_all)
        marker.start()
        numbers, seen = [], []
        address = ctypes.c_void_p()
        def drain_numbered():
            while lib._ds_ReadPtr(reader, ctypes.byref(address)) == 2604:
                numbers.append(ctypes.c_uint64.from_address(address.value - 12).value)
                seen.append(ctypes.c_int32.from_address(address.value + 32).value)
        while marker.is_alive() or any(s.poll() is None for s in senders):
            drain_numbered()
            time.sleep(0.001)
        marker.join()
        assert [s.wait() for s in senders] == [0, 0] and not failures, failures
        time.sleep(0.02)
        drain_numbered()

        assert numbers and numbers[0] != 0, "the writers store no sample numbers"
        gaps = [(a, b) for a, b in zip(numbers, numbers[1:]) if b != a + 1]
        assert not gaps, ("the reader did not see every node in order", gaps[:10])
        counts = collections.Counter(e for e in seen if e != 0)
        expected = [b + k for b in (1_000_000, 2_000_000) for k in range(markers)] + \\
                   [3_000_000 + j for j in range(marks)]
        missing = [e for e in expected if counts[e] == 0]
        repeated = {e: n for e, n in counts.items() if n > 1}
        strangers = set(counts) - set(expected)
        assert not missing and not repeated and not strangers, (len(missing), missing[:10], repeated, strangers)
        for base in (1_000_000, 2_000_000, 3_000_000):
            own = [e for e in seen if base <= e < base + 1_000_000]
            assert own == sorted(own), "a writer's markers arrived out of its order"
        print("markers delivered once each:", len(expected), "among", len(numbers), "samples numbered",
              numbers[0], "to", numbers[-1])
    """)
    print(out)
