// The Python module _quorvel_backend: open_quorvel() and send_marker(marker),
// and nothing else. Built without a proxy module, so the extension itself is
// what Python imports under this name.
%module _quorvel_backend

%{
#include <climits>

#include "quorvel_backend.h"
%}

// Every failure of the streamer reaches Python as RuntimeError with the
// streamer's own text.
%exception {
    try {
        $action
    } catch (const std::exception &error) {
        PyErr_SetString(PyExc_RuntimeError, error.what());
        SWIG_fail;
    } catch (...) {
        PyErr_SetString(PyExc_RuntimeError, "Unexpected error in the marker streamer");
        SWIG_fail;
    }
}

// An int, bool and other int subclasses included, that fits 32 bits; anything
// else, an overflowing int too, is a TypeError (not SWIG's OverflowError), and
// the streamer is not called.
%typemap(in) int marker {
    int overflow = 0;
    const long value = PyLong_Check($input) ? PyLong_AsLongAndOverflow($input, &overflow) : 0;
    if (!PyLong_Check($input) || overflow != 0 || value < INT_MIN || value > INT_MAX) {
        PyErr_Clear();
        SWIG_exception_fail(SWIG_TypeError, "in method '$symname', argument $argnum of type '$1_type'");
    }
    $1 = static_cast<int>(value);
}

int open_quorvel();
void send_marker(int marker);
