// How a Python reader waits for a sample that is not there yet. First it
// spins for a few microseconds (a sample that follows closely is taken at
// once), then it sleeps on the stream's head word: a writer that moves the
// head wakes it within microseconds, and an idle reader costs nothing while
// it sleeps. Each sleep lasts at most a pause that doubles from the first to
// the longest: a writer built before writers woke sleepers never wakes
// anybody, and the reader then finds its samples when a pause ends. Once a
// writer has woken the reader, its sleeps start at the longest pause: each
// wake-up costs CPU, and that writer will wake it.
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

#include "posix/ummfposix.h"

namespace quorvel::python {

struct wait_tuning {
    std::chrono::nanoseconds spin = std::chrono::microseconds(20);
    std::chrono::nanoseconds first_pause = std::chrono::microseconds(50);
    std::chrono::nanoseconds longest_pause = std::chrono::milliseconds(10);
    std::chrono::nanoseconds signal_check = std::chrono::milliseconds(20);
};

inline constexpr wait_tuning default_wait_tuning{};

enum class wait_outcome { ready, timed_out, stopped };

// The part of a wait that runs without the interpreter lock.
class waiter {
public:
    // TIMEOUT in seconds; negative waits without end. WRITER_WAKES: the
    // stream's writer has woken this reader before. Call with the lock held.
    explicit waiter(double timeout, bool writer_wakes = false, const wait_tuning& tuning = default_wait_tuning);

    // READY: whether there is something to read. STOPPED: whether to give
    // up (the reader was closed). SLEEP(ns): sleeps at most ns until a
    // writer may have written, returning a word_wait. All three run with the
    // lock released: they must not throw and must not touch Python objects.
    // woke() tells afterwards whether a writer woke the wait.
    template <class Ready, class Stopped, class Sleep>
    wait_outcome wait(Ready&& ready, Stopped&& stopped, Sleep&& sleep) {
        if (ready()) return wait_outcome::ready;
        if (zero_timeout_) return wait_outcome::timed_out;
        released_ = PyEval_SaveThread();
        wait_outcome outcome = wait_outcome::timed_out;
        for (;;) {
            if (ready()) {
                outcome = wait_outcome::ready;
                break;
            }
            if (stopped()) {
                outcome = wait_outcome::stopped;
                break;
            }
            const auto now = std::chrono::steady_clock::now();
            if (now >= deadline_) break;
            if (now < spin_end_) {
                cpu_relax();
                continue;
            }
            // Never past the deadline, nor past the next look at signals.
            const auto length = std::min({next_pause_, deadline_ - now, next_signal_check_ - now});
            next_pause_ = std::min(next_pause_ * 2, tuning_.longest_pause);
            const word_wait slept = sleep(static_cast<int64_t>(length.count()));
            woke_ |= slept == word_wait::woken;
            const bool interrupted = slept == word_wait::interrupted;
            // Comes back holding the lock when a handler raised.
            if (signal_raised(interrupted)) throw pybind11::error_already_set();
        }
        PyEval_RestoreThread(released_);
        return outcome;
    }

    bool woke() const { return woke_; }

    // Records the main thread; called once when the module loads.
    static void remember_main_thread();

private:
    static void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#endif
    }
    // Runs Python's signal handlers when it is time to (or INTERRUPTED) and
    // this is the main thread. True, with the lock held, when one raised;
    // otherwise the lock stays released.
    bool signal_raised(bool interrupted);

    wait_tuning tuning_;
    bool zero_timeout_ = false;
    bool main_thread_ = false;
    bool woke_ = false;
    std::chrono::steady_clock::time_point deadline_;
    std::chrono::steady_clock::time_point spin_end_;
    std::chrono::steady_clock::time_point next_signal_check_;
    std::chrono::nanoseconds next_pause_;
    PyThreadState* released_ = nullptr;
};

}  // namespace quorvel::python
