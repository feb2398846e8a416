// quorvel.record(): the recorder of `quorvel record`, run in this process.
#pragma once

#include <pybind11/pybind11.h>

namespace quorvel::python {

namespace py = pybind11;

// Records SOURCES (a stream name, or a list of them) into the XDF file PATH
// until DURATION seconds have passed (None: until stopped), STOP (an object
// with is_set(), such as a threading.Event) is set, or Ctrl-C on the main
// thread, which finishes the file and then raises KeyboardInterrupt. The
// interpreter lock is released throughout. APPEND: PATH is a recording to go
// on with, as quorvel record --append does. SESSION (a str) is every stream
// header's session_id. Returns the summary as a dict.
py::dict record(const py::object& path, const py::object& sources, const py::object& duration,
                const py::object& sync_interval, const py::object& buffer_mb, const py::object& keep_alives,
                const py::object& force, const py::object& stop, const py::object& append, const py::object& session);

}  // namespace quorvel::python
