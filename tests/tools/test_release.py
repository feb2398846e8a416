"""`release`: freeing the slots that dead readers left taken, and only those
unless told otherwise."""
import os

import pytest

from tool_support import WAIT_SECONDS, kill, mark_all, quorvel, states


def test_release_dead_frees_dead_slots_only(streams, readers):
    name = os.path.join(streams, "S")
    first, survivor, third = (readers.start(name, "--count", 1, "--format", "csv") for _ in range(3))
    kill(first)
    kill(third)
    assert states(name)[:3] == ["dead", "live", "dead"]

    done = quorvel("release", "--dead", name)
    assert done.returncode == 0, done.stderr
    assert done.stdout == name + ".#: freed dead slots 0, 2\n"
    assert states(name) == ["free", "live"] + ["free"] * 14

    # The live reader kept its slot and still reads.
    mark_all(name, [11])
    out, _ = survivor.communicate(timeout=WAIT_SECONDS)
    assert out.splitlines()[1].split(",")[1] == "11"

    again = quorvel("release", "--dead", name)
    assert (again.returncode, again.stdout) == (0, name + ".#: no dead slots; nothing freed\n")


# (state of slot 1, extra arguments) -> exit status, state afterwards, words of the message
RELEASE_ONE = [
    ("free", [], 0, "free", "free already"),
    ("dead", [], 0, "free", "the process that held it is gone"),
    ("live", [], 1, "live", "held by a live reader; not freed"),
    ("live", ["--force"], 0, "free", "although a live reader holds it"),
]


@pytest.mark.parametrize("state,extra,status,after,message", RELEASE_ONE)
def test_release_one_slot(streams, readers, state, extra, status, after, message):
    name = os.path.join(streams, "S")
    readers.start(name)                   # slot 0 stays live throughout
    if state != "free":
        reader = readers.start(name)      # slot 1
        if state == "dead":
            kill(reader)
    assert states(name)[1] == state

    done = quorvel("release", name, 1, *extra)
    assert done.returncode == status
    assert message in (done.stdout if status == 0 else done.stderr)
    assert name + ".#" in done.stdout + done.stderr
    assert states(name)[:2] == ["live", after]


def test_a_forced_slot_stays_out_of_reach_while_its_reader_lives(streams, readers):
    name = os.path.join(streams, "S")
    holder = readers.start(name)
    assert quorvel("release", name, 0, "--force").returncode == 0
    readers.start(name)
    # The newcomer passed over slot 0, whose reader still holds its lock.
    assert states(name)[:2] == ["free", "live"]
    kill(holder)
    assert states(name)[:2] == ["free", "live"]
