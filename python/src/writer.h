// quorvel.Writer: writes samples into a stream from Python.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include "dataformat.h"
#include "python_types.h"
#include "stream_layout.h"
#include "uadrtl.h"

namespace quorvel::python {

namespace py = pybind11;

// A Writer's arguments besides the name, as Python gave them.
struct description_arguments {
    py::object items = py::int_(0);
    py::object item_size = py::none();     // None: the format's size, or 4
    py::object rate = py::none();          // None: keep the stored rate
    py::object format = py::none();        // "int8", "int16", "int32", "float32" or a numpy type
    py::object labels = py::none();        // a sequence of str, one per item
    py::object units = py::none();         // as labels, or one str for every item
    py::object type = py::none();          // str
    py::object source_id = py::none();     // str
    py::object event_labels = py::none();  // a mapping of int event codes to str
};

class writer {
public:
    // Creates or opens NAME and sets its header to ARGUMENTS' items of their
    // size and, unless the rate is None, to that sampling rate; with a
    // format, labels, units, type or source id also the stream's description,
    // in the same edit. Every argument is checked before anything is opened.
    writer(const py::object& name, const description_arguments& arguments);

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
    // TEXT, the argument WHAT, into the record's data area: a str of at most
    // the header's item count in UTF-8 bytes, without NUL, NUL-padded.
    void put_text(const py::object& text, const char* what);
    // write_chunk for a text stream: TEXTS a sequence of str, EVENTS the
    // count of EVENT_CODES (-1: none given).
    size_t write_texts(const py::object& texts, const py::array& event_codes, py::ssize_t events);

    std::string name_;
    std::shared_ptr<TMMFHANDLE> handle_;
    stream_layout layout_;
    py::object header_;
    item_type items_as_ = item_type::int32;  // what this writer's items are
    py::dtype item_dtype_;
    TSTREAMSAMPLE record_{};
};

}  // namespace quorvel::python
