/*
 * Creates the package's tuple types, its warning and error categories and one empty array per item
 * type, and builds or raises them for the rest of the extension. add_types() fills the file-level
 * pointers that the other functions read, so it must run before them. Values travel as owned
 * references into struct_sequence(), which takes them over whether it succeeds or fails. The warn
 * functions report a warning turned into an error by returning false with the Python exception
 * set, while the raise functions throw it. All of this needs the interpreter lock.
 */
#include "python_types.h"

#include <structseq.h>

namespace quorvel::python {

namespace {

// These pointers hold references of their own that are not released, so the types outlive a name
// deleted from the module.
PyTypeObject* sample_type = nullptr;
PyTypeObject* chunk_type = nullptr;
PyTypeObject* header_type = nullptr;
PyObject* loss_warning = nullptr;
PyObject* header_error_type = nullptr;
PyObject* layout_warning = nullptr;
// Each entry owns one reference. The item type's numeric value is the index, so these values must
// stay below the number of ITEM_TYPES.
PyObject* empty_items_of[std::size(ITEM_TYPES)] = {};  // by item_type

// The order is the tuple order, and make_sample() passes its values by position: a field moved
// here must move there too. The null entry ends the table.
PyStructSequence_Field sample_fields[] = {
    {"number", "sample number: 1 for the first sample ever written to the stream; 0 when its writer stores none"},
    {"receive_ms", "receive time, milliseconds of the library's clock (now_ms())"},
    {"origin_ms", "origin time, milliseconds of the library's clock"},
    {"event", "event code; 0 for a sample that carries no marker"},
    {"items", "the sample's data items as a 1-D numpy array, typed as Header.format says"},
    {nullptr, nullptr},
};
// The closing 5 is how many fields show as tuple items; it has to grow with the table.
PyStructSequence_Desc sample_desc = {
    "quorvel.Sample", "One sample as Reader.read() returns it: (number, receive_ms, origin_ms, event, items).",
    sample_fields, 5};

// make_chunk() fills these by position as well.
PyStructSequence_Field chunk_fields[] = {
    {"numbers", "sample numbers, numpy uint64, one per sample (0: unknown)"},
    {"receive_ms", "receive times, numpy uint32, milliseconds"},
    {"origin_ms", "origin times, numpy uint32, milliseconds"},
    {"events", "event codes, numpy int32"},
    {"items", "data items, a 2-D numpy array: one row per sample, one column per item"},
    {nullptr, nullptr},
};
PyStructSequence_Desc chunk_desc = {
    "quorvel.Chunk",
    "A batch of samples as Reader.read_chunk() returns it: numpy arrays of equal length "
    "(numbers, receive_ms, origin_ms, events, items).",
    chunk_fields, 5};

// Eleven entries before the null one, in the order in which make_header() lists its values.
PyStructSequence_Field header_fields[] = {
    {"name", "the stream name the header declares"},
    {"sampling_rate", "samples per second the header declares, or None when it holds no number"},
    {"items", "data items per sample"},
    {"item_size", "bytes per data item: 1, 2 or 4"},
    {"offsets", "dict: byte offset in the record of each field, and sample_size, the record size declared"},
    {"text", "the header text as stored in the stream"},
    {"format",
     "the numpy type items are read as: 'float32', 'int8', 'int16' or 'int32' as the description "
     "states; without one, by the item size ('uint8', 'int16', 'int32')"},
    {"labels", "tuple of str: each channel's label, one per item; () when the header gives none"},
    {"units", "tuple of str: each channel's unit, one per item; () when the header gives none"},
    {"type", "the stream type the description states (e.g. 'EEG', 'Markers'), or None"},
    {"source_id", "the source id the description states, or None"},
    {nullptr, nullptr},
};
PyStructSequence_Desc header_desc = {
    "quorvel.Header",
    "What a stream's header declares: (name, sampling_rate, items, item_size, offsets, text, format, labels, "
    "units, type, source_id). A Reader's is always the header it reads by: a new one after every edit.",
    header_fields, 11};

PyTypeObject* new_type(PyStructSequence_Desc& desc) {
    PyTypeObject* type = PyStructSequence_NewType(&desc);
    if (type == nullptr) throw py::error_already_set();
    return type;
}

// Takes over every reference in the list, also when it fails. A null among them means that
// creating that value failed and left a Python error set, so callers can pass results of the C API
// without checking each one.
py::object struct_sequence(PyTypeObject* type, std::initializer_list<PyObject*> fields) {
    PyObject* object = PyStructSequence_New(type);
    Py_ssize_t i = 0;
    bool failed = object == nullptr;
    for (PyObject* field : fields) {
        // The loop goes on after a null. If the second of five values is null, the other four are
        // still stored in the tuple, and dropping the tuple below frees them together.
        failed |= field == nullptr;
        if (object != nullptr) {
            PyStructSequence_SET_ITEM(object, i++, field);
        } else {
            // Without a tuple to own them, the values must be released one by one.
            Py_XDECREF(field);
        }
    }
    if (failed) {
        Py_XDECREF(object);
        throw py::error_already_set();
    }
    return py::reinterpret_steal<py::object>(object);
}

}  // namespace

void add_types(py::module_& module) {
    sample_type = new_type(sample_desc);
    chunk_type = new_type(chunk_desc);
    header_type = new_type(header_desc);
    for (PyTypeObject* type : {sample_type, chunk_type, header_type}) {
        // The module attribute is the part after the dot: "quorvel.Sample" is cut at index 8 and
        // added as "Sample".
        const std::string qualified = type->tp_name;
        // Borrowing adds a reference for the module and leaves the file-level pointer its own.
        module.add_object(qualified.substr(qualified.find('.') + 1).c_str(),
                          py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(type)));
    }

    // A kind of UserWarning, so filters set for that category apply to it too.
    loss_warning = PyErr_NewExceptionWithDoc(
        "quorvel.LossWarning",
        "Samples were lost before the one just read: the writer lapped this reader (it fell a whole ring, 4096 "
        "samples, behind), or copies torn by the writer were skipped. Reader.lost and Reader.torn count them. "
        "Turn it into an error with warnings.simplefilter('error', quorvel.LossWarning); the sample that came "
        "with the warning is then handed out by the next read.",
        PyExc_UserWarning, nullptr);
    // Derived from ValueError, so Python code that catches ValueError catches this as well.
    header_error_type = PyErr_NewExceptionWithDoc(
        "quorvel.HeaderError",
        "A stream's header cannot be read, or declares samples this package cannot take apart (an item size "
        "other than 1, 2 or 4, fields outside the 2604-byte record).",
        PyExc_ValueError, nullptr);
    layout_warning = PyErr_NewExceptionWithDoc(
        "quorvel.LayoutWarning",
        "Samples stored another item count or item size than the header they are read under (a writer that "
        "did not declare its layout, or samples written before the header was edited). read() reads such a "
        "sample by its own count and size where they fit in the record; read_chunk() puts its items into "
        "rows of the header's width. Never dropped in silence. Turn it into an error with "
        "warnings.simplefilter('error', quorvel.LayoutWarning); the samples are then handed out by the next "
        "read.",
        PyExc_UserWarning, nullptr);
    if (loss_warning == nullptr || header_error_type == nullptr || layout_warning == nullptr)
        throw py::error_already_set();
    module.add_object("LossWarning", py::reinterpret_borrow<py::object>(loss_warning));
    module.add_object("HeaderError", py::reinterpret_borrow<py::object>(header_error_type));
    module.add_object("LayoutWarning", py::reinterpret_borrow<py::object>(layout_warning));

    for (item_type type : ITEM_TYPES) {
        py::array empty(item_dtype(type), std::vector<py::ssize_t>{0});
        // The same array object is given out again and again; a change made through one sample
        // would show in the others.
        empty.attr("flags").attr("writeable") = false;
        // The table takes over the reference, which keeps the array alive after this loop.
        empty_items_of[static_cast<size_t>(type)] = empty.release().ptr();
    }
}

// The C types are wide enough on every platform: unsigned long holds at least 32 bits, and the
// 64-bit number goes through unsigned long long.
py::object make_sample(uint64_t number, uint32_t receive_ms, uint32_t origin_ms, int32_t event, py::object items) {
    return struct_sequence(sample_type,
                           {PyLong_FromUnsignedLongLong(number), PyLong_FromUnsignedLong(receive_ms),
                            PyLong_FromUnsignedLong(origin_ms), PyLong_FromLong(event), items.release().ptr()});
}

// Equal lengths are the caller's duty; nothing is compared here.
py::object make_chunk(py::object numbers, py::object receive_ms, py::object origin_ms, py::object events,
                      py::object items) {
    return struct_sequence(chunk_type, {numbers.release().ptr(), receive_ms.release().ptr(), origin_ms.release().ptr(),
                                        events.release().ptr(), items.release().ptr()});
}

py::object make_header(const stream_layout& layout) {
    py::dict offsets;
    offsets["sample_size"] = layout.sample_size;
    offsets["receive_ms"] = layout.receive_time;
    offsets["origin_ms"] = layout.origin_time;
    offsets["event"] = layout.event;
    offsets["data_items"] = layout.data_items;
    // This entry comes from layout.item_type and sits among the offsets; the bytes per item are
    // the separate Header.item_size, from layout.item_size.
    offsets["item_size"] = layout.item_type;
    offsets["data"] = layout.data;
    // Tests whether a rate is present, not its value: a declared 0 stays 0 and a missing one
    // becomes None. Both branches are wrapped as py::object because the conditional needs one
    // common type.
    py::object rate = layout.sampling_rate ? py::object(py::int_(*layout.sampling_rate)) : py::object(py::none());
    // Text from another process: bytes that are no UTF-8 show as U+FFFD.
    const auto text = [](const std::string& t) {
        return py::reinterpret_steal<py::object>(
            PyUnicode_DecodeUTF8(t.data(), static_cast<Py_ssize_t>(t.size()), "replace"));
    };
    // An empty list gives the empty tuple, which is how a header without labels or units shows.
    const auto texts = [&](const std::vector<std::string>& all) {
        py::tuple tuple(all.size());
        for (size_t i = 0; i < all.size(); ++i) tuple[i] = text(all[i]);
        return tuple;
    };
    // An empty type or source id counts as not stated and becomes None.
    const auto stated = [&](const std::string& t) { return t.empty() ? py::object(py::none()) : text(t); };
    // Positions follow header_fields. Each release() passes the reference on to struct_sequence(),
    // which frees it if another value failed.
    return struct_sequence(
        header_type, {text(layout.stream_name).release().ptr(), rate.release().ptr(), PyLong_FromLong(layout.items),
                      PyLong_FromLong(layout.item_size), offsets.release().ptr(), text(layout.text).release().ptr(),
                      PyUnicode_FromString(item_type_name(item_type_of(layout.format, layout.item_size))),
                      texts(layout.labels).release().ptr(), texts(layout.units).release().ptr(),
                      stated(layout.type).release().ptr(), stated(layout.source_id).release().ptr()});
}

// Must agree with the width of the stored items, since callers use its itemsize to count bytes.
// Text maps to single bytes.
py::dtype item_dtype(item_type type) {
    switch (type) {
        case item_type::uint8:
        case item_type::text: return py::dtype::of<uint8_t>();
        case item_type::int8: return py::dtype::of<int8_t>();
        case item_type::int16: return py::dtype::of<int16_t>();
        case item_type::float32: return py::dtype::of<float>();
        // Leaves the switch for the return below, which also covers a value outside the
        // enumeration.
        case item_type::int32: break;
    }
    return py::dtype::of<int32_t>();
}

// Adds a reference for the caller, so the table's own one stays valid when the caller drops the
// array.
py::object empty_items(item_type type) {
    return py::reinterpret_borrow<py::object>(empty_items_of[static_cast<size_t>(type)]);
}

// torn is a part of lost, not an addition to it. With 3 lost, 1 torn and number 120 the text ends
// "lost 3 samples (1 of them torn copies skipped) before sample 120"; a torn or before_number of 0
// drops its part.
bool warn_loss(const std::string& stream, uint64_t lost, uint64_t torn, uint64_t before_number) {
    std::string message =
        "reader of " + stream + " lost " + std::to_string(lost) + (lost == 1 ? " sample" : " samples");
    if (torn != 0) message += " (" + std::to_string(torn) + " of them torn copies skipped)";
    if (before_number != 0) message += " before sample " + std::to_string(before_number);
    // The stack level of 1 places the warning at the Python line that called into the extension.
    return PyErr_WarnEx(loss_warning, message.c_str(), 1) == 0;
}

// Uses the same category as lost samples, so one filter governs both.
bool warn_replaced(const std::string& stream) {
    const std::string message =
        "the stream " + stream +
        " was removed and made anew: the reader goes on with the new one, from its oldest sample";
    return PyErr_WarnEx(loss_warning, message.c_str(), 1) == 0;
}

bool warn_layout(const std::string& message) { return PyErr_WarnEx(layout_warning, message.c_str(), 1) == 0; }

// error_already_set picks up the exception just set, so the set call must come first.
void raise_header_error(const std::string& what) {
    PyErr_SetString(header_error_type, what.c_str());
    throw py::error_already_set();
}

// The tuple becomes the constructor's arguments: errno, strerror and filename.
void raise_os_error(int code, const std::string& what, const std::string& file) {
    // OSError picks the subclass by the number: FileNotFoundError for ENOENT.
    PyErr_SetObject(PyExc_OSError, py::make_tuple(code, what, file).ptr());
    throw py::error_already_set();
}

}  // namespace quorvel::python
