#include "writer.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>

#include "arguments.h"
#include "opening.h"
#include "python_types.h"
#include "uxmlheader.h"

namespace quorvel::python {

namespace {

using namespace pybind11::literals;

constexpr int32_t DATA_AREA_BYTES = sizeof(TDATA::BUFC);

// Whether OBJECT is already a C-contiguous array of items of TYPE in the
// record's byte order, to be copied as it is.
bool exact_items(const py::object& object, item_type type) {
    switch (type) {
        case item_type::uint8: return py::array_t<uint8_t, py::array::c_style>::check_(object);
        case item_type::int8: return py::array_t<int8_t, py::array::c_style>::check_(object);
        case item_type::int16: return py::array_t<int16_t, py::array::c_style>::check_(object);
        case item_type::float32: return py::array_t<float, py::array::c_style>::check_(object);
        case item_type::int32: break;
    }
    return py::array_t<int32_t, py::array::c_style>::check_(object);
}

std::string shape_text(const std::vector<py::ssize_t>& shape) {
    std::string text = "(";
    for (size_t i = 0; i < shape.size(); ++i) text += (i ? ", " : "") + std::to_string(shape[i]);
    return text + (shape.size() == 1 ? ",)" : ")");
}

const py::module_& numpy() {
    // Never destroyed: the interpreter may be gone by then.
    static const py::module_& module = *new py::module_(py::module_::import("numpy"));
    return module;
}

// VALUES, the argument WHAT, as numpy.asarray makes it; what numpy refuses
// (a ragged list, an object it cannot take) raises the same type of error,
// naming WHAT.
py::array array_argument(const py::object& values, const char* what) {
    try {
        return numpy().attr("asarray")(values);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_TypeError)) throw;
        const std::string text =
            std::string(what) + ": numpy makes no array of it (" + py::str(e.value()).cast<std::string>() + ")";
        if (e.matches(PyExc_ValueError)) throw py::value_error(text);
        throw py::type_error(text);
    }
}

// VALUES, the argument WHAT, as a C-contiguous array of TYPE, an integer
// type. Refuses what does not convert exactly: TypeError for values that are
// no integers, ValueError for one outside the type's range.
py::array integer_array(const py::object& values, const py::dtype& type, const char* what) {
    const py::array array = array_argument(values, what);
    const char kind = array.dtype().kind();
    // No values at all (numpy makes [] an array of floats) are no wrong ones.
    if (kind != 'i' && kind != 'u' && kind != 'b' && array.size() > 0)
        throw py::type_error(std::string(what) + " must be integers, not values of numpy type " +
                             py::str(array.dtype()).cast<std::string>());
    if (array.size() > 0) {
        const py::object limits = numpy().attr("iinfo")(type);
        if (array.attr("min")() < limits.attr("min") || array.attr("max")() > limits.attr("max"))
            throw py::value_error(std::string(what) + " must lie in " +
                                  py::str(limits.attr("min")).cast<std::string>() + " .. " +
                                  py::str(limits.attr("max")).cast<std::string>());
    }
    return numpy().attr("ascontiguousarray")(array, type);
}

// VALUES, the argument WHAT, as a C-contiguous float32 array: real numbers
// (floats, integers, booleans), rounded to the nearest float32. TypeError for
// values that are no real numbers, ValueError for a finite one beyond
// float32's range (it would become infinite).
py::array float_array(const py::object& values, const char* what) {
    const py::array array = array_argument(values, what);
    const char kind = array.dtype().kind();
    if (kind != 'f' && kind != 'i' && kind != 'u' && kind != 'b')
        throw py::type_error(std::string(what) + " must be real numbers, not values of numpy type " +
                             py::str(array.dtype()).cast<std::string>());
    py::array converted;
    {
        // The overflow is refused below; numpy's own warning would only repeat it.
        const py::object quiet = numpy().attr("errstate")("over"_a = "ignore");
        quiet.attr("__enter__")();
        converted = numpy().attr("ascontiguousarray")(array, py::dtype::of<float>());
        quiet.attr("__exit__")(py::none(), py::none(), py::none());
    }
    if (array.size() > 0 && kind == 'f') {
        const py::object became_infinite =
            numpy().attr("isfinite")(array).attr("__and__")(numpy().attr("isinf")(converted));
        if (became_infinite.attr("any")().cast<bool>())
            throw py::value_error(std::string(what) + " must lie within float32's range (about -3.4e38 .. 3.4e38)");
    }
    return converted;
}

// EVENT_LABELS as a Writer takes it: a mapping of event codes (non-zero
// 32-bit integers) to str, in the order of the codes.
std::vector<event_label> event_labels_of(const py::object& event_labels) {
    std::vector<event_label> out;
    if (event_labels.is_none()) return out;
    if (!PyMapping_Check(event_labels.ptr()) || PySequence_Check(event_labels.ptr()))
        throw py::type_error("event_labels must be a mapping of event codes to str, not " + type_name(event_labels));
    for (const py::handle item : event_labels.attr("items")()) {
        const py::tuple pair = py::reinterpret_borrow<py::tuple>(item);
        const auto code = static_cast<int32_t>(integer_argument(pair[0], "an event code", INT32_MIN, INT32_MAX));
        if (code == 0) throw py::value_error("event code 0 marks nothing and takes no label");
        const std::string element = "event_labels[" + std::to_string(code) + "]";
        out.push_back({code, text_argument(pair[1], element.c_str())});
    }
    std::sort(out.begin(), out.end(), [](const event_label& a, const event_label& b) { return a.code < b.code; });
    return out;
}

// The description a Writer's arguments state (labels, units, type, source id,
// event labels; the format is set apart), checked against ITEMS.
stream_details details_of(const py::object& labels, const py::object& units, const py::object& type,
                          const py::object& source_id, const py::object& event_labels, int32_t items) {
    // A sequence of str, one per item; a single str for UNITS stands for every item.
    const auto texts = [&](const py::object& given, const char* name, bool one_for_all) {
        std::vector<std::string> all;
        if (given.is_none()) return all;
        if (PyUnicode_Check(given.ptr())) {
            if (!one_for_all)
                throw py::type_error(std::string(name) + " must be a sequence of str, one per item, not a str");
            all.assign(static_cast<size_t>(items), text_argument(given, name));
            return all;
        }
        if (!PySequence_Check(given.ptr()))
            throw py::type_error(std::string(name) + " must be a sequence of str, one per item, not " +
                                 type_name(given));
        const py::sequence sequence = py::reinterpret_borrow<py::sequence>(given);
        for (size_t i = 0; i < sequence.size(); ++i) {
            const std::string element = std::string(name) + "[" + std::to_string(i) + "]";
            all.push_back(text_argument(sequence[i], element.c_str()));
        }
        if (all.size() != static_cast<size_t>(items))
            throw py::value_error(std::string(name) + " has " + std::to_string(all.size()) +
                                  (all.size() == 1 ? " entry" : " entries") + " for " + std::to_string(items) +
                                  " items");
        return all;
    };
    const std::vector<std::string> label_texts = texts(labels, "labels", false);
    const std::vector<std::string> unit_texts = texts(units, "units", true);
    stream_details details;
    if (!label_texts.empty() || !unit_texts.empty()) {
        details.channels.resize(static_cast<size_t>(items));
        for (size_t i = 0; i < details.channels.size(); ++i) {
            if (!label_texts.empty()) details.channels[i].label = label_texts[i];
            if (!unit_texts.empty()) details.channels[i].unit = unit_texts[i];
        }
    }
    if (!type.is_none()) details.type = text_argument(type, "type");
    if (!source_id.is_none()) details.source_id = text_argument(source_id, "source_id");
    details.events = event_labels_of(event_labels);
    return details;
}

// FORMAT as a Writer takes it: None, one of the four names, or a numpy type
// of one of them (numpy.float32, numpy.dtype("int16")).
std::optional<item_format> format_argument(const py::object& format) {
    if (format.is_none()) return std::nullopt;
    std::string name;
    if (PyUnicode_Check(format.ptr())) {
        name = text_argument(format, "format");
    } else {
        try {
            name = numpy().attr("dtype")(format).attr("name").cast<std::string>();
        } catch (py::error_already_set&) {
            throw py::type_error("format must be a str such as 'float32' or a numpy type, not " + type_name(format));
        }
    }
    const std::optional<item_format> named = format_named(name);
    if (!named)
        throw py::value_error("format must be 'int8', 'int16', 'int32', 'float32' or 'string', not " +
                              py::repr(py::str(name)).cast<std::string>());
    return named;
}

uint32_t timestamp_of(const py::object& timestamp_ms, uint32_t now) {
    if (timestamp_ms.is_none()) return now;
    return static_cast<uint32_t>(
        integer_argument(timestamp_ms, "timestamp_ms", 0, std::numeric_limits<uint32_t>::max()));
}

}  // namespace

writer::writer(const py::object& name, const description_arguments& arguments) : name_(stream_name_of(name, "name")) {
    const std::optional<item_format> format = format_argument(arguments.format);
    int32_t item_size = format ? format_bytes(*format) : 4;
    if (!arguments.item_size.is_none()) {
        item_size = static_cast<int32_t>(integer_argument(arguments.item_size, "item_size", INT32_MIN, INT32_MAX));
        if (item_size != 1 && item_size != 2 && item_size != 4)
            throw py::value_error("item_size must be 1, 2 or 4, not " + std::to_string(item_size));
        if (format && item_size != format_bytes(*format))
            throw py::value_error("item_size " + std::to_string(item_size) + " is not the size of format '" +
                                  format_name(*format) + "' (" + std::to_string(format_bytes(*format)) + " bytes)");
    }
    auto items = static_cast<int32_t>(integer_argument(arguments.items, "items", 0, DATA_AREA_BYTES / item_size));
    // A text stream's items are the bytes of its longest text: the whole data area unless given.
    if (format == item_format::string && items == 0) items = DATA_AREA_BYTES;
    // 0: an irregular stream. The header stores a signed 32-bit decimal.
    const std::optional<int32_t> sampling_rate =
        arguments.rate.is_none()
            ? std::nullopt
            : std::optional<int32_t>(static_cast<int32_t>(whole_number_argument(arguments.rate, "rate", 0, INT32_MAX)));
    stream_details details = details_of(arguments.labels, arguments.units, arguments.type, arguments.source_id,
                                        arguments.event_labels, items);
    if (format) details.format = *format;

    handle_ = open_handle(name_, false, handle_use::writing_only);
    const header_area area = header_of(*handle_->H);
    try {
        if (!details.empty()) {
            // The layout and what it means in one edit: no reader sees one without the other.
            set_stream_header(area, items, item_size, sampling_rate, details);
        } else {
            // A writer that describes nothing changes only the layout and rate.
            set_datasize(area, items, item_size);
            if (sampling_rate) set_samplerate(area, *sampling_rate);
        }
    } catch (const header_error& e) {
        raise_header_error(name_ + ": " + e.what());
    }
    layout_ = layout_of(*handle_);
    // This writer writes TSTREAMSAMPLE records; a header from another writer
    // that lays the first stream out elsewhere would make readers misread them.
    if (layout_.receive_time != offsetof(TSTREAMSAMPLE, TIMESTAMPRECV) ||
        layout_.origin_time != offsetof(TSTREAMSAMPLE, TIMESTAMPORIG) ||
        layout_.event != offsetof(TSTREAMSAMPLE, EVENT) || layout_.data_items != offsetof(TSTREAMSAMPLE, NITEMS) ||
        layout_.item_type != offsetof(TSTREAMSAMPLE, BUF.ITEM_SIZE) ||
        layout_.data != offsetof(TSTREAMSAMPLE, BUF.BUFC))
        raise_header_error(name_ +
                           ": its header lays samples out differently from the one-stream record this "
                           "writer writes");
    header_ = make_header(layout_);
    // Without a format of its own, a writer writes what the header declares:
    // the format a description left by another writer states, if any.
    items_as_ = item_type_of(format.value_or(layout_.format), item_size);
    item_dtype_ = item_dtype(items_as_);

    record_.NMAXITEMS = DATA_AREA_BYTES / item_size;
    record_.NSTREAMS = 1;
    record_.NITEMS = items;
    record_.BUF.ITEM_SIZE = item_size;
}

py::array writer::items_array(const py::object& items, std::vector<py::ssize_t> shape, const char* what) const {
    const py::array array = exact_items(items, items_as_)     ? py::reinterpret_borrow<py::array>(items)
                            : items_as_ == item_type::float32 ? float_array(items, what)
                                                              : integer_array(items, item_dtype_, what);
    const std::vector<py::ssize_t> got(array.shape(), array.shape() + array.ndim());
    if (got != shape)
        throw py::value_error(std::string(what) + " must have the shape " + shape_text(shape) + ", not " +
                              shape_text(got));
    return array;
}

void writer::push(const char* what) {
    if (handle_->write(&record_, sizeof record_) == 0) {
        const int error = errno;
        raise_os_error(
            error,
            std::string("could not write ") + what + " to " + name_ + ": " + TUSEMMAPRINGBUF::push_refusal(error),
            handle_->H->file_name());
    }
}

void writer::put_text(const py::object& text, const char* what) {
    if (!PyUnicode_Check(text.ptr()))
        throw py::type_error(std::string(what) + " must be a str in a text stream, not " + type_name(text));
    Py_ssize_t length = 0;
    // Fails on what UTF-8 cannot carry (a lone surrogate), raising UnicodeEncodeError.
    const char* utf8 = PyUnicode_AsUTF8AndSize(text.ptr(), &length);
    if (utf8 == nullptr) throw py::error_already_set();
    const auto bytes = static_cast<size_t>(length);
    if (std::memchr(utf8, 0, bytes) != nullptr)
        throw py::value_error(std::string(what) + " holds a NUL character, which ends a text in a sample");
    if (bytes > static_cast<size_t>(layout_.items))
        throw py::value_error(std::string(what) + " is " + std::to_string(bytes) +
                              " bytes of UTF-8; the stream's texts hold at most " + std::to_string(layout_.items));
    // NUL-padded: nothing of a longer text before it stays.
    std::memset(record_.BUF.BUFC, 0, layout_.data_bytes());
    std::memcpy(record_.BUF.BUFC, utf8, bytes);
}

void writer::write(const py::object& items, int32_t event, const py::object& timestamp_ms) {
    check_open(handle_, "the writer", name_);
    const uint32_t now = quorvel::timestamp_ms();
    record_.TIMESTAMPRECV = static_cast<int32_t>(now);
    record_.TIMESTAMPORIG = static_cast<int32_t>(timestamp_of(timestamp_ms, now));
    record_.EVENT = event;
    if (items_as_ == item_type::text && !items.is_none()) {
        put_text(items, "items");
    } else if (items.is_none()) {
        std::memset(record_.BUF.BUFC, 0, layout_.data_bytes());
    } else {
        const py::array array = items_array(items, {layout_.items}, "items");
        std::memcpy(record_.BUF.BUFC, array.data(), layout_.data_bytes());
    }
    push("a sample");
}

size_t writer::write_chunk(const py::object& array, const py::object& events) {
    check_open(handle_, "the writer", name_);
    py::ssize_t rows = 0;
    py::array event_codes;
    if (!events.is_none()) {
        event_codes = integer_array(events, py::dtype::of<int32_t>(), "events");
        if (event_codes.ndim() != 1) throw py::value_error("events must be one-dimensional");
        rows = event_codes.shape(0);
    }
    if (items_as_ == item_type::text && !array.is_none())
        return write_texts(array, event_codes, events.is_none() ? -1 : rows);
    py::array data;
    if (!array.is_none()) {
        const py::array given =
            exact_items(array, items_as_) ? py::reinterpret_borrow<py::array>(array) : array_argument(array, "array");
        if (given.ndim() != 2)
            throw py::value_error("array must be 2-D (one row per sample, one column per item), not " +
                                  std::to_string(given.ndim()) + "-D");
        const py::ssize_t array_rows = given.shape(0);
        if (!events.is_none() && array_rows != rows)
            throw py::value_error("events has " + std::to_string(rows) + " entries for the " +
                                  std::to_string(array_rows) + " rows of array");
        rows = array_rows;
        data = items_array(given, {rows, layout_.items}, "array");
    } else if (events.is_none()) {
        throw py::type_error("write_chunk needs the items (array), the events or both");
    } else if (layout_.items != 0) {
        throw py::value_error("the stream's samples carry " + std::to_string(layout_.items) +
                              " items: pass them as array");
    }

    const uint32_t now = quorvel::timestamp_ms();
    record_.TIMESTAMPRECV = static_cast<int32_t>(now);
    record_.TIMESTAMPORIG = static_cast<int32_t>(now);
    const size_t row_bytes = layout_.data_bytes();
    // A default py::array is an empty array, not a null one: what was given
    // decides which rows there are.
    const auto* rows_in = array.is_none() ? nullptr : static_cast<const uint8_t*>(data.data());
    const auto* events_in = events.is_none() ? nullptr : static_cast<const int32_t*>(event_codes.data());
    if (!rows_in) std::memset(record_.BUF.BUFC, 0, row_bytes);
    for (py::ssize_t i = 0; i < rows; ++i) {
        record_.EVENT = events_in ? events_in[i] : 0;
        if (rows_in) std::memcpy(record_.BUF.BUFC, rows_in + static_cast<size_t>(i) * row_bytes, row_bytes);
        push("a chunk's sample");
    }
    return static_cast<size_t>(rows);
}

size_t writer::write_texts(const py::object& texts, const py::array& event_codes, py::ssize_t events) {
    if (PyUnicode_Check(texts.ptr()) || !PySequence_Check(texts.ptr()))
        throw py::type_error("array must be a sequence of str in a text stream, one per sample, not " +
                             type_name(texts));
    const py::sequence sequence = py::reinterpret_borrow<py::sequence>(texts);
    const auto rows = static_cast<py::ssize_t>(sequence.size());
    if (events >= 0 && events != rows)
        throw py::value_error("events has " + std::to_string(events) + " entries for the " + std::to_string(rows) +
                              " texts of array");
    // Every text is checked before the first is written.
    for (py::ssize_t i = 0; i < rows; ++i) {
        const std::string what = "array[" + std::to_string(i) + "]";
        put_text(sequence[static_cast<size_t>(i)], what.c_str());
    }
    const uint32_t now = quorvel::timestamp_ms();
    record_.TIMESTAMPRECV = static_cast<int32_t>(now);
    record_.TIMESTAMPORIG = static_cast<int32_t>(now);
    const auto* events_in = events >= 0 ? static_cast<const int32_t*>(event_codes.data()) : nullptr;
    for (py::ssize_t i = 0; i < rows; ++i) {
        put_text(sequence[static_cast<size_t>(i)], "array");
        record_.EVENT = events_in ? events_in[i] : 0;
        push("a chunk's sample");
    }
    return static_cast<size_t>(rows);
}

}  // namespace quorvel::python
