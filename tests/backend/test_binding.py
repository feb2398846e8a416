"""How the module finds and binds the stream library: by file name at the first
call, "libquorvel32alt.so" before "libquorvel32.so", never linked."""

import shutil
import subprocess

import pytest

from conftest import FAKE_DIR, MODULE, fake_log, run_scenario, stage

CANNOT_BIND = "Cannot initialize Quorvel DLL interface (init_qvlib)."
STREAMER_ENTRIES = ["ds_Open", "ds_Close", "ds_Write", "ds_XMLSetDatasize", "ds_XMLSetSamplerate", "ds_TimestampMs"]


def test_without_a_library_each_attempt_prints_the_reason_fails_and_the_next_retries(work_dir):
    staged = stage(work_dir)
    s = run_scenario("""
        import ctypes, shutil
        try:
            ctypes.CDLL("libquorvel32.so")
            reason = None
        except OSError as error:
            reason = str(error)
        import _quorvel_backend as m
        failures = failures_of(m.open_quorvel, lambda: m.send_marker(4))
        threads_after_failures = thread_count()

        shutil.copy2(os.path.join(os.environ["QUORVEL_LIB_DIR"], "libquorvel32.so"), os.environ["QV_MODULE_DIR"])
        result = m.open_quorvel()
        bound = loaded_stream_libraries()
        reader = mr.StreamLibrary(os.environ["QV_MODULE_DIR"]).open()
        m.send_marker(8)
        events = [mr.parse(record).event for record in reader.read_all()]
        emit(reason=reason, failures=failures, threads_after_failures=threads_after_failures,
             result=result, bound=bound, events=events)
        """, work_dir, module_dir=staged)
    assert s.returncode == 0, s.stderr
    reason = s.values["reason"]
    assert reason.startswith("libquorvel32.so: cannot open shared object file")
    assert s.stdout == f"{reason}\n{reason}\n"
    assert s.values["failures"] == [CANNOT_BIND, CANNOT_BIND]
    assert s.values["threads_after_failures"] == 1
    assert s.values["result"] == 1
    assert s.values["bound"] == [str(staged / "libquorvel32.so")]
    assert 8 in s.values["events"]


@pytest.mark.parametrize("real, alt, bound", [
    (True, None, "libquorvel32.so"),
    (True, "libqvfake.so", "libquorvel32alt.so"),
    (False, "libqvfake.so", "libquorvel32alt.so"),
], ids=["library only", "both", "alt only"])
def test_the_alt_library_wins_when_it_loads(work_dir, real, alt, bound):
    staged = stage(work_dir, real=real, alt=alt)
    s = run_scenario("""
        import _quorvel_backend as m
        result = m.open_quorvel()
        m.send_marker(6)
        emit(result=result, bound=loaded_stream_libraries(), stream_exists=os.path.exists(mr.BACKING_FILE))
        """, work_dir, module_dir=staged, env={"QVFAKE_LOG": str(work_dir / "fake.log")})
    assert s.returncode == 0, s.stderr
    assert s.stdout == ""
    assert s.values["result"] == 1
    assert s.values["bound"] == [str(staged / bound)]
    calls = fake_log(work_dir)
    if bound == "libquorvel32alt.so":
        assert not s.values["stream_exists"]
        assert calls[0] == ["open", "/tmp/MarkerStream"]
        assert [call[3] for call in calls if call[:2] == ["write", "opener"]] == ["0", "6"]
    else:
        assert s.values["stream_exists"]
        assert calls == []


@pytest.mark.parametrize("entry", STREAMER_ENTRIES)
def test_a_library_that_lacks_an_entry_the_streamer_calls_is_refused(work_dir, entry):
    # The real library beside it is not taken instead: the alt one loaded.
    staged = stage(work_dir, real=True, alt=f"libqvfake_without_{entry}.so")
    s = run_scenario("""
        import _quorvel_backend as m
        failures = failures_of(lambda: m.send_marker(1), lambda: m.send_marker(1))
        emit(failures=failures, bound=loaded_stream_libraries(), threads=thread_count(),
             stream_exists=os.path.exists(mr.BACKING_FILE))
        """, work_dir, module_dir=staged, env={"QVFAKE_LOG": str(work_dir / "fake.log")})
    assert s.returncode == 0, s.stderr
    assert s.stdout == ""
    assert s.values["failures"] == [CANNOT_BIND, CANNOT_BIND]
    assert s.values["bound"] == [str(staged / "libquorvel32alt.so")]
    assert s.values["threads"] == 1
    assert not s.values["stream_exists"]
    assert fake_log(work_dir) == []


def _elf(tool: str, *args: str) -> str:
    if shutil.which(tool) is None:
        pytest.skip(f"{tool} (binutils) is not installed")
    return subprocess.run([tool, *args, str(MODULE)], capture_output=True, text=True, check=True).stdout


def test_the_module_is_not_linked_to_the_library_and_looks_beside_itself():
    dynamic = _elf("readelf", "-d", "-W")
    assert "libquorvel32" not in dynamic
    runpaths = [line.split("[", 1)[1].rstrip("]") for line in dynamic.splitlines() if "(RUNPATH)" in line or "(RPATH)" in line]
    assert runpaths == ["$ORIGIN"]
    undefined = _elf("nm", "-D", "--undefined-only").split()
    assert not [symbol for symbol in undefined if "ds_" in symbol]


def test_the_module_exports_the_two_functions_under_their_cxx_names():
    defined = {line.split()[-1] for line in _elf("nm", "-D", "--defined-only").splitlines() if " T " in line}
    assert defined == {"PyInit__quorvel_backend", "_Z12open_quorvelv", "_Z11send_markeri"}
