/*
 * Turns a C++ marker error into the interpreter's pending exception: both objects are built first
 * and checked together, so a failed construction falls back to the plain text.
 */
#include "python_errors.h"

#include <Python.h>

void raise_marker_stream_error(const marker_stream_error &error) {
    const marker_stream_cause *cause = error.cause();
    PyObject *raised = PyObject_CallFunction(PyExc_RuntimeError, "s", error.what());
    PyObject *cause_object = cause == nullptr ? nullptr
                                              : PyObject_CallFunction(PyExc_OSError, "iss", cause->error_number,
                                                                      cause->reason.c_str(), cause->file.c_str());
    if (raised == nullptr || (cause != nullptr && cause_object == nullptr)) {
        // Out of memory, or the like: the text alone, and never no error.
        Py_XDECREF(raised);
        Py_XDECREF(cause_object);
        PyErr_Clear();
        PyErr_SetString(PyExc_RuntimeError, error.what());
        return;
    }
    if (cause_object != nullptr) PyException_SetCause(raised, cause_object);  // takes the reference
    // PyErr_SetObject takes a reference of its own, so the one from the construction is dropped
    // right after it.
    PyErr_SetObject(PyExc_RuntimeError, raised);
    Py_DECREF(raised);
}
