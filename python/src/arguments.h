// The package's arguments as Python hands them over. Every entry point
// converts each argument through one of these, so that a wrong one raises
// TypeError (a value of the wrong type) or ValueError (a value outside what
// the argument takes) with a message that names the argument, and nothing of
// pybind11's own casting ever reaches a caller.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <pybind11/pybind11.h>

namespace quorvel::python {

namespace py = pybind11;

// VALUE's type name, as Python's own messages show it ("float", "str").
std::string type_name(py::handle value);

// An integer in MIN .. MAX: an int or anything with __index__ (numpy's
// integers, bool). TypeError for a float, a text or any other object;
// ValueError for a value outside the range, however large.
int64_t integer_argument(py::handle value, const char* name, int64_t min, int64_t max);

// As integer_argument, and a float (or numpy float) whose value is whole
// (500.0) is taken as that integer; ValueError for one with a fraction.
int64_t whole_number_argument(py::handle value, const char* name, int64_t min, int64_t max);

// A count with no upper limit that matters to the caller: an integer >= 0,
// where any value beyond SIZE_MAX gives SIZE_MAX.
size_t count_argument(py::handle value, const char* name);

// A duration in seconds: None gives -1 (no end); otherwise an int or float
// >= 0 (anything with __float__ or __index__). TypeError for what is no
// number, ValueError for a negative one or NaN.
double seconds_argument(py::handle value, const char* name);

// True or False (also numpy's booleans, and the integers 0 and 1).
bool flag_argument(py::handle value, const char* name);

// A str, as UTF-8. TypeError for anything else (bytes included).
std::string text_argument(py::handle value, const char* name);

// One stream name or a list of them: a str, bytes or path-like VALUE is the
// one item; any other iterable gives its items, as they are (each still to
// be converted). TypeError for anything else.
std::vector<py::object> stream_names_argument(const py::object& value, const char* name);

}  // namespace quorvel::python
