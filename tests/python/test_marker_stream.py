"""The marker stream /tmp/MarkerStream, shared with the marker module: each
test runs in a private /tmp (run_private), never on the machine's own."""
from conftest import run_private

# Reader and C reader opened before the marker module starts its stream.
OPEN_READERS = """
    import quorvel
    import _quorvel_backend as marker_module
    from c_reader import CReader
    reader = quorvel.Reader("/tmp/MarkerStream", create=True)
    marker_reader = quorvel.Reader("/tmp/MarkerStream")
    c_reader = CReader("/tmp/MarkerStream")
"""


def test_markers_from_the_marker_module_read_back_exactly():
    sent = [7, -1, 2**31 - 1, -2**31, 42]
    seen = run_private(OPEN_READERS + f"""
    for marker in {sent}:
        marker_module.send_marker(marker)
        time.sleep(0.01)
    time.sleep(0.05)
    samples = []
    while (sample := reader.read(0)) is not None:
        samples.append(sample)
    # The module set the header after the readers opened; a reader parses it when it opens.
    h = quorvel.Reader("/tmp/MarkerStream").header
    emit(samples=[(s.number, s.receive_ms, s.origin_ms, s.event, s.items.tolist()) for s in samples],
         records=[r[:3] for r in c_reader.read_all()],
         markers=list(marker_reader.markers(timeout=0)),
         header=[h.name, h.sampling_rate, h.items, h.item_size], lost=reader.lost)
    """)
    samples = seen["samples"]
    assert seen["header"] == ["MarkerStream", 256, 0, 4]
    # The keep-alive thread goes on writing: of the two readers, the later one
    # may see the keep-alives written between their reads (a few on a busy
    # machine); what both saw is the same.
    common = min(len(samples), len(seen["records"]))
    assert [s[1:4] for s in samples[:common]] == seen["records"][:common]
    assert abs(len(samples) - len(seen["records"])) <= 16
    assert [s[3] for s in samples if s[3] != 0] == sent
    assert seen["markers"] == [[s[2], s[3]] for s in samples if s[3] != 0]
    assert all(s[1] == s[2] and s[4] == [] for s in samples)
    numbers = [s[0] for s in samples]
    assert numbers == list(range(numbers[0], numbers[0] + len(numbers))) and numbers[0] >= 1
    assert seen["lost"] == 0


WRITER_PROCESS = """
import sys, time
sys.path[0:0] = sys.argv[1:]
import quorvel
writer = quorvel.Writer("/tmp/MarkerStream", items=0, item_size=4, rate=256)
# At most about 20 samples a millisecond: a reader stalled for 200 ms by a
# busy machine is still not lapped.
for i in range(1, 20001):
    writer.write(event=i)
    if i % 20 == 0:
        time.sleep(0.001)
"""


def test_a_writer_and_the_marker_module_share_the_stream_without_loss():
    seen = run_private(OPEN_READERS + f"""
    import subprocess, threading
    # The Writer in a process of its own, the marker module here, with its
    # keep-alive thread: writers of one stream, each with its own identity.
    marker_module.open_quorvel()
    child = subprocess.Popen([sys.executable, "-c", {WRITER_PROCESS!r}] + sys.path[:2])

    def send_markers():
        for i in range(1, 1001):
            marker_module.send_marker(-i)
            if i % 20 == 0:
                time.sleep(0.001)

    sender = threading.Thread(target=send_markers)
    sender.start()
    numbers, events = [], []

    def take(timeout):
        chunk = reader.read_chunk(timeout=timeout)
        numbers.extend(chunk.numbers.tolist())
        events.extend(chunk.events.tolist())

    while child.poll() is None or sender.is_alive():
        take(0.05)
    sender.join()
    take(0.1)
    emit(numbers=numbers, events=events, lost=reader.lost, torn=reader.torn, child=child.returncode)
    """, timeout=120)
    assert seen["child"] == 0
    assert seen["lost"] == 0 and seen["torn"] == 0
    numbers, events = seen["numbers"], seen["events"]
    assert numbers == list(range(numbers[0], numbers[0] + len(numbers))), "a sample number is missing or repeated"
    assert [e for e in events if e > 0] == list(range(1, 20001))
    assert [e for e in events if e < 0] == [-i for i in range(1, 1001)]
