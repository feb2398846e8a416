"""What the process tests of every folder share: running the built quorvel
tool, waiting for a condition rather than for time, a fresh directory per
test and a marker written by the tool. Each folder's support module imports
these and adds what is its own (its waits' deadlines, its fixtures)."""
import os
import shutil
import subprocess
import tempfile
import time

import pytest

TOOL = os.environ.get("QUORVEL_TOOL", "quorvel")


def quorvel(*args, timeout=30):
    """Runs the tool to its end; the completed process, text output."""
    return subprocess.run([TOOL, *map(str, args)], capture_output=True, text=True, timeout=timeout)


def wait_until(predicate, what, seconds, poll=0.01):
    """Calls PREDICATE until it returns something true, and returns that;
    fails the test naming WHAT once SECONDS have passed without."""
    deadline = time.monotonic() + seconds
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > deadline:
            pytest.fail("timed out waiting for " + what)
        time.sleep(poll)


def fresh_directory(prefix):
    """A generator for a fixture: a new temporary directory, removed after."""
    directory = tempfile.mkdtemp(prefix=prefix)
    yield directory
    shutil.rmtree(directory, ignore_errors=True)


def mark(name, event, prefix=()):
    """`quorvel mark NAME EVENT` (after PREFIX, such as a namespace's), which
    must succeed."""
    done = subprocess.run([*prefix, TOOL, "mark", str(name), str(event)], capture_output=True, text=True, timeout=30)
    assert done.returncode == 0, done.stderr
