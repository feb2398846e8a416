"""The tool and the stream's writers: losses a lapped `tail` reports, what
`info` shows of the writer lock, the sample numbers and a writer's own slot,
and `rm` refusing a stream a writer still holds."""
import json
import os
import signal
import subprocess

import pytest

from tool_support import WAIT_SECONDS, info, kill, quorvel, wait_until

WRITER = os.environ.get("QUORVEL_WRITER", "")

pytestmark = pytest.mark.skipif(not WRITER or not os.path.exists(WRITER), reason="no test writer in this build")


class Writers:
    """Writer processes started by a test and stopped with it."""

    def __init__(self):
        self.started = []

    def run(self, name, count, first=1, hold=False):
        """Writes COUNT markers numbered from FIRST; with HOLD the process
        keeps its handle open until stopped. Returns once it has written."""
        writer = subprocess.Popen([WRITER, str(name), str(count), str(first)] + (["--hold"] if hold else []),
                                  stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.started.append(writer)
        assert writer.stdout.readline() == "ready\n", writer.stderr.read()
        if not hold:
            assert writer.wait(timeout=WAIT_SECONDS) == 0
        return writer

    def stop_all(self):
        for writer in self.started:
            if writer.poll() is None:
                writer.send_signal(signal.SIGKILL)
            writer.communicate(timeout=WAIT_SECONDS)


@pytest.fixture
def writers():
    started = Writers()
    yield started
    started.stop_all()


def parse_jsonl(out):
    return [json.loads(line) for line in out.splitlines()]


def test_a_lapped_tail_says_what_it_lost_and_counts_it(streams, readers, writers):
    name = os.path.join(streams, "S")
    writers.run(name, 10)
    reader = readers.start(name, "--format", "jsonl")
    reader.send_signal(signal.SIGSTOP)
    # Twice round the ring and more while the reader stands still.
    writers.run(name, 2 * 4096 + 500, first=11)
    reader.send_signal(signal.SIGCONT)
    # The ring holds more than a pipe does: read while it prints.
    printed = []
    while not printed or printed[-1]["number"] < 10 + 2 * 4096 + 500:
        line = reader.stdout.readline()
        assert line, reader.stderr.read()
        printed.append(json.loads(line))
    reader.send_signal(signal.SIGTERM)
    out, err = reader.communicate(timeout=WAIT_SECONDS)
    assert reader.returncode == 0, err
    samples = printed + parse_jsonl(out)
    # Every sample written after the reader joined is either printed or counted as lost.
    assert sum(s["lost"] for s in samples) + len(samples) == 2 * 4096 + 500
    # It resumed at the oldest sample still in the ring: the whole ring was
    # read, and exactly the samples overwritten are lost.
    assert len(samples) == 4096
    first_lost = samples[0]
    lapped = first_lost["lost"]
    assert lapped == 2 * 4096 + 500 - 4096
    assert f"lost {lapped} samples (reader lapped) before sample {first_lost['number']}" in err
    # What was printed is in order and whole: numbers and events rise by one.
    assert [s["number"] for s in samples] == list(range(samples[0]["number"], samples[0]["number"] + len(samples)))
    assert all(s["event"] == s["number"] for s in samples)


def test_tail_n_continues_the_numbers_it_rewound_to(streams, writers):
    name = os.path.join(streams, "S")
    writers.run(name, 50)
    done = quorvel("tail", "-n", 5, "--no-follow", "--format", "jsonl", name, timeout=WAIT_SECONDS)
    assert done.returncode == 0 and done.stderr == ""
    assert [(s["number"], s["event"], s["lost"]) for s in parse_jsonl(done.stdout)] == [(n, n, 0) for n in range(46, 51)]


def test_info_shows_the_latest_number_the_writer_lock_and_the_writers_slot(streams, readers, writers):
    name = os.path.join(streams, "S")
    writer = writers.run(name, 7, hold=True)       # slot 0: a writer's own handle
    readers.start(name)                            # slot 1: a reader
    shown = info(name)
    assert shown["latest_sample_number"] == 7
    assert shown["writer_lock"] == {"state": "free", "holder": None}
    assert [(s["state"], s["writer"], s["lag"]) for s in shown["slots"][:3]] == [
        ("live", True, None), ("live", False, 0), ("free", False, None)]
    text = quorvel("info", name).stdout
    assert "samples     latest number 7" in text and "writer lock free" in text
    assert any(line.split()[:2] == ["0", "writer"] for line in text.splitlines())

    # rm refuses a stream its writer still holds, even with no reader left.
    kill(readers.started[0])
    refused = quorvel("rm", name)
    assert refused.returncode == 1 and "a live writer" in refused.stderr

    writer.send_signal(signal.SIGTERM)
    writer.wait(timeout=WAIT_SECONDS)
    assert [(s["state"], s["writer"]) for s in info(name)["slots"][:2]] == [("free", False), ("dead", False)]
    assert quorvel("rm", name).returncode == 0


def test_mark_continues_the_numbers_of_another_writer(streams, writers):
    name = os.path.join(streams, "S")
    writer = writers.run(name, 3, hold=True)
    assert quorvel("mark", name, 42).returncode == 0
    done = quorvel("tail", "-n", 4, "--no-follow", "--format", "jsonl", name, timeout=WAIT_SECONDS)
    assert [(s["number"], s["event"]) for s in parse_jsonl(done.stdout)] == [(1, 1), (2, 2), (3, 3), (4, 42)]
    assert info(name)["latest_sample_number"] == 4
    writer.send_signal(signal.SIGTERM)


def test_mark_writes_without_taking_a_reader_slot(streams):
    name = os.path.join(streams, "S")
    for event in (1, 2, 3):
        assert quorvel("mark", name, event).returncode == 0
    with open(name + ".#", "rb") as f:
        region = f.read(80)
    # A mark that claimed slot 0 would have set its tail word to the head
    # each time: it stays where the new region put it, the first node.
    assert int.from_bytes(region[12:16], "little") == 8192
    assert int.from_bytes(region[0:4], "little") == 8192 + 3 * 2620
    assert int.from_bytes(region[76:80], "little") == 0
