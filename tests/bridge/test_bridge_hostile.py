"""The bridge against hostile peers written with pyzmq (Debian python3-zmq):
a publisher whose stream names climb out of the directory or are absolute
paths, one whose data messages lie in their counts and sizes, a pyzmq
reader of a real publisher's data messages, floods of subscriptions and of
requests, free-form subscriptions,
two feeds into one local stream, IPv6 loopback, and CURVE: keys, a
subscriber without an allowed key, a wrong server key, an eavesdropper.
Every peer is on loopback or ipc://, every flood bounded in count and time."""
import os
import re
import signal
import shutil
import socket
import stat
import subprocess
import struct
import threading
import time

import pytest

from bridge_support import (TOOL, DelayedLink, errors_of, everything_accounted, mark, need_network_namespaces,
                            output_of, samples, start_publisher, start_subscriber, stats_of, wait_until, warm_up)

zmq = pytest.importorskip("zmq", reason="pyzmq (Debian: python3-zmq) makes the hostile peers")

WIRE_VERSION = 4
# The data message's topic: FNV-1a of the stream name, 8 bytes.
def topic_of(name):
    h = 0xCBF29CE484222325
    for b in name.encode():
        h = ((h ^ b) * 0x100000001B3) & 0xFFFFFFFFFFFFFFFF
    return struct.pack("<Q", h)


HEADER = (b'<streamsample><reserved bytes="24"/><filesample><stream_count bytes="4"/><sample>'
          b'<stream name="x" bytes="16" sampling_rate="50"><timestamp bytes="4"/><event bytes="4"/>'
          b'<data_items bytes="4"/><item_size bytes="4" value="0"/><data bytes="0" items="0"/></stream>'
          b'</sample></filesample></streamsample>')


class HostilePublisher:
    """Answers streams, describe and probes like a publisher, offering NAMES
    with HEADER; on ipc:// in DIRECTORY, or with TCP on loopback ports the
    system picks."""
    RUN = 0xBAD

    def __init__(self, directory, names, header=HEADER, tcp=False):
        self.names = names
        self.header = header
        self.context = zmq.Context()
        self.requests = self.context.socket(zmq.ROUTER)
        self.data = self.context.socket(zmq.ROUTER)
        if tcp:
            self.requests.bind("tcp://127.0.0.1:*")
            self.data.bind("tcp://127.0.0.1:*")
        else:
            self.requests.bind("ipc://" + directory + "/hostile")
            self.data.bind("ipc://" + directory + "/hostile.data")
        self.endpoint = self.requests.getsockopt_string(zmq.LAST_ENDPOINT)
        self.data_endpoint = self.data.getsockopt_string(zmq.LAST_ENDPOINT)
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self.answer, daemon=True)
        self.thread.start()

    def answer(self):
        while not self.stop.is_set():
            if not self.requests.poll(20):
                continue
            identity, *message = self.requests.recv_multipart()
            if message[0] == b"streams":
                fixed = struct.pack("<HHIQ", WIRE_VERSION, len(self.names), 0, self.RUN)
                self.requests.send_multipart([identity, b"streams", fixed, *[n.encode() for n in self.names]])
            elif message[0] == b"describe":
                fixed = struct.pack("<HHIQiIIIQQQQ", WIRE_VERSION, 0, 1, self.RUN, 4096, 2620, 2604, 0, 1, 2, 0, 0)
                self.requests.send_multipart([identity, b"describe", fixed, message[1], self.header,
                                              self.data_endpoint.encode(), b"hostile-boot"])
            elif message[0] == b"probe":
                probe_id, t0 = struct.unpack("<Qq", message[1])
                now = time.clock_gettime_ns(time.CLOCK_MONOTONIC)
                self.requests.send_multipart([identity, b"probe", struct.pack("<HHIQQqqq", WIRE_VERSION, 0, 0,
                                                                              self.RUN, probe_id, t0, now, now)])

    def subscriber_identity(self):
        """Waits for a peer to subscribe on the data socket; its identity."""
        identity = []

        def subscribed():
            while self.data.poll(0):
                frames = self.data.recv_multipart()
                if frames[1:2] == [b"subscribe"]:
                    identity[:] = [frames[0]]
            return bool(identity)

        wait_until(subscribed, "a peer to subscribe")
        return identity[0]

    def close(self):
        self.stop.set()
        self.thread.join()
        self.context.destroy(linger=0)


# Data messages: topic; envelope (version, count, header generation, run id,
# first sequence, taken ns, sent ns); then each sample's entry (record size,
# used bytes, zero, sample number) and its used bytes.
ENVELOPE = struct.Struct("<HHIQQqq")
ENTRY = struct.Struct("<HHIQ")


def marker_bytes(event):
    """The first 48 bytes of a marker record of EVENT, one 4-byte item:
    stamps and reserved words, NMAXITEMS, NSTREAMS, TIMESTAMPORIG, EVENT,
    NITEMS, ITEM_SIZE, the item."""
    return struct.pack("<12i", 0, 0, 0, 0, 0, 640, 1, 1, event, 1, 4, event)


def data_message(name, count, sequence, entries, version=WIRE_VERSION, run=None, sent_ns=None):
    """The frames of a data message; ENTRIES: (record size, used bytes, number, bytes).
    Taken and sent now, unless SENT_NS says when (both)."""
    now = time.clock_gettime_ns(time.CLOCK_MONOTONIC) if sent_ns is None else sent_ns
    envelope = ENVELOPE.pack(version, count, 1, HostilePublisher.RUN if run is None else run, sequence, now, now)
    body = b"".join(ENTRY.pack(size, used, 0, number) + data for size, used, number, data in entries)
    return [topic_of(name), envelope, body]


def read_data_message(frames):
    """A data message taken apart as the layout says, each size checked:
    (envelope fields, [(record size, sample number, used bytes)])."""
    assert len(frames) == 3 and len(frames[0]) == 8, [len(f) for f in frames]
    version, count, generation, run, sequence, taken, sent = ENVELOPE.unpack(frames[1])
    assert version == WIRE_VERSION and 1 <= count <= 256 and run != 0 and sequence != 0 and generation != 0
    assert taken <= sent
    body, at, got = frames[2], 0, []
    assert len(body) <= 15360
    for _ in range(count):
        size, used, zero, number = ENTRY.unpack_from(body, at)
        at += ENTRY.size
        assert zero == 0 and 1 <= size <= 2604 and used <= size and at + used <= len(body)
        got.append((size, number, body[at:at + used]))
        at += used
    assert at == len(body), "bytes after the last sample"
    return (count, run, sequence), got


def test_a_pyzmq_peer_reads_the_publishers_batches(workdir, processes):
    source = os.path.join(workdir, "source")
    mark(source, 0)
    publisher, _ = start_publisher(processes, [source], "tcp://127.0.0.1:*")
    context = zmq.Context()
    try:
        peer = context.socket(zmq.DEALER)
        peer.connect(data_endpoint_of(publisher))

        def subscribed():
            peer.send_multipart([b"subscribe", topic_of(source)])
            mark(source, -1)
            return peer.poll(200)

        wait_until(subscribed, "a first data message")
        while peer.poll(300):
            peer.recv_multipart()
        # The subscription renewed and known taken (a marker after it came
        # back), so it cannot lapse while the publisher is stopped: the
        # stop lasts well under SUBSCRIPTION_LAPSE_NS, however slowly the
        # markers are written.
        wait_until(subscribed, "a data message after the renewal")
        while peer.poll(300):
            peer.recv_multipart()
        # Markers written while the publisher is stopped are in its ring
        # when it goes on: it takes them at once, many to a message.
        written = 0
        os.kill(publisher.pid, signal.SIGSTOP)
        try:
            stopped_at = time.monotonic()
            while written < 40 and (written < 2 or time.monotonic() - stopped_at < 2.5):
                written += 1
                mark(source, written)
        finally:
            os.kill(publisher.pid, signal.SIGCONT)
        messages = []
        while sum(len(m[1]) for m in messages) < written:
            assert peer.poll(10_000), f"the publisher sent fewer than {written} samples"
            messages.append(read_data_message(peer.recv_multipart()))
    finally:
        context.destroy(linger=0)
    samples_read = [s for _, got in messages for s in got]
    events = [struct.unpack_from("<i", data, 32)[0] for _, _, data in samples_read]
    assert events == list(range(1, written + 1))
    assert max(len(got) for _, got in messages) > 1, "one sample a message"
    # The sequence goes on from message to message, sample by sample, as the stream's numbers do.
    sequences = [sequence + k for (_, _, sequence), got in messages for k in range(len(got))]
    assert sequences == list(range(sequences[0], sequences[0] + written))
    numbers = [number for _, number, _ in samples_read]
    assert numbers == list(range(numbers[0], numbers[0] + written))
    assert all(size == 2604 and len(data) == 48 for size, _, data in samples_read)


def test_a_hostile_publishers_data_is_refused_and_the_sound_written(workdir, processes):
    name, local = "/tmp/stream", os.path.join(workdir, "local")
    hostile = HostilePublisher(workdir, [name])
    try:
        subscriber = start_subscriber(processes, hostile.endpoint, "--as", local)
        identity = [hostile.subscriber_identity()]

        def sound(sequence, events):
            return data_message(name, len(events), sequence,
                                [(2604, 48, 100 + sequence + k, marker_bytes(e)) for k, e in enumerate(events)])

        sample = (2604, 48, 200, marker_bytes(99))
        lies = [
            data_message(name, 2, 50, [sample]),                    # count above the samples
            data_message(name, 1, 50, [sample, sample]),            # count below them
            data_message(name, 0, 50, []),                          # no sample
            data_message(name, 257, 50, [(2604, 0, 200, b"")] * 257),  # more than a message holds
            data_message(name, 1, 50, [(2604, 60, 200, marker_bytes(99))]),     # used beyond the frame
            data_message(name, 1, 50, [(40, 48, 200, marker_bytes(99))]),       # used above its record
            data_message(name, 1, 50, [(0, 0, 200, b"")]),                      # a record of no bytes
            data_message(name, 1, 50, [(9999, 48, 200, marker_bytes(99))]),     # larger than a sample
            data_message(name, 1, 50, [sample], version=2),                     # another version
            data_message(name, 1, 50, [sample])[:2] + [b""],      # no bytes for its sample
            data_message(name, 2, 2**64 - 1, [sample, sample]),     # sequence past 2^64
            data_message(name, 1, 50, [sample])[:2],                # two frames
        ]
        # Sound messages of several samples, the lies between them.
        hostile.data.send_multipart([identity[0], *sound(1, [1, 2, 3])])
        for lie in lies:
            hostile.data.send_multipart([identity[0], *lie])
        hostile.data.send_multipart([identity[0], *sound(4, [4, 5])])
        wait_until(lambda: [e for e, _ in samples(local)] == [1, 2, 3, 4, 5], "the sound samples")
        wait_until(lambda: stats_of(subscriber) and stats_of(subscriber)[-1]["rejected"] >= len(lies), "--stats")
        time.sleep(0.3)
        assert [e for e, _ in samples(local)] == [1, 2, 3, 4, 5]
        assert subscriber.poll() is None, errors_of(subscriber)
        last = stats_of(subscriber)[-1]
        assert (last["written"], last["lost"], last["lost_in_transport"], last["rejected"]) == (5, 0, 0, len(lies))
    finally:
        hostile.close()


def files_under(directory):
    return sorted(os.path.relpath(os.path.join(root, f), directory)
                  for root, _, files in os.walk(directory) for f in files)


def test_a_hostile_publishers_names_choose_no_path(workdir, processes):
    here = os.path.join(workdir, "here")
    os.mkdir(here)
    target = os.path.join(workdir, "target")
    long_name = "/" + "x" * 8 + "//" + "./" * 120 + "."
    names = ["../../escaped", os.path.join(target, "autostart"), target + "/../../climbed", long_name,
             "/tmp/..", "/tmp/with space", "/tmp/ok-name_1.0"]
    hostile = HostilePublisher(workdir, names)
    try:
        subscriber = start_subscriber(processes, hostile.endpoint, "--dir", here)
        wait_until(lambda: len(files_under(here)) >= 4, "the safe streams to be made")
        time.sleep(1.0)  # time to make anything else it would make
        assert subscriber.poll() is None, errors_of(subscriber)
    finally:
        hostile.close()
    assert files_under(here) == ["autostart.#", "climbed.#", "escaped.#", "ok-name_1.0.#"]
    assert not os.path.exists(target), "a file where the publisher chose"
    errors = errors_of(subscriber)
    for refused in ("/tmp/..", "/tmp/with space"):
        assert f'refusing the remote stream "{refused}"' in errors, errors
    assert 'refusing the remote stream "/xxxxxxxx//./' in errors, errors


def test_two_feeds_never_share_a_local_stream(workdir, processes):
    source, local = os.path.join(workdir, "source"), os.path.join(workdir, "local")
    mark(source, 0)
    _, endpoint = start_publisher(processes, [source], "ipc://" + workdir + "/requests")
    first = start_subscriber(processes, endpoint, "--as", local, label="first")
    warm_up(source, local)
    second = start_subscriber(processes, endpoint, "--as", local, label="second")
    assert second.wait(timeout=15) != 0
    assert "has a feed already" in errors_of(second), errors_of(second)
    for event in range(1, 21):
        mark(source, event)
    wait_until(lambda: {e for e, _ in samples(local)} >= set(range(1, 21)), "markers 1 to 20")
    time.sleep(0.3)
    got = [e for e, _ in samples(local) if e > 0]
    assert got == list(range(1, 21)), "each sample once"
    assert first.poll() is None, errors_of(first)
    # The first feed gone, the kernel releases its claim: a new one may feed.
    processes.stop(first, signal.SIGKILL)
    third = start_subscriber(processes, endpoint, "--as", local, label="third")
    warm_up(source, local, first=-2000)
    assert third.poll() is None, errors_of(third)


def test_two_publishers_of_one_name_land_in_two_prefixed_streams(workdir, processes):
    endpoints = []
    for host in ("a", "b"):
        os.mkdir(os.path.join(workdir, host))
        source = os.path.join(workdir, host, "MarkerStream")
        mark(source, 0)
        endpoints.append(start_publisher(processes, [source], f"ipc://{workdir}/{host}.requests", label="pub-" + host)[1])
    subscribers = [start_subscriber(processes, e, "--prefix", os.path.join(workdir, host + "."), label="sub-" + host)
                   for e, host in zip(endpoints, ("a", "b"))]
    for host, base in (("a", 100), ("b", 200)):
        source = os.path.join(workdir, host, "MarkerStream")
        warm_up(source, os.path.join(workdir, host + ".MarkerStream"))
        for event in range(base + 1, base + 6):
            mark(source, event)
    for host, base in (("a", 100), ("b", 200)):
        local = os.path.join(workdir, host + ".MarkerStream")
        wait_until(lambda: {e for e, _ in samples(local)} >= set(range(base + 1, base + 6)), "markers of " + host)
        assert [e for e, _ in samples(local) if e > 0] == list(range(base + 1, base + 6))
    assert all(s.poll() is None for s in subscribers)


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as status:
        return int(re.search(r"VmRSS:\s+(\d+) kB", status.read())[1])


def data_endpoint_of(publisher):
    return re.findall(r"\(data at (\S+),", output_of(publisher))[0]


def test_a_subscription_flood_leaves_memory_bounded_and_the_real_subscriber_whole(workdir, processes):
    source, local = os.path.join(workdir, "source"), os.path.join(workdir, "local")
    mark(source, 0)
    publisher, endpoint = start_publisher(processes, [source], "tcp://127.0.0.1:*")
    subscriber = start_subscriber(processes, endpoint, "--as", local)
    warm_up(source, local)
    time.sleep(0.5)
    before = rss_kib(publisher.pid)
    context = zmq.Context()
    try:
        flooder = context.socket(zmq.DEALER)
        flooder.setsockopt(zmq.SNDHWM, 0)
        flooder.connect(data_endpoint_of(publisher))
        stop = threading.Event()

        def write_markers():
            event = 1
            while not stop.is_set() and event <= 300:
                mark(source, event)
                event += 1

        writer = threading.Thread(target=write_markers)
        writer.start()
        # Free-form subscriptions: topics of other sizes, the empty one that
        # a prefix match would give everything, 200-byte ones; then 300k
        # subscriptions each to a different topic of the right size.
        for junk in (b"", b"/tmp", topic_of(source)[:7], b"s" * 200):
            flooder.send_multipart([b"subscribe", junk])
        for i in range(300_000):
            flooder.send_multipart([b"subscribe", i.to_bytes(8, "little"), b"s" * 200] if i % 2 else
                                   [b"subscribe", i.to_bytes(8, "little")])
        time.sleep(0.5)
        during = rss_kib(publisher.pid)
        got_any = flooder.poll(1000)
        stop.set()
        writer.join()
        time.sleep(1.0)  # the publisher works through what is queued
        after = rss_kib(publisher.pid)
        assert not got_any, "a subscription to no published stream took data"
    finally:
        context.destroy(linger=0)
    print(f"publisher RSS: {before} KiB before, {during} KiB during, {after} KiB after 300k subscriptions")
    assert publisher.poll() is None, errors_of(publisher)
    # A sanitizer's allocator keeps freed blocks in quarantine for a while
    # (AddressSanitizer: up to 256 MB), so there the bound only tells a
    # publisher that keeps the subscriptions (gigabytes) from one that does not.
    bound_kib = (64 if os.environ.get("QUORVEL_SANITIZE") else 8) * 1024
    assert max(during, after) - before < bound_kib, (before, during, after)
    written = [e for e, _ in samples(source) if e > 0]
    wait_until(lambda: [e for e, _ in samples(local) if e > 0] == written, "every marker in the local stream")
    everything_accounted(subscriber, source, local)


def test_a_request_flood_from_200_peers_neither_aborts_nor_starves_the_publisher(workdir, processes):
    source, local = os.path.join(workdir, "source"), os.path.join(workdir, "local")
    mark(source, 0)
    publisher, endpoint = start_publisher(processes, [source], "tcp://127.0.0.1:*")
    context = zmq.Context()
    try:
        peers = []
        for _ in range(200):
            peer = context.socket(zmq.DEALER)
            # No heartbeats on these peers: with them, this process's own
            # libzmq (4.3.4) can abort under the flood (seen once in this
            # test, "Resource temporarily unavailable (src/session_base.cpp:260)"),
            # the same fault the publisher avoids by keeping them off.
            peer.setsockopt(zmq.SNDHWM, 0)
            peer.connect(endpoint)
            peers.append(peer)
        garbage = [[b"describe", b"/nothing"], [b"probe", b"short"], [b"streams"], [b"x" * 1000] * 3, [b""]]
        deadline = time.monotonic() + 5
        sent = 0
        while time.monotonic() < deadline and sent < 400_000:
            for i, peer in enumerate(peers):
                peer.send_multipart(garbage[(sent + i) % len(garbage)], zmq.NOBLOCK)
            sent += len(peers)
        # Half of them vanish mid-flood, never reading a reply.
        for peer in peers[:100]:
            peer.close(linger=0)
        subscriber = start_subscriber(processes, endpoint, "--as", local)
        warm_up(source, local)
    finally:
        context.destroy(linger=0)
    print(f"{sent} requests from 200 peers")
    assert publisher.poll() is None, errors_of(publisher)
    assert subscriber.poll() is None, errors_of(subscriber)


# COUNT peers that subscribe to TOPIC (hex) at ENDPOINT twice a second and
# read what comes, as a subscriber would, until killed; "round N" after each.
SQUATTERS = """
import sys, time, zmq
endpoint, topic, count = sys.argv[1], bytes.fromhex(sys.argv[2]), int(sys.argv[3])
context = zmq.Context()
peers = []
for _ in range(count):
    peer = context.socket(zmq.DEALER)
    peer.setsockopt(zmq.LINGER, 0)
    peer.connect(endpoint)
    peers.append(peer)
rounds = 0
while True:
    for peer in peers:
        try:
            peer.send_multipart([b"subscribe", topic], zmq.NOBLOCK)
        except zmq.Again:
            pass
        while peer.poll(0):
            peer.recv_multipart()
    rounds += 1
    print("round", rounds, flush=True)
    time.sleep(0.5)
"""


def test_squatting_peers_leave_a_new_subscriber_receiving_and_one_refused_is_told(workdir, processes):
    need_network_namespaces()
    source, local = os.path.join(workdir, "source"), os.path.join(workdir, "local")
    mark(source, 0)
    with DelayedLink(workdir, delay=None) as link:
        endpoint, data = f"tcp://{link.PUBLISHER_ADDRESS}:7640", f"tcp://{link.PUBLISHER_ADDRESS}:7641"
        publisher, _ = start_publisher(processes, [source, "--data-bind", data], endpoint,
                                       prefix=link.on_publishing_host())
        before = rss_kib(publisher.pid)

        def squat(host, count, label):
            peers = processes.start([*host, "/usr/bin/python3", "-c", SQUATTERS, data, topic_of(source).hex(), count],
                                    label)
            # Three rounds: every one of them has subscribed, and renewed.
            wait_until(lambda: "round 3" in output_of(peers) or peers.poll() is not None, f"{count} squatting peers")
            assert peers.poll() is None, errors_of(peers)
            return peers

        # A hundred peers of another host hold places and renew them: a new
        # subscriber gets one all the same, and every sample.
        squatters = squat(link.on_publishing_host(), 100, "squatters")
        subscriber = start_subscriber(processes, endpoint, "--as", local, prefix=link.on_subscribing_host())
        wait_until(lambda: stats_of(subscriber), "a first --stats line")
        warm_up(source, local)
        for event in range(1, 101):
            mark(source, event)
        wait_until(lambda: set(range(1, 101)) <= {e for e, _ in samples(local)}, "the markers through the squat")
        # Forty more from the subscriber's own host: that host's places are
        # taken, so a second subscriber from there is refused, and says why;
        # the first keeps its place.
        neighbours = squat(link.on_subscribing_host(), 40, "squatters-2")
        second = start_subscriber(processes, endpoint, "--as", local + "-2", prefix=link.on_subscribing_host(),
                                  label="subscriber-2")
        wait_until(lambda: "publisher full" in errors_of(second), "the refused subscriber to say the publisher is full")
        mark(source, 101)
        wait_until(lambda: 101 in {e for e, _ in samples(local)}, "a marker after the second squat")
        during = rss_kib(publisher.pid)
        processes.stop(squatters)
        processes.stop(neighbours)
        processes.stop(second)
        # Their subscriptions lapse, and what they took goes back to the system.
        mark(source, 102)
        wait_until(lambda: 102 in {e for e, _ in samples(local)}, "a marker once the squatters left")
        time.sleep(12)
        after = rss_kib(publisher.pid)
        line = everything_accounted(subscriber, source, local)
    assert publisher.poll() is None, errors_of(publisher)
    assert line["lost"] == 1, line  # the one written before it joined
    print(f"publisher RSS with 140 squatting peers: {before} KiB before, {during} KiB during, "
          f"{after} KiB 12 s after they left")


def test_ipv6_loopback(workdir, processes):
    try:
        with socket.socket(socket.AF_INET6) as probe:
            probe.bind(("::1", 0))
    except OSError as e:
        pytest.skip("no IPv6 loopback here: " + str(e))
    source, local = os.path.join(workdir, "source"), os.path.join(workdir, "local")
    mark(source, 0)
    _, endpoint = start_publisher(processes, [source], "tcp://[::1]:*")
    assert endpoint.startswith("tcp://[::1]:"), endpoint
    start_subscriber(processes, endpoint, "--as", local)
    warm_up(source, local)
    mark(source, 7)
    wait_until(lambda: 7 in {e for e, _ in samples(local)}, "a marker over IPv6")


def keygen(directory):
    done = subprocess.run([TOOL, "keygen", directory], capture_output=True, text=True, timeout=10)
    assert done.returncode == 0, done.stderr
    return os.path.join(directory, "quorvel.key"), os.path.join(directory, "quorvel.pub")


def test_keygen_writes_a_secret_only_its_owner_reads_and_never_replaces_one(workdir):
    secret, public = keygen(os.path.join(workdir, "keys", "mine"))
    assert stat.S_IMODE(os.stat(secret).st_mode) == 0o600
    assert stat.S_IMODE(os.stat(os.path.dirname(secret)).st_mode) == 0o700
    with open(secret) as s, open(public) as p:
        secret_text, public_text = s.read().strip(), p.read().strip()
    assert len(secret_text) == 40 and len(public_text) == 40 and secret_text != public_text
    again = subprocess.run([TOOL, "keygen", os.path.dirname(secret)], capture_output=True, text=True, timeout=10)
    assert again.returncode != 0 and "already" in again.stderr
    assert secret_text not in again.stdout + again.stderr
    with open(secret) as s:
        assert s.read().strip() == secret_text
    # A key file that holds no key, and a directory without any, are refused with their names.
    junk = os.path.join(workdir, "junk.pub")
    with open(junk, "w") as f:
        f.write("not a key\n")
    os.mkdir(os.path.join(workdir, "empty"))
    for allow in (junk, os.path.join(workdir, "empty")):
        refused = subprocess.run([TOOL, "publish", "x", "--curve-secret", secret, "--allow", allow],
                                 capture_output=True, text=True, timeout=10)
        assert refused.returncode != 0 and allow in refused.stderr, refused.stderr
    # A secret others may read is refused.
    os.chmod(secret, 0o644)
    refused = subprocess.run([TOOL, "publish", "x", "--curve-secret", secret, "--allow", public],
                             capture_output=True, text=True, timeout=10)
    assert refused.returncode != 0 and "chmod 600" in refused.stderr, refused.stderr


def test_curve_lets_in_only_allowed_keys_on_both_sockets(workdir, processes):
    publisher_secret, publisher_public = keygen(os.path.join(workdir, "publisher"))
    allowed_secret, _ = keygen(os.path.join(workdir, "allowed"))
    stranger_secret, _ = keygen(os.path.join(workdir, "stranger"))
    allowed_dir = os.path.join(workdir, "let-in")
    os.mkdir(allowed_dir)
    shutil.copy(os.path.join(workdir, "allowed", "quorvel.pub"), os.path.join(allowed_dir, "lab-pc.pub"))
    source = os.path.join(workdir, "source")
    mark(source, 0)
    publisher, endpoint = start_publisher(processes, [source, "--curve-secret", publisher_secret,
                                                      "--allow", allowed_dir], "tcp://127.0.0.1:*")
    assert "secured: CURVE, 1 subscriber keys let in" in output_of(publisher)
    _, wrong_server = keygen(os.path.join(workdir, "not-the-publisher"))
    outsiders = {
        "plain": start_subscriber(processes, endpoint, "--as", os.path.join(workdir, "plain"), label="plain"),
        "stranger": start_subscriber(processes, endpoint, "--as", os.path.join(workdir, "stranger-local"),
                                     "--curve-secret", stranger_secret, "--server-key", publisher_public,
                                     label="stranger"),
        "wrong-server-key": start_subscriber(processes, endpoint, "--as", os.path.join(workdir, "wrong"),
                                             "--curve-secret", allowed_secret, "--server-key", wrong_server,
                                             label="wrong-server-key"),
    }
    local = os.path.join(workdir, "local")
    start_subscriber(processes, endpoint, "--as", local, "--curve-secret", allowed_secret,
                     "--server-key", publisher_public, label="allowed")
    warm_up(source, local)
    for event in range(1, 11):
        mark(source, event)
    wait_until(lambda: {e for e, _ in samples(local)} >= set(range(1, 11)), "markers through CURVE")
    # An eavesdropper on the data port, plain, subscribing as a subscriber would.
    context = zmq.Context()
    try:
        eavesdropper = context.socket(zmq.DEALER)
        eavesdropper.connect(data_endpoint_of(publisher))
        eavesdropper.send_multipart([b"subscribe", topic_of(source)])
        for event in range(11, 21):
            mark(source, event)
        assert not eavesdropper.poll(1500), "a plain peer read data"
    finally:
        context.destroy(linger=0)
    told = {"stranger": "refused this subscriber's key", "wrong-server-key": "handshake with the publisher",
            "plain": "handshake with the publisher"}
    for name, process in outsiders.items():
        assert process.poll() is None, (name, errors_of(process))
        wait_until(lambda: told[name] in errors_of(process), name + " to be told")
    for name in ("plain", "stranger-local", "wrong"):
        assert not os.path.exists(os.path.join(workdir, name + ".#")), name + " got a stream"
    assert publisher.poll() is None, errors_of(publisher)
