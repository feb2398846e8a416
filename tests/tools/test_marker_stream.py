"""The marker stream's own name and the default directory of `list`, in a
private mount namespace with a /tmp of its own: the machine's real streams
stay untouched."""
import os
import subprocess
from pathlib import Path

import pytest

from tool_support import TOOL, WAIT_SECONDS

SCRIPT = r'''
set -e
"$Q" tail --create --events --count 1 --format csv /tmp/MarkerStream > /tmp/tail.out &
until "$Q" info --json MarkerStream 2>/dev/null | grep -q '"slots_live": 1'; do sleep 0.01; done
"$Q" mark /tmp/MarkerStream 0
"$Q" mark '\tmp\MarkerStream' 42
wait
cat /tmp/tail.out
"$Q" list
"$Q" tail -n 1 --no-follow --format csv MarkerStream.#
'''


WITH_PRIVATE_TMP = str(Path(__file__).resolve().parents[1] / "with_private_tmp")


def in_private_tmp(script):
    env = {"Q": TOOL, "PATH": "/usr/bin:/bin", "QUORVEL_KEEP_PATHS": os.path.dirname(TOOL)}
    return subprocess.run([WITH_PRIVATE_TMP, "sh", "-c", script], env=env, capture_output=True, text=True,
                          timeout=WAIT_SECONDS * 3)


def test_marker_stream_in_a_private_tmp():
    probe = subprocess.run(["unshare", "--mount", "true"], capture_output=True)
    if probe.returncode != 0:
        pytest.skip("no private mount namespace here: " + probe.stderr.decode().strip())
    done = in_private_tmp(SCRIPT)
    assert done.returncode == 0, done.stderr
    lines = done.stdout.splitlines()
    assert lines[0] == "receive_ms,event,items,bytes,values"
    assert lines[1].split(",")[1:] == ["42", "1", "2604", ""]
    assert lines[2].split()[0] == "STREAM"
    assert lines[3].split() == ["/tmp/MarkerStream", "0", "0", "5", "MarkerStream", "50"]
    # A name without a slash is the stream of that name in /tmp.
    assert lines[4] == "receive_ms,event,items,bytes,values" and lines[5].split(",")[1] == "42"
    assert len(lines) == 6
