#include "python_types.h"

#include <structseq.h>

namespace quorvel::python {

namespace {

PyTypeObject* sample_type = nullptr;
PyTypeObject* chunk_type = nullptr;
PyTypeObject* header_type = nullptr;
PyObject* loss_warning = nullptr;
PyObject* header_error_type = nullptr;
PyObject* empty_items_of[5] = {};  // by item size 1, 2 or 4

PyStructSequence_Field sample_fields[] = {
    {"number", "sample number: 1 for the first sample ever written to the stream; 0 when its writer stores none"},
    {"receive_ms", "receive time, milliseconds of the library's clock (now_ms())"},
    {"origin_ms", "origin time, milliseconds of the library's clock"},
    {"event", "event code; 0 for a sample that carries no marker"},
    {"items", "the sample's data items as a 1-D numpy array (int32, int16 or uint8 by the item size)"},
    {nullptr, nullptr},
};
PyStructSequence_Desc sample_desc = {
    "quorvel.Sample",
    "One sample as Reader.read() returns it: (number, receive_ms, origin_ms, event, items).", sample_fields, 5};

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

PyStructSequence_Field header_fields[] = {
    {"name", "the stream name the header declares"},
    {"sampling_rate", "samples per second the header declares, or None when it holds no number"},
    {"items", "data items per sample"},
    {"item_size", "bytes per data item: 1, 2 or 4"},
    {"offsets", "dict: byte offset in the record of each field, and sample_size, the record size declared"},
    {"text", "the header text as stored in the stream"},
    {nullptr, nullptr},
};
PyStructSequence_Desc header_desc = {
    "quorvel.Header",
    "What a stream's header declares, parsed once when the stream is opened: "
    "(name, sampling_rate, items, item_size, offsets, text).",
    header_fields, 6};

PyTypeObject* new_type(PyStructSequence_Desc& desc) {
    PyTypeObject* type = PyStructSequence_NewType(&desc);
    if (type == nullptr) throw py::error_already_set();
    return type;
}

py::object struct_sequence(PyTypeObject* type, std::initializer_list<PyObject*> fields) {
    PyObject* object = PyStructSequence_New(type);
    Py_ssize_t i = 0;
    bool failed = object == nullptr;
    for (PyObject* field : fields) {
        failed |= field == nullptr;
        if (object != nullptr) {
            PyStructSequence_SET_ITEM(object, i++, field);
        } else {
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
        const std::string qualified = type->tp_name;
        module.add_object(qualified.substr(qualified.find('.') + 1).c_str(),
                          py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(type)));
    }

    loss_warning = PyErr_NewExceptionWithDoc(
        "quorvel.LossWarning",
        "Samples were lost before the one just read: the writer lapped this reader (it fell a whole ring, 4096 "
        "samples, behind), or copies torn by the writer were skipped. Reader.lost and Reader.torn count them. "
        "Turn it into an error with warnings.simplefilter('error', quorvel.LossWarning); the sample that came "
        "with the warning is then handed out by the next read.",
        PyExc_UserWarning, nullptr);
    header_error_type = PyErr_NewExceptionWithDoc(
        "quorvel.HeaderError",
        "A stream's header cannot be read, or declares samples this package cannot take apart (an item size "
        "other than 1, 2 or 4, fields outside the 2604-byte record).",
        PyExc_ValueError, nullptr);
    if (loss_warning == nullptr || header_error_type == nullptr) throw py::error_already_set();
    module.add_object("LossWarning", py::reinterpret_borrow<py::object>(loss_warning));
    module.add_object("HeaderError", py::reinterpret_borrow<py::object>(header_error_type));

    for (int32_t size : {1, 2, 4}) {
        py::array empty(item_dtype(size), std::vector<py::ssize_t>{0});
        empty.attr("flags").attr("writeable") = false;
        empty_items_of[size] = empty.release().ptr();
    }
}

py::object make_sample(uint64_t number, uint32_t receive_ms, uint32_t origin_ms, int32_t event, py::object items) {
    return struct_sequence(sample_type, {PyLong_FromUnsignedLongLong(number), PyLong_FromUnsignedLong(receive_ms),
                                         PyLong_FromUnsignedLong(origin_ms), PyLong_FromLong(event),
                                         items.release().ptr()});
}

py::object make_chunk(py::object numbers, py::object receive_ms, py::object origin_ms, py::object events, py::object items) {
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
    offsets["item_size"] = layout.item_type;
    offsets["data"] = layout.data;
    py::object rate = layout.sampling_rate ? py::object(py::int_(*layout.sampling_rate)) : py::object(py::none());
    return struct_sequence(
        header_type,
        {py::str(layout.stream_name).release().ptr(), rate.release().ptr(), PyLong_FromLong(layout.items),
         PyLong_FromLong(layout.item_size), offsets.release().ptr(), py::str(layout.text).release().ptr()});
}

py::dtype item_dtype(int32_t item_size) {
    switch (item_size) {
        case 1: return py::dtype::of<uint8_t>();
        case 2: return py::dtype::of<int16_t>();
        default: return py::dtype::of<int32_t>();
    }
}

py::object empty_items(int32_t item_size) {
    const int32_t size = item_size == 1 || item_size == 2 ? item_size : 4;
    return py::reinterpret_borrow<py::object>(empty_items_of[size]);
}

bool warn_loss(const std::string& stream, uint64_t lost, uint64_t torn, uint64_t before_number) {
    std::string message = "reader of " + stream + " lost " + std::to_string(lost) + (lost == 1 ? " sample" : " samples");
    if (torn != 0) message += " (" + std::to_string(torn) + " of them torn copies skipped)";
    if (before_number != 0) message += " before sample " + std::to_string(before_number);
    return PyErr_WarnEx(loss_warning, message.c_str(), 1) == 0;
}

void raise_header_error(const std::string& what) {
    PyErr_SetString(header_error_type, what.c_str());
    throw py::error_already_set();
}

void raise_os_error(int code, const std::string& what, const std::string& file) {
    // OSError picks the subclass by the number: FileNotFoundError for ENOENT.
    PyErr_SetObject(PyExc_OSError, py::make_tuple(code, what, file).ptr());
    throw py::error_already_set();
}

}  // namespace quorvel::python
