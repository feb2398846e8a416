"""What the tests of the quorvel package share.

The package is imported from the build (QUORVEL_PYTHON_DIR, where it sits
beside the marker module and libquorvel32.so). Streams live in a fresh
temporary directory per test; a test that needs /tmp/MarkerStream runs its
code in a fresh interpreter inside a private mount namespace with a /tmp of
its own (run_private), so it never meets the machine's real marker stream.
"""
import json
import os
import subprocess
import sys
import tempfile
import textwrap
from pathlib import Path

import pytest

TEST_DIR = Path(__file__).resolve().parent
PYTHON_DIR = os.environ.get("QUORVEL_PYTHON_DIR")
if not PYTHON_DIR:
    pytest.exit("QUORVEL_PYTHON_DIR is not set: run these tests through ctest, or point it at a build's lib "
                "directory", returncode=2)
sys.path[0:0] = [PYTHON_DIR, str(TEST_DIR)]

PRIVATE_TMP = [str(TEST_DIR.parent / "with_private_tmp")]
# What every code snippet run by run_private starts with.
_PRELUDE = textwrap.dedent(f"""\
    import json, os, sys, time
    sys.path[0:0] = [{PYTHON_DIR!r}, {str(TEST_DIR)!r}]
    def emit(**values):
        print("RESULT " + json.dumps(values), flush=True)
    # Code indented by mistake is an IndentationError, not the body of emit().
    prelude_done = True
    """)


@pytest.fixture
def stream_dir():
    with tempfile.TemporaryDirectory(prefix="quorvel-python-") as directory:
        yield Path(directory)


def _private_tmp_problem():
    try:
        probe = subprocess.run(PRIVATE_TMP + ["true"], capture_output=True, text=True, timeout=30)
    except OSError as error:
        return str(error)
    return None if probe.returncode == 0 else probe.stderr.strip()


_PRIVATE_TMP_PROBLEM = _private_tmp_problem()


def run_private(code, timeout=60):
    """Runs CODE in a fresh interpreter with a private /tmp; returns what it
    passed to emit(). The test fails when the code does."""
    if _PRIVATE_TMP_PROBLEM is not None:
        pytest.skip(f"needs a private mount namespace (unshare --mount, as root): {_PRIVATE_TMP_PROBLEM}")
    env = {k: v for k, v in os.environ.items() if k not in ("PYTHONPATH", "PYTHONSTARTUP", "LD_PRELOAD")}
    done = subprocess.run(PRIVATE_TMP + [sys.executable, "-c", _PRELUDE + textwrap.dedent(code)], env=env,
                          capture_output=True, text=True, timeout=timeout)
    assert done.returncode == 0, done.stderr
    results = [line[len("RESULT "):] for line in done.stdout.splitlines() if line.startswith("RESULT ")]
    assert results, "the code emitted nothing:\n" + done.stdout + done.stderr
    return json.loads(results[-1])
