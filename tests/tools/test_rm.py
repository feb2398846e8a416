"""`rm`: removing a stream nobody uses, refusing one in use, and never
following a link."""
import os

import pytest

from tool_support import WAIT_SECONDS, kill, mark_all, quorvel, region_bytes_but_sleepers


def test_rm_removes_a_stream_whose_readers_are_gone(streams, readers):
    name = os.path.join(streams, "S")
    kill(readers.start(name))
    done = quorvel("rm", name)
    assert (done.returncode, done.stdout, done.stderr) == (0, "removed " + name + ".#\n", "")
    assert os.listdir(streams) == []


def test_rm_refuses_a_live_stream_unless_forced_and_its_reader_reads_on(streams, readers):
    name = os.path.join(streams, "S")
    reader = readers.start(name, "--count", 1, "--format", "csv")
    before = region_bytes_but_sleepers(name + ".#")
    done = quorvel("rm", name)
    assert done.returncode == 1 and done.stdout == ""
    assert name + ".#" in done.stderr and "in use, reader slot 0 held by live processes" in done.stderr
    assert "--force" in done.stderr
    assert region_bytes_but_sleepers(name + ".#") == before

    forced = quorvel("rm", "--force", name)
    assert forced.returncode == 0, forced.stderr
    assert not os.path.exists(name + ".#")
    # The reader keeps the file it mapped, unharmed; a writer that opens the
    # name now makes a new stream, which the reader notices and reads from its
    # oldest sample: its one sample is that marker.
    mark_all(name, [1])
    out, err = reader.communicate(timeout=WAIT_SECONDS)
    assert reader.returncode == 0, err
    assert "was removed and made anew" in err
    lines = out.splitlines()
    assert lines[0] == "receive_ms,event,items,bytes,values" and len(lines) == 2
    assert lines[1].split(",")[1] == "1"


def test_rm_of_a_missing_stream_fails_and_goes_on_with_the_rest(streams):
    gone, there = os.path.join(streams, "gone"), os.path.join(streams, "there")
    mark_all(there, [1])
    done = quorvel("rm", gone, there)
    assert done.returncode == 1
    assert done.stdout == "removed " + there + ".#\n"
    assert done.stderr.count("\n") == 1
    assert gone + ".#" in done.stderr and "No such file or directory" in done.stderr
    assert os.listdir(streams) == []


def test_rm_never_follows_a_link(streams):
    target = os.path.join(streams, "target")
    mark_all(target, [1])
    link = os.path.join(streams, "S.#")
    os.symlink(target + ".#", link)
    done = quorvel("rm", os.path.join(streams, "S"))
    assert done.returncode == 1 and "a symbolic link" in done.stderr
    assert os.path.islink(link)
    forced = quorvel("rm", "--force", os.path.join(streams, "S"))
    assert forced.returncode == 0, forced.stderr
    assert sorted(os.listdir(streams)) == ["target.#"]


@pytest.mark.parametrize("make", [os.mkdir, lambda p: os.mkfifo(p, 0o600)], ids=["directory", "fifo"])
def test_rm_never_removes_what_is_no_file_even_forced(streams, make):
    make(os.path.join(streams, "S.#"))
    done = quorvel("rm", "--force", os.path.join(streams, "S"))
    assert done.returncode == 1 and "not a regular file" in done.stderr
    assert os.listdir(streams) == ["S.#"]


def test_rm_of_a_file_it_cannot_check_needs_force(streams):
    name = os.path.join(streams, "S")
    with open(name + ".#", "wb") as f:
        f.write(bytes(100))
    done = quorvel("rm", name)
    assert done.returncode == 1 and "cannot tell whether it is in use" in done.stderr
    assert os.path.exists(name + ".#")
    assert quorvel("rm", "--force", name).returncode == 0
    assert os.listdir(streams) == []
