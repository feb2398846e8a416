/*
 * Turns values handed over by Python into C++ ones, and refuses a bad one with a Python exception
 * that names the argument. Integers go through index_of, which asks the object for a real Python
 * int; sign, range and overflow are then judged on that int, so its size does not matter. Floats
 * are read only where the caller allows them. The C API returns -1 both as a number and as a
 * failure, so a -1 is told apart by asking for a pending exception. All of it calls the
 * interpreter, so the caller must hold the interpreter lock.
 */
#include "arguments.h"

#include <cmath>
#include <limits>

namespace quorvel::python {

namespace {

// WANTED completes the sentence, as in "duration must be None or a number of seconds, not str".
[[noreturn]] void wrong_type(py::handle value, const char* name, const char* wanted) {
    throw py::type_error(std::string(name) + " must be " + wanted + ", not " + type_name(value));
}

// GIVEN is text, not a number, so that a caller can pass a repr or a phrase for a value that fits
// no int64_t. With 70000 for a range of 1 to 65536 the message ends in "1 .. 65536, not 70000".
[[noreturn]] void out_of_range(const char* name, int64_t min, int64_t max, const std::string& given) {
    throw py::value_error(std::string(name) + " must lie in " + std::to_string(min) + " .. " + std::to_string(max) +
                          ", not " + given);
}

// VALUE as a Python int through __index__, or null when it has none.
py::object index_of(py::handle value) {
    // Null here leaves no Python error pending, so callers can go on to try a float or raise their
    // own TypeError. An __index__ that itself raises is passed on as that exception instead.
    if (!PyIndex_Check(value.ptr())) return {};
    py::object index = py::reinterpret_steal<py::object>(PyNumber_Index(value.ptr()));
    if (!index) throw py::error_already_set();
    return index;
}

bool is_float(py::handle value) {
    if (PyFloat_Check(value.ptr())) return true;  // also numpy.float64, a subclass
    // Never destroyed: the interpreter may be gone by then.
    static const py::object& floating = *new py::object(py::module_::import("numpy").attr("floating"));
    return PyObject_IsInstance(value.ptr(), floating.ptr()) == 1;
}

// Compares as Python ints, so that -10**30 is seen as negative although it fits no C integer.
bool is_negative(const py::object& index) {
    const int negative = PyObject_RichCompareBool(index.ptr(), py::int_(0).ptr(), Py_LT);
    if (negative < 0) throw py::error_already_set();
    return negative == 1;
}

int64_t ranged(const py::object& index, const char* name, int64_t min, int64_t max) {
    int overflow = 0;
    const long long number = PyLong_AsLongLongAndOverflow(index.ptr(), &overflow);
    // On overflow the call also returns -1 but sets no exception, so that case passes this test
    // and is reported by its sign below.
    if (number == -1 && PyErr_Occurred()) throw py::error_already_set();
    // An int past 64 bits is not shown: its decimal text may be too long to make.
    if (overflow != 0) out_of_range(name, min, max, overflow < 0 ? "a number below that" : "a number above that");
    if (number < min || number > max) out_of_range(name, min, max, std::to_string(number));
    return number;
}

}  // namespace

std::string type_name(py::handle value) { return Py_TYPE(value.ptr())->tp_name; }

int64_t integer_argument(py::handle value, const char* name, int64_t min, int64_t max) {
    const py::object index = index_of(value);
    if (!index) wrong_type(value, name, "an integer");
    return ranged(index, name, min, max);
}

int64_t whole_number_argument(py::handle value, const char* name, int64_t min, int64_t max) {
    // An int never passes through a double, which would round 2**53 + 1 to 2**53.
    if (const py::object index = index_of(value)) return ranged(index, name, min, max);
    if (!is_float(value)) wrong_type(value, name, "an integer or a whole float");
    const double number = PyFloat_AsDouble(value.ptr());
    if (number == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    // Infinity equals its own floor, so it needs the separate test. 500.0 passes; 500.5 has the
    // floor 500 and is refused.
    if (!std::isfinite(number) || number != std::floor(number))
        throw py::value_error(std::string(name) + " must be a whole number, not " +
                              py::repr(value).cast<std::string>());
    // Beyond 2**63 a double is no int64_t; such a value is out of range anyway.
    if (!(number >= -9.2e18 && number <= 9.2e18)) out_of_range(name, min, max, py::repr(value).cast<std::string>());
    const auto whole = static_cast<int64_t>(number);
    if (whole < min || whole > max) out_of_range(name, min, max, py::repr(value).cast<std::string>());
    return whole;
}

size_t count_argument(py::handle value, const char* name) {
    const py::object index = index_of(value);
    if (!index) wrong_type(value, name, "an integer");
    // Must come before the conversion: PyLong_AsSize_t raises OverflowError for a negative int
    // too, and the branch below would turn -1 into SIZE_MAX.
    if (is_negative(index)) throw py::value_error(std::string(name) + " must be >= 0");
    const size_t count = PyLong_AsSize_t(index.ptr());
    if (count == static_cast<size_t>(-1) && PyErr_Occurred()) {
        if (!PyErr_ExceptionMatches(PyExc_OverflowError)) throw py::error_already_set();
        // The overflow is answered with SIZE_MAX, so its exception must not stay pending when this
        // returns normally.
        PyErr_Clear();
        return SIZE_MAX;
    }
    return count;
}

double seconds_argument(py::handle value, const char* name) {
    if (value.is_none()) return -1.0;
    const py::object index = index_of(value);
    if (!index && !is_float(value)) wrong_type(value, name, "None or a number of seconds");
    // The sign of an int is settled before the conversion, since a huge negative one overflows a
    // double just as a huge positive one does and would come out as infinity.
    if (index && is_negative(index))
        throw py::value_error(std::string(name) + " must be None or a number of seconds >= 0");
    double seconds = PyFloat_AsDouble(value.ptr());
    if (seconds == -1.0 && PyErr_Occurred()) {
        // An int too large for a double: longer than any wait can be.
        if (!PyErr_ExceptionMatches(PyExc_OverflowError)) throw py::error_already_set();
        PyErr_Clear();
        seconds = std::numeric_limits<double>::infinity();
    }
    // NaN compares false with everything, so the test for below zero would let it through.
    // Infinity is accepted.
    if (std::isnan(seconds) || seconds < 0)
        throw py::value_error(std::string(name) + " must be None or a number of seconds >= 0");
    return seconds;
}

bool flag_argument(py::handle value, const char* name) {
    // The two singletons are compared by address, so the usual call never reaches the numpy
    // import.
    if (value.ptr() == Py_True) return true;
    if (value.ptr() == Py_False) return false;
    // Never destroyed: the interpreter may be gone by then.
    static const py::object& numpy_bool = *new py::object(py::module_::import("numpy").attr("bool_"));
    if (PyObject_IsInstance(value.ptr(), numpy_bool.ptr()) == 1) return PyObject_IsTrue(value.ptr()) == 1;
    const py::object index = index_of(value);
    if (!index) wrong_type(value, name, "True or False");
    int overflow = 0;
    const long long number = PyLong_AsLongLongAndOverflow(index.ptr(), &overflow);
    if (number == -1 && PyErr_Occurred()) throw py::error_already_set();
    // On overflow the number is -1 as well; what remains is 0 or 1, so 2 is a ValueError while
    // 1.0, having no __index__, was a TypeError above.
    if (overflow != 0 || (number != 0 && number != 1))
        throw py::value_error(std::string(name) + " must be True or False (or 1 or 0)");
    return number == 1;
}

std::string text_argument(py::handle value, const char* name) {
    if (!PyUnicode_Check(value.ptr())) wrong_type(value, name, "a str");
    Py_ssize_t size = 0;
    const char* text = PyUnicode_AsUTF8AndSize(value.ptr(), &size);
    if (text == nullptr) {
        PyErr_Clear();
        throw py::value_error(std::string(name) + " holds characters that UTF-8 cannot encode (lone surrogates)");
    }
    // Copies by length, so a NUL inside the text is kept, and the result does not depend on the
    // str object staying alive.
    return std::string(text, static_cast<size_t>(size));
}

// The single-name test comes first because str and bytes are iterable themselves: "cam" would
// otherwise become the three names "c", "a" and "m". An empty iterable gives an empty vector,
// which the caller has to judge.
std::vector<py::object> stream_names_argument(const py::object& value, const char* name) {
    if (py::isinstance<py::str>(value) || py::isinstance<py::bytes>(value) || py::hasattr(value, "__fspath__"))
        return {value};
    if (!py::isinstance<py::iterable>(value)) wrong_type(value, name, "a stream name or a list of them");
    std::vector<py::object> names;
    for (const py::handle item : value) names.push_back(py::reinterpret_borrow<py::object>(item));
    return names;
}

}  // namespace quorvel::python
