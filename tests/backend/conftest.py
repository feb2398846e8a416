"""What every test of the marker module shares.

Each scenario runs in a fresh interpreter, inside its own mount namespace
with a private tmpfs on /tmp, so that no test ever meets the machine's real
/tmp/MarkerStream. A scenario reports back through emit(), which writes JSON
to a file outside /tmp; run_child() starts a further interpreter inside the
same namespace, for a writer that a reader watches from outside.
"""

import json
import os
import shutil
import subprocess
import sys
import tempfile
import textwrap
from dataclasses import dataclass
from pathlib import Path

import pytest

TEST_DIR = Path(__file__).resolve().parent


def _required(variable: str) -> Path:
    value = os.environ.get(variable)
    if not value:
        pytest.exit(f"{variable} is not set: run these tests through ctest, or set QUORVEL_LIB_DIR, "
                    "QUORVEL_BACKEND_MODULE and QUORVEL_FAKE_DIR to a build's outputs", returncode=2)
    return Path(value)


LIB_DIR = _required("QUORVEL_LIB_DIR")
MODULE = _required("QUORVEL_BACKEND_MODULE")
FAKE_DIR = _required("QUORVEL_FAKE_DIR")
# Staged files must stay visible inside the namespace, so never under /tmp.
WORK_ROOT = Path(os.environ.get("QUORVEL_TEST_WORK_DIR") or "/var/tmp")

# A private mount namespace with a /tmp of its own.
NAMESPACE = [str(Path(__file__).resolve().parents[1] / "with_private_tmp")]

PRELUDE = textwrap.dedent("""\
    import json, os, subprocess, sys, textwrap, time
    sys.path[0:0] = [os.environ["QV_MODULE_DIR"], os.environ["QV_TEST_DIR"]]
    import marker_reader as mr

    def emit(**values):
        with open(os.environ["QV_RESULT"], "w") as result:
            json.dump(values, result)

    def run_child(code, env=None):
        child_env = dict(os.environ, QV_RESULT=os.environ["QV_RESULT"] + ".child", **(env or {}))
        source = PRELUDE + "PRELUDE = " + repr(PRELUDE) + "\\n" + textwrap.dedent(code)
        return subprocess.run([sys.executable, "-c", source], env=child_env,
                              capture_output=True, text=True, timeout=60)

    # Runs code in a child interpreter while a reader, opened before it
    # starts, watches the marker stream; returns what the reader saw.
    def watch_child(code, env=None):
        library = mr.StreamLibrary()
        reader = library.open()
        clock_before = library.clock()
        child = run_child(code, env)
        clock_after = library.clock()
        records = reader.read_all()
        seen = dict(returncode=child.returncode, stdout=child.stdout, stderr=child.stderr,
                    records=[record.hex() for record in records], tail_map=mr.tail_map(),
                    reader_slot=reader.slot(), clock_before=clock_before, clock_after=clock_after)
        child_result = os.environ["QV_RESULT"] + ".child"
        if os.path.exists(child_result):
            with open(child_result) as values:
                seen["child"] = json.load(values)
        reader.close()
        return seen

    # The RuntimeError text of each call, or None for a call that succeeded.
    def failures_of(*calls):
        failures = []
        for call in calls:
            try:
                call()
                failures.append(None)
            except RuntimeError as error:
                failures.append(str(error))
        return failures

    def thread_count():
        return len(os.listdir("/proc/self/task"))

    def loaded_stream_libraries():
        with open("/proc/self/maps") as maps:
            return sorted({line.split()[-1] for line in maps if "libquorvel32" in line})
    """)
_SCENARIO_HEAD = PRELUDE + f"PRELUDE = {PRELUDE!r}\n"


@dataclass
class Scenario:
    returncode: int
    stdout: str
    stderr: str
    values: dict


def _probe_namespace() -> str | None:
    try:
        probe = subprocess.run(NAMESPACE + ["true"], capture_output=True, text=True, timeout=30)
    except OSError as error:
        return str(error)
    return None if probe.returncode == 0 else probe.stderr.strip()


_NAMESPACE_PROBLEM = _probe_namespace()


@pytest.fixture
def work_dir():
    if _NAMESPACE_PROBLEM is not None:
        pytest.skip(f"needs a private mount namespace (unshare --mount, as root): {_NAMESPACE_PROBLEM}")
    WORK_ROOT.mkdir(parents=True, exist_ok=True)
    path = Path(tempfile.mkdtemp(prefix="quorvel-backend-", dir=WORK_ROOT))
    yield path
    shutil.rmtree(path, ignore_errors=True)


def stage(work_dir: Path, *, real: bool = False, alt: str | None = None) -> Path:
    """A directory holding a copy of the module and, if asked, the real library
    and a fake under the name libquorvel32alt.so (alt names the fake's file)."""
    directory = work_dir / "staged"
    directory.mkdir()
    shutil.copy2(MODULE, directory)
    if real:
        shutil.copy2(LIB_DIR / "libquorvel32.so", directory)
    if alt:
        shutil.copy2(FAKE_DIR / alt, directory / "libquorvel32alt.so")
    return directory


def run_scenario(code: str, work_dir: Path, *, module_dir: Path = LIB_DIR, env: dict | None = None,
                 timeout: float = 60) -> Scenario:
    """Runs code, after PRELUDE, in a fresh interpreter in a namespace of its own."""
    result_file = work_dir / "result.json"
    scenario_env = {key: value for key, value in os.environ.items()
                    if key not in ("PYTHONPATH", "PYTHONSTARTUP", "LD_LIBRARY_PATH", "LD_PRELOAD")}
    scenario_env.update(QV_MODULE_DIR=str(module_dir), QV_TEST_DIR=str(TEST_DIR), QV_RESULT=str(result_file),
                        QUORVEL_LIB_DIR=str(LIB_DIR), PYTHONDONTWRITEBYTECODE="1", **(env or {}))
    completed = subprocess.run(NAMESPACE + [sys.executable, "-c", _SCENARIO_HEAD + textwrap.dedent(code)],
                               env=scenario_env, capture_output=True, text=True, timeout=timeout, cwd=work_dir)
    values = json.loads(result_file.read_text()) if result_file.exists() else {}
    return Scenario(completed.returncode, completed.stdout, completed.stderr, values)


def fake_log(work_dir: Path) -> list[list[str]]:
    """The fake library's calls, one list of words per call."""
    path = work_dir / "fake.log"
    return [line.split() for line in path.read_text().splitlines()] if path.exists() else []
