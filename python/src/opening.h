// Opening a stream for Python: the name as Python gives it, the handle, the
// header's layout, and each failure as the Python exception that names it.
#pragma once

#include <memory>
#include <string>

#include <pybind11/pybind11.h>

#include "stream_layout.h"
#include "uadrtl.h"

namespace quorvel::python {

namespace py = pybind11;

// NAME (str, bytes or os.PathLike), the argument called ARGUMENT, as the
// library takes it: the file-system encoding of the text. ValueError for an
// empty name or one holding a zero byte, TypeError for anything else.
std::string stream_name_of(const py::object& name, const char* argument);

// Whether a handle is opened to read (holding a reader slot) or to write
// only (holding none).
enum class handle_use { reading, writing_only };

// Opens NAME; to read, claims a reader slot. With MUST_EXIST a missing stream
// raises FileNotFoundError and creates nothing. Other failures raise the
// OSError of their errno; a stream whose sixteen reader slots are all held
// raises OSError(EBUSY) when opened for reading.
std::shared_ptr<TMMFHANDLE> open_handle(const std::string& name, bool must_exist, handle_use use);

// The stream's header as stream_layout; HeaderError when it cannot be read.
stream_layout layout_of(const TMMFHANDLE& handle);

// Raises ValueError("... is closed") when HANDLE is gone.
void check_open(const std::shared_ptr<TMMFHANDLE>& handle, const char* what, const std::string& name);

}  // namespace quorvel::python
