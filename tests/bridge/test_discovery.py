"""`quorvel find` between network namespaces: publishers on two hosts that
announce themselves are found with their streams, one started with
--no-announce is not, and a forged beacon naming paths is listed as what it
is, a publisher that does not answer."""
import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time

import pytest

from bridge_support import TOOL, Lan, Processes, errors_of, mark, root_only, samples, wait_until

FORGER = r"""
import socket, struct, sys, time
beacon = b"QVB\x01" + struct.pack("<HHQ", 9, 0, 77) + bytes([12]) + b"../../etc/x/"
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.setsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST, 1)
end = time.monotonic() + float(sys.argv[1])
while time.monotonic() < end:
    s.sendto(beacon, ("10.78.0.255", 7650))
    time.sleep(0.2)
"""


@pytest.fixture
def workdir():
    directory = tempfile.mkdtemp(prefix="quorvel-discovery-test-")
    yield directory
    shutil.rmtree(directory, ignore_errors=True)


def test_find_lists_the_announced_publishers_and_only_those(workdir):
    root_only("network namespaces")
    processes = Processes(workdir)
    try:
        with Lan(4) as lan:
            streams = []
            for i, (host, extra) in enumerate([("stim-a", []), ("stim-b", []), ("quiet", ["--no-announce"])]):
                stream = os.path.join(workdir, f"markers{i}")
                mark(stream, 0)
                streams.append(stream)
                prefix = [*lan.on_host(i, hostname=host)]
                process = processes.start([*prefix, TOOL, "publish", stream, "--bind",
                                           f"tcp://{lan.address(i)}:7640", *extra], f"publisher{i}")
                deadline = time.monotonic() + 15
                while " at tcp://" not in open(process.files[0]).read():
                    assert process.poll() is None and time.monotonic() < deadline, open(process.files[1]).read()
                    time.sleep(0.02)
            forger = processes.start([*lan.on_host(2), sys.executable, "-c", FORGER, "6"], "forger")
            before = sorted(os.listdir(workdir))
            done = subprocess.run([*lan.on_host(3), TOOL, "find", "--timeout", "3", "--json"], capture_output=True,
                                  text=True, timeout=60)
            assert done.returncode == 0, done.stderr
            found = {p["endpoint"]: p for p in json.loads(done.stdout)}
            print(json.dumps(found, indent=1))
            assert forger.wait(timeout=15) == 0
    finally:
        processes.stop_all()

    for i, host in enumerate(["stim-a", "stim-b"]):
        p = found[f"tcp://{lan.address(i)}:7640"]
        assert p["host"] == host and p["answered"], p
        assert [s["name"] for s in p["streams"]] == [streams[i]], p
        assert p["streams"][0]["header_name"], p
    assert f"tcp://{lan.address(2)}:7640" not in found, "a publisher with --no-announce was found"
    forged = found[f"tcp://{lan.address(2)}:9"]
    assert forged["host"] == "../../etc/x/" and not forged["answered"] and forged["streams"] == [], forged
    # Nothing a beacon said made a file.
    assert sorted(os.listdir(workdir)) == before


# Beacons for COUNT publishers that do not exist (ports 20000 on, on this
# host, nothing listening) and one that never answers (port 9999: a TCP
# socket that accepts and says nothing), again and again for SECONDS.
FLOOD = r"""
import socket, struct, sys, time
count, seconds = int(sys.argv[1]), float(sys.argv[2])
hung = socket.socket()
hung.bind(("0.0.0.0", 9999))
hung.listen(64)
beacons = [b"QVB\x01" + struct.pack("<HHQ", port, 0, 77) + bytes([6]) + b"forged"
           for port in [9999] + list(range(20000, 20000 + count))]
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.setsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST, 1)
print("sending", flush=True)
end = time.monotonic() + seconds
while time.monotonic() < end:
    for beacon in beacons:
        s.sendto(beacon, ("10.78.0.255", 7650))
    time.sleep(0.2)
"""


def test_find_answers_within_its_timeout_whatever_it_hears(workdir):
    """500 forged beacons and a publisher that never answers: find asks
    them all at once, by one deadline, and lists the real publishers with
    their streams, the others as not answering."""
    root_only("network namespaces")
    processes = Processes(workdir)
    try:
        with Lan(4) as lan:
            streams = []
            for i in range(2):
                stream = os.path.join(workdir, f"markers{i}")
                mark(stream, 0)
                streams.append(stream)
                process = processes.start([*lan.on_host(i, hostname=f"real-{i}"), TOOL, "publish", stream, "--bind",
                                           f"tcp://{lan.address(i)}:7640"], f"publisher{i}")
                wait_until(lambda: " at tcp://" in open(process.files[0]).read() or process.poll() is not None,
                           "the publisher to bind")
                assert process.poll() is None, errors_of(process)
            forger = processes.start([*lan.on_host(2), sys.executable, "-c", FLOOD, "500", "30"], "forger")
            wait_until(lambda: "sending" in open(forger.files[0]).read() or forger.poll() is not None, "the forger")
            started = time.monotonic()
            done = subprocess.run([*lan.on_host(3), TOOL, "find", "--timeout", "2", "--json"], capture_output=True,
                                  text=True, timeout=120)
            took = time.monotonic() - started
    finally:
        processes.stop_all()
    assert done.returncode == 0, done.stderr
    found = {p["endpoint"]: p for p in json.loads(done.stdout)}
    print(f"find --timeout 2 with 501 forged beacons: {took:.2f} s wall, {len(found)} publishers listed, "
          f"{sum(p['answered'] for p in found.values())} answered")
    for i in range(2):
        p = found[f"tcp://{lan.address(i)}:7640"]
        assert p["answered"] and p["host"] == f"real-{i}", p
        assert [s["name"] for s in p["streams"]] == [streams[i]], p
    assert not found[f"tcp://{lan.address(2)}:9999"]["answered"]
    assert sum(not p["answered"] for p in found.values()) >= 400, len(found)
    # Its timeout and the grace for the last answers (0.8 s); generous for a
    # loaded machine, far below the minutes it took when it asked one by one.
    assert took <= 6, took


def test_subscribe_all_takes_every_announced_publisher_into_host_named_streams(workdir):
    root_only("network namespaces")
    processes = Processes(workdir)
    local_dir = os.path.join(workdir, "here")
    os.mkdir(local_dir)
    try:
        with Lan(4) as lan:
            sources = []

            def publish(i, host):
                # The same stream name on every host, as the marker stream is.
                directory = os.path.join(workdir, host)
                os.mkdir(directory)
                source = os.path.join(directory, "markers")
                mark(source, 0)
                sources.append(source)
                process = processes.start([*lan.on_host(i, hostname=host), TOOL, "publish", source, "--bind",
                                           f"tcp://{lan.address(i)}:7640"], "publisher-" + host)
                deadline = time.monotonic() + 15
                while " at tcp://" not in open(process.files[0]).read():
                    assert process.poll() is None and time.monotonic() < deadline, open(process.files[1]).read()
                    time.sleep(0.02)

            publish(0, "stim-a")
            publish(1, "stim-b")
            subscriber = processes.start([*lan.on_host(3), TOOL, "subscribe", "--all", "--prefix-host", "--dir",
                                          local_dir], "subscriber")
            locals_ = {host: os.path.join(local_dir, host + ".markers") for host in ("stim-a", "stim-b", "stim-c")}

            def marked_through(host, source, event):
                def arrived():
                    mark(source, event)
                    time.sleep(0.05)
                    return event in {e for e, _ in samples(locals_[host])}
                wait_until(arrived, f"a marker from {host}", seconds=30)

            marked_through("stim-a", sources[0], 101)
            marked_through("stim-b", sources[1], 201)
            # A publisher that appears later is taken too.
            publish(2, "stim-c")
            marked_through("stim-c", sources[2], 301)
            assert subscriber.poll() is None, errors_of(subscriber)
    finally:
        processes.stop_all()
    # Each host's samples only in its own stream.
    assert {e for e, _ in samples(locals_["stim-a"]) if e > 0} == {101}
    assert {e for e, _ in samples(locals_["stim-b"]) if e > 0} == {201}


def test_subscribe_all_gives_publishers_of_one_host_name_a_local_stream_each(workdir):
    """Cloned lab PCs announce the same host name, and so may a forged
    beacon: the first publisher's stream keeps the local name it took, each
    other publisher's stream gets one of its own (its tag before the remote
    name), and nothing of one lands in another's."""
    root_only("network namespaces")
    processes = Processes(workdir)
    local_dir = os.path.join(workdir, "here")
    os.mkdir(local_dir)
    sources = {}
    try:
        with Lan(4) as lan:
            def publish(i):
                directory = os.path.join(workdir, f"pc{i}")
                os.mkdir(directory)
                sources[i] = os.path.join(directory, "markers")
                mark(sources[i], 0)
                process = processes.start([*lan.on_host(i, hostname="vm"), TOOL, "publish", sources[i], "--bind",
                                           f"tcp://{lan.address(i)}:7640"], f"publisher{i}")
                deadline = time.monotonic() + 15
                while " at tcp://" not in open(process.files[0]).read():
                    assert process.poll() is None and time.monotonic() < deadline, open(process.files[1]).read()
                    time.sleep(0.02)

            def local_streams():
                return sorted(f[:-2] for f in os.listdir(local_dir) if f.endswith(".#"))

            def events_in(name):
                return {e for e, _ in samples(os.path.join(local_dir, name)) if e > 0}

            def marked_through(i, event):
                def arrived():
                    mark(sources[i], event)
                    time.sleep(0.05)
                    return any(event in events_in(name) for name in local_streams())
                wait_until(arrived, f"a marker from publisher {i}", seconds=30)

            publish(0)
            subscriber = processes.start([*lan.on_host(3), TOOL, "subscribe", "--all", "--prefix-host", "--dir",
                                          local_dir], "subscriber")
            marked_through(0, 101)
            assert local_streams() == ["vm.markers"], local_streams()
            # Another machine of the same name, then one whose beacon claims it.
            publish(1)
            marked_through(1, 201)
            publish(2)
            marked_through(2, 301)
            marked_through(0, 102)
            assert subscriber.poll() is None, errors_of(subscriber)
            names = local_streams()
    finally:
        processes.stop_all()
    assert len(names) == 3 and "vm.markers" in names, names
    assert all(n.startswith("vm.") and n.endswith(".markers") for n in names), names
    by_events = {frozenset(events_in(n)): n for n in names}
    assert set(by_events) == {frozenset({101, 102}), frozenset({201}), frozenset({301})}, by_events
    assert by_events[frozenset({101, 102})] == "vm.markers", "the first publisher lost its local name"
    assert "has a feed already" not in open(subscriber.files[1]).read()
