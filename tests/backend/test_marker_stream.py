"""The marker stream itself, read back through libquorvel32.so by a reader in
another process: header, samples, keep-alives, open failures and the release
of the module's reader slot at exit."""

import builtins
import os

import pytest

import marker_reader as mr
from conftest import run_scenario

READER_SLOT_ONLY = 0b1  # the watching reader holds slot 0, the module took slot 1


def records_of(seen):
    return [bytes.fromhex(record) for record in seen["records"]]


def assert_child_ok(s):
    seen = s.values
    assert s.returncode == 0, s.stderr
    assert seen["returncode"] == 0 and seen["stdout"] == "" and seen["stderr"] == "", seen["stderr"]
    return seen


@pytest.mark.parametrize("reader_first", [False, True], ids=["module creates", "reader creates"])
def test_the_stream_header_declares_empty_samples_at_256_per_second(work_dir, reader_first):
    s = run_scenario(f"""
        library = mr.StreamLibrary()
        early = library.open() if {reader_first} else None
        child = run_child("import _quorvel_backend as m; m.open_quorvel()")
        emit(returncode=child.returncode, stderr=child.stderr, header=library.open().header().decode())
        """, work_dir)
    assert s.returncode == 0, s.stderr
    assert s.values["returncode"] == 0, s.values["stderr"]
    assert s.values["header"].encode() == mr.MARKER_HEADER


def test_markers_stand_between_byte_exact_keep_alives_in_order(work_dir):
    seen = assert_child_ok(run_scenario("""
        emit(**watch_child('''
            import _quorvel_backend as m
            m.send_marker(7)
            time.sleep(0.1)
            m.send_marker(-1)
            time.sleep(0.1)
            '''))
        """, work_dir))
    records = records_of(seen)
    samples = [mr.parse(record) for record in records]
    for record, sample in zip(records, samples):
        assert record == mr.expected_sample(sample.event, sample.recv)
    events = [sample.event for sample in samples]
    first, second = events.index(7), events.index(-1)
    assert [e for e in events if e != 0] == [7, -1]
    assert 0 in events[first:second] and 0 in events[second:], "no keep-alive between or after the markers"
    assert all(seen["clock_before"] <= sample.recv <= seen["clock_after"] for sample in samples)
    keep_alive_stamps = [sample.recv for sample in samples if sample.event == 0]
    assert keep_alive_stamps == sorted(keep_alive_stamps)


def test_the_writer_thread_needs_no_interpreter_and_takes_no_signal(work_dir):
    # PyDLL calls keep the interpreter lock: keep-alives written meanwhile
    # prove the writer thread does without it.
    seen = assert_child_ok(run_scenario("""
        emit(**watch_child('''
            import ctypes, signal
            import _quorvel_backend as m
            m.open_quorvel()
            others = [task for task in os.listdir("/proc/self/task") if int(task) != os.getpid()]
            def status(task):
                with open(f"/proc/self/task/{task}/status") as lines:
                    return dict(line.rstrip("\\\\n").split(":\\\\t", 1) for line in lines)
            blocked = [int(status(task)["SigBlk"], 16) for task in others]
            names = [status(task)["Name"] for task in others]
            held_from = int(time.monotonic() * 1000)
            ctypes.PyDLL("libc.so.6").usleep(500000)
            held_until = int(time.monotonic() * 1000)
            emit(blocked=blocked, names=names, held=[held_from, held_until],
                 signals=[int(signal.SIGINT), int(signal.SIGTERM), int(signal.SIGCHLD)])
            '''))
        """, work_dir))
    child = seen["child"]
    assert child["names"] == ["quorvel-marker"]
    assert all(child["blocked"][0] >> (number - 1) & 1 for number in child["signals"])
    held_from, held_until = child["held"]
    written_while_held = [sample.recv for sample in map(mr.parse, records_of(seen))
                          if sample.event == 0 and held_from + 50 < sample.recv < held_until - 50]
    assert written_while_held


def test_a_stream_that_cannot_be_opened_fails_each_start_and_a_later_call_starts(work_dir):
    s = run_scenario("""
        import _quorvel_backend as m
        os.mkdir(mr.BACKING_FILE)
        failures = failures_of(lambda: m.send_marker(1), m.open_quorvel)
        threads_after_failures = thread_count()
        os.rmdir(mr.BACKING_FILE)
        reader = mr.StreamLibrary().open()
        m.send_marker(2)
        time.sleep(0.02)
        events = [mr.parse(record).event for record in reader.read_all()]
        emit(failures=failures, threads_after_failures=threads_after_failures, events=events,
             tail_map=mr.tail_map(), header=reader.header().decode())
        """, work_dir)
    assert s.returncode == 0, s.stderr
    assert s.stdout == ""
    assert s.values["failures"] == ["Cannot open a marker stream (ds_Open)."] * 2
    assert s.values["threads_after_failures"] == 1
    assert 2 in s.values["events"]
    assert s.values["tail_map"] == 0b11, "the failed opens must hold no reader slot"
    assert s.values["header"].encode() == mr.MARKER_HEADER


# What stands at the stream's path, and what the RuntimeError's __cause__
# says of it: the errno names (any one of them), and the reason.
OTHER_UID = 4000 + os.getpid() % 50000


@pytest.mark.parametrize("make, errnos, reason", [
    ("os.mkdir(path)", {"EISDIR"}, "a directory, not a stream's backing file: remove it"),
    ("os.symlink('/tmp/elsewhere', path)", {"ELOOP"},
     "a symbolic link, which a stream is never opened through: remove it"),
    ("os.mkfifo(path)", {"EINVAL"}, "not a regular file: remove it"),
    (f"open(path, 'wb').close(); os.chown(path, {OTHER_UID}, -1)", {"EPERM", "EACCES"},
     f"owned by another user (uid {OTHER_UID}): only its owner, or root with quorvel rm --force, can remove it"),
    ("open(path, 'wb').write(bytes(100))", {"EINVAL"},
     "shorter than a stream's region (100 of 10739712 bytes): remove it"),
], ids=["directory", "symbolic link", "fifo", "other owner", "short file"])
def test_a_stream_that_cannot_be_opened_gives_the_reason_as_the_cause(work_dir, make, errnos, reason):
    s = run_scenario(f"""
        import errno, traceback
        import _quorvel_backend as m
        path = mr.BACKING_FILE
        {make}
        before = os.lstat(path)
        try:
            m.send_marker(1)
            outcome = None
        except RuntimeError as error:
            cause = error.__cause__
            outcome = dict(text=str(error), cause=type(cause).__name__, errno=errno.errorcode.get(cause.errno),
                           strerror=cause.strerror, filename=cause.filename,
                           shown="".join(traceback.format_exception(error)))
        after = os.lstat(path)
        emit(outcome=outcome, untouched=[before.st_ino, before.st_mode, before.st_uid, before.st_size] ==
                                       [after.st_ino, after.st_mode, after.st_uid, after.st_size])
        """, work_dir)
    assert s.returncode == 0, s.stderr
    outcome = s.values["outcome"]
    assert outcome is not None
    assert outcome["text"] == "Cannot open a marker stream (ds_Open)."
    assert outcome["errno"] in errnos, outcome
    assert issubclass(getattr(builtins, outcome["cause"]), OSError)
    assert (outcome["strerror"], outcome["filename"]) == (reason, "/tmp/MarkerStream.#")
    assert "The above exception was the direct cause of the following exception" in outcome["shown"]
    assert f"{reason}: '/tmp/MarkerStream.#'" in outcome["shown"]
    assert s.values["untouched"]


def test_a_marker_into_a_region_whose_head_names_no_node_is_refused_and_the_next_is_written(work_dir):
    # Another program zeroes the head word: the library refuses every write
    # until the word names a node again.
    s = run_scenario("""
        import _quorvel_backend as m
        reader = mr.StreamLibrary().open()
        m.send_marker(1)
        with open(mr.BACKING_FILE, "r+b", buffering=0) as region:
            def head_word(value=None):
                region.seek(0)
                if value is None:
                    return int.from_bytes(region.read(4), "little")
                region.write(value.to_bytes(4, "little"))
            # A keep-alive that read the head before it was zeroed may store
            # the next head after it: zero it until the zero stays.
            while True:
                head_word(0)
                time.sleep(0.01)
                if head_word() == 0:
                    break
            failures = failures_of(lambda: m.send_marker(2))
            # Then the head goes back behind the newest node: the one with the
            # highest sample number (node bytes 4..11).
            region.seek(8192)
            nodes = region.read(4096 * 2620)
            newest = max(range(4096), key=lambda k: int.from_bytes(nodes[k * 2620 + 4:k * 2620 + 12], "little"))
            head_word(8192 + (newest + 1) % 4096 * 2620)
        m.send_marker(3)
        time.sleep(0.01)
        emit(failures=failures, events=[e for e in (mr.parse(r).event for r in reader.read_all()) if e != 0])
        """, work_dir)
    assert s.returncode == 0, s.stderr
    assert s.values["failures"] == ["Cannot write a marker sample (ds_Write)."]
    assert s.values["events"] == [1, 3]


@pytest.mark.parametrize("reader_creates", [False, True], ids=["writer creates anew", "a reader creates anew"])
def test_a_backing_file_unlinked_under_the_writer_is_followed_by_a_fresh_stream(work_dir, reader_creates):
    # Within about a second of the unlink the writer opens the stream afresh
    # (creating the file, or joining the one a reader created meanwhile), so
    # that a reader opening it later sees the markers.
    s = run_scenario(f"""
        import _quorvel_backend as m
        m.send_marker(1)
        orphaned = os.stat(mr.BACKING_FILE).st_ino
        os.unlink(mr.BACKING_FILE)
        reader = mr.StreamLibrary().open() if {reader_creates} else None
        # Until a keep-alive reaches the stream now at the path: the writer
        # writes there from then on.
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            if reader is None and os.path.exists(mr.BACKING_FILE):
                reader = mr.StreamLibrary().open()
            if reader is not None and reader.nodes_to_read() > 0:
                break
            time.sleep(0.01)
        m.send_marker(2)
        time.sleep(0.02)
        events = [mr.parse(record).event for record in reader.read_all()]
        emit(events=events, tail_map=mr.tail_map(), header=reader.header().decode(),
             fresh_file=os.stat(mr.BACKING_FILE).st_ino != orphaned)
        """, work_dir)
    assert s.returncode == 0, s.stderr
    assert s.values["fresh_file"]
    assert s.values["tail_map"] == 0b11
    assert [event for event in s.values["events"] if event != 0] == [2]
    assert 0 in s.values["events"], "no keep-alive reached the fresh stream"
    assert s.values["header"].encode() == mr.MARKER_HEADER


@pytest.mark.parametrize("ending, returncode, released", [
    ("pass", 0, True),
    ("sys.exit(3)", 3, True),
    ("raise LookupError('ended by an error')", 1, True),
    ("raise KeyboardInterrupt", -2, True),
    ("os._exit(0)", 0, False),  # no interpreter end, so no teardown
])
def test_the_end_of_the_interpreter_releases_the_modules_reader_slot(work_dir, ending, returncode, released):
    s = run_scenario(f"""
        emit(**watch_child('''
            import _quorvel_backend as m
            m.send_marker(5)
            time.sleep(0.02)
            {ending}
            '''))
        """, work_dir)
    assert s.returncode == 0, s.stderr
    seen = s.values
    assert seen["returncode"] == returncode, seen["stderr"]
    assert seen["reader_slot"] == 0
    assert seen["tail_map"] == (READER_SLOT_ONLY if released else 0b11)
    assert 5 in [mr.parse(record).event for record in records_of(seen)]
