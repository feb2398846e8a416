"""Running `quorvel publish` and `quorvel subscribe` as processes in tests:
starting and stopping them by their ids, their endpoints and --stats lines,
markers written with `quorvel mark`, and the samples of a stream read from
its backing file (the tool may be a sanitized build that no interpreter can
load, so the library is not loaded here)."""
import os
import re
import signal
import struct
import subprocess
import sys
import time
import uuid

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
TESTS = os.path.dirname(HERE)
sys.path.insert(0, TESTS)
import process_support  # noqa: E402
from process_support import TOOL, mark  # noqa: E402,F401  (mark: for every test file)

WITH_PRIVATE_TMP = os.path.join(TESTS, "with_private_tmp")

WAIT_SECONDS = 15.0


def wait_until(predicate, what, seconds=WAIT_SECONDS):
    return process_support.wait_until(predicate, what, seconds)


class Processes:
    """The processes a test started; each stopped by its own id at the end."""

    def __init__(self, directory):
        self.directory = directory
        self.started = []

    def start(self, args, name):
        out = open(os.path.join(self.directory, name + ".out"), "w")
        err = open(os.path.join(self.directory, name + ".err"), "w")
        process = subprocess.Popen([str(a) for a in args], stdout=out, stderr=err, stdin=subprocess.DEVNULL)
        process.files = (out.name, err.name)
        self.started.append(process)
        return process

    def stop(self, process, how=signal.SIGTERM):
        if process.poll() is None:
            process.send_signal(how)
            try:
                process.wait(timeout=5)
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait(timeout=5)

    def stop_all(self):
        for process in reversed(self.started):
            self.stop(process)


def output_of(process):
    with open(process.files[0]) as out:
        return out.read()


def errors_of(process):
    with open(process.files[1]) as err:
        return err.read()


def start_publisher(processes, names, bind, prefix=(), label="publisher"):
    """Starts `quorvel publish` and returns it with its request endpoint."""
    process = processes.start([*prefix, TOOL, "publish", *names, "--bind", bind], label)
    found = []

    def announced():
        assert process.poll() is None, errors_of(process)
        found[:] = re.findall(r" at (\S+) \(data at", output_of(process))
        return bool(found)

    wait_until(announced, "the publisher to bind")
    return process, found[0]


def start_subscriber(processes, endpoint, *args, prefix=(), label="subscriber"):
    return processes.start([*prefix, TOOL, "subscribe", endpoint, "--stats", *args], label)


STATS = re.compile(r"^stats (\S+) (\S+)((?: \w+=\S+)+)$")


def stats_of(process):
    """The subscriber's --stats lines as dictionaries, oldest first: remote
    and local name, then every key=value pair as a number (rate=N/s as N)."""
    lines = []
    for line in output_of(process).splitlines():
        m = STATS.match(line)
        if m:
            fields = {"remote": m[1], "local": m[2]}
            for pair in m[3].split():
                key, value = pair.split("=", 1)
                number = float(value.removesuffix("/s"))
                fields[key] = int(number) if number.is_integer() and "." not in value else number
            lines.append(fields)
    return lines


# Region header: head word at 0, first node's offset at 4, node size at 80.
# A node: its size word, then the payload from byte 16. A sample record:
# TIMESTAMPORIG at 28, EVENT at 32.
_REGION = struct.Struct("<II")
_NODE_SIZE_AT = 80


def samples(stream):
    """(event, TIMESTAMPORIG) of every sample written into a stream that has
    had fewer writes than its ring has nodes: node k holds the k-th sample.
    Nothing when the stream does not exist yet."""
    try:
        with open(stream + ".#", "rb") as f:
            region = f.read()
    except FileNotFoundError:
        return []
    head, first = _REGION.unpack_from(region)
    (node_size,) = struct.unpack_from("<I", region, _NODE_SIZE_AT)
    got = []
    for node in range(first, head, node_size):
        (size,) = struct.unpack_from("<I", region, node)
        if size >= 36:
            orig, event = struct.unpack_from("<Ii", region, node + 16 + 28)
            got.append((event, orig))
    return got


def everything_accounted(subscriber, source, local):
    """Waits for a --stats line of SUBSCRIBER with every sample of LOCAL
    written (the one process wrote all of it) and checks that every sample
    of SOURCE was written or counted lost: a late join counts the samples
    written before it, and nothing else may go missing uncounted."""
    wait_until(lambda: stats_of(subscriber) and stats_of(subscriber)[-1]["written"] == len(samples(local)),
               "a --stats line with everything written")
    line = stats_of(subscriber)[-1]
    assert line["written"] + line["lost"] == len(samples(source)), (line, len(samples(source)))
    return line


def header_in(stream):
    """The header text stored in a stream's file (XML area from byte 128)."""
    with open(stream + ".#", "rb") as f:
        f.seek(128)
        return f.read(8064).split(b"\0", 1)[0]


def origin_split(header):
    """A rebuilt stream's header without its bridge_origin note, and the note."""
    m = re.search(rb"<bridge_origin [^>]*/>", header)
    return (header, b"") if not m else (header[:m.start()] + header[m.end():], m[0])


def warm_up(source, local, prefix=(), first=-1000):
    """Marks FIRST, FIRST - 1, ... until one arrives in the local stream: the
    subscriber is then connected, and whatever is written next reaches it.
    Every warm-up marker is a different event, so that each event in the
    source names one sample."""
    sent = []

    def arrived():
        sent.append(first - len(sent))
        mark(source, sent[-1], prefix)
        time.sleep(0.02)
        return bool(set(sent) & {e for e, _ in samples(local)})

    wait_until(arrived, "a first sample through the bridge")


def root_only(what):
    if os.geteuid() != 0:
        pytest.skip(what + " needs root")


def need_network_namespaces():
    root_only("network namespaces")
    probe = subprocess.run(["unshare", "--net", "true"], capture_output=True, text=True)
    if probe.returncode != 0:
        pytest.skip("no network namespace here: " + probe.stderr.strip())


def fast_clock(ppm, anchor_ns):
    """A prefix that runs a command with its monotonic clock PPM fast from
    ANCHOR_NS of ours (the clock shim, QUORVEL_CLOCK_SHIM); every process
    given the same two values shares one clock, as the programs of one
    machine do."""
    shim = os.environ.get("QUORVEL_CLOCK_SHIM")
    if not shim or not os.path.exists(shim):
        pytest.skip("no clock shim built (QUORVEL_CLOCK_SHIM)")
    # A sanitized tool wants its runtime loaded first; the shim comes first here.
    asan = os.environ.get("ASAN_OPTIONS", "") + ":verify_asan_link_order=0"
    return ["env", "LD_PRELOAD=" + shim, f"QUORVEL_CLOCK_PPM={ppm}", f"QUORVEL_CLOCK_ANCHOR_NS={anchor_ns}",
            "ASAN_OPTIONS=" + asan]


class DelayedLink:
    """Two network namespaces, a publishing host and a subscribing host,
    joined through a third that holds the network: the publishing host's
    link runs through a vde_switch hub and a wirefilter that delays both
    directions by DELAY ms +- JITTER ms (DELAY None: a plain veth link).
    partition() cuts the publishing host off and joins it again. Nothing of
    it is seen outside the three namespaces; all of it goes at the end."""

    PUBLISHER_ADDRESS = "10.77.0.1"
    SUBSCRIBER_ADDRESS = "10.77.0.2"

    def __init__(self, directory, delay="5+2"):
        self.tag = "qvb" + uuid.uuid4().hex[:10]
        self.network, self.publishing, self.subscribing = (self.tag + s for s in ("net", "pub", "sub"))
        self.directory = directory
        self.delay = delay
        self.daemons = []
        self.namespaces = []

    def ip(self, *args):
        done = subprocess.run(["ip", *args], capture_output=True, text=True, timeout=10)
        assert done.returncode == 0, "ip " + " ".join(args) + ": " + done.stderr

    def in_network(self, *args):
        self.ip("-n", self.network, *args)

    def start_daemon(self, args, log, tap):
        # stdin stays open: both programs end at its end.
        process = subprocess.Popen(["ip", "netns", "exec", self.network, *args], stdin=subprocess.PIPE,
                                   stdout=open(os.path.join(self.directory, log), "w"), stderr=subprocess.STDOUT)
        self.daemons.append(process)
        probe = ["ip", "-n", self.network, "link", "show", tap]
        wait_until(lambda: process.poll() is None and subprocess.run(probe, capture_output=True).returncode == 0,
                   args[0] + " to make its tap device " + tap)
        self.in_network("link", "set", tap, "master", "bdelay" if tap == "tapa" else "bnet")
        self.in_network("link", "set", tap, "up")

    def __enter__(self):
        for ns in (self.network, self.publishing, self.subscribing):
            self.ip("netns", "add", ns)
            self.namespaces.append(ns)
        self.in_network("link", "add", "bnet", "type", "bridge")    # the network's bridge
        self.in_network("link", "add", "bdelay", "type", "bridge")  # the publishing host's link, moved
        publishing_bridge = "bnet" if self.delay is None else "bdelay"
        for host, end, bridge, address in ((self.publishing, "lpub", publishing_bridge, self.PUBLISHER_ADDRESS),
                                           (self.subscribing, "lsub", "bnet", self.SUBSCRIBER_ADDRESS)):
            self.in_network("link", "add", end, "type", "veth", "peer", "name", "eth0", "netns", host)
            self.in_network("link", "set", end, "master", bridge)
            self.in_network("link", "set", end, "up")
            self.ip("-n", host, "addr", "add", address + "/24", "dev", "eth0")
            self.ip("-n", host, "link", "set", "eth0", "up")
            self.ip("-n", host, "link", "set", "lo", "up")
        for bridge in ("bnet", "bdelay"):
            self.in_network("link", "set", bridge, "up")
        if self.delay is None:
            return self
        switch = os.path.join(self.directory, "switch")
        self.start_daemon(["vde_switch", "--hub", "--tap", "tapa", "--sock", switch], "vde_switch.log", "tapa")
        self.start_daemon(["wirefilter", "-v", switch + ":tap://tapb", "-d", self.delay], "wirefilter.log", "tapb")
        return self

    def __exit__(self, *exc):
        for process in reversed(self.daemons):
            if process.poll() is None:
                process.terminate()
                try:
                    process.wait(timeout=5)
                except subprocess.TimeoutExpired:
                    process.kill()
                    process.wait(timeout=5)
        for ns in self.namespaces:
            subprocess.run(["ip", "netns", "del", ns], capture_output=True)

    def partition(self, cut):
        """Cuts the publishing host off the network (CUT true) or joins it again."""
        self.in_network("link", "set", "lpub", "down" if cut else "up")

    def on_publishing_host(self):
        return ["ip", "netns", "exec", self.publishing]

    def on_subscribing_host(self):
        return ["ip", "netns", "exec", self.subscribing]


class Lan:
    """COUNT hosts, each a network namespace with eth0 at 10.78.0.(i+1)/24,
    on one bridge in a namespace of its own: broadcasts of one reach the
    others and nothing outside. All of it goes at the end."""

    def __init__(self, count):
        self.tag = "qvl" + uuid.uuid4().hex[:10]
        self.network = self.tag + "net"
        self.hosts = [f"{self.tag}h{i}" for i in range(count)]
        self.namespaces = []

    @staticmethod
    def address(i):
        return f"10.78.0.{i + 1}"

    def ip(self, *args):
        done = subprocess.run(["ip", *args], capture_output=True, text=True, timeout=10)
        assert done.returncode == 0, "ip " + " ".join(args) + ": " + done.stderr

    def __enter__(self):
        for ns in (self.network, *self.hosts):
            self.ip("netns", "add", ns)
            self.namespaces.append(ns)
        self.ip("-n", self.network, "link", "add", "bnet", "type", "bridge")
        for i, host in enumerate(self.hosts):
            end = f"l{i}"
            self.ip("-n", self.network, "link", "add", end, "type", "veth", "peer", "name", "eth0", "netns", host)
            self.ip("-n", self.network, "link", "set", end, "master", "bnet")
            self.ip("-n", self.network, "link", "set", end, "up")
            self.ip("-n", host, "addr", "add", self.address(i) + "/24", "brd", "+", "dev", "eth0")
            self.ip("-n", host, "link", "set", "eth0", "up")
            self.ip("-n", host, "link", "set", "lo", "up")
        self.ip("-n", self.network, "link", "set", "bnet", "up")
        return self

    def __exit__(self, *exc):
        for ns in self.namespaces:
            subprocess.run(["ip", "netns", "del", ns], capture_output=True)

    def on_host(self, i, hostname=None):
        """A prefix that runs a command on host I, under HOSTNAME if given
        (a UTS namespace of its own)."""
        prefix = ["ip", "netns", "exec", self.hosts[i]]
        if hostname is None:
            return prefix
        return [*prefix, "unshare", "--uts", "sh", "-c", f'hostname "$0" && exec "$@"', hostname]
