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
#include <optional>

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
        // Released while it lives: however the wait ends, a return or an
        // exception, the lock is taken back.
        std::optional<pybind11::gil_scoped_release> released(std::in_place);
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
            if (signal_check_due(got == data_wait::interrupted)) {
                released.reset();  // Python's handlers run with the lock held
                if (PyErr_CheckSignals() != 0) throw pybind11::error_already_set();
                released.emplace();
            }
        }
        return outcome;
    }

    // Records the main thread; called once when the module loads.
    static void remember_main_thread();

private:
    // Whether to run Python's signal handlers now: on the main thread, when
    // it is time to look again, or at once when a signal INTERRUPTED the
    // sleep. Runs without the lock.
    bool signal_check_due(bool interrupted);

    bool zero_timeout_ = false;
    bool main_thread_ = false;
    std::chrono::steady_clock::time_point deadline_;
    std::chrono::steady_clock::time_point next_signal_check_;
};

}  // namespace quorvel::python
