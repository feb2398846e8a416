// quorvel.play() and quorvel.Player: the player of `quorvel play`, run in
// this process on a thread of its own, the interpreter lock released.
#pragma once

#include <atomic>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>

#include <pybind11/pybind11.h>

#include "playback.h"

namespace quorvel::python {

namespace py = pybind11;

// What Player() and play() take besides the path, as Python gave them.
struct play_arguments {
    py::object streams = py::none();  // a name or a list of them
    py::object rename = py::none();   // a dict {recorded: local}
    py::object speed = py::float_(1.0);
    py::object loop = py::bool_(false);
    py::object start = py::none(), end = py::none();
    py::object directory = py::str("/tmp");
    py::object paused = py::bool_(false);
    py::object lossless = py::bool_(false);
    py::object force = py::bool_(false);
};

class player_object {
public:
    // Reads PATH, makes and declares its streams, and starts playing (with
    // paused: waits for resume()). Every argument is checked first.
    player_object(const py::object& path, const play_arguments& arguments);
    ~player_object();

    void pause();
    void resume();
    void seek(const py::object& seconds);
    // Stops playing and waits for the thread; the streams stay.
    void stop();
    // Waits for the end (None: as long as it takes); whether it ended. A
    // failure of the player's thread is raised here.
    bool wait(const py::object& timeout);
    py::dict status() const;
    bool finished() const { return done_.load(std::memory_order_acquire); }

private:
    void join();
    std::unique_ptr<playback::player> player_;
    std::string path_;
    std::atomic<bool> stop_{false}, done_{false};
    std::exception_ptr failure_;
    bool raised_ = false;
    std::thread thread_;
};

// play(): a Player waited for, Ctrl-C stopping it (then KeyboardInterrupt)
// and STOP, an object with is_set(), too. Returns the summary.
py::dict play(const py::object& path, const play_arguments& arguments, const py::object& stop);

}  // namespace quorvel::python
