// The Python module _quorvel_backend: open_quorvel() and send_marker(marker),
// their docstrings and __version__, and nothing else. Built without a proxy
// module, so the extension itself is what Python imports under this name.
%module _quorvel_backend

%{
#include <climits>

#include "quorvel_backend.h"
#include "python_errors.h"
%}

// Every failure of the streamer reaches Python as RuntimeError with the
// streamer's own text, and with its cause, where it knows one, as __cause__.
%exception {
    try {
        $action
    } catch (const marker_stream_error &error) {
        raise_marker_stream_error(error);
        SWIG_fail;
    } catch (const std::exception &error) {
        PyErr_SetString(PyExc_RuntimeError, error.what());
        SWIG_fail;
    } catch (...) {
        PyErr_SetString(PyExc_RuntimeError, "Unexpected error in the marker streamer");
        SWIG_fail;
    }
}

// An integer that fits 32 bits: an int (bool and other subclasses included)
// or any object that stands for one through __index__, as numpy's integers
// do. Anything else, floats, strings and None among it, and an integer that
// does not fit, is this one TypeError (not SWIG's OverflowError, and whatever
// __index__ raised is dropped); the streamer is then not called.
%typemap(in) int marker {
    bool fits = false;
    long value = 0;
    if (PyIndex_Check($input)) {
        if (PyObject *index = PyNumber_Index($input)) {
            int overflow = 0;
            value = PyLong_AsLongAndOverflow(index, &overflow);
            fits = overflow == 0 && !PyErr_Occurred() && value >= INT_MIN && value <= INT_MAX;
            Py_DECREF(index);
        }
    }
    if (!fits) {
        PyErr_Clear();
        SWIG_exception_fail(SWIG_TypeError, "in method '$symname', argument $argnum of type '$1_type'");
    }
    $1 = static_cast<int>(value);
}

%feature("docstring") open_quorvel "open_quorvel() -> 1

Sends marker 0 into the marker stream /tmp/MarkerStream, starting the
streamer first if this process has none running, and returns 1. Raises
RuntimeError, as send_marker does.";

%feature("docstring") send_marker "send_marker(marker) -> None

Writes one sample whose event is marker, time-stamped now, into the marker
stream /tmp/MarkerStream. marker is an int, or an object with __index__
(numpy's integers, for one), from -2**31 to 2**31 - 1; anything else raises
TypeError. The first call in a process opens the stream (creating it if
needed) and starts a thread that writes an empty sample about every 3 ms.
Raises RuntimeError with a fixed text when the stream library cannot be
loaded, the stream cannot be opened (__cause__ then says why, as an OSError
naming the file) or the library refuses the marker.";

%init %{
    PyModule_AddStringConstant(m, "__version__", QUORVEL_BACKEND_VERSION);
%}

int open_quorvel();
void send_marker(int marker);
