"""Running `quorvel view` against streams in a private directory, and
talking to it as a page does: through a real browser (Selenium driving
headless Chromium), or through a WebSocket client of our own that can also
send what no browser would."""
import base64
import json
import os
import re
import socket
import struct
import subprocess
import sys
import time

import pytest

TESTS = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, TESTS)
sys.path.insert(0, os.path.join(TESTS, "tools"))
import process_support  # noqa: E402
from process_support import TOOL, quorvel  # noqa: E402,F401  (quorvel: for every test file)
from tool_support import info  # noqa: E402,F401

PYTHON_DIR = os.environ.get("QUORVEL_PYTHON_DIR")
if PYTHON_DIR:
    sys.path.insert(0, PYTHON_DIR)
WAIT_SECONDS = 20.0

FRAME_LIST = 1
FRAME_DATA = 2
FRAME_SPECTRUM = 3


def wait_until(predicate, what, seconds=WAIT_SECONDS):
    return process_support.wait_until(predicate, what, seconds)


@pytest.fixture
def streams():
    """A fresh directory for stream files, removed afterwards."""
    yield from process_support.fresh_directory("quorvel-view-test-")


class Viewer:
    """A `quorvel view` process serving on a free loopback port."""

    def __init__(self, *args, address="127.0.0.1"):
        self.process = subprocess.Popen([TOOL, "view", "--bind", address + ":0", *map(str, args)],
                                        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        line = self.process.stdout.readline()
        if not re.fullmatch(r"http://" + re.escape(address) + r":\d+/\n", line):
            self.process.kill()
            pytest.fail("quorvel view printed no address: " + line + self.process.stderr.read())
        self.url = line.strip()
        self.port = int(self.url.rsplit(":", 1)[1].strip("/"))

    def alive(self):
        return self.process.poll() is None

    def stop(self):
        """Stops it as Ctrl-C does; returns its exit status and stderr."""
        if self.process.poll() is None:
            self.process.send_signal(2)
        try:
            _, err = self.process.communicate(timeout=WAIT_SECONDS)
        except subprocess.TimeoutExpired:
            self.process.kill()
            _, err = self.process.communicate()
        return self.process.returncode, err


@pytest.fixture
def viewers():
    started = []

    def start(*args, **options):
        v = Viewer(*args, **options)
        started.append(v)
        return v

    yield start
    for v in started:
        v.stop()


class Page:
    """A WebSocket client speaking the page's protocol (RFC 6455 by hand,
    so that it can also break it)."""

    def __init__(self, port, origin=None, host=None, receive_buffer=None, address="127.0.0.1"):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        if receive_buffer:
            # Before the connection, so that the window offered stays small.
            self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, receive_buffer)
        self.sock.settimeout(WAIT_SECONDS)
        self.sock.connect((address, port))
        key = base64.b64encode(os.urandom(16)).decode()
        lines = ["GET /ws HTTP/1.1", "Host: " + (host or "%s:%d" % (address, port)), "Upgrade: websocket",
                 "Connection: Upgrade", "Sec-WebSocket-Key: " + key, "Sec-WebSocket-Version: 13"]
        if origin:
            lines.append("Origin: " + origin)
        self.sock.sendall(("\r\n".join(lines) + "\r\n\r\n").encode())
        self.pending = b""
        head = self._until(b"\r\n\r\n")
        self.status = int(head.split(b" ", 2)[1])

    def _until(self, marker):
        while marker not in self.pending:
            chunk = self.sock.recv(65536)
            if not chunk:
                raise ConnectionError("closed during the handshake")
            self.pending += chunk
        head, self.pending = self.pending.split(marker, 1)
        return head

    def _exactly(self, n):
        while len(self.pending) < n:
            chunk = self.sock.recv(max(65536, n - len(self.pending)))
            if not chunk:
                raise ConnectionError("closed")
            self.pending += chunk
        out, self.pending = self.pending[:n], self.pending[n:]
        return out

    def send_frame(self, opcode, payload, fin=True, mask=True, length=None):
        """One frame as a client sends it; LENGTH may lie about the payload."""
        first = (0x80 if fin else 0) | opcode
        n = len(payload) if length is None else length
        if n < 126:
            head = struct.pack("!BB", first, (0x80 if mask else 0) | n)
        elif n < 65536:
            head = struct.pack("!BBH", first, (0x80 if mask else 0) | 126, n)
        else:
            head = struct.pack("!BBQ", first, (0x80 if mask else 0) | 127, n)
        if mask:
            key = os.urandom(4)
            payload = bytes(b ^ key[i % 4] for i, b in enumerate(payload))
            head += key
        self.sock.sendall(head + payload)

    def request(self, streams, window_ms=10000, columns=500, number=1, span_ms=None):
        message = {"request": number, "window_ms": window_ms, "columns": columns, "streams": streams}
        if span_ms is not None:
            message["span_ms"] = span_ms
        self.send_frame(1, json.dumps(message).encode())

    def message(self):
        """The next message: (opcode, payload); a close is (8, code)."""
        data = b""
        while True:
            first, second = self._exactly(2)
            n = second & 0x7F
            if n == 126:
                n = struct.unpack("!H", self._exactly(2))[0]
            elif n == 127:
                n = struct.unpack("!Q", self._exactly(8))[0]
            payload = self._exactly(n)
            opcode = first & 0x0F
            if opcode == 8:
                return 8, struct.unpack("!H", payload[:2])[0] if len(payload) >= 2 else None
            if opcode in (9, 10):
                continue
            data += payload
            if first & 0x80:
                return opcode, data

    def closed_by_server(self):
        """Reads until the server closes; returns the close code (None for a
        connection cut without one)."""
        try:
            while True:
                opcode, payload = self.message()
                if opcode == 8:
                    return payload
        except (ConnectionError, OSError):
            return None

    def next_of(self, kind, predicate=lambda frame: True):
        """The next frame of KIND that PREDICATE accepts; every DATA frame
        read on the way is said to be taken, as the page does."""
        deadline = time.monotonic() + WAIT_SECONDS
        while time.monotonic() < deadline:
            opcode, payload = self.message()
            if opcode == 8:
                raise ConnectionError("closed by the server, code %s" % payload)
            frame = decode(payload)
            if frame["kind"] == FRAME_DATA:
                self.send_frame(1, b'{"taken": 1}')
            if frame["kind"] == kind and predicate(frame):
                return frame
        pytest.fail("no such frame in time")

    def close(self):
        self.sock.close()


def decode(payload):
    """A frame of viewer/frame_layout.h as a dict."""
    kind = struct.unpack_from("<I", payload, 0)[0]
    if kind == FRAME_SPECTRUM:
        request, stream, channels, bins, _, bin_hz = struct.unpack_from("<IIIIId", payload, 4)
        density = list(struct.unpack_from("<%df" % (channels * bins), payload, 32))
        assert 32 + 4 * channels * bins == len(payload)
        return {"kind": kind, "request": request, "stream": stream, "channels": channels, "bins": bins,
                "bin_hz": bin_hz, "density": [density[c * bins:(c + 1) * bins] for c in range(channels)]}
    if kind == FRAME_LIST:
        n = struct.unpack_from("<I", payload, 4)[0]
        return {"kind": kind, **json.loads(payload[8:8 + n])}
    request, blocks, flags, now_ms = struct.unpack_from("<IIId", payload, 4)
    at = 24
    out = []
    for _ in range(blocks):
        (stream, channels, columns, markers, column_ms, rate, samples, lost, torn, newest_ms, items,
         status) = struct.unpack_from("<IIIIddQQQdII", payload, at)
        at += 72
        numbers = list(struct.unpack_from("<%dq" % columns, payload, at))
        at += 8 * columns
        values = list(struct.unpack_from("<%df" % (2 * channels * columns), payload, at))
        at += 8 * channels * columns
        marks = []
        for _ in range(markers):
            t, code, text_bytes, number = struct.unpack_from("<diIQ", payload, at)
            at += 24
            text = payload[at:at + text_bytes].decode()
            at += text_bytes
            marks.append({"time_ms": t, "code": code, "number": number, "text": text})
        out.append({"stream": stream, "channels": channels, "numbers": numbers, "values": values, "markers": marks,
                    "column_ms": column_ms, "rate": rate, "samples": samples, "lost": lost, "torn": torn,
                    "newest_ms": newest_ms, "items": items, "status": status})
    assert at == len(payload), "a DATA frame longer than its blocks"
    return {"kind": kind, "request": request, "flags": flags, "now_ms": now_ms, "blocks": out}
