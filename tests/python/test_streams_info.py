"""streams(), info() and now_ms() show what the tool and the library show."""
import json
import os
import subprocess

import pytest

import quorvel
from c_reader import LIBRARY

TOOL = os.environ.get("QUORVEL_TOOL")


def tool_json(*args):
    if not TOOL:
        pytest.skip("QUORVEL_TOOL is not set")
    done = subprocess.run([TOOL, *map(str, args), "--json"], capture_output=True, text=True, timeout=30)
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout)


def test_streams_and_info_equal_what_the_tool_prints(stream_dir):
    writer = quorvel.Writer(stream_dir / "one", items=2, rate=100)
    reader = quorvel.Reader(stream_dir / "two", create=True)
    writer.write([1, 2])
    described = quorvel.Writer(stream_dir / "three", items=2, format="float32", labels=["Fz", "Cz"], units="uV",
                               type="EEG", rate=250)
    described.write([0.5, -0.5])
    (stream_dir / "not-a-stream.#").write_bytes(b"short")
    (stream_dir / "other-file").write_bytes(b"")
    assert quorvel.streams(stream_dir) == tool_json("list", stream_dir)
    assert [s["stream"] for s in quorvel.streams(str(stream_dir))] == [f"{stream_dir}/{n}" for n in ("one", "three", "two")]
    for name in ("one", "two", "three"):
        assert quorvel.info(stream_dir / name) == tool_json("info", stream_dir / name)
    assert quorvel.info(stream_dir / "two")["slots"][reader.slot]["state"] == "live"
    assert [c["label"] for c in quorvel.info(stream_dir / "three")["header"]["description"]["channels"]] == ["Fz", "Cz"]


def test_info_and_streams_refuse_what_is_not_there(stream_dir):
    with pytest.raises(FileNotFoundError):
        quorvel.info(stream_dir / "absent")
    assert not (stream_dir / "absent.#").exists()
    with pytest.raises(FileNotFoundError):
        quorvel.streams(stream_dir / "no-directory")


def test_now_ms_is_the_library_clock():
    before = LIBRARY.ds_TimestampMs()
    now = quorvel.now_ms()
    after = LIBRARY.ds_TimestampMs()
    assert before <= now <= after
