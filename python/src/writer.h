// quorvel.Writer: writes samples into a stream from Python.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include "dataformat.h"
#include "stream_layout.h"
#include "uadrtl.h"

namespace quorvel::python {

namespace py = pybind11;

class writer {
public:
    // Creates or opens NAME and sets its header to ITEMS items of ITEM_SIZE
    // bytes and, unless RATE is None, to that sampling rate. Every argument
    // is checked before anything is opened.
    writer(const py::object& name, const py::object& items, const py::object& item_size, const py::object& rate);

    void write(const py::object& items, int32_t event, const py::object& timestamp_ms);
    // Returns the number of samples written.
    size_t write_chunk(const py::object& array, const py::object& events);

    void close() { handle_.reset(); }
    bool closed() const { return !handle_; }
    const std::string& name() const { return name_; }
    const py::object& header() const { return header_; }

private:
    // ITEMS, the argument WHAT, as a C-contiguous array of the stream's item
    // type with SHAPE; TypeError or ValueError for anything that does not
    // convert exactly.
    py::array items_array(const py::object& items, std::vector<py::ssize_t> shape, const char* what) const;
    void push(const char* what);

    std::string name_;
    std::shared_ptr<TMMFHANDLE> handle_;
    stream_layout layout_;
    py::object header_;
    py::dtype item_type_;
    TSTREAMSAMPLE record_{};
};

}  // namespace quorvel::python
