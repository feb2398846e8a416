/*
 * Checks a stream's name, opens its handle and reads its layout, turning each C++ error met on the
 * way into a Python exception. A name goes through stream_name_of() before open_handle() gets it.
 */
#include "opening.h"

#include <cerrno>
#include <cstring>

#include "arguments.h"
#include "python_types.h"
#include "uxmlheader.h"

namespace quorvel::python {

std::string stream_name_of(const py::object& name, const char* argument) {
    if (!PyUnicode_Check(name.ptr()) && !PyBytes_Check(name.ptr()) && !py::hasattr(name, "__fspath__"))
        throw py::type_error(std::string(argument) + " must be a str, bytes or os.PathLike, not " + type_name(name));
    // Never destroyed: the interpreter may be gone by then.
    static const py::object& fsencode = *new py::object(py::module_::import("os").attr("fsencode"));
    // A path whose __fspath__ gives no text raises fsencode's own TypeError.
    std::string text = fsencode(name).cast<std::string>();
    if (text.empty()) throw py::value_error(std::string(argument) + " is empty");
    // The name is passed on through c_str(), where a zero byte would cut it short and open another
    // stream.
    if (text.find('\0') != std::string::npos) throw py::value_error(std::string(argument) + " holds a zero byte");
    return text;
}

std::shared_ptr<TMMFHANDLE> open_handle(const std::string& name, bool must_exist, handle_use use) {
    // Needed only as the file name that the OSErrors below carry.
    const std::string file = TUSEMMAPRINGBUF::backing_file_of(TUSEMMAPRINGBUF::stream_name(name.c_str()));
    const open_mode mode = must_exist ? open_mode::must_exist : open_mode::create_if_missing;
    std::unique_ptr<TMMFHANDLE> handle;
    try {
        handle = use == handle_use::reading ? open_stream(name.c_str(), mode) : open_writer(name.c_str(), mode);
    } catch (const stream_error& e) {
        raise_os_error(e.code, e.what(), file);
    }
    // A negative TAILN means that no reader slot was claimed. That is an error only for reading,
    // since a writing handle holds none.
    if (use == handle_use::reading && handle->TAILN < 0)
        raise_os_error(EBUSY, "all 16 reader slots of " + name + " are held by live readers", file);
    return std::shared_ptr<TMMFHANDLE>(std::move(handle));
}

stream_layout layout_of(const TMMFHANDLE& handle) {
    try {
        return read_layout(header_of(*handle.H));
    } catch (const header_error& e) {
        raise_header_error(handle.NAME + ": " + e.what());
    }
}

// A null handle stands for closed, so callers run this before they use the handle.
void check_open(const std::shared_ptr<TMMFHANDLE>& handle, const char* what, const std::string& name) {
    if (!handle) throw py::value_error(std::string(what) + " of " + name + " is closed");
}

}  // namespace quorvel::python
