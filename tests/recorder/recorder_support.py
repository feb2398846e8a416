"""Running quorvel record against writer processes in a private directory,
and reading the recordings back with quorvel verify and with Debian's libxdf."""
import json
import os
import shutil
import signal
import subprocess
import tempfile
import time

import pytest

TOOL = os.environ.get("QUORVEL_TOOL", "quorvel")
WRITER = os.environ.get("QUORVEL_SIGNAL_WRITER", "signal_writer")
LOAD_CHECK = os.environ.get("QUORVEL_XDF_LOAD_CHECK", "")
WAIT_SECONDS = 30.0


def quorvel(*args, timeout=60):
    return subprocess.run([TOOL, *map(str, args)], capture_output=True, text=True, timeout=timeout)


def verify(path):
    """`quorvel verify --json PATH`: (exit status, document)."""
    done = quorvel("verify", "--json", path)
    assert done.returncode in (0, 1), done.stderr
    return done.returncode, json.loads(done.stdout)


def slots_live(stream):
    done = quorvel("info", "--json", stream)
    return json.loads(done.stdout)["slots_live"] if done.returncode == 0 else 0


def wait_until(predicate, what):
    deadline = time.monotonic() + WAIT_SECONDS
    while not predicate():
        if time.monotonic() > deadline:
            pytest.fail("timed out waiting for " + what)
        time.sleep(0.02)


def start_recorder(out, *sources, args=()):
    """Starts `quorvel record OUT SOURCES ARGS` and returns once it reads
    every source (each holds one more live slot)."""
    before = {s: slots_live(s) for s in sources}
    recorder = subprocess.Popen([TOOL, "record", str(out), *map(str, sources), *args], stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, text=True)
    for s in sources:
        wait_until(lambda: slots_live(s) > before[s] or recorder.poll() is not None, "the recorder to open " + s)
    assert recorder.poll() is None, recorder.communicate()
    return recorder


def stop_recorder(recorder, sig=signal.SIGTERM):
    recorder.send_signal(sig)
    out, err = recorder.communicate(timeout=WAIT_SECONDS)
    return recorder.returncode, err


def run_writer(stream, items, item_size, rate, count, burst=None, pause_ms=0, description=None):
    """Runs signal_writer to its end; returns BASE, the first sample's stamp.
    DESCRIPTION: (format, type) for the header's description."""
    args = [WRITER, stream, items, item_size, rate, count]
    if burst or description:
        args += [burst or max(1, count), pause_ms]
    if description:
        args += list(description)
    done = subprocess.run(list(map(str, args)), capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    return int(done.stdout.split()[1])


def start_writer(stream, items, item_size, rate, count, burst, pause_ms):
    return subprocess.Popen(list(map(str, [WRITER, stream, items, item_size, rate, count, burst, pause_ms])),
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)


def mark(stream, event, prefix=()):
    done = subprocess.run([*prefix, TOOL, "mark", stream, str(event)], capture_output=True, text=True, timeout=30)
    assert done.returncode == 0, done.stderr


def publish(workdir, streams, prefix=(), port="*"):
    """`quorvel publish STREAMS` (after PREFIX, such as a time namespace's),
    on a loopback PORT (by default one the system picks); returns the process
    and its request endpoint."""
    announce = ["--no-announce"] if "--no-announce" in quorvel("publish", "--help").stdout else []
    out = tempfile.NamedTemporaryFile("w+", dir=workdir, prefix="publisher-", suffix=".out", delete=False)
    # A group of its own: unshare, which a prefix may start it under, ignores
    # SIGTERM while its child runs, so stop() signals the group.
    publisher = subprocess.Popen([*prefix, TOOL, "publish", *streams, "--bind", "tcp://127.0.0.1:" + str(port), *announce],
                                 stdout=out, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL, start_new_session=True)
    found = []

    def bound():
        assert publisher.poll() is None, open(out.name).read()
        text = open(out.name).read()
        if " at tcp://" in text:
            found.append(text.split(" at ", 1)[1].split()[0])
        return bool(found)

    wait_until(bound, "the publisher to bind")
    return publisher, found[0]


def stop(process):
    """Stops PROCESS with SIGTERM (its process group, when it leads one)."""
    if process.poll() is None:
        if os.getpgid(process.pid) == process.pid:
            os.killpg(process.pid, signal.SIGTERM)
        else:
            process.send_signal(signal.SIGTERM)
        try:
            process.wait(timeout=WAIT_SECONDS)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()


def expected_value(i, j):
    return (i * 7 + j) % 100


def libxdf_load(path):
    """What Debian's libxdf reads from PATH: a list of streams, or None when
    it could not load it (a crash counts as that)."""
    if not LOAD_CHECK:
        pytest.skip("libxdf-dev is not installed: no independent reader to check against")
    with tempfile.NamedTemporaryFile(suffix=".json") as out:
        done = subprocess.run([LOAD_CHECK, str(path), out.name], capture_output=True, text=True, timeout=120)
        if done.returncode != 0:
            print("libxdf on %s: exit %d, %s" % (path, done.returncode, done.stderr.strip()[-2000:]))
            return None
        with open(out.name) as f:
            return json.load(f)


@pytest.fixture
def workdir():
    directory = tempfile.mkdtemp(prefix="quorvel-recorder-test-")
    yield directory
    shutil.rmtree(directory, ignore_errors=True)
