/*
 * Turns Python arguments into play options, builds a player from them and runs it on a second
 * thread. The two threads share three members: stop_ carries the request to end, while failure_
 * and then done_ carry the result back. wait() polls done_, joins the thread and raises its
 * failure in the calling thread, where the interpreter lock is held. play() repeats short waits,
 * so that signals and the caller's stop object are looked at in between.
 */
#include "playing.h"

#include <chrono>
#include <cmath>
#include <stdexcept>

#include "arguments.h"
#include "opening.h"
#include "python_types.h"
#include "stream_error.h"

namespace quorvel::python {

namespace {

// Bounds how long play() goes without looking at signals or the stop object; wait() receives it as
// 0.05 seconds.
constexpr auto CHECK_INTERVAL = std::chrono::milliseconds(50);

playback::play_options options_of(const py::object& path, const play_arguments& a) {
    playback::play_options o;
    o.path = stream_name_of(path, "path");
    if (!a.streams.is_none())
        for (const py::object& s : stream_names_argument(a.streams, "streams"))
            o.streams.push_back(stream_name_of(s, "streams"));
    o.directory = stream_name_of(a.directory, "directory");
    if (!a.rename.is_none()) {
        if (!py::isinstance<py::dict>(a.rename))
            throw py::type_error("rename must be a dict {recorded name: local stream}, not " + type_name(a.rename));
        for (const auto& [recorded, local] : py::reinterpret_borrow<py::dict>(a.rename)) {
            std::string name = stream_name_of(py::reinterpret_borrow<py::object>(local), "rename");
            // Needs o.directory set above: with "/tmp", a local name "eeg" becomes "/tmp/eeg",
            // while one that holds a slash is kept.
            if (name.find('/') == std::string::npos) name = o.directory + "/" + name;
            o.renames.push_back({stream_name_of(py::reinterpret_borrow<py::object>(recorded), "rename"), name});
        }
    }
    o.speed = seconds_argument(a.speed, "speed");
    // None comes back from seconds_argument() as a negative number, which wait() takes as no limit
    // but a speed cannot use.
    if (o.speed < 0) throw py::value_error("speed must be a number of 0 or more, not None");
    o.loop = flag_argument(a.loop, "loop");
    // None is caught before the conversion, so an open bound stays unset instead of becoming a
    // negative time.
    const auto bound = [](const py::object& v, const char* name) -> std::optional<double> {
        if (v.is_none()) return std::nullopt;
        return seconds_argument(v, name);
    };
    o.from = bound(a.start, "start");
    o.to = bound(a.end, "end");
    if (o.from && o.to && *o.to < *o.from) throw py::value_error("end must not come before start");
    o.paused = flag_argument(a.paused, "paused");
    o.lossless = flag_argument(a.lossless, "lossless");
    o.force = flag_argument(a.force, "force");
    return o;
}

// Rethrows the stored exception to choose the Python error by its C++ type; a type with no handler
// passes through unchanged. The caller must hold the interpreter lock.
[[noreturn]] void raise_failure(const std::exception_ptr& failure, const std::string& path) {
    try {
        std::rethrow_exception(failure);
    } catch (const stream_error& e) {
        raise_os_error(e.code, e.what(), path);
    } catch (const std::invalid_argument& e) {
        throw py::value_error(e.what());
    } catch (const std::runtime_error& e) {
        throw py::value_error(e.what());
    }
}

py::dict dict_of(const playback::play_status& s) {
    py::list streams;
    for (const playback::stream_summary& stream : s.streams) {
        py::dict d;
        d["recorded"] = stream.recorded;
        d["stream"] = stream.local;
        d["samples"] = stream.samples;
        d["events"] = stream.events;
        d["events_not_played"] = stream.events_not_played;
        streams.append(d);
    }
    py::dict d;
    d["position"] = s.position;
    d["start"] = s.start;
    d["end"] = s.end;
    d["speed"] = s.speed;
    d["paused"] = s.paused;
    d["finished"] = s.finished;
    d["lap"] = s.lap;
    d["samples"] = s.samples;
    d["lag"] = s.lag;
    d["lateness_p99"] = s.lateness_p99;
    d["lateness_worst"] = s.lateness_worst;
    d["scheduled"] = s.scheduled;
    d["reader_waits"] = s.reader_waits;
    d["streams"] = streams;
    return d;
}

}  // namespace

player_object::player_object(const py::object& path, const play_arguments& arguments) {
    const playback::play_options options = options_of(path, arguments);
    path_ = options.path;
    {
        // Declared outside the scope that releases the lock: a Python error may only be raised
        // once the lock is held again.
        std::exception_ptr failure;
        {
            py::gil_scoped_release released;
            try {
                player_ = std::make_unique<playback::player>(options);
            } catch (...) {
                failure = std::current_exception();
            }
        }
        if (failure) raise_failure(failure, path_);
    }
    thread_ = std::thread([this] {
        try {
            player_->run(stop_);
        } catch (...) {
            // An exception that left the thread's function would end the whole process.
            failure_ = std::current_exception();
        }
        // Stored last, with release order, so whoever reads done_ as true also sees failure_.
        done_.store(true, std::memory_order_release);
    });
}

player_object::~player_object() {
    // Destroying a thread that is still joinable terminates the process, so it is told to stop and
    // then joined.
    stop_.store(true);
    if (thread_.joinable()) {
        py::gil_scoped_release released;
        thread_.join();
    }
}

void player_object::join() {
    if (!thread_.joinable()) return;
    py::gil_scoped_release released;
    thread_.join();
}

void player_object::pause() { player_->pause(); }
void player_object::resume() { player_->resume(); }

void player_object::seek(const py::object& seconds) {
    const double at = seconds_argument(seconds, "seconds");
    if (at < 0) throw py::value_error("seconds must be a number of 0 or more, not None");
    player_->seek(at);
}

void player_object::stop() {
    // Does not raise a failure of the thread; that is left to wait().
    stop_.store(true);
    join();
}

// A timeout of 0 only looks at done_ without sleeping; a negative one becomes 1e9 seconds, over 31
// years.
bool player_object::wait(const py::object& timeout) {
    const double seconds = seconds_argument(timeout, "timeout");
    {
        py::gil_scoped_release released;
        const auto until =
            std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds < 0 ? 1e9 : seconds);
        while (!done_.load(std::memory_order_acquire) && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    if (!done_.load(std::memory_order_acquire)) return false;
    join();
    // Raised once; later calls just return true.
    if (failure_ && !raised_) {
        raised_ = true;
        raise_failure(failure_, path_);
    }
    return true;
}

py::dict player_object::status() const { return dict_of(player_->status()); }

py::dict play(const py::object& path, const play_arguments& arguments, const py::object& stop) {
    if (!stop.is_none() && !py::hasattr(stop, "is_set"))
        throw py::type_error("stop must have is_set() (a threading.Event), or be None");
    player_object player(path, arguments);
    const py::float_ interval(std::chrono::duration<double>(CHECK_INTERVAL).count());
    while (!player.wait(interval)) {
        if (PyErr_CheckSignals() != 0) {
            // The pending exception belongs to this thread's state and survives the lock being
            // released in the join.
            player.stop();
            throw py::error_already_set();  // KeyboardInterrupt, the streams left whole
        }
        // stop() has joined the thread, so the next wait() returns at once, or raises its failure.
        if (!stop.is_none() && stop.attr("is_set")().cast<bool>()) player.stop();
    }
    return player.status();
}

}  // namespace quorvel::python
