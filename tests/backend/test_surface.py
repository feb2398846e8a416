"""What Python sees of the module: two functions, the argument conversion and
the errors."""

import os
import re
import textwrap

import pytest

from conftest import MODULE, run_scenario

BAD_ARGUMENT = "in method 'send_marker', argument 1 of type 'int'"



def then_report_what_started(code: str) -> str:
    return textwrap.dedent(code) + textwrap.dedent("""
        emit(outcome=outcome, threads=thread_count(), bound=loaded_stream_libraries(),
             stream_exists=os.path.exists(mr.BACKING_FILE))
        """)


def assert_nothing_started(values):
    assert values["threads"] == 1
    assert values["bound"] == []
    assert not values["stream_exists"]


def test_the_module_holds_its_two_functions_and_import_starts_nothing(work_dir):
    s = run_scenario("""
        import _quorvel_backend as m
        emit(name=m.__name__, file=m.__file__, public=sorted(n for n in dir(m) if not n.startswith("__")),
             docs=[m.open_quorvel.__doc__, m.send_marker.__doc__], version=m.__version__,
             threads=thread_count(), bound=loaded_stream_libraries(), stream_exists=os.path.exists(mr.BACKING_FILE))
        """, work_dir)
    assert s.returncode == 0, s.stderr
    assert s.values.pop("name") == "_quorvel_backend"
    assert s.values.pop("file") == str(MODULE)
    assert s.values.pop("public") == ["open_quorvel", "send_marker"]
    open_doc, send_doc = (doc.strip() for doc in s.values.pop("docs"))
    assert open_doc.startswith("open_quorvel() -> 1\n\n") and "RuntimeError" in open_doc
    assert send_doc.startswith("send_marker(marker) -> None\n\n") and "__index__" in send_doc
    assert s.values.pop("version") == os.environ["QUORVEL_VERSION"]
    assert_nothing_started(s.values)


def test_accepted_markers_are_written_as_32_bit_events(work_dir):
    s = run_scenario("""
        emit(**watch_child('''
            import _quorvel_backend as m
            import numpy as np
            class Level(int):
                pass
            class Code:
                def __init__(self, value):
                    self.value = value
                def __index__(self):
                    return self.value
            values = (7, -1, True, -2147483648, 2147483647, Level(5), Code(-6), np.int64(8), np.int32(-2147483648),
                      np.uint8(255))
            results = [m.send_marker(value) for value in values]
            results.append(m.open_quorvel())
            emit(results=results)
            '''))
        """, work_dir)
    seen = s.values
    assert s.returncode == 0 and seen["returncode"] == 0, s.stderr + seen.get("stderr", "")
    assert seen["child"]["results"] == [None] * 10 + [1]
    records = [bytes.fromhex(record) for record in seen["records"]]
    events = [int.from_bytes(record[32:36], "little", signed=True) for record in records]
    assert [event for event in events if event != 0] == [7, -1, 1, -2147483648, 2147483647, 5, -6, 8, -2147483648, 255]
    assert records[events.index(-1)][32:36] == b"\xff\xff\xff\xff"


# Objects with __index__ are integers to the module (numpy's among them): a
# deliberate widening of "an int or a long". Floats stay refused, numpy's too.
@pytest.mark.parametrize("argument", [
    "2147483648", "-2147483649", "2**64", "1.0", "'1'", "b'1'", "None", "[1]", "1j",
    "Indexable(2**31)", "Indexable(None)", "Unindexable()", "np.float64(1.0)", "np.int64(2**31)", "np.array([1, 2])",
])
def test_a_marker_that_is_not_a_32_bit_int_is_a_type_error_and_starts_nothing(work_dir, argument):
    s = run_scenario(then_report_what_started(f"""
        import numpy as np
        import _quorvel_backend as m
        class Indexable:
            def __init__(self, value):
                self.value = value
            def __index__(self):
                return self.value
        class Unindexable:
            def __index__(self):
                raise ValueError("no integer here")
        try:
            m.send_marker({argument})
            outcome = None
        except Exception as error:
            outcome = [type(error).__name__, str(error)]
        """), work_dir)
    assert s.returncode == 0, s.stderr
    assert s.values["outcome"] == ["TypeError", BAD_ARGUMENT]
    assert_nothing_started(s.values)


@pytest.mark.parametrize("call, message", [
    ("m.open_quorvel(0)", r"open_quorvel\(\) takes no arguments \(1 given\)"),
    ("m.send_marker()", r"send_marker\(\) takes exactly one argument \(0 given\)"),
    ("m.send_marker(1, 2)", r"send_marker\(\) takes exactly one argument \(2 given\)"),
    ("m.send_marker(marker=1)", r"send_marker\(\) takes no keyword arguments"),
])
def test_a_wrong_argument_count_is_the_interpreters_type_error_naming_the_function(work_dir, call, message):
    s = run_scenario(then_report_what_started(f"""
        import _quorvel_backend as m
        try:
            {call}
            outcome = None
        except Exception as error:
            outcome = [type(error).__name__, str(error)]
        """), work_dir)
    assert s.returncode == 0, s.stderr
    kind, text = s.values["outcome"]
    assert kind == "TypeError"
    assert re.fullmatch(r"(_quorvel_backend\.)?" + message, text), text
    assert_nothing_started(s.values)
