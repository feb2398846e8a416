// quorvel.streams() and quorvel.info(): the inspection library's snapshots
// of regions attached read-only, as Python dicts with the keys and values
// that `quorvel list --json` and `quorvel info --json` print.
#pragma once

#include <string>

#include <pybind11/pybind11.h>

namespace quorvel::python {

namespace py = pybind11;

py::object stream_info(const py::object& name);
py::object stream_list(const py::object& directory);

}  // namespace quorvel::python
