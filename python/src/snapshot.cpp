#include "snapshot.h"

#include <system_error>
#include <vector>

#include "opening.h"
#include "python_types.h"
#include "snapshot_document.h"
#include "stream_directory.h"

namespace quorvel::python {

namespace {

// Region bytes are no promise of UTF-8: what is not shows as U+FFFD.
py::object text_of(const std::string& bytes) {
    // The decoder returns a new reference, so it is stolen; borrowing it would leak a string per
    // call. The size is passed along, so text with a NUL byte inside is not cut short there.
    return py::reinterpret_steal<py::object>(
        PyUnicode_DecodeUTF8(bytes.data(), static_cast<Py_ssize_t>(bytes.size()), "replace"));
}

// The snapshot's document as Python values: objects as dicts in the
// document's order, arrays as lists, strings decoded as above.
py::object python_of(const nlohmann::ordered_json& value) {
    using kind = nlohmann::ordered_json::value_t;
    switch (value.type()) {
        case kind::object: {
            py::dict out;
            for (const auto& [key, member] : value.items()) out[text_of(key)] = python_of(member);
            return std::move(out);
        }
        case kind::array: {
            py::list out;
            for (const nlohmann::ordered_json& element : value) out.append(python_of(element));
            return std::move(out);
        }
        case kind::string: return text_of(value.get_ref<const std::string&>());
        case kind::boolean: return py::bool_(value.get<bool>());
        case kind::number_integer: return py::int_(value.get<int64_t>());
        case kind::number_unsigned: return py::int_(value.get<uint64_t>());
        case kind::number_float: return py::float_(value.get<double>());
        default: return py::none();
    }
}

}  // namespace

py::object stream_info(const py::object& name) {
    const std::string stream = stream_name_of(name, "name");
    try {
        return python_of(inspect::snapshot_document(inspect::snapshot_of(stream)));
    } catch (const stream_error& e) {
        raise_os_error(e.code, e.what(),
                       TUSEMMAPRINGBUF::backing_file_of(TUSEMMAPRINGBUF::stream_name(stream.c_str())));
    }
}

py::object stream_list(const py::object& directory) {
    const std::string path = stream_name_of(directory, "directory");
    std::vector<inspect::directory_entry> entries;
    try {
        entries = inspect::inspect_directory(path);
    } catch (const std::system_error& e) {
        raise_os_error(e.code().value(), e.what(), path);
    }
    py::list all;
    // As `quorvel list` does: a file that is refused is no stream to show.
    for (const inspect::directory_entry& entry : entries)
        if (entry.snapshot) all.append(python_of(inspect::summary_document(*entry.snapshot)));
    return all;
}

}  // namespace quorvel::python
