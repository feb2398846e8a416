"""Running the built quorvel tool against streams in a private directory."""
import json
import os
import signal
import subprocess
import sys

import pytest

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
import process_support  # noqa: E402
from process_support import TOOL, quorvel  # noqa: E402,F401  (quorvel: for every test file)

WAIT_SECONDS = 10.0


def info(name):
    """`quorvel info --json NAME`, which must succeed."""
    done = quorvel("info", "--json", name)
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout)


def states(name):
    return [slot["state"] for slot in info(name)["slots"]]


def wait_until(predicate, what):
    return process_support.wait_until(predicate, what, WAIT_SECONDS)


class Readers:
    """`quorvel tail` processes started by a test, each a real reader, and
    stopped with it."""

    def __init__(self):
        self.started = []

    def start(self, name, *args):
        """Starts `quorvel tail --create NAME ARGS` and returns once it holds
        its slot (the lowest that was free), so that what is written next
        reaches it."""
        before = info(name)["slots_live"] if os.path.exists(str(name) + ".#") else 0
        reader = subprocess.Popen([TOOL, "tail", "--create", *map(str, args), str(name)], stdout=subprocess.PIPE,
                                  stderr=subprocess.PIPE, text=True)
        self.started.append(reader)
        wait_until(lambda: os.path.exists(str(name) + ".#") and info(name)["slots_live"] > before,
                   "the reader to claim a slot")
        return reader

    def stop_all(self):
        for reader in self.started:
            if reader.poll() is None:
                reader.send_signal(signal.SIGKILL)
            reader.communicate(timeout=WAIT_SECONDS)


@pytest.fixture
def streams():
    """A fresh directory for stream files, removed afterwards."""
    yield from process_support.fresh_directory("quorvel-tool-test-")


@pytest.fixture
def readers():
    started = Readers()
    yield started
    started.stop_all()


def kill(process):
    """SIGKILL, so that the process leaves whatever it held behind."""
    process.send_signal(signal.SIGKILL)
    process.wait()


def mark_all(name, events):
    for event in events:
        done = quorvel("mark", name, event)
        assert done.returncode == 0, done.stderr


SLEEPERS_WORD = slice(92, 96)  # reserved word 2: bit n set while slot n's holder sleeps


def region_bytes_but_sleepers(path):
    """The backing file's bytes but the readers-asleep word, which a live
    reader waiting for data sets before each sleep and clears when a sleep
    ends: a look must change every other byte as little as that reader does."""
    with open(path, "rb") as f:
        data = bytearray(f.read())
    data[SLEEPERS_WORD] = bytes(4)
    return bytes(data)
