// The extension module quorvel._quorvel: what the package `quorvel` offers,
// bound for Python. The classes live in reader.cpp and writer.cpp; this file
// gives them their Python names, arguments and documentation.
#include <pybind11/pybind11.h>

#include "arguments.h"
#include "in_process_recording.h"
#include "playing.h"
#include "posix/ummfposix.h"
#include "python_types.h"
#include "reader.h"
#include "snapshot.h"
#include "waiting.h"
#include "writer.h"

namespace py = pybind11;
using namespace pybind11::literals;
using quorvel::python::integer_argument;
using quorvel::python::marker_iterator;
using quorvel::python::reader;
using quorvel::python::writer;

namespace {

// Reader.read() and Writer.write() are bound by hand: pybind11's general
// dispatch costs more than the read or the write itself. Each takes its
// arguments as pybind11 would, and turns C++ exceptions into Python ones.

// The C++ object of SELF. The method descriptor has checked that SELF is an
// instance of the class, and an instance of it holds exactly one value.
template <class T>
T& value_of(PyObject* self) {
    // The cast holds because pybind11 lays out instances of its own classes as detail::instance.
    // On an object of another type it would read foreign memory, so this belongs in methods whose
    // descriptor has already checked SELF. The result refers into the Python object and is valid
    // while that object lives.
    auto* instance = reinterpret_cast<py::detail::instance*>(self);
    auto* value = static_cast<T*>(instance->get_value_and_holder().value_ptr());
    // An instance can exist without its C++ value, for example one made by Reader.__new__(Reader)
    // with no __init__ run. The slot then holds null, and this turns what would be a null
    // dereference into a TypeError.
    if (value == nullptr) throw py::type_error("__init__() of the base class was never called");
    return *value;
}

// Sorts positional ARGS and keywords into VALUES, one per name in NAMES
// (those not given keep what VALUES held).
template <size_t N>
void take_arguments(const char* function, const char* const (&names)[N], PyObject* const* args, Py_ssize_t nargs,
                    PyObject* kwnames, PyObject* (&values)[N]) {
    // Checked before the copy below, which would otherwise run past the N slots of VALUES. N is
    // unsigned and nargs signed, hence the cast.
    if (nargs > static_cast<Py_ssize_t>(N))
        throw py::type_error(std::string(function) + "() takes at most " + std::to_string(N) + " arguments");
    // These are borrowed pointers: no reference count changes here, so VALUES may be used while
    // the caller's argument array is alive, that is, during this one call.
    for (Py_ssize_t i = 0; i < nargs; ++i) values[i] = args[i];
    // The interpreter passes null, not an empty tuple, when a call has no keywords.
    const Py_ssize_t keywords = kwnames != nullptr ? PyTuple_GET_SIZE(kwnames) : 0;
    for (Py_ssize_t k = 0; k < keywords; ++k) {
        PyObject* keyword = PyTuple_GET_ITEM(kwnames, k);
        size_t i = 0;
        while (i < N && PyUnicode_CompareWithASCIIString(keyword, names[i]) != 0) ++i;
        // Two cases share this error: i == N means that no name matched, and i < nargs that a
        // positional argument already filled the slot. In read(1.0, timeout=2.0) nargs is 1 and
        // "timeout" is found at i = 0, so the call is refused instead of the second value
        // replacing the first.
        if (i == N || static_cast<Py_ssize_t>(i) < nargs)
            throw py::type_error(std::string(function) + "() got an unexpected or repeated keyword argument " +
                                 py::repr(keyword).cast<std::string>());
        // The fastcall convention puts keyword values straight after the positional ones, in the
        // order of kwnames. For write(x, timestamp_ms=5), nargs is 1 and k is 0, so args[1], the
        // 5, goes to values[2], while values[1] keeps its default.
        values[i] = args[nargs + k];
    }
}

// Runs CALL, which returns a py::object, and gives its result in the form a C method must have: a
// new reference, or null with a Python error set. Without the catches an exception would unwind
// into the interpreter's C frames.
template <class Call>
PyObject* translated(Call&& call) {
    // The order of the handlers matters: error_already_set and builtin_exception both derive from
    // std::exception, so with the general handler first, each TypeError or ValueError would come
    // out as a RuntimeError.
    try {
        // release() gives up ownership without lowering the reference count, which is the new
        // reference the interpreter expects. With ptr() alone the temporary would drop that
        // reference on its way out.
        return call().release().ptr();
    } catch (py::error_already_set& e) {
        // The exception carries a Python error that was fetched from the interpreter; restore()
        // puts it back with its type, value and traceback, so Python code sees the original one.
        e.restore();
    } catch (const py::builtin_exception& e) {
        // Covers pybind11's own exception classes, such as the py::type_error thrown by
        // take_arguments and value_of; set_error() raises the Python type that belongs to the
        // class.
        e.set_error();
    } catch (const std::exception& e) {
        // Coarser than pybind11's dispatcher, which maps some standard exceptions to types of
        // their own (std::invalid_argument to ValueError). A function called through here has to
        // throw a py:: exception to get a specific Python type.
        PyErr_SetString(PyExc_RuntimeError, e.what());
    }
    // Reached from the handlers alone, each of which has set an error. Null without an error set
    // would make the interpreter raise SystemError.
    return nullptr;
}

// The parameters follow the METH_FASTCALL | METH_KEYWORDS convention stated in read_method: NARGS
// counts the positional values alone, and the keyword values lie behind them in ARGS.
PyObject* read_fast(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return translated([&] {
        // NAMES and VALUES must have the same length: take_arguments deduces N from both, so a new
        // argument added to one of them alone does not compile.
        static const char* const names[] = {"timeout"};
        PyObject* values[] = {Py_None};
        take_arguments("read", names, args, nargs, kwnames, values);
        // Borrowing adds a reference, which the temporary py::object gives back when it is
        // destroyed. Stealing would give back one that was never taken and free the caller's
        // object too early.
        return value_of<reader>(self).read(py::reinterpret_borrow<py::object>(values[0]));
    });
}

// The writing counterpart of read_fast. Arguments are sorted and the event converted before the
// writer is looked up, so a bad keyword or event code raises before write() is entered.
PyObject* write_fast(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return translated([&]() -> py::object {
        static const char* const names[] = {"items", "event", "timestamp_ms"};
        // The null default of event means "not given" and becomes 0 below. None could not serve
        // for that: an explicit event=None is handed to integer_argument like any other value,
        // whereas for items and timestamp_ms None is itself a meaningful choice.
        PyObject* values[] = {Py_None, nullptr, Py_None};
        take_arguments("write", names, args, nargs, kwnames, values);
        // The bounds passed are exactly those of int32_t, the type the result is narrowed to.
        // Widening one without the other would let the cast change an event code.
        const auto event =
            values[1] != nullptr ? static_cast<int32_t>(integer_argument(values[1], "event", INT32_MIN, INT32_MAX)) : 0;
        value_of<writer>(self).write(py::reinterpret_borrow<py::object>(values[0]), event,
                                     py::reinterpret_borrow<py::object>(values[2]));
        return py::none();
    });
}

// The first line, up to the "--" and the blank line, follows CPython's convention for text
// signatures: inspect.signature() reads it, and __doc__ shows only what comes after. Changing that
// shape loses the signature. Name and default repeat what read_fast does and have to be changed
// along with it.
constexpr const char* read_doc = R"doc(read($self, /, timeout=None)
--

read(timeout=None) -> Sample | None

The next sample, as a Sample (number, receive_ms, origin_ms, event, items);
items is a numpy array of the header's item count, of the type Header.format
names: the format the stream's description states (float32, int8, int16,
int32), or, without one, by the item size (4: int32, 2: int16, 1: uint8). In
a text stream (format 'string') items is the sample's text, a str (bytes
that are no UTF-8 read as U+FFFD, with a UnicodeWarning). A sample of
another item count or size than the header's is read by its own, with a
LayoutWarning.

timeout  None: wait as long as it takes. 0: never wait. Otherwise the most
         seconds to wait (an int or a float >= 0). Returns None when it
         passes with nothing to read, or when another thread closed the
         reader meanwhile.

Raises TypeError for a timeout that is no number, ValueError for a negative
one, ValueError when the reader is closed.)doc";

// Opens with a text signature too. It states event=0 although write_fast starts from null, since
// the two come to the same for a caller; the order of the names is that of the names array there,
// which decides the positional order.
constexpr const char* write_doc = R"doc(write($self, /, items=None, event=0, timestamp_ms=None)
--

write(items=None, event=0, timestamp_ms=None) -> None

Writes one sample. The receive time is now.

items         a sequence or numpy array of the stream's item count, of
              integers that fit its item type; None: all 0.
event         the event code: an integer (int, numpy integer) in
              -2**31 .. 2**31 - 1.
timestamp_ms  the origin time, milliseconds of now_ms(): an integer in
              0 .. 2**32 - 1; None: now.

Raises TypeError for an argument of the wrong type (a float timestamp or
event, items that are no integers), ValueError for one outside its range or
items of the wrong shape; nothing is written then.)doc";

// The cast goes through void (*)() because the function has four parameters and PyCFunction two; a
// direct cast draws a compiler warning. The flags tell the interpreter the real signature, so they
// and the parameters of write_fast must change together.
PyMethodDef write_method = {"write", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(write_fast)),
                            METH_FASTCALL | METH_KEYWORDS, write_doc};

// The descriptor made from this entry keeps a pointer to it instead of a copy, so it needs static
// storage. As a local of the module's init function it would dangle once the import is done.
PyMethodDef read_method = {"read", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(read_fast)),
                           METH_FASTCALL | METH_KEYWORDS, read_doc};

// Attaches a hand-bound method to a class pybind11 has made. The descriptor remembers the class
// and refuses a SELF of another type before the function runs, which is the check value_of relies
// on.
void add_method(const py::object& cls, PyMethodDef& method) {
    PyObject* descriptor = PyDescr_NewMethod(reinterpret_cast<PyTypeObject*>(cls.ptr()), &method);
    // PyDescr_NewMethod has set the Python error already; this exception picks it up and carries
    // it out of the module's init.
    if (descriptor == nullptr) throw py::error_already_set();
    // The new descriptor is a reference owned here, so it is stolen; the class takes its own when
    // the attribute is set, and the temporary then drops this one.
    cls.attr(method.ml_name) = py::reinterpret_steal<py::object>(descriptor);
}

// pybind11's generated signatures are switched off below, so the first line is the one place where
// help() shows the constructor's arguments. It has to follow the py::init of Reader by hand.
constexpr const char* reader_doc = R"doc(Reader(name, *, create=False)

Reads one stream from its own reader slot. Opening claims the lowest free
slot of the sixteen, starting at the head: a new reader sees the samples
written after it opened. Its header is read here and again whenever a writer
edits it (see .header), before the next sample is read: a reader opened
before its writer declared the items reads them as declared.

name    the stream name, e.g. "/tmp/MarkerStream" (str, bytes or
        os.PathLike); its backing file is name + ".#".
create  False (the default): a stream that does not exist raises
        FileNotFoundError and nothing is created. True: create it. A bool
        (or 0 or 1).

Raises TypeError or ValueError for an argument it cannot take, OSError when the stream cannot be opened (EBUSY: all sixteen slots are
held by live readers) and HeaderError when its header cannot be read.

Iterating yields Samples, waiting as long as it takes; use it as a context
manager, or call close(), to give the slot back. A reader belongs to one
thread at a time; close() from another thread ends a wait in progress.

Losses: when the writer laps this reader (it falls 4096 samples behind) the
samples in between are gone. The next read reports them as a LossWarning and
counts them in .lost (and copies torn by the writer in .torn).

Layouts: a sample that stored another item count or size than the header
says is read by its own count where that fits (read()), or into the header's
width (read_chunk()), and reported as a LayoutWarning.

Waiting releases the interpreter lock: other Python threads keep running.
A wait spins for about 20 us, then sleeps until a writer moves the stream's
head (writers wake sleeping readers), each sleep at most a pause that doubles
from 50 us to 10 ms; Ctrl-C ends a wait on the main thread with
KeyboardInterrupt.)doc";

// The first line has to follow the py::init of Writer by hand, as for Reader. The item limit in
// numbers: 2560 bytes hold 640 items of 4 bytes, 1280 of 2 bytes or 2560 of 1 byte.
constexpr const char* writer_doc =
    R"doc(Writer(name, *, items=0, item_size=None, rate=None, format=None, labels=None, units=None, type=None, source_id=None, event_labels=None)

Writes samples into a stream, creating it if it does not exist, and sets its
header to ITEMS data items of ITEM_SIZE bytes per sample and, unless RATE is
None, to RATE samples per second (a new stream starts with 50). Every sample
is one 2604-byte record. With any of format, labels, units, type, source_id
and event_labels the header also gets the stream's description, in the same edit,
so that a reader sees the layout and its meaning together.

name       the stream name (str, bytes or os.PathLike).
items      data items per sample: an integer, 0 .. 2560 / item_size.
item_size  bytes per item: 1, 2 or 4 (uint8, int16 or int32 items without a
           format). None: the format's size, or 4.
rate       samples per second: an integer 0 .. 2**31 - 1, or a float with a
           whole value (500.0); 0 declares an irregular stream. None keeps
           the rate the header has.
format     what the items are: 'int8', 'int16', 'int32' or 'float32' (or a
           numpy type of one of them, numpy.float32); write() then takes
           items of that type (floats for 'float32'). 'string': a text
           marker stream, ITEMS the longest text in UTF-8 bytes (0: 2560);
           write() takes a str, write_chunk() a sequence of str.
labels     a sequence of str, one label per item (channel names).
units      a sequence of str, one unit per item, or one str for every item.
type       the stream type, a str such as 'EEG' or 'Markers'.
source_id  a str that identifies the device or program behind the stream.
event_labels  a mapping of event codes (non-zero 32-bit integers) to str:
           what each code of the stream's markers stands for ({1: 'go'}).

Writes go through the stream's writer lock, so a Writer can share a stream
with other writers: the marker module, `quorvel mark`, another Writer.

Raises TypeError for an argument of the wrong type, ValueError for one out of
range (a negative rate, item_size 3, more items than fit, labels of another
count than items, an unknown format) before anything is opened; OSError when
the stream cannot be opened, HeaderError when its header cannot be set (a
description too long for the header's 8063 bytes is refused whole, never
cut).)doc";

}  // namespace

// Runs when the module is first imported. The name must equal that of the extension file, since
// the interpreter looks for an init function of that name, and an exception that leaves the body
// makes the import fail with ImportError.
PYBIND11_MODULE(_quorvel, m) {
    m.doc() = "The compiled part of the quorvel package; import quorvel instead.";
    // Each docstring opens with the call as Python code writes it; pybind11's
    // own line would show every argument as an object.
    py::options options;
    // The setting applies to functions bound while the options object exists, and its destructor
    // restores the earlier state. It therefore has to stand before the first def and in the scope
    // of the whole body.
    options.disable_function_signatures();
    m.attr("__version__") = QUORVEL_VERSION;
    quorvel::python::add_types(m);
    // Executes on the thread that performs the import, so that is the thread this call sees.
    quorvel::python::waiter::remember_main_thread();

    // No constructor is bound, so Python code gets a MarkerIterator from Reader.markers() and
    // cannot build one itself. __iter__ takes and returns the Python object, so that iter(it) is
    // it, as the iterator protocol asks.
    py::class_<marker_iterator>(m, "MarkerIterator",
                                "What Reader.markers() returns: yields (time_ms, event) for each marker.")
        .def("__iter__", [](py::object self) { return self; })
        .def("__next__", &marker_iterator::next);

    // Kept in a variable because read() is attached to the class further down. The constructor
    // takes plain objects, so pybind11 converts nothing and the class itself judges the arguments;
    // kw_only makes Reader("x", True) a TypeError.
    py::class_<reader> reader_class(m, "Reader", reader_doc);
    reader_class.def(py::init<const py::object&, const py::object&>(), "name"_a, py::kw_only(), "create"_a = false)
        .def("read_chunk", &reader::read_chunk, "max_samples"_a = py::none(), "timeout"_a = 0.0,
             R"doc(read_chunk(max_samples=None, timeout=0.0) -> Chunk

Every sample there is to read (at most max_samples), in one pass, as a Chunk
of numpy arrays: numbers (uint64), receive_ms and origin_ms (uint32), events
(int32) and items (2-D: one row per sample). Waits up to timeout seconds for
the first sample; the arrays are empty when none came.

max_samples  None: no limit. Otherwise an integer >= 0 (any size: a limit
             above what the ring holds is no limit).
timeout      the most seconds to wait, an int or a float >= 0; None: as
             long as it takes.

Raises TypeError for an argument of the wrong type, ValueError for a negative
one.)doc")
        .def(
            "markers",
            [](py::object self, const py::object& timeout) {
                // Converted when markers() is called, not at the first step of the iteration, so a
                // bad timeout raises at the call that contains it.
                const double seconds = quorvel::python::seconds_argument(timeout, "timeout");
                // The C++ reference points into the Python object SELF and is valid only while
                // that object lives, which is why the iterator is given both.
                return marker_iterator(self, self.cast<reader&>(), seconds);
            },
            "timeout"_a = py::none(),
            R"doc(markers(timeout=None) -> iterator of (time_ms, event)

Yields (origin_ms, event) for each sample whose event is not 0 and skips the
rest (the keep-alive samples of the marker stream). Ends when timeout
seconds (an int or a float >= 0) pass without a marker; None: never ends.)doc")
        .def("close", &reader::close,
             "Gives the reader slot back and unmaps the stream. Further reads raise ValueError; closing again "
             "does nothing.")
        .def("__iter__", [](py::object self) { return self; })
        .def("__next__",
             [](reader& r) {
                 // Calls the C++ read() directly, so a Python subclass that overrides read() does
                 // not change what iteration yields. With None as the timeout the wait has no
                 // limit; by the documentation of read(), None then comes back when another thread
                 // closed the reader.
                 py::object sample = r.read(py::none());
                 // Turns that None into the end of a for loop; returned as it is, it would be
                 // yielded as if it were a sample.
                 if (sample.is_none()) throw py::stop_iteration();
                 return sample;
             })
        .def("__enter__", [](py::object self) { return self; })
        .def("__exit__", [](reader& r, const py::args&) { r.close(); })
        .def_property_readonly("name", &reader::name, "The stream name as opened.")
        .def_property_readonly(
            "header", &reader::header,
            "The stream's Header as it is now: read again after every edit, it is the one the next sample "
            "is read by.")
        .def_property_readonly("slot", &reader::slot, "The reader slot this reader holds, 0 to 15.")
        .def_property_readonly("lost", &reader::lost,
                               "Samples lost since the reader opened: lapped by the writer, or torn copies "
                               "skipped.")
        .def_property_readonly("torn", &reader::torn, "Of .lost, the copies torn by the writer that were skipped.")
        .def_property_readonly("closed", &reader::closed, "True once close() was called.")
        .def("__repr__", [](const reader& r) {
            // repr() of the name adds quotes and escapes, giving for example <quorvel.Reader
            // '/tmp/MarkerStream' slot 3>. After close() the slot is replaced by "closed".
            return "<quorvel.Reader " + py::repr(py::str(r.name())).cast<std::string>() +
                   (r.closed() ? " closed>" : " slot " + std::to_string(r.slot()) + ">");
        });

    py::class_<writer> writer_class(m, "Writer", writer_doc);
    writer_class
        .def(py::init([](const py::object& name, py::object items, py::object item_size, py::object rate,
                         py::object format, py::object labels, py::object units, py::object type, py::object source_id,
                         py::object event_labels) {
                 // The braces fill description_arguments by position, and all nine values are
                 // py::object, so two swapped ones would still compile and quietly change places.
                 // The order here must be that of its members.
                 return std::make_unique<writer>(
                     name, quorvel::python::description_arguments{std::move(items), std::move(item_size),
                                                                  std::move(rate), std::move(format), std::move(labels),
                                                                  std::move(units), std::move(type),
                                                                  std::move(source_id), std::move(event_labels)});
             }),
             "name"_a, py::kw_only(), "items"_a = 0, "item_size"_a = py::none(), "rate"_a = py::none(),
             "format"_a = py::none(), "labels"_a = py::none(), "units"_a = py::none(), "type"_a = py::none(),
             "source_id"_a = py::none(), "event_labels"_a = py::none())
        .def("write_chunk", &writer::write_chunk, "array"_a, "events"_a = py::none(),
             R"doc(write_chunk(array, events=None) -> int

Writes one sample per row of array (2-D: samples x items, integers that fit
the item type), with the event codes in events (a 1-D sequence of integers
in -2**31 .. 2**31 - 1; None: all 0), all stamped now. For a stream without
items, array may be None and events alone says how many samples. Returns the
number of samples written.

Raises TypeError for values that are no integers, ValueError for values out
of range or arrays of the wrong shape; nothing is written then.)doc")
        .def("close", &writer::close, "Unmaps the stream. Further writes raise ValueError.")
        .def("__enter__", [](py::object self) { return self; })
        .def("__exit__", [](writer& w, const py::args&) { w.close(); })
        .def_property_readonly("name", &writer::name, "The stream name as opened.")
        .def_property_readonly("header", &writer::header, "The stream's Header as this writer set it.")
        .def_property_readonly("closed", &writer::closed, "True once close() was called.")
        .def("__repr__", [](const writer& w) {
            // Same form as for Reader but without a slot, so an open writer reads <quorvel.Writer
            // '/tmp/MarkerStream'>.
            return "<quorvel.Writer " + py::repr(py::str(w.name())).cast<std::string>() +
                   (w.closed() ? " closed>" : ">");
        });

    // read and write are absent from the def chains above and exist in Python through these two
    // calls. They can be made only once the class objects exist, because a descriptor is created
    // for a given type.
    add_method(reader_class, read_method);
    add_method(writer_class, write_method);

    m.def("streams", &quorvel::python::stream_list, "directory"_a = "/tmp",
          R"doc(streams(directory="/tmp") -> list[dict]

One dict per stream whose backing file NAME.# lies in directory (str, bytes
or os.PathLike), sorted by name: what `quorvel list --json` prints (stream,
slots_live, slots_dead, head_node, header_stream_name, sampling_rate). Looks
only: claims no slot. Files that are no stream region are left out.)doc");
    m.def("info", &quorvel::python::stream_info, "name"_a,
          R"doc(info(name) -> dict

Everything about one stream (name: str, bytes or os.PathLike), as
`quorvel info --json` prints it: the backing file, the geometry, the head,
the sixteen reader slots and what the header yields. Looks only: claims no
slot and changes no byte. FileNotFoundError when there is no such stream.)doc");
    // Names are matched to the parameters of record() by position, and as those are all
    // py::object, a swapped pair would compile unnoticed. The defaults become Python objects once,
    // at import, so record() cannot tell them from values passed in. No call_guard is given: the
    // function is entered with the interpreter lock held, as it must be to look at its arguments.
    m.def(
        "record", &quorvel::python::record, "path"_a, "sources"_a, "duration"_a = py::none(), py::kw_only(),
        "sync_interval"_a = 1.0, "buffer_mb"_a = 256, "keep_alives"_a = false, "force"_a = false, "stop"_a = py::none(),
        "append"_a = false, "session"_a = "",
        R"doc(record(path, sources, duration=None, *, sync_interval=1.0, buffer_mb=256, keep_alives=False, force=False, stop=None, append=False, session="") -> dict

Records the streams SOURCES (a name, or a list of names: str, bytes or
os.PathLike; a str "tcp://HOST:PORT[/STREAM]" is a stream of a
`quorvel publish`, or all of its streams) into the XDF file PATH, in this
process, exactly as `quorvel record` does: every sample, the footers with
what was lost, a remote stream's stamps in its publisher's clock with
ClockOffset chunks beside them, the file synced at least every
sync_interval seconds; every stream header names session as its
session_id. Runs until duration
seconds have passed (None: no end), until stop (a threading.Event or
anything with is_set()) is set, or until Ctrl-C on the main thread, which
finishes the file and then raises KeyboardInterrupt. The interpreter lock
is released meanwhile, so a stimulus script can record itself from a
thread. With append, path is a recording to go on with (one a killed
recorder left, or a finished one), as `quorvel record --append` does: each
of its streams of a local stream in sources goes on under its stream id
from the sample after its last recorded one. Returns {"path", "file_bytes", "seconds", "streams": [{"stream",
"samples", "events", "keep_alives_skipped", "other_layout", "lost"}]}. Raises
FileExistsError for an existing path unless force, FileNotFoundError for a
missing stream (nothing is created then), OSError when a publisher does
not publish the stream asked for, OSError (ENOSPC) when the disk fills up (the file keeps every chunk written before), TypeError or
ValueError for an argument it cannot take.)doc");
    // Shared by the Player constructor and play(), so both pack their options alike. The two
    // bindings capture it by value because they outlive this function; a captured reference would
    // dangle after the import.
    const auto play_arguments_of = [](py::object streams, py::object rename, py::object speed, py::object loop,
                                      py::object start, py::object end, py::object directory, py::object paused,
                                      py::object lossless, py::object force) {
        // Filled by position from ten values of one type: the order must match the members of
        // play_arguments, since the compiler cannot notice a swap.
        return quorvel::python::play_arguments{
            std::move(streams), std::move(rename),    std::move(speed),  std::move(loop),     std::move(start),
            std::move(end),     std::move(directory), std::move(paused), std::move(lossless), std::move(force)};
    };
    using quorvel::python::player_object;
    py::class_<player_object>(
        m, "Player",
        R"doc(Player(path, *, streams=None, rename=None, speed=1.0, loop=False, start=None, end=None, directory="/tmp", paused=False, lossless=False, force=False)

Plays the XDF recording PATH back as live streams in this process, on a
thread of its own, exactly as `quorvel play` does: each stream (those named
in streams: the XDF name, the recorded stream name or its last part) is
made again in directory, or under the name rename gives it ({recorded:
local}), with the header, rate, items and description recorded, and its
samples are written at their recorded times divided by speed (0: as fast
as it goes), from start to end (seconds into the recording), again and
again with loop (an event, the lap's number, in directory/PlayMarkers at
the start of every lap). Each sample keeps its original stamp
(TIMESTAMPORIG) and gets a new receive stamp (TIMESTAMPRECV). lossless
never laps a reader that holds a slot. The streams are made and declared
before the constructor returns; it plays at once, or with paused on
resume(). Raises FileNotFoundError for a missing file, OSError (EBUSY) for
a stream that a live writer owns (force replaces it), ValueError for a
file or a name it cannot play.)doc")
        .def(py::init([play_arguments_of](const py::object& path, py::object streams, py::object rename,
                                          py::object speed, py::object loop, py::object start, py::object end,
                                          py::object directory, py::object paused, py::object lossless,
                                          py::object force) {
                 // A new option has to be added in step to this parameter list, the call below,
                 // the names with their defaults, play_arguments_of and the binding of play(). An
                 // exception thrown here leaves the constructor, and Python code gets no Player.
                 return std::make_unique<player_object>(
                     path,
                     play_arguments_of(streams, rename, speed, loop, start, end, directory, paused, lossless, force));
             }),
             "path"_a, py::kw_only(), "streams"_a = py::none(), "rename"_a = py::none(), "speed"_a = 1.0,
             "loop"_a = false, "start"_a = py::none(), "end"_a = py::none(), "directory"_a = "/tmp", "paused"_a = false,
             "lossless"_a = false, "force"_a = false)
        .def("pause", &player_object::pause, "Stops writing where it is; resume() goes on from there.")
        .def("resume", &player_object::resume, "Goes on playing, on a schedule that starts now.")
        .def("seek", &player_object::seek, "seconds"_a,
             "Goes on from that many seconds into the recording (kept within the span played).")
        .def("stop", &player_object::stop, "Stops playing and waits for the player's thread. The streams stay.")
        .def("wait", &player_object::wait, "timeout"_a = py::none(),
             "wait(timeout=None) -> bool: waits for the end of the span (None: as long as it takes) and says whether "
             "it came; raises what stopped the player, if anything did.")
        .def("status", &player_object::status,
             "status() -> dict: position, start and end (seconds into the recording), speed, paused, finished, lap, "
             "samples, lag, lateness_p99 and lateness_worst (seconds late against the schedule), scheduled (the "
             "samples those cover), reader_waits, and streams: [{recorded, stream, samples, events, "
             "events_not_played}].")
        .def_property_readonly("finished", &player_object::finished, "True once the player's thread has ended.")
        .def("__enter__", [](py::object self) { return self; })
        .def("__exit__", [](player_object& p, const py::args&) { p.stop(); });
    // Takes the options of Player plus stop, which is passed on separately because it is no part
    // of play_arguments: a Player is ended by its stop() method, while a caller blocked in play()
    // needs an object that another thread can set.
    m.def(
        "play",
        [play_arguments_of](const py::object& path, py::object streams, py::object rename, py::object speed,
                            py::object loop, py::object start, py::object end, py::object directory, py::object paused,
                            py::object lossless, py::object force, const py::object& stop) {
            return quorvel::python::play(
                path, play_arguments_of(streams, rename, speed, loop, start, end, directory, paused, lossless, force),
                stop);
        },
        "path"_a, py::kw_only(), "streams"_a = py::none(), "rename"_a = py::none(), "speed"_a = 1.0, "loop"_a = false,
        "start"_a = py::none(), "end"_a = py::none(), "directory"_a = "/tmp", "paused"_a = false, "lossless"_a = false,
        "force"_a = false, "stop"_a = py::none(),
        R"doc(play(path, *, streams=None, rename=None, speed=1.0, loop=False, start=None, end=None, directory="/tmp", paused=False, lossless=False, force=False, stop=None) -> dict

Plays PATH as Player does and waits for the end, the interpreter lock
released meanwhile: until the span has played, stop (a threading.Event or
anything with is_set()) is set, or Ctrl-C on the main thread, which stops
the player and raises KeyboardInterrupt. Returns Player.status() at the end.)doc");
    // Because the number wraps at 2**32, a difference between two times has to be taken modulo
    // 2**32: from 4294967290 to 10 it is (10 - 4294967290) % 2**32 = 16 ms, where plain
    // subtraction gives a large negative number.
    m.def("now_ms", &quorvel::timestamp_ms,
          "The library's clock: milliseconds of the machine's monotonic clock, as an unsigned 32-bit number that "
          "wraps after about 49.7 days. Every sample's times are values of it.");
}
