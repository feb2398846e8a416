"""`info` and `list`: what they show, and that looking changes nothing."""
import json
import os
import signal
import subprocess

from tool_support import TOOL, info, mark_all, quorvel, region_bytes_but_sleepers, states, wait_until

DEFAULT_HEADER = ('<streamsample><reserved bytes="24"/><filesample><stream_count bytes="4"/><sample>'
                  '<stream name="S" bytes="16" sampling_rate="50"><timestamp bytes="4"/><event bytes="4"/>'
                  '<data_items bytes="4"/><item_size bytes="4" value="0"/><data bytes="0" items="0"/></stream>'
                  '</sample></filesample></streamsample>')


def test_info_shows_slots_lag_and_header_and_changes_no_byte(streams, readers):
    name = os.path.join(streams, "S")
    live = readers.start(name)          # slot 0
    dead = readers.start(name)          # slot 1
    dead.send_signal(signal.SIGKILL)
    dead.wait()
    mark_all(name, [1, 2, 3, 4, 5])
    wait_until(lambda: info(name)["slots"][0]["lag"] == 0, "the live reader to read the marks")
    # Slot 2's tail word still stands on the first node, behind the head: a
    # look that claimed a slot would move it and show in the bytes.
    before = region_bytes_but_sleepers(name + ".#")

    shown = info(name)
    text = quorvel("info", name)
    listed = quorvel("list", streams)

    assert region_bytes_but_sleepers(name + ".#") == before
    assert text.returncode == 0 and listed.returncode == 0
    assert [s["state"] for s in shown["slots"]] == ["live", "dead"] + ["free"] * 14
    assert shown["head"]["node"] == 3 + 5
    assert shown["slots"][1]["lag"] == 5      # the dead reader read none of the five
    assert shown["slots"][2]["lag"] is None   # free: no lag
    assert shown["tail_map"] == 0b11
    assert shown["file"]["size"] == 10739712 and shown["file"]["mode"] == "0600"
    assert shown["geometry"] == {"data_offset": 8192, "nodes": 4096, "node_size": 2620,
                                 "payload_capacity": 2604, "mapped_size": 10739712}
    assert shown["header"]["text"] == DEFAULT_HEADER
    assert (shown["header"]["stream_name"], shown["header"]["sampling_rate"]) == ("S", 50)
    assert shown["offsets"]["sample_size"] == 44
    assert shown["offsets"]["streams"] == [{"timestamp": 28, "event": 32, "data_items": 36, "item_type": 40, "data": 44}]
    live.send_signal(signal.SIGTERM)
    live.wait()


def test_info_text(streams):
    name = os.path.join(streams, "S")
    mark_all(name, [9])
    out = quorvel("info", name).stdout.splitlines()
    assert out[0] == "stream      " + name
    assert "head        node 4" in out
    assert "slots       0 live, 0 dead, 16 free (tail map 0x00000000)" in out
    assert "  " + DEFAULT_HEADER in out
    assert out[-1].split() == ["0", "28", "32", "36", "40", "44"]


def test_info_of_a_full_stream_needs_no_slot(streams, readers):
    name = os.path.join(streams, "S")
    for _ in range(16):
        readers.start(name)
    before = region_bytes_but_sleepers(name + ".#")
    assert states(name) == ["live"] * 16
    assert region_bytes_but_sleepers(name + ".#") == before


def test_info_shows_a_header_it_cannot_parse(streams):
    name = os.path.join(streams, "S")
    mark_all(name, [1])
    with open(name + ".#", "r+b") as f:
        f.seek(128)
        f.write(b"<streamsample><reserved\x1b[31m\0")
    shown = info(name)["header"]
    assert shown["text"] == "<streamsample><reserved\x1b[31m"
    assert "not well-formed" in shown["error"] and shown["stream_name"] is None
    text = quorvel("info", name).stdout
    assert "\x1b" not in text and "\\x1b[31m" in text


def test_list_shows_each_stream_and_skips_what_it_refuses(streams, readers):
    a, b = os.path.join(streams, "A"), os.path.join(streams, "B")
    readers.start(b)
    mark_all(a, [1, 2])
    with open(os.path.join(streams, "short.#"), "wb") as f:
        f.write(b"\0" * 100)
    with open(os.path.join(streams, ".quorvel-AbC123"), "wb") as f:   # a creator's file in the making
        f.write(b"\0" * 100)
    with open(os.path.join(streams, "notes.txt"), "w") as f:
        f.write("not a stream")

    listed = quorvel("list", "--json", streams)
    assert listed.returncode == 0
    assert json.loads(listed.stdout) == [
        {"stream": a, "slots_live": 0, "slots_dead": 0, "head_node": 5, "header_stream_name": "A", "sampling_rate": 50},
        {"stream": b, "slots_live": 1, "slots_dead": 0, "head_node": 3, "header_stream_name": "B", "sampling_rate": 50},
    ]
    assert listed.stderr.count("\n") == 1
    assert os.path.join(streams, "short.#") in listed.stderr and "not the size of a stream region" in listed.stderr

    rows = [line.split() for line in quorvel("list", streams).stdout.splitlines()[1:]]
    assert rows == [[a, "0", "0", "5", "A", "50"], [b, "1", "0", "3", "B", "50"]]


def test_a_reader_of_the_output_that_stops_early_is_no_failure(streams):
    # As `quorvel info --json S | grep -q ...` does once it has its match: the
    # tool's writes then meet a pipe nobody reads, which ends its output, not
    # the tool (no SIGPIPE). The pipe here is closed before the tool starts.
    name = os.path.join(streams, "S")
    mark_all(name, [1])
    for args in (["info", "--json", name], ["info", name], ["list", "--json", streams]):
        read_end, write_end = os.pipe()
        os.close(read_end)
        try:
            done = subprocess.run([TOOL, *args], stdout=write_end, stderr=subprocess.PIPE, timeout=10)
        finally:
            os.close(write_end)
        assert (done.returncode, done.stderr) == (0, b""), args
