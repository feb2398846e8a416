/*
 * Runs a recording inside the Python process and returns its totals as a dict. record first
 * converts and checks its arguments on the calling thread, so that a bad argument or a missing
 * local stream raises before the recorder starts. The recorder then works on a second thread that
 * touches no Python object, while the calling thread wakes at intervals to look for signals and at
 * the caller's stop object. The two share one flag that asks for the end and one that reports it;
 * the result and any exception are read only after the join.
 */
#include "in_process_recording.h"

#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <exception>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <thread>

#include "arguments.h"
#include "opening.h"
#include "python_types.h"
#include "recording.h"
#include "stream_error.h"
#include "uadmmf.h"
#include "xdf_writer.h"

namespace quorvel::python {

namespace {

// Bounds how late a Ctrl-C or a set stop object is noticed: about this long, plus one 5 ms sleep.
constexpr auto CHECK_INTERVAL = std::chrono::milliseconds(50);

// SOURCE as quorvel record takes a stream's name: its backing file NAME.#
// names NAME, and a name without a slash is the stream of that name in /tmp.
std::string local_stream_of(std::string source) {
    constexpr std::string_view BACKING_SUFFIX = ".#";
    // The strict comparison leaves a name that is nothing but the suffix whole. "cam.#" becomes
    // "/tmp/cam", and "/data/cam.#" becomes "/data/cam".
    if (source.size() > BACKING_SUFFIX.size() && source.ends_with(BACKING_SUFFIX))
        source.resize(source.size() - BACKING_SUFFIX.size());
    return source.find('/') == std::string::npos ? "/tmp/" + source : source;
}

// FileNotFoundError naming the backing file of STREAM when there is none:
// nothing is recorded, nothing created.
void require_stream(const std::string& stream) {
    const std::string file = TUSEMMAPRINGBUF::backing_file_of(TUSEMMAPRINGBUF::stream_name(stream.c_str()));
    struct stat st {};
    // lstat does not follow a symbolic link, so a dangling one counts as present. Errors other
    // than ENOENT, such as a directory that may not be searched, raise nothing here.
    if (::lstat(file.c_str(), &st) != 0 && errno == ENOENT)
        raise_os_error(ENOENT, "there is no stream " + stream + " (quorvel.streams() lists those of a directory)",
                       file);
}

// Creates Python objects, so it runs on the calling thread with the interpreter lock held, after
// the recorder has ended. The list keeps the order of the result's streams.
py::dict summary(const recorder::record_result& result, const std::string& path) {
    py::list streams;
    for (const recorder::stream_progress& s : result.streams) {
        py::dict d;
        d["stream"] = s.stream;
        d["samples"] = s.samples;
        d["events"] = s.events;
        d["keep_alives_skipped"] = s.keep_alives_skipped;
        d["other_layout"] = s.other_layout;
        d["lost"] = s.lost;
        streams.append(d);
    }
    py::dict out;
    out["path"] = path;
    out["file_bytes"] = result.file_bytes;
    out["seconds"] = result.seconds;
    out["streams"] = streams;
    return out;
}

}  // namespace

py::dict record(const py::object& path, const py::object& sources, const py::object& duration,
                const py::object& sync_interval, const py::object& buffer_mb, const py::object& keep_alives,
                const py::object& force, const py::object& stop, const py::object& append, const py::object& session) {
    recorder::record_options options;
    options.path = stream_name_of(path, "path");
    // A str with "://" is a publisher's address; anything else a stream name.
    const auto add_source = [&](const py::object& source) {
        // Bytes and path-like objects skip this test and are always taken as local stream names.
        if (py::isinstance<py::str>(source)) {
            std::optional<recorder::remote_address> remote;
            try {
                remote = recorder::remote_address_of(source.cast<std::string>());
            } catch (const std::invalid_argument& e) {
                throw py::value_error(e.what());
            }
            if (remote) {
                options.remotes.push_back(*remote);
                return;
            }
        }
        options.streams.push_back(local_stream_of(stream_name_of(source, "sources")));
    };
    for (const py::object& source : stream_names_argument(sources, "sources")) add_source(source);
    // Read ahead of the other flags because the test for an empty source list depends on it:
    // without sources a call is accepted only when appending.
    options.append = flag_argument(append, "append");
    // Covers local streams only; remote addresses are not checked at this point.
    for (const std::string& stream : options.streams) require_stream(stream);
    if (options.streams.empty() && options.remotes.empty() && !options.append)
        throw py::value_error("sources names no stream");
    const double seconds = seconds_argument(duration, "duration");
    // None arrives as -1 and is passed on as 0, which stands for no limit. A 0 given by the caller
    // would therefore record without end, so it is refused.
    options.duration = seconds < 0 ? 0 : seconds;
    if (seconds == 0) throw py::value_error("duration must be above 0, or None to record until stopped");
    options.sync_interval = seconds_argument(sync_interval, "sync_interval");
    // None is refused here too, since it arrives as -1.
    if (options.sync_interval < 0.01) throw py::value_error("sync_interval must be at least 0.01 s");
    // Megabytes to bytes: 1 gives 1048576, and the upper limit 65536 gives 2**36, which needs the
    // 64-bit type.
    options.buffer_bytes = static_cast<uint64_t>(integer_argument(buffer_mb, "buffer_mb", 1, 65536)) << 20;
    options.keep_alives = flag_argument(keep_alives, "keep_alives");
    options.replace = flag_argument(force, "force");
    if (options.replace && options.append)
        throw py::value_error("append goes on with path, force replaces it: give one");
    options.session = text_argument(session, "session");
    if (!stop.is_none() && !py::hasattr(stop, "is_set"))
        throw py::type_error("stop must have is_set() (a threading.Event), or be None");

    std::atomic<bool> stopping{false}, done{false};
    recorder::record_result result;
    std::exception_ptr failure;
    bool interrupted = false;
    {
        std::thread worker([&] {
            try {
                result = recorder::record(options, stopping);
            } catch (...) {
                // An exception that left the thread's function would end the process, so it is
                // kept and raised again on the calling thread.
                failure = std::current_exception();
            }
            // Set last, after success and failure alike; without it the calling thread would wait
            // for ever.
            done.store(true, std::memory_order_release);
        });
        // The interpreter lock is taken back only to look for a signal and
        // at STOP, every CHECK_INTERVAL.
        while (!done.load(std::memory_order_acquire)) {
            {
                py::gil_scoped_release released;
                const auto until = std::chrono::steady_clock::now() + CHECK_INTERVAL;
                // Sleeps in short steps so that a recording that ends early is noticed within
                // about 5 ms, not after the whole interval.
                while (!done.load(std::memory_order_acquire) && std::chrono::steady_clock::now() < until)
                    std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
            // Once a stop is asked for, the loop only waits for the recorder to finish its work.
            // Nothing more is asked of Python, which matters after a signal: its exception is
            // still pending in this thread and is picked up after the join.
            if (stopping.load()) continue;
            if (PyErr_CheckSignals() != 0) {
                interrupted = true;
                stopping.store(true);
                continue;
            }
            if (!stop.is_none() && stop.attr("is_set")().cast<bool>()) stopping.store(true);
        }
        worker.join();
    }
    // Comes before the recorder's own failure, so an interrupt wins when both happened.
    if (interrupted) throw py::error_already_set();  // KeyboardInterrupt, the file finished
    if (failure) {
        try {
            // Types without a handler below leave this function as they are.
            std::rethrow_exception(failure);
        } catch (const recorder::recording_stopped& e) {
            raise_os_error(e.code(), e.what(), options.path);
        } catch (const xdf::file_error& e) {
            raise_os_error(e.code(), e.what(), options.path);
        } catch (const stream_error& e) {
            raise_os_error(e.code, e.what(), "");
        }
    }
    return summary(result, options.path);
}

}  // namespace quorvel::python
