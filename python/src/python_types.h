// The Python types the package hands out, besides Reader and Writer: Sample,
// Chunk and Header (named tuples built in C for speed, so a read costs one
// allocation per field), and the LossWarning and HeaderError categories.
#pragma once

#include <cstdint>
#include <string>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include "sample_items.h"
#include "stream_layout.h"

namespace quorvel::python {

namespace py = pybind11;

// Creates the types and adds them to MODULE; once, when it loads.
void add_types(py::module_& module);

// Sample(number, receive_ms, origin_ms, event, items)
py::object make_sample(uint64_t number, uint32_t receive_ms, uint32_t origin_ms, int32_t event, py::object items);
// Chunk(numbers, receive_ms, origin_ms, events, items)
py::object make_chunk(py::object numbers, py::object receive_ms, py::object origin_ms, py::object events,
                      py::object items);
// Header(name, sampling_rate, items, item_size, offsets, text, format,
// labels, units, type, source_id)
py::object make_header(const stream_layout& layout);

// The numpy types items are read as (the rule of sample_items.h; a text's
// bytes, where an array holds them, as uint8).
py::dtype item_dtype(item_type type);
// A read-only empty array of that type, shared by every sample without items.
py::object empty_items(item_type type);

// Issues a LossWarning; false, with the warning's exception set, when the
// warnings filter turned it into an error.
bool warn_loss(const std::string& stream, uint64_t lost, uint64_t torn, uint64_t before_number);
// Issues a LossWarning that STREAM was removed and made anew; false as above.
bool warn_replaced(const std::string& stream);
// Issues a LayoutWarning with MESSAGE; false as warn_loss.
bool warn_layout(const std::string& message);

// Raises HeaderError with WHAT.
[[noreturn]] void raise_header_error(const std::string& what);
// Raises the OSError (FileNotFoundError for ENOENT, ...) for CODE and WHAT.
[[noreturn]] void raise_os_error(int code, const std::string& what, const std::string& file);

}  // namespace quorvel::python
