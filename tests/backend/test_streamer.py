"""The streamer's calls into the stream library, seen through a fake library
that records them: the start, the marker and keep-alive writes, the clock
reads around the mutex and the teardown at the end of the interpreter."""

import textwrap

from conftest import fake_log, run_scenario, stage


# For scenarios: waits (at most 30 s, for a loaded machine) until the fake's
# log holds `count` lines that begin with `words`.
WAIT_FOR_LOG_LINES = """
def log_lines(words):
    with open(os.environ["QVFAKE_LOG"]) as log:
        return sum(line.startswith(words + " ") for line in log)

def wait_for_log_lines(words, count):
    deadline = time.monotonic() + 30
    while log_lines(words) < count and time.monotonic() < deadline:
        time.sleep(0.002)
"""


def run_with_fake(work_dir, code, **knobs):
    staged = stage(work_dir, alt="libqvfake.so")
    env = {"QVFAKE_LOG": str(work_dir / "fake.log"), **{f"QVFAKE_{k.upper()}": str(v) for k, v in knobs.items()}}
    s = run_scenario(WAIT_FOR_LOG_LINES + textwrap.dedent(code), work_dir, module_dir=staged, env=env)
    assert s.returncode == 0, s.stderr
    assert s.stdout == "" and s.stderr == ""
    return s, fake_log(work_dir)


def writes(calls, caller=None):
    return [call for call in calls if call[0] == "write" and caller in (None, call[1])]


def event(write):
    return int(write[3])


def stamp(write):
    return int(write[4])


def test_the_start_opens_and_describes_the_stream_before_anything_is_written(work_dir):
    s, calls = run_with_fake(work_dir, """
        import _quorvel_backend as m
        m.send_marker(3)
        wait_for_log_lines("write other", 1)
        """)
    assert calls[:3] == [["open", "/tmp/MarkerStream"], ["datasize", "0", "4"], ["samplerate", "256"]]
    assert all(call[0] == "write" for call in calls[3:-1])
    assert calls[-1] == ["close"]
    assert all(w[2] == "2604" and w[4] == w[5] for w in writes(calls))
    assert [event(w) for w in writes(calls, "opener")] == [3]
    assert {event(w) for w in writes(calls, "other")} == {0}
    assert writes(calls, "other"), "the writer thread wrote no keep-alive"


def test_open_quorvel_writes_one_event_0_sample_per_call_and_returns_1(work_dir):
    s, calls = run_with_fake(work_dir, """
        import _quorvel_backend as m
        emit(results=[m.open_quorvel(), m.open_quorvel()])
        m.send_marker(9)
        """)
    assert s.values["results"] == [1, 1]
    assert [event(w) for w in writes(calls, "opener")] == [0, 0, 9]


def writes_around_a_marker(work_dir, **knobs):
    """All writes of a run that sends marker 9 well after the start, and the
    index of that marker among them."""
    s, calls = run_with_fake(work_dir, """
        import _quorvel_backend as m
        m.send_marker(1)
        wait_for_log_lines("write other", 1)
        m.send_marker(9)
        wait_for_log_lines("write other", log_lines("write other") + 1)
        """, **knobs)
    all_writes = writes(calls)
    return all_writes, next(i for i, w in enumerate(all_writes) if event(w) == 9)


def test_a_marker_is_stamped_before_it_waits_for_the_mutex(work_dir):
    # Each clock read by the caller returns 50 ms late. Stamped before the
    # mutex, the marker lets keep-alives stamped later go first.
    all_writes, marker = writes_around_a_marker(work_dir, opener_clock_delay=50)
    assert all_writes[marker - 1][1] == "other"
    assert stamp(all_writes[marker - 1]) > stamp(all_writes[marker])


def test_a_keep_alive_is_stamped_after_it_takes_the_mutex(work_dir):
    # Each write by the caller holds the mutex for 30 ms; a keep-alive waiting
    # for it meanwhile must carry a stamp from after the marker's write.
    all_writes, marker = writes_around_a_marker(work_dir, opener_write_delay=30)
    marker_written_at = int(all_writes[marker][6])
    assert all_writes[marker + 1][1] == "other"
    assert stamp(all_writes[marker + 1]) >= marker_written_at


def test_at_exit_the_writer_ends_before_the_stream_is_closed(work_dir):
    # The fake's ds_Close lingers 30 ms: a writer still running would show
    # as a write after "close".
    s, calls = run_with_fake(work_dir, """
        import _quorvel_backend as m
        m.send_marker(5)
        time.sleep(0.05)
        """)
    assert [call[0] for call in calls].count("close") == 1
    assert calls[-1] == ["close"]


def test_a_writer_stuck_past_the_wait_keeps_the_stream_open(work_dir):
    # The writer thread's second keep-alive write after the marker takes 5 s,
    # far longer than the teardown waits: the stream must then not be closed
    # under it. The interpreter ends once that write has begun.
    s, calls = run_with_fake(work_dir, """
        import _quorvel_backend as m
        m.send_marker(5)
        log = os.environ["QVFAKE_LOG"]
        deadline = time.monotonic() + 30
        while "stall" not in open(log).read().split() and time.monotonic() < deadline:
            time.sleep(0.005)
        """, stall_other_write="2:5000")
    assert [call[0] for call in calls][-1] == "stall", calls
    assert "close" not in [call[0] for call in calls]


def test_a_module_that_never_started_calls_nothing(work_dir):
    s, calls = run_with_fake(work_dir, """
        import _quorvel_backend as m
        try:
            m.send_marker(None)
        except TypeError:
            pass
        """)
    assert calls == []


REFUSED = "Cannot write a marker sample (ds_Write)."


def test_a_marker_the_library_refuses_is_an_error_and_the_streamer_runs_on(work_dir):
    s, calls = run_with_fake(work_dir, """
        import _quorvel_backend as m
        failures = failures_of(lambda: m.send_marker(4), m.open_quorvel)
        wait_for_log_lines("write other", 1)
        emit(failures=failures, threads=thread_count())
        """, refuse_writes="opener")
    assert s.values["failures"] == [REFUSED, REFUSED]
    assert s.values["threads"] == 2
    assert [call[0] for call in calls].count("open") == 1, "a refused marker must not restart the streamer"
    assert [call[2] for call in calls if call[:2] == ["refused", "opener"]] == ["4", "0"]
    assert writes(calls, "other"), "the writer thread stopped after a refused marker"


def test_a_refused_keep_alive_changes_nothing_for_the_caller(work_dir):
    s, calls = run_with_fake(work_dir, """
        import _quorvel_backend as m
        m.send_marker(4)
        wait_for_log_lines("refused other", 2)
        emit(results=[m.send_marker(5), m.open_quorvel()])
        """, refuse_writes="other")
    assert s.values["results"] == [None, 1]
    assert [event(w) for w in writes(calls, "opener")] == [4, 5, 0]
    assert len([call for call in calls if call[:2] == ["refused", "other"]]) > 1
