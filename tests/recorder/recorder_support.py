"""Running quorvel record against writer processes in a private directory,
and reading the recordings back with quorvel verify and with Debian's libxdf."""
import json
import os
import signal
import subprocess
import sys
import tempfile

import pytest

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
import process_support  # noqa: E402
from process_support import TOOL, mark  # noqa: E402,F401  (mark: for every test file)

WRITER = os.environ.get("QUORVEL_SIGNAL_WRITER", "signal_writer")
LOAD_CHECK = os.environ.get("QUORVEL_XDF_LOAD_CHECK", "")
WAIT_SECONDS = 30.0


def quorvel(*args, timeout=60):
    return process_support.quorvel(*args, timeout=timeout)


def verify(path):
    """`quorvel verify --json PATH`: (exit status, document)."""
    done = quorvel("verify", "--json", path)
    assert done.returncode in (0, 1), done.stderr
    return done.returncode, json.loads(done.stdout)


def slots_live(stream):
    done = quorvel("info", "--json", stream)
    return json.loads(done.stdout)["slots_live"] if done.returncode == 0 else 0


def wait_until(predicate, what):
    return process_support.wait_until(predicate, what, WAIT_SECONDS, poll=0.02)


def start_recorder(out, *sources, args=()):
    """Starts `quorvel record OUT SOURCES ARGS` and returns once it reads
    every source (each holds one more live slot)."""
    before = {s: slots_live(s) for s in sources}
    recorder = subprocess.Popen([TOOL, "record", str(out), *map(str, sources), *args], stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, text=True)
    for s in sources:
        wait_until(lambda: slots_live(s) > before[s] or recorder.poll() is not None, "the recorder to open " + s)
    assert recorder.poll() is None, recorder.communicate()
    return recorder


def stop_recorder(recorder, sig=signal.SIGTERM):
    recorder.send_signal(sig)
    out, err = recorder.communicate(timeout=WAIT_SECONDS)
    return recorder.returncode, err


def run_writer(stream, items, item_size, rate, count, burst=None, pause_ms=0, description=None):
    """Runs signal_writer to its end; returns BASE, the first sample's stamp.
    DESCRIPTION: (format, type) for the header's description."""
    args = [WRITER, stream, items, item_size, rate, count]
    if burst or description:
        args += [burst or max(1, count), pause_ms]
    if description:
        args += list(description)
    done = subprocess.run(list(map(str, args)), capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    return int(done.stdout.split()[1])


def start_writer(stream, items, item_size, rate, count, burst, pause_ms):
    return subprocess.Popen(list(map(str, [WRITER, stream, items, item_size, rate, count, burst, pause_ms])),
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)


def publish(workdir, streams, prefix=(), port="*"):
    """`quorvel publish STREAMS` (after PREFIX, such as a time namespace's),
    on a loopback PORT (by default one the system picks); returns the process
    and its request endpoint."""
    announce = ["--no-announce"] if "--no-announce" in quorvel("publish", "--help").stdout else []
    out = tempfile.NamedTemporaryFile("w+", dir=workdir, prefix="publisher-", suffix=".out", delete=False)
    # A group of its own: unshare, which a prefix may start it under, ignores
    # SIGTERM while its child runs, so stop() signals the group.
    publisher = subprocess.Popen([*prefix, TOOL, "publish", *streams, "--bind", "tcp://127.0.0.1:" + str(port), *announce],
                                 stdout=out, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL, start_new_session=True)
    found = []

    def bound():
        assert publisher.poll() is None, open(out.name).read()
        text = open(out.name).read()
        if " at tcp://" in text:
            found.append(text.split(" at ", 1)[1].split()[0])
        return bool(found)

    wait_until(bound, "the publisher to bind")
    return publisher, found[0]


def stop(process):
    """Stops PROCESS with SIGTERM (its process group, when it leads one)."""
    if process.poll() is None:
        if os.getpgid(process.pid) == process.pid:
            os.killpg(process.pid, signal.SIGTERM)
        else:
            process.send_signal(signal.SIGTERM)
        try:
            process.wait(timeout=WAIT_SECONDS)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()


def expected_value(i, j):
    return (i * 7 + j) % 100


def libxdf_load(path):
    """What Debian's libxdf reads from PATH: a list of streams, or None when
    it could not load it (a crash counts as that)."""
    if not LOAD_CHECK:
        pytest.skip("libxdf-dev is not installed: no independent reader to check against")
    with tempfile.NamedTemporaryFile(suffix=".json") as out:
        done = subprocess.run([LOAD_CHECK, str(path), out.name], capture_output=True, text=True, timeout=120)
        if done.returncode != 0:
            print("libxdf on %s: exit %d, %s" % (path, done.returncode, done.stderr.strip()[-2000:]))
            return None
        with open(out.name) as f:
            return json.load(f)


@pytest.fixture
def workdir():
    yield from process_support.fresh_directory("quorvel-recorder-test-")


# Bytes of one value of each XDF channel format (strings have a length each).
VALUE_BYTES = {"int8": 1, "int16": 2, "int32": 4, "int64": 8, "float32": 4, "double64": 8}


def _varlen(data, at):
    width = data[at]
    assert width in (1, 4, 8), "a length of width %d at byte %d" % (width, at)
    return int.from_bytes(data[at + 1:at + 1 + width], "little"), at + 1 + width


def xdf_raw(path):
    """PATH read chunk by chunk from the format alone, nothing mapped: per
    stream id its header's channel_count and channel_format, its stamps as
    stored (seconds of the stream's own clock), its ClockOffset chunks as
    (collection time, offset), and the index in the file of its first
    ClockOffset and first Samples chunk."""
    import struct
    import xml.etree.ElementTree as ElementTree
    data = open(path, "rb").read()
    assert data[:4] == b"XDF:"
    streams, at, index = {}, 4, 0
    while at < len(data):
        length, at = _varlen(data, at)
        tag = int.from_bytes(data[at:at + 2], "little")
        body, at = data[at + 2:at + length], at + length
        if tag in (2, 3, 4, 6):
            sid = struct.unpack_from("<I", body)[0]
        if tag == 2:
            info = ElementTree.fromstring(body[4:])
            streams[sid] = {"name": info.findtext("name"), "channel_count": int(info.findtext("channel_count")),
                            "channel_format": info.findtext("channel_format"), "stamps": [], "clock_offsets": [],
                            "first_offset_chunk": None, "first_samples_chunk": None, "header": body[4:].decode()}
        elif tag == 3:
            s = streams[sid]
            if s["first_samples_chunk"] is None:
                s["first_samples_chunk"] = index
            count, p = _varlen(body, 4)
            for _ in range(count):
                flag, p = body[p], p + 1
                assert flag == 8, "a sample without its stamp"
                s["stamps"].append(struct.unpack_from("<d", body, p)[0])
                p += 8
                if s["channel_format"] == "string":
                    for _ in range(s["channel_count"]):
                        n, p = _varlen(body, p)
                        p += n
                else:
                    p += s["channel_count"] * VALUE_BYTES[s["channel_format"]]
            assert p == len(body)
        elif tag == 6:
            streams[sid]["footer"] = body[4:].decode()
        elif tag == 4:
            s = streams[sid]
            if s["first_offset_chunk"] is None:
                s["first_offset_chunk"] = index
            s["clock_offsets"].append(struct.unpack_from("<dd", body, 4))
        index += 1
    return streams


def _median(values):
    ordered = sorted(values)
    n = len(ordered)
    return ordered[n // 2] if n % 2 else (ordered[n // 2 - 1] + ordered[n // 2]) / 2


def _clock_glitches(diffs, threshold_stds, threshold_seconds):
    median = _median(diffs)
    shifted = [d - median for d in diffs]
    mad = _median([abs(d) for d in shifted]) + 2.220446049250313e-16
    return [abs(d / mad) > threshold_stds and abs(d) > threshold_seconds for d in shifted]


def _huber_line(times, values, rho=1.0, iterations=1000):
    """The line a + b t through (TIMES, VALUES) under the Huber loss, by
    ADMM: the robust fit the field's Python loader makes of clock offsets,
    step for step (its column shift included)."""
    shift = min(times)
    xs = [t - shift for t in times]
    n = len(xs)
    s0, s1, s2 = float(n), sum(xs), sum(x * x for x in xs)
    det = s0 * s2 - s1 * s1

    def solve(r0, r1):
        return (s2 * r0 - s1 * r1) / det, (s0 * r1 - s1 * r0) / det

    aty0, aty1 = sum(values), sum(x * y for x, y in zip(xs, values))
    z = [0.0] * n
    u = [0.0] * n
    a = b = 0.0
    for _ in range(iterations):
        w = [zi - ui for zi, ui in zip(z, u)]
        a, b = solve(aty0 + sum(w), aty1 + sum(x * wi for x, wi in zip(xs, w)))
        d = [a + b * x - y + ui for x, y, ui in zip(xs, values, u)]
        z = []
        for di in d:
            tmp = max(0.0, 1 - (1 + 1 / rho) * (abs(1 / di) if di != 0 else 0.0))
            z.append(rho / (1 + rho) * di + 1 / (1 + rho) * tmp * di)
        u = [di - zi for di, zi in zip(d, z)]
    return a - b * shift, b


def synchronised_as_the_python_loader_does(stamps, clock_offsets, winsor_threshold=0.0001):
    """STAMPS mapped by CLOCK_OFFSETS ((collection time, offset) pairs) as
    the field's most used Python XDF loader does by default: the offsets cut
    into ranges at clock resets (a collection time going back, or a delay
    and a jump of the offset both far outside the rest), per range a Huber
    line of offset against collection time (in units of WINSOR_THRESHOLD),
    evaluated at each stamp of the range."""
    if not clock_offsets or not stamps:
        return list(stamps)
    times = [t for t, _ in clock_offsets]
    values = [v for _, v in clock_offsets]
    ranges = [(0, len(times) - 1)]
    if len(times) > 1:
        time_diffs = [b - a for a, b in zip(times, times[1:])]
        value_diffs = [b - a for a, b in zip(values, values[1:])]
        time_glitch = _clock_glitches(time_diffs, 5, 5)
        value_glitch = _clock_glitches(value_diffs, 10, 1)
        resets = [d < 0 or (tg and vg) for d, tg, vg in zip(time_diffs, time_glitch, value_glitch)]
        starts = [0] + [i + 1 for i, r in enumerate(resets) if r]
        ends = [i for i, r in enumerate(resets) if r] + [len(resets)]
        ranges = list(zip(starts, ends))
    lines = []
    for start, end in ranges:
        if start == end:
            lines.append((values[start], 0.0))
            continue
        a, b = _huber_line([t / winsor_threshold for t in times[start:end + 1]],
                           [v / winsor_threshold for v in values[start:end + 1]])
        lines.append((a * winsor_threshold, b))
    out = list(stamps)
    if len(ranges) == 1:
        a, b = lines[0]
        return [s + a + b * s for s in out]
    begin = 0
    for (a, b), (start, end) in zip(lines, ranges):
        if end + 1 < len(times):
            here, after = times[end], times[end + 1]
            closer = [abs(s - here) < abs(s - after) for s in out[begin:]]
            stop = begin + (len(closer) if all(closer) else closer.index(False))
        else:
            stop = len(out)
        for i in range(begin, stop):
            out[i] += a + b * out[i]
        begin = stop
    return out


def xdf_chunk(tag, content):
    """One XDF chunk of TAG and CONTENT (bytes), for fixture files."""
    import struct
    body = struct.pack("<H", tag) + content
    width = 1 if len(body) < 256 else 4
    return bytes([width]) + len(body).to_bytes(width, "little") + body


def xdf_marker_fixture(path, file_header, clock_offsets, samples, footer_offsets):
    """Writes PATH: FILE_HEADER (XML text), one int32 marker stream (id 1)
    with CLOCK_OFFSETS ((time, offset) pairs) as ClockOffset chunks after
    its header, SAMPLES ((stamp, code) pairs) in one Samples chunk, and a
    footer whose clock_offsets are FOOTER_OFFSETS ((time, value,
    uncertainty))."""
    import struct
    header = ("<info><name>Markers</name><type>Markers</type><channel_count>1</channel_count>"
              "<nominal_srate>0</nominal_srate><channel_format>int32</channel_format><source_id>fixture</source_id>"
              "</info>")
    data = b"XDF:" + xdf_chunk(1, file_header.encode()) + xdf_chunk(2, struct.pack("<I", 1) + header.encode())
    for t, v in clock_offsets:
        data += xdf_chunk(4, struct.pack("<Idd", 1, t, v))
    body = struct.pack("<IBI", 1, 4, len(samples)) + b"".join(struct.pack("<Bdi", 8, s, c) for s, c in samples)
    data += xdf_chunk(3, body)
    offsets = "".join("<offset><time>%r</time><value>%r</value><uncertainty>%r</uncertainty></offset>" % o
                      for o in footer_offsets)
    footer = ("<info><first_timestamp>%r</first_timestamp><last_timestamp>%r</last_timestamp>"
              "<sample_count>%d</sample_count><clock_offsets>%s</clock_offsets><quorvel><samples_seen>%d"
              "</samples_seen><keep_alives_skipped>0</keep_alives_skipped><lost>0</lost><torn>0</torn><gap_count>0"
              "</gap_count><gaps/></quorvel></info>") % (samples[0][0], samples[-1][0], len(samples), offsets,
                                                           len(samples))
    data += xdf_chunk(6, struct.pack("<I", 1) + footer.encode())
    with open(path, "wb") as f:
        f.write(data)
