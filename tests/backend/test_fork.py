"""The marker module in a child made by fork(): the child's first marker
starts a streamer of its own (its own handle, reader slot and writer thread),
a child that only exits touches nothing of its parent's, and nothing hangs,
not even a fork taken while the parent's writer thread holds the streamer's
mutex."""

import textwrap
from pathlib import Path

from conftest import run_scenario, stage

WAIT_BOUNDED = "from forked import wait_bounded\n"


def run_with_fake_per_process(work_dir, code, **knobs):
    """Runs code with the recording fake library, each process logging to a
    file of its own; returns the scenario and {pid: calls}."""
    staged = stage(work_dir, alt="libqvfake.so")
    env = {"QVFAKE_LOG": str(work_dir / "fake.log"), "QVFAKE_LOG_PER_PROCESS": "1",
           **{f"QVFAKE_{k.upper()}": str(v) for k, v in knobs.items()}}
    s = run_scenario(WAIT_BOUNDED + textwrap.dedent(code), work_dir, module_dir=staged, env=env)
    assert s.returncode == 0, s.stderr
    logs = {int(path.name.rsplit(".", 1)[1]): [line.split() for line in path.read_text().splitlines()]
            for path in Path(work_dir).glob("fake.log.*")}
    return s, logs


def test_a_child_forked_while_the_parents_writer_holds_the_mutex_starts_its_own_streamer(work_dir):
    # The parent's writer thread stalls 1.5 s inside its second keep-alive
    # write after the first marker, holding the mutex; the fork is taken then.
    s, logs = run_with_fake_per_process(work_dir, """
        import _quorvel_backend as m
        log = os.environ["QVFAKE_LOG"] + "." + str(os.getpid())
        m.send_marker(1)
        deadline = time.monotonic() + 30
        while "stall" not in open(log).read().split() and time.monotonic() < deadline:
            time.sleep(0.002)
        pid = os.fork()
        if pid == 0:
            m.send_marker(7)
            m.send_marker(8)
            time.sleep(0.02)
        else:
            status = wait_bounded(pid, 20)
            # Until the stalled write is done, so that the parent ends as usual.
            while open(log).read().split("stall")[-1].count("write") == 0 and time.monotonic() < deadline:
                time.sleep(0.002)
            emit(parent=os.getpid(), child=pid, status=status)
        """, stall_other_write="2:1500")
    assert s.values["status"] == 0, s.stderr
    parent, child = logs[s.values["parent"]], logs[s.values["child"]]
    # The child's own stream, its markers written by itself, keep-alives by
    # its own thread, and its own stream closed at its end.
    assert child[:3] == [["open", "/tmp/MarkerStream"], ["datasize", "0", "4"], ["samplerate", "256"]]
    assert [int(c[3]) for c in child if c[:2] == ["write", "opener"]] == [7, 8]
    assert ["write", "other"] in [c[:2] for c in child]
    assert child[-1] == ["close"]
    # The parent's streamer: one start, its own marker, one close at its end.
    assert [c[0] for c in parent].count("open") == 1
    assert [int(c[3]) for c in parent if c[:2] == ["write", "opener"]] == [1]
    assert parent[-1] == ["close"]


def test_a_child_that_only_exits_calls_nothing_and_does_not_wait_for_its_parents_writer(work_dir):
    # The teardown waits up to 1 s for a writer thread; a child has none of
    # its parent's, so its end must not take that long. The quickest of five
    # children is compared, so that a loaded machine does not decide.
    s, logs = run_with_fake_per_process(work_dir, """
        import _quorvel_backend as m
        m.send_marker(1)
        durations = []
        for _ in range(5):
            started = time.monotonic()
            pid = os.fork()
            if pid == 0:
                break
            durations.append([pid, wait_bounded(pid, 20), time.monotonic() - started])
        else:
            emit(parent=os.getpid(), durations=durations)
        """)
    durations = s.values["durations"]
    assert [status for _, status, _ in durations] == [0] * 5
    assert min(seconds for _, _, seconds in durations) < 0.5, durations
    assert set(logs) == {s.values["parent"]}, "a child that sent nothing called the library"


def test_a_child_writes_through_a_reader_slot_of_its_own_and_gives_it_back(work_dir):
    s = run_scenario(WAIT_BOUNDED + textwrap.dedent("""
        import _quorvel_backend as m
        reader = mr.StreamLibrary().open()
        m.send_marker(1)
        report_read, report_write = os.pipe()
        pid = os.fork()
        if pid == 0:
            os.close(report_read)
            m.send_marker(7)
            os.write(report_write, json.dumps(dict(threads=thread_count(), tail_map=mr.tail_map())).encode())
            os.close(report_write)
        else:
            os.close(report_write)
            status = wait_bounded(pid, 20)
            child = json.loads(os.read(report_read, 65536) or b"null")
            tail_map_after_child = mr.tail_map()
            m.send_marker(2)
            time.sleep(0.01)
            events = [mr.parse(record).event for record in reader.read_all()]
            emit(status=status, child=child, tail_map_after_child=tail_map_after_child, events=events,
                 threads=thread_count())
        """), work_dir)
    assert s.returncode == 0, s.stderr
    values = s.values
    assert values["status"] == 0
    # Slot 0 is the watching reader's, slot 1 the parent's streamer's; the
    # child's streamer holds slot 2 and its own writer thread beside the
    # child's one thread.
    assert values["child"] == {"threads": 2, "tail_map": 0b111}
    assert values["tail_map_after_child"] == 0b011
    assert values["threads"] == 2
    assert [event for event in values["events"] if event != 0] == [1, 7, 2]
