"""The viewer's server through WebSocket clients of our own: what it sends
a page, what it does with what no page should send, and its reader slots."""
import json
import os
import re
import subprocess
import socket
import sys
import threading
import time

import numpy as np
import pytest

from view_support import (FRAME_DATA, FRAME_LIST, FRAME_SPECTRUM, TOOL, WAIT_SECONDS, Page, decode, info, quorvel,
                          wait_until)

import quorvel as qv  # noqa: E402

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "python"))
from c_reader import LIBRARY  # noqa: E402


def writing(name, items=4, period=0.002):
    """A writer thread writing [n, n+1, ...] every PERIOD until stopped."""
    writer = qv.Writer(name, items=items, rate=int(1 / period))
    stop = threading.Event()

    def run():
        n = 0
        while not stop.is_set():
            writer.write(np.arange(n, n + items, dtype=np.int32) % 1000)
            n += 1
            time.sleep(period)
        writer.close()
    thread = threading.Thread(target=run, daemon=True)
    thread.start()

    def finish():
        stop.set()
        thread.join()
    return finish


def live_readers(name):
    return info(name)["slots_live"]


def listing(page, name):
    frame = page.next_of(FRAME_LIST, lambda f: any(s["name"] == name for s in f["streams"]))
    return next(s for s in frame["streams"] if s["name"] == name)


def test_data_frames_and_one_slot_for_many_pages(streams, viewers):
    name = os.path.join(streams, "signal")
    stop = writing(name)
    try:
        view = viewers(name)
        before = live_readers(name)  # the writer's own slot
        pages = [Page(view.port) for _ in range(50)]
        for p in pages:
            assert p.status == 101
            listing(p, name)
            p.request([{"name": name, "channels": [0, 3]}], window_ms=2000, columns=100)
        for p in pages:
            frame = p.next_of(FRAME_DATA, lambda f: f["blocks"] and f["blocks"][0]["numbers"])
            block = frame["blocks"][0]
            assert block["channels"] == 2 and block["status"] == 0
            values = np.array(block["values"], dtype=np.float32).reshape(-1, 2, 2)
            # item 3 is item 0 + 3 in every sample, so in every column's bounds
            assert np.all(values[:, 1, :] == values[:, 0, :] + 3)
            assert block["column_ms"] == 20
        # Fifty pages, one reader slot.
        assert live_readers(name) == before + 1
        assert wait_until(lambda: listing(pages[0], name)["shown"] == 50, "the list to count the pages")
        for p in pages:
            p.close()
        wait_until(lambda: live_readers(name) == before, "the slot to be given back")
    finally:
        stop()


def test_columns_hold_min_and_max_of_every_sample(streams, viewers):
    name = os.path.join(streams, "burst")
    writer = qv.Writer(name, items=1, rate=1000)
    view = viewers(name)
    page = Page(view.port)
    listing(page, name)
    page.request([{"name": name, "channels": [0]}], window_ms=60000, columns=16)
    page.next_of(FRAME_DATA)
    # Many samples within one 3.75 s column: it carries their least and greatest.
    values = [5, -700, 12, 9000, 3]
    for v in values:
        writer.write(np.array([v], dtype=np.int32))
    got = page.next_of(FRAME_DATA, lambda f: f["blocks"][0]["numbers"] and f["blocks"][0]["samples"] == 5)
    block = got["blocks"][0]
    assert block["values"][-2:] == [-700, 9000]
    writer.write(np.array([0], dtype=np.int32), event=77)
    marked = page.next_of(FRAME_DATA, lambda f: f["blocks"][0]["markers"])
    assert [(m["code"], m["number"]) for m in marked["blocks"][0]["markers"]] == [(77, 6)]
    writer.close()


def test_a_page_gets_frames_as_fast_as_it_takes_them(streams, viewers):
    name = os.path.join(streams, "signal")
    stop = writing(name)
    try:
        view = viewers(name)
        page = Page(view.port)
        listing(page, name)
        page.request([{"name": name, "channels": [0]}], window_ms=60000, columns=4096)
        # Taking none: sixteen DATA frames, then only the list, second after second.
        data = []
        deadline = time.monotonic() + 2.5
        while time.monotonic() < deadline:
            frame = decode(page.message()[1])
            if frame["kind"] == FRAME_DATA:
                data.append(frame)
        assert len(data) == 16
        # Taken: what gathered meanwhile comes, merged, with every sample counted.
        page.send_frame(1, b'{"taken": 16}')
        caught_up = page.next_of(FRAME_DATA)["blocks"][0]
        assert caught_up["samples"] > data[-1]["blocks"][0]["samples"] + 100
        assert len(caught_up["numbers"]) > 10
    finally:
        stop()


def test_a_large_answer_comes_in_pieces(streams, viewers):
    # Six streams of 64 items, a sample each every 3 ms or so for 3 s (the
    # viewer places samples by their arrival stamp): a 10 s window at 4096
    # columns of 2.4 ms has a column for each of them, 64 x 2 values each. On a
    # busy machine that writes only one every 10 ms that is still about 1 MB,
    # more than one frame's budget of 512 KiB, and at full pace about 3 MB.
    names = [os.path.join(streams, "wide%d" % i) for i in range(6)]
    writers = [qv.Writer(n, items=64, rate=1000) for n in names]
    row = np.arange(64, dtype=np.int32)
    start = time.monotonic()
    while time.monotonic() - start < 3.0:
        for w in writers:
            w.write(row)
        time.sleep(0.003)
    view = viewers(*names)
    page = Page(view.port)
    listing(page, names[0])
    page.request([{"name": n, "channels": list(range(64))} for n in names], window_ms=10000, columns=4096)
    first = page.next_of(FRAME_DATA)
    assert first["flags"] & 1 and 0 < len(first["blocks"]) < len(names)
    seen = {b["stream"] for b in first["blocks"] if b["numbers"]}
    while len(seen) < len(names):
        frame = page.next_of(FRAME_DATA)
        seen |= {b["stream"] for b in frame["blocks"] if b["numbers"]}
    for w in writers:
        w.close()


def test_float_items_are_plotted_as_floats(streams, viewers):
    name = os.path.join(streams, "eeg")
    writer = qv.Writer(name, items=2, format="float32", labels=["Fp1", "Fp2"], units=["uV", "uV"])
    view = viewers(name)
    page = Page(view.port)
    listing(page, name)
    page.request([{"name": name, "channels": [0, 1]}], window_ms=60000, columns=16)
    page.next_of(FRAME_DATA)
    for v in (0.5, -1.25, 3.75):
        writer.write(np.array([v, v * 2], dtype=np.float32))
    block = page.next_of(FRAME_DATA, lambda f: f["blocks"][0]["samples"] == 3)["blocks"][0]
    assert block["values"][-4:] == [-1.25, 3.75, -2.5, 7.5]
    writer.close()


# What no page sends; each closes that page's connection and nothing else.
HOSTILE = {
    "binary message": lambda p: p.send_frame(2, b"\x01\x00\x00\x00"),
    "text that is no JSON": lambda p: p.send_frame(1, b"{not json"),
    "JSON that is no object": lambda p: p.send_frame(1, b"[1, 2, 3]"),
    "a window too long": lambda p: p.send_frame(1, json.dumps(
        {"request": 1, "window_ms": 10 ** 9, "columns": 100, "streams": []}).encode()),
    "too many columns": lambda p: p.send_frame(1, json.dumps(
        {"request": 1, "window_ms": 2000, "columns": 10 ** 6, "streams": []}).encode()),
    "a channel past the record": lambda p: p.send_frame(1, json.dumps(
        {"request": 1, "window_ms": 2000, "columns": 100, "streams": [{"name": "x", "channels": [640]}]}).encode()),
    "too many streams": lambda p: p.send_frame(1, json.dumps(
        {"request": 1, "window_ms": 2000, "columns": 100,
         "streams": [{"name": "s%d" % i, "channels": [0]} for i in range(33)]}).encode()),
    "too many channels of a stream": lambda p: p.send_frame(1, json.dumps(
        {"request": 1, "window_ms": 2000, "columns": 100,
         "streams": [{"name": "s", "channels": list(range(65))}]}).encode()),
    "a span that runs backwards": lambda p: p.request([], span_ms=[5000, 4000]),
    "a span past any clock": lambda p: p.request([], span_ms=[1e300, 1e300 + 1e290]),
    "a span of no times": lambda p: p.request([], span_ms=["0", 1000]),
    "a count of frames taken that is no count": lambda p: p.send_frame(1, b'{"taken": -1}'),
    "a count of frames taken beside other fields": lambda p: p.send_frame(1, b'{"taken": 1, "request": 2}'),
    "a message over the limit": lambda p: p.send_frame(1, b" " * 20000),
    "a length of 2^62": lambda p: p.send_frame(1, b"", length=1 << 62),
    "an unmasked frame": lambda p: p.send_frame(1, b"{}", mask=False),
    "a reserved opcode": lambda p: p.send_frame(3, b"x"),
    "a fragmented control frame": lambda p: p.send_frame(9, b"", fin=False),
    "invalid UTF-8 text": lambda p: p.send_frame(1, b"\xff\xfe"),
}


@pytest.mark.parametrize("case", sorted(HOSTILE))
def test_hostile_message_closes_only_its_connection(streams, viewers, case):
    name = os.path.join(streams, "signal")
    stop = writing(name)
    try:
        view = viewers(name)
        good = Page(view.port)
        listing(good, name)
        good.request([{"name": name, "channels": [0]}], window_ms=2000, columns=100)
        good.next_of(FRAME_DATA)
        bad = Page(view.port)
        listing(bad, name)
        HOSTILE[case](bad)
        code = bad.closed_by_server()
        assert code in (None, 1002, 1003, 1007, 1008, 1009)
        bad.close()
        # The good page goes on getting data; the server is still there.
        first = good.next_of(FRAME_DATA, lambda f: f["blocks"][0]["numbers"])["blocks"][0]["samples"]
        good.next_of(FRAME_DATA, lambda f: f["blocks"][0]["samples"] > first)
        assert view.alive()
        assert Page(view.port).status == 101
    finally:
        stop()


def test_a_page_that_stops_reading_is_dropped(streams, viewers):
    name = os.path.join(streams, "fast")
    stop = writing(name, items=64, period=0.0005)
    try:
        view = viewers(name, "--max-queue", 1 << 20)
        # The page that reads asks for little, so that it keeps up on a busy machine.
        reading = Page(view.port)
        listing(reading, name)
        reading.request([{"name": name, "channels": [0]}], window_ms=2000, columns=100)
        stalled = Page(view.port, receive_buffer=4096)
        stalled.request([{"name": name, "channels": list(range(64))}], window_ms=2000, columns=2000)
        # stalled never reads again, nor takes a frame: the server gives up on it.
        wait_until(lambda: listing(reading, name)["shown"] == 1, "the stalled page to be dropped")
        reading.next_of(FRAME_DATA)
        assert stalled.closed_by_server() is None  # cut, with no close frame queued behind the rest
        assert view.alive()
    finally:
        stop()


def test_stop_gives_every_slot_back(streams, viewers):
    name = os.path.join(streams, "signal")
    stop = writing(name)
    try:
        view = viewers(name)
        before = live_readers(name)
        page = Page(view.port)
        listing(page, name)
        page.request([{"name": name, "channels": [0]}])
        page.next_of(FRAME_DATA)
        assert live_readers(name) == before + 1
        status, err = view.stop()
        assert status == 0, err
        assert live_readers(name) == before
        assert info(name)["slots_dead"] == 0
    finally:
        stop()


def test_names_not_offered_are_not_opened(streams, viewers):
    offered = os.path.join(streams, "offered")
    other = os.path.join(streams, "other")
    qv.Writer(offered, items=1).close()
    quorvel("mark", other, 1).check_returncode()
    view = viewers(offered)
    page = Page(view.port)
    listing(page, offered)
    page.request([{"name": other, "channels": [0]}, {"name": "/etc/passwd", "channels": [0]}])
    frame = page.next_of(FRAME_DATA, lambda f: f["flags"] & 1)
    assert frame["blocks"] == []
    assert info(other)["slots_live"] == 0
    assert not os.path.exists("/etc/passwd.#")


def http(port, request):
    with socket.create_connection(("127.0.0.1", port), timeout=WAIT_SECONDS) as s:
        s.sendall(request.encode())
        data = b""
        while True:
            chunk = s.recv(65536)
            if not chunk:
                break
            data += chunk
            if b"\r\n\r\n" in data and b"Connection: close" not in data and b"keep-alive" in data.lower():
                break
    return int(data.split(b" ", 2)[1])


@pytest.mark.parametrize("request_line, host, status", [
    ("GET / HTTP/1.1", "127.0.0.1:{port}", 200),
    ("GET /viewer.js HTTP/1.1", "localhost:{port}", 200),
    ("GET /uPlot.iife.min.js HTTP/1.1", "127.0.0.1:{port}", 200),
    ("GET /../../etc/passwd HTTP/1.1", "127.0.0.1:{port}", 404),
    ("GET /nothing HTTP/1.1", "127.0.0.1:{port}", 404),
    ("POST / HTTP/1.1", "127.0.0.1:{port}", 405),
    ("GET / HTTP/1.1", "attacker.example:{port}", 403),
    ("GET / HTTP/1.1", "127.0.0.1:1", 403),
])
def test_http_requests(streams, viewers, request_line, host, status):
    view = viewers("--all", streams)
    assert http(view.port, "%s\r\nHost: %s\r\nConnection: close\r\n\r\n" % (request_line, host.format(port=view.port))) \
        == status


def test_websocket_from_another_site_is_refused(streams, viewers):
    view = viewers("--all", streams)
    assert Page(view.port, origin="http://attacker.example").status == 403
    assert Page(view.port, origin="http://127.0.0.1:%d" % view.port).status == 101


def test_a_stream_removed_and_made_anew_is_read_on(streams, viewers):
    name = os.path.join(streams, "remade")
    writer = qv.Writer(name, items=1, rate=1000)
    writer.write(np.array([11], dtype=np.int32))
    view = viewers(name)
    page = Page(view.port)
    listing(page, name)
    page.request([{"name": name, "channels": [0]}], window_ms=60000, columns=16)
    page.next_of(FRAME_DATA, lambda f: f["blocks"][0]["samples"] == 1)
    writer.close()
    os.unlink(name + ".#")
    # Gone: the page is told, in the block and in the list.
    page.next_of(FRAME_DATA, lambda f: f["blocks"][0]["status"] == 2)
    assert "removed" in listing(page, name)["error"]
    # Made anew: read on from the new file's first sample.
    writer = qv.Writer(name, items=1, rate=1000)
    writer.write(np.array([-9000], dtype=np.int32), event=5)
    block = page.next_of(FRAME_DATA, lambda f: f["blocks"][0]["samples"] == 2)["blocks"][0]
    assert block["status"] == 0 and block["values"][-2] == -9000
    assert [m["code"] for m in block["markers"]] == [5]
    writer.close()


def chunked_columns(streams, viewers, name, every_s, window_ms, columns):
    """Twenty 50-row chunks of rising values into a 1-kHz stream NAME, one
    every EVERY_S seconds, on a schedule; returns the page's columns of them
    (least and greatest value by column number) once all 1000 are shown."""
    name = os.path.join(streams, name)
    writer = qv.Writer(name, items=1, rate=1000)
    view = viewers(name)
    page = Page(view.port)
    listing(page, name)
    page.request([{"name": name, "channels": [0]}], window_ms=window_ms, columns=columns)
    page.next_of(FRAME_DATA)
    start = time.monotonic()
    for k in range(20):
        time.sleep(max(0.0, start + every_s * (k + 1) - time.monotonic()))
        writer.write_chunk(np.arange(50 * k, 50 * k + 50, dtype=np.int32).reshape(50, 1))
    got = {}

    def gather(frame):
        block = frame["blocks"][0]
        for i, k in enumerate(block["numbers"]):
            got[k] = block["values"][2 * i:2 * i + 2]
        return block["samples"] == 1000
    page.next_of(FRAME_DATA, gather)
    writer.close()
    return got


def test_a_chunked_writer_fills_every_column(streams, viewers):
    # Rows of a chunk share their receive stamp; they are drawn as sampled,
    # at the header's rate, so 50-row chunks every 50 ms leave no column of
    # 10 ms empty (placed by their stamps they filled one in five). A chunk
    # that comes late goes on from the one before.
    columns = chunked_columns(streams, viewers, "chunked", 0.05, window_ms=10000, columns=1000)
    keys = sorted(columns)
    # 1000 samples at 1 kHz span 100 columns; every one between the first and the last has samples.
    assert keys[-1] - keys[0] >= 98
    empty = [k for k in range(keys[0], keys[-1] + 1) if k not in columns or np.isnan(columns[k][0])]
    assert empty == []


def test_chunks_that_come_early_go_on_from_the_ones_before(streams, viewers):
    # 50 rows every 40 ms at a rate of 1 kHz: each chunk comes 10 ms before its
    # rows were due. Drawn as sampled, a column of 1 ms holds one or two
    # consecutive rows; a chunk ended at its stamp would start 10 ms back,
    # over the end of the chunk before, its first rows crowded into one column.
    columns = chunked_columns(streams, viewers, "early", 0.04, window_ms=2000, columns=2000)
    crowded = [(k, columns[k]) for k in sorted(columns) if columns[k][1] - columns[k][0] > 1]
    assert crowded == []


def test_text_markers_carry_their_text(streams, viewers):
    name = os.path.join(streams, "notes")
    writer = qv.Writer(name, format="string", rate=0, type="Markers")
    view = viewers(name)
    page = Page(view.port)
    entry = listing(page, name)
    assert entry["marker_stream"] is True
    page.request([{"name": name, "channels": []}], window_ms=10000, columns=100)
    page.next_of(FRAME_DATA)
    writer.write("trial 1 \u00e9")
    block = page.next_of(FRAME_DATA, lambda f: f["blocks"][0]["markers"])["blocks"][0]
    assert [m["text"] for m in block["markers"]] == ["trial 1 \u00e9"]
    writer.close()


def lan_address():
    """An IPv4 address of this machine that is not loopback, or None."""
    try:
        out = subprocess.run(["ip", "-4", "-o", "addr", "show", "scope", "global"], capture_output=True, text=True,
                             timeout=WAIT_SECONDS).stdout
    except (OSError, subprocess.TimeoutExpired):
        return None
    found = re.findall(r"inet (\d+\.\d+\.\d+\.\d+)/", out)
    return found[0] if found else None


def test_a_lan_bind_answers_only_its_own_names(streams, viewers):
    address = lan_address()
    if not address:
        pytest.skip("no address beside loopback")
    view = viewers(os.path.join(streams, "x"), "--allow-host", "lab-pc.example", address=address)

    def status(host):
        with socket.create_connection((address, view.port), timeout=WAIT_SECONDS) as s:
            s.sendall(("GET / HTTP/1.1\r\nHost: %s\r\nConnection: close\r\n\r\n" % host).encode())
            return int(s.recv(65536).split(b" ", 2)[1])
    assert status("%s:%d" % (address, view.port)) == 200
    assert status("lab-pc.example:%d" % view.port) == 200
    # A name of another site that resolves to this address (DNS rebinding).
    assert status("attacker.example:%d" % view.port) == 403
    assert status("127.0.0.1:%d" % view.port) == 403
    assert Page(view.port, address=address, host="attacker.example:%d" % view.port).status == 403


def test_idle_connections_from_one_client_leave_another_page_working(streams, viewers):
    name = os.path.join(streams, "signal")
    writer = qv.Writer(name, items=1, rate=100)
    writer.write(np.array([1], dtype=np.int32))
    view = viewers(name)
    # 150 that open a WebSocket and ask for nothing, 150 that never send a request.
    idle = [Page(view.port) for _ in range(150)]
    bare = []
    for _ in range(150):
        s = socket.create_connection(("127.0.0.1", view.port), timeout=WAIT_SECONDS)
        bare.append(s)
    page = Page(view.port)
    assert page.status == 101
    listing(page, name)
    page.request([{"name": name, "channels": [0]}], window_ms=10000, columns=100)
    assert page.next_of(FRAME_DATA, lambda f: f["blocks"][0]["samples"] >= 1)["blocks"][0]["status"] == 0
    # Plain requests come through too.
    assert http(view.port, "GET / HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n\r\n" % view.port) == 200
    for p in idle:
        p.close()
    for s in bare:
        s.close()
    writer.close()


def test_the_spectrum_of_a_10_hz_sine_peaks_at_10_hz(streams, viewers):
    name = os.path.join(streams, "sine")
    writer = qv.Writer(name, items=2, rate=250, format="float32")
    view = viewers(name)
    page = Page(view.port)
    listing(page, name)
    page.request([{"name": name, "channels": [0, 1], "spectrum": True}], window_ms=10000, columns=100)
    t = np.arange(1000) / 250.0
    # Channel 0 a 10 Hz sine, channel 1 one at 50 Hz (the line) over an offset.
    rows = np.stack([np.sin(2 * np.pi * 10 * t), 3 + 0.5 * np.sin(2 * np.pi * 50 * t)], axis=1).astype(np.float32)
    writer.write_chunk(rows)
    # Segments of 128 samples once all 1000 are read (fewer, shorter ones before).
    frame = page.next_of(FRAME_SPECTRUM, lambda f: f["bins"] == 65)
    assert frame["channels"] == 2 and frame["bin_hz"] == 250 / 128
    for channel, hz in [(0, 10), (1, 50)]:
        density = np.array(frame["density"][channel])
        assert abs(np.argmax(density) * frame["bin_hz"] - hz) <= frame["bin_hz"]
    # Welch's density integrates to the signal's variance: 1/2 for a unit sine.
    assert 0.4 < np.sum(frame["density"][0]) * frame["bin_hz"] < 0.6
    writer.close()


def test_the_spectrum_follows_the_signal_as_the_window_moves_on(streams, viewers):
    # Segments that stay in the window are not computed again; what the
    # spectrum shows must still be the last 4 s, whatever came before.
    name = os.path.join(streams, "sweep")
    writer = qv.Writer(name, items=3, rate=250, format="float32")
    view = viewers(name)
    page = Page(view.port)
    listing(page, name)
    page.request([{"name": name, "channels": [0, 2], "spectrum": True}], window_ms=10000, columns=100)
    written = [0, 0.0]  # samples, when the next second is due

    def spectrum_until(hz, accept):
        # A second of sines at HZ (channel 0) and 2 HZ (channel 2) each
        # second, as a writer at the stream's rate would.
        deadline = time.monotonic() + 3 * WAIT_SECONDS
        while time.monotonic() < deadline:
            if time.monotonic() >= written[1]:
                t = (written[0] + np.arange(250)) / 250.0
                rows = np.stack([np.sin(2 * np.pi * hz * t), np.zeros_like(t), 2 * np.sin(2 * np.pi * 2 * hz * t)], axis=1)
                writer.write_chunk(rows.astype(np.float32))
                written[0] += 250
                written[1] = time.monotonic() + 1.0
            frame = page.next_of(FRAME_SPECTRUM)
            if frame["bins"] == 65 and accept(frame):
                return frame
        pytest.fail("no spectrum of %g Hz in time" % hz)

    def power_near(density, hz, bin_hz):
        return max(density[max(0, round(hz / bin_hz) - 2):round(hz / bin_hz) + 3])

    def only(hz, gone):
        def accept(frame):
            for channel, f, g in [(0, hz, gone), (1, 2 * hz, gone and 2 * gone)]:
                density = frame["density"][channel]
                peak = max(density)
                if abs(np.argmax(density) * frame["bin_hz"] - f) > frame["bin_hz"]:
                    return False
                if g and power_near(density, g, frame["bin_hz"]) > 1e-4 * peak:
                    return False
            return True
        return accept
    spectrum_until(10, only(10, None))
    spectrum_until(10, only(10, None))  # now from periodograms kept from the last
    # Once 4 s of 30 Hz are in, nothing is left of the 10 Hz seconds.
    frame = spectrum_until(30, only(30, 10))
    for channel, variance in [(0, 0.5), (1, 2.0)]:
        assert 0.8 * variance < np.sum(frame["density"][channel]) * frame["bin_hz"] < 1.2 * variance
    writer.close()


def test_a_name_that_is_not_utf8_is_listed_and_shown(streams, viewers):
    name = os.fsencode(streams) + b"/bad\xffname"
    subprocess.run([TOOL, "mark", name, "3"], check=True, capture_output=True, timeout=WAIT_SECONDS)
    view = viewers("--all", streams)
    page = Page(view.port)
    shown = os.path.join(streams, "bad\ufffdname")
    entry = listing(page, shown)
    assert entry["key"].startswith("\ufffe") and entry["key"] != entry["name"]
    page.request([{"name": entry["key"], "channels": []}], window_ms=10000, columns=100)
    block = page.next_of(FRAME_DATA, lambda f: f["blocks"] and f["blocks"][0]["markers"])["blocks"][0]
    assert [m["code"] for m in block["markers"]] == [3]
    assert listing(page, shown)["shown"] == 1


def write_stamped(handle, records, stamps):
    """Writes RECORDS (rows of bytes) through the C library with the receive
    STAMPS given, as a writer of another clock's samples would."""
    records["receive"] = stamps
    base = records.ctypes.data
    size = records.dtype.itemsize
    for i in range(len(records)):
        assert LIBRARY.ds_Write(handle, base + i * size, size) != 0


def test_the_whole_minute_of_a_wide_fast_stream_at_page_resolution(streams, viewers):
    # 64 channels at 10 kHz: the raw history holds about 20 s of them; the
    # minute before comes binned. The samples carry receive stamps of the
    # last minute, written faster than real time, paced by what the viewer
    # has read so that none is lost.
    name = os.path.join(streams, "wide")
    qv.Writer(name, items=64, rate=10000, format="float32").close()
    view = viewers(name)
    page = Page(view.port)
    listing(page, name)
    page.request([{"name": name, "channels": list(range(64))}], window_ms=60000, columns=4096, number=1)
    page.next_of(FRAME_DATA)
    record = np.dtype([("receive", "<u4"), ("sent", "<i4"), ("reserved", "<i4", 3), ("max_items", "<i4"),
                       ("streams", "<i4"), ("origin", "<u4"), ("event", "<i4"), ("items", "<i4"),
                       ("item_size", "<i4"), ("data", "<f4", 64)])
    burst = 3000
    records = np.zeros(burst, dtype=record)
    records["max_items"], records["streams"], records["items"], records["item_size"] = 640, 1, 64, 4
    handle = LIBRARY.ds_Open(os.fsencode(name))
    assert handle
    start = LIBRARY.ds_TimestampMs()
    first_stamp = start - 64000  # some of it older than the window when the writing is done
    # A one-sample spike in channel 5 every 5 s, and one in channel 7 some
    # seconds before the end.
    spike_every = 50000
    new_spike = None
    written = 0
    read = 0
    try:
        while True:
            numbers = np.arange(written, written + burst)
            stamps = (first_stamp + numbers // 10).astype(np.uint32)
            # No stamp ahead of the clock: the writing waits for it.
            while int(stamps[-1]) - int(LIBRARY.ds_TimestampMs()) > 0:
                time.sleep(0.005)
            records["data"] = (np.arange(64) * 1000)[None, :] + (numbers % 500)[:, None]
            for n in numbers[numbers % spike_every == spike_every // 2]:
                records["data"][n - written, 5] = 1e6
            behind_ms = int(LIBRARY.ds_TimestampMs()) - int(stamps[-1])
            if new_spike is None and behind_ms < 5000 and written > 300000:
                # Seconds before the end: in the raw history.
                new_spike = written + burst // 2
                records["data"][burst // 2, 7] = -1e6
            caught_up = behind_ms < 200 and written > 620000
            write_stamped(handle, records, stamps)
            written += burst
            if caught_up:
                break
            # At most a ring (4096 records) ahead of the viewer's reader.
            while read < written - 1000:
                read = page.next_of(FRAME_DATA, lambda f: f["blocks"] and f["blocks"][0]["numbers"])["blocks"][0]["samples"]
    finally:
        LIBRARY.ds_Close(handle)
    page.next_of(FRAME_DATA, lambda f: f["blocks"][0]["samples"] == written)

    def answer(number, **span):
        page.request([{"name": name, "channels": list(range(64))}], window_ms=60000, number=number, **span)
        frame = page.next_of(FRAME_DATA, lambda f: f["request"] == number and f["flags"] & 1)
        block = frame["blocks"][0]
        values = np.array(block["values"], dtype=np.float32).reshape(-1, 64, 2)
        return frame, block, np.array(block["numbers"]), values

    def spike_time(n):
        return first_stamp + n // 10  # the sample's stamp; its row lies within 1 ms before

    # The whole window, 4096 columns of 14.6 ms: every one has every channel,
    # each within its channel's values, and each spike in one column.
    frame, block, numbers, values = answer(2, columns=4096)
    assert block["lost"] == 0
    column_ms = block["column_ms"]
    assert column_ms == pytest.approx(60000 / 4096)
    # From the window's first column (or the next, when its part in the
    # window is less than a bin) to the newest.
    first = int((frame["now_ms"] - 60000) // column_ms)
    assert numbers[0] - first in (0, 1)
    assert np.array_equal(numbers, np.arange(numbers[0], int(block["newest_ms"] // column_ms) + 1))
    assert len(numbers) > 4000
    assert not np.isnan(values).any()
    low = (np.arange(64) * 1000).astype(np.float32)
    spiked = (values[:, :, 1] > low + 499) | (values[:, :, 0] < low)
    spikes = [(n, 5) for n in range(spike_every // 2, written, spike_every)
              if spike_time(n) - 1 >= numbers[0] * column_ms] + [(new_spike, 7)]
    assert len(spikes) >= 12
    assert np.count_nonzero(spiked) == len(spikes)
    for n, channel in spikes:
        near = np.abs((numbers + 0.5) * column_ms - spike_time(n)) <= column_ms + 2
        assert np.count_nonzero(spiked[near, channel]) == 1
    with open("/proc/%d/status" % view.process.pid) as status:
        rss = next(line.split()[1] for line in status if line.startswith("VmRSS"))
    print("64 ch x 10 kHz, 60 s window: %d columns, every one filled; server %d MiB" % (len(numbers), int(rss) // 1024))
    # The oldest a second from the window's start, long out of the raw history.
    old_spike = next(n for n, _ in spikes if spike_time(n) - 500 >= (numbers[0] + 1) * column_ms)
    assert block["newest_ms"] - spike_time(old_spike) > 50000
    coarse = {}
    for n in (old_spike, new_spike):
        t = spike_time(n)
        coarse[n] = np.count_nonzero((numbers * column_ms >= t - 500) & (numbers * column_ms < t + 500))
        assert 60 <= coarse[n] <= 70, (n, coarse[n])

    # Zoomed into a second around each spike at 1 ms columns: the old one
    # from the bins (of 2 ms for 64 channels), the new one from the samples
    # (ten to a column): finer columns, not the coarse ones magnified.
    for number, (n, channel, least) in enumerate(((old_spike, 5, 450), (new_spike, 7, 950)), start=3):
        t = spike_time(n)
        frame, block, numbers, values = answer(number, columns=1000, span_ms=[t - 500, t + 500])
        assert block["column_ms"] == pytest.approx(1.0)
        assert least <= len(numbers) <= 1001 and len(numbers) > 5 * coarse[n]
        assert numbers[0] * 1.0 >= t - 501 and numbers[-1] * 1.0 < t + 500
        assert not np.isnan(values).any()
        peak = values[:, channel, 1] if channel == 5 else -values[:, channel, 0]
        assert np.count_nonzero(peak >= 1e6) == 1
        assert abs((numbers[np.argmax(peak)] + 0.5) - t) <= 3
        print("zoomed into a second %.0f s old: %d columns (%d before)" % ((block["newest_ms"] - t) / 1000, len(numbers),
                                                                           coarse[n]))


SOURCE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "viewer")
C_SIZES = {"uint32_t": 4, "int32_t": 4, "uint64_t": 8, "int64_t": 8, "double": 8, "float": 4}


def frame_structs():
    """Each struct of frame_layout.h: its fields' offsets and its size, laid
    out as the compiler does (each field at its own alignment, no packing),
    checked against the header's own static_asserts."""
    with open(os.path.join(SOURCE, "frame_layout.h")) as f:
        text = f.read()
    structs = {}
    for name, body in re.findall(r"struct (\w+) \{(.*?)\};", text, re.S):
        layout, at, widest = {}, 0, 1
        for c_type, field in re.findall(r"^\s*(\w+) (\w+);", body, re.M):
            size = C_SIZES[c_type]
            at = (at + size - 1) // size * size
            layout[field] = at
            at += size
            widest = max(widest, size)
        layout["size"] = (at + widest - 1) // widest * widest
        structs[name] = layout
    asserted = re.findall(r"static_assert\((?:offsetof\((\w+), (\w+)\)|sizeof\((\w+)\)) == (\d+)\);", text)
    assert len(asserted) > 20
    for struct, field, sized, value in asserted:
        assert structs[struct or sized][field or "size"] == int(value), (struct or sized, field or "size")
    constants = {name: float(value) for name, value in
                 re.findall(r"inline constexpr \w+ (\w+) = ([0-9.e]+);", text)}
    return structs, constants


def test_the_page_reads_the_frames_at_the_offsets_of_the_layout():
    structs, constants = frame_structs()
    with open(os.path.join(SOURCE, "page", "viewer.js")) as f:
        page = f.read()

    def object_at(name):
        start = page.index("const %s = {" % name) + len("const %s = " % name)
        end = page.index("\n  };", start) + 4
        text = re.sub(r"(\w+):", r'"\1":', page[start:end])
        return json.loads(re.sub(r",(\s*[}\]])", r"\1", text))
    assert object_at("LAYOUT") == structs
    wire = object_at("WIRE")
    for name, value in wire.items():
        assert constants[name] == value, name
    # Every read of a frame takes its offset by a name of the layout, never
    # a number of its own.
    reads = re.findall(r"\.get(?:Ui|I)nt\d+\(([^,]+), true\)|\.get(?:Float|BigUint|BigInt)\d+\(([^,]+), true\)", page)
    assert len(reads) > 25
    for read in reads:
        offset = read[0] or read[1]
        assert not re.search(r"(^|\+ )\d+$", offset.strip()) and not re.fullmatch(r"\s*\d+\s*", offset), offset
