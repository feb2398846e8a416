// quorvel.streams() and quorvel.info(): what `quorvel list --json` and
// `quorvel info --json` print, as Python objects, from the tool's own
// snapshot of a region attached read-only.
#pragma once

#include <string>

#include <pybind11/pybind11.h>

namespace quorvel::python {

namespace py = pybind11;

py::object stream_info(const py::object& name);
py::object stream_list(const py::object& directory);

}  // namespace quorvel::python
