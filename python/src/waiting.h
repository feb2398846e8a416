// How a Python reader waits for a sample that is not there yet: through its
// handle's wait_for_data, which spins briefly and then sleeps on the
// stream's head word until a writer wakes it, so an idle reader costs
// nothing while it sleeps.
//
// The interpreter lock is released for the whole wait, so other Python
// threads run. On the main thread the wait stays interruptible: a signal
// that lands in a sleep ends it early, and in any case the wait takes the
// lock back every few milliseconds to run Python's signal handlers; when one
// raises (Ctrl-C: KeyboardInterrupt), the wait ends with that exception.
#pragma once

#include <algorithm>
#include <chrono>

#include <pybind11/pybind11.h>

#include "uadrtl.h"

namespace quorvel::python {

// How often a wait on the main thread takes the lock back to run Python's
// signal handlers.
inline constexpr std::chrono::nanoseconds SIGNAL_CHECK = std::chrono::milliseconds(20);

// replaced: the stream's file was made anew (data_wait::replaced).
enum class wait_outcome { ready, timed_out, stopped, replaced };

// The part of a wait that runs without the interpreter lock.
class waiter {
public:
    // TIMEOUT in seconds; negative waits without end. Call with the lock held.
    explicit waiter(double timeout);

    // WAIT_FOR(ns) waits at most ns for data, returning a data_wait (the
    // handle's wait_for_data with the caller's stop flag). It runs with the
    // lock released: it must not throw and must not touch Python objects.
    template <class WaitFor>
    wait_outcome wait(WaitFor&& wait_for) {
        const auto first = wait_for(std::chrono::nanoseconds::zero());
        if (first == data_wait::ready) return wait_outcome::ready;
        if (first == data_wait::stopped) return wait_outcome::stopped;
        if (first == data_wait::replaced) return wait_outcome::replaced;
        if (zero_timeout_) return wait_outcome::timed_out;
        released_ = PyEval_SaveThread();
        wait_outcome outcome = wait_outcome::timed_out;
        for (;;) {
            const auto now = std::chrono::steady_clock::now();
            if (now >= deadline_) break;
            // Never past the deadline, nor past the next look at signals.
            const auto length = std::min<std::chrono::nanoseconds>(deadline_ - now, next_signal_check_ - now);
            const data_wait got = wait_for(std::max(length, std::chrono::nanoseconds(1)));
            if (got == data_wait::ready) {
                outcome = wait_outcome::ready;
                break;
            }
            if (got == data_wait::stopped) {
                outcome = wait_outcome::stopped;
                break;
            }
            if (got == data_wait::replaced) {
                outcome = wait_outcome::replaced;
                break;
            }
            // Comes back holding the lock when a handler raised.
            if (signal_raised(got == data_wait::interrupted)) throw pybind11::error_already_set();
        }
        PyEval_RestoreThread(released_);
        return outcome;
    }

    // Records the main thread; called once when the module loads.
    static void remember_main_thread();

private:
    // Runs Python's signal handlers when it is time to (or INTERRUPTED) and
    // this is the main thread. True, with the lock held, when one raised;
    // otherwise the lock stays released.
    bool signal_raised(bool interrupted);

    bool zero_timeout_ = false;
    bool main_thread_ = false;
    std::chrono::steady_clock::time_point deadline_;
    std::chrono::steady_clock::time_point next_signal_check_;
    PyThreadState* released_ = nullptr;
};

}  // namespace quorvel::python
