#include "snapshot.h"

#include <system_error>
#include <vector>

#include "json_output.h"
#include "opening.h"
#include "python_types.h"
#include "stream_directory.h"
#include "stream_snapshot.h"

namespace quorvel::python {

namespace {

// The JSON the tool prints, read back by Python's own json module, so both
// show the same values by construction.
py::object python_of(const nlohmann::ordered_json& value) {
    static const py::object& loads = *new py::object(py::module_::import("json").attr("loads"));
    return loads(tool::json_text(value));
}

std::unique_ptr<TUSEMMAPRINGBUF> attach(const std::string& name) {
    try {
        return TUSEMMAPRINGBUF::ATTACH(name.c_str(), false);
    } catch (const stream_error& e) {
        raise_os_error(e.code, e.what(),
                       TUSEMMAPRINGBUF::backing_file_of(TUSEMMAPRINGBUF::stream_name(name.c_str())));
    }
}

}  // namespace

py::object stream_info(const py::object& name) {
    return python_of(tool::to_json(tool::take_snapshot(*attach(stream_name_of(name, "name")))));
}

py::object stream_list(const py::object& directory) {
    const std::string path = stream_name_of(directory, "directory");
    std::vector<std::string> streams;
    try {
        streams = tool::streams_in(path);
    } catch (const std::system_error& e) {
        raise_os_error(e.code().value(), e.what(), path);
    }
    py::list all;
    for (const std::string& stream : streams) {
        try {
            all.append(python_of(tool::summary_json(tool::take_snapshot(*TUSEMMAPRINGBUF::ATTACH(stream.c_str(), false)))));
        } catch (const region_error&) {
            // As `quorvel list` does: a file that is refused is no stream to show.
        }
    }
    return all;
}

}  // namespace quorvel::python
