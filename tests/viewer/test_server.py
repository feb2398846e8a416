"""The viewer's server through WebSocket clients of our own: what it sends
a page, what it does with what no page should send, and its reader slots."""
import json
import os
import re
import subprocess
import socket
import threading
import time

import numpy as np
import pytest

from view_support import (FRAME_DATA, FRAME_LIST, FRAME_SPECTRUM, TOOL, WAIT_SECONDS, Page, decode, info, quorvel,
                          wait_until)

import quorvel as qv  # noqa: E402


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


def test_a_chunked_writer_fills_every_column(streams, viewers):
    # Rows of a chunk share their receive stamp; they are drawn as sampled,
    # at the header's rate, so 50-row chunks every 50 ms leave no column of
    # 10 ms empty (placed by their stamps they filled one in five).
    name = os.path.join(streams, "chunked")
    writer = qv.Writer(name, items=1, rate=1000)
    view = viewers(name)
    page = Page(view.port)
    listing(page, name)
    page.request([{"name": name, "channels": [0]}], window_ms=10000, columns=1000)
    page.next_of(FRAME_DATA)
    start = time.monotonic()
    for k in range(20):
        # On a schedule: a chunk that comes late goes on from the one before.
        time.sleep(max(0.0, start + 0.05 * (k + 1) - time.monotonic()))
        writer.write_chunk(np.arange(50 * k, 50 * k + 50, dtype=np.int32).reshape(50, 1))
    columns = {}

    def gather(frame):
        block = frame["blocks"][0]
        for i, k in enumerate(block["numbers"]):
            columns[k] = block["values"][2 * i:2 * i + 2]
        return block["samples"] == 1000
    page.next_of(FRAME_DATA, gather)
    keys = sorted(columns)
    # 1000 samples at 1 kHz span 100 columns; every one between the first and the last has samples.
    assert keys[-1] - keys[0] >= 98
    empty = [k for k in range(keys[0], keys[-1] + 1) if k not in columns or np.isnan(columns[k][0])]
    assert empty == []
    writer.close()


def test_chunks_that_come_early_go_on_from_the_ones_before(streams, viewers):
    # 50 rows every 40 ms at a rate of 1 kHz: each chunk comes 10 ms before its
    # rows were due. Drawn as sampled, a column of 1 ms holds one or two
    # consecutive rows; a chunk ended at its stamp would start 10 ms back,
    # over the end of the chunk before, its first rows crowded into one column.
    name = os.path.join(streams, "early")
    writer = qv.Writer(name, items=1, rate=1000)
    view = viewers(name)
    page = Page(view.port)
    listing(page, name)
    page.request([{"name": name, "channels": [0]}], window_ms=2000, columns=2000)
    page.next_of(FRAME_DATA)
    start = time.monotonic()
    for k in range(20):
        time.sleep(max(0.0, start + 0.04 * (k + 1) - time.monotonic()))
        writer.write_chunk(np.arange(50 * k, 50 * k + 50, dtype=np.int32).reshape(50, 1))
    columns = {}

    def gather(frame):
        block = frame["blocks"][0]
        for i, k in enumerate(block["numbers"]):
            columns[k] = block["values"][2 * i:2 * i + 2]
        return block["samples"] == 1000
    page.next_of(FRAME_DATA, gather)
    crowded = [(k, columns[k]) for k in sorted(columns) if columns[k][1] - columns[k][0] > 1]
    assert crowded == []
    writer.close()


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
