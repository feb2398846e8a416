// How a Python reader waits for a sample that is not there yet. A writer
// gives no signal, so the reader looks: first it spins for a few
// microseconds (a sample that follows closely is taken at once), then it
// sleeps, each pause twice the one before up to a bound. The bound sets what
// an idle reader costs and how late it may wake: every bound's worth of time
// it wakes once, looks at two words of the region and sleeps again.
//
// The interpreter lock is released for the whole wait, so other Python
// threads run. On the main thread the wait stays interruptible: a signal
// that lands in a sleep ends it early, and in any case the wait takes the
// lock back every few milliseconds to run Python's signal handlers; when one
// raises (Ctrl-C: KeyboardInterrupt), the wait ends with that exception.
#pragma once

#include <atomic>
#include <chrono>

#include <pybind11/pybind11.h>

namespace quorvel::python {

struct wait_tuning {
    std::chrono::nanoseconds spin = std::chrono::microseconds(20);
    std::chrono::nanoseconds first_pause = std::chrono::microseconds(5);
    std::chrono::nanoseconds longest_pause = std::chrono::microseconds(100);
    std::chrono::nanoseconds signal_check = std::chrono::milliseconds(20);
};

// What the wait tuned by default does, shown to Python (quorvel.WAIT_TUNING).
inline constexpr wait_tuning default_wait_tuning{};

enum class wait_outcome { ready, timed_out, stopped };

// The part of a wait that runs without the interpreter lock. READY and
// STOPPED are called with the lock released, must not throw and must not
// touch Python objects.
class waiter {
public:
    // TIMEOUT in seconds; negative waits without end. Call with the lock held.
    explicit waiter(double timeout, const wait_tuning& tuning = default_wait_tuning);

    template <class Ready, class Stopped>
    wait_outcome wait(Ready&& ready, Stopped&& stopped) {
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
            const bool interrupted = pause(now);
            // Comes back holding the lock when a handler raised.
            if (signal_raised(interrupted)) throw pybind11::error_already_set();
        }
        PyEval_RestoreThread(released_);
        return outcome;
    }

    // Records the main thread; called once when the module loads.
    static void remember_main_thread();

private:
    static void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#endif
    }
    // Sleeps the next pause, never past the deadline; true when a signal
    // cut the sleep short.
    bool pause(std::chrono::steady_clock::time_point now);
    // Runs Python's signal handlers when it is time to (or INTERRUPTED) and
    // this is the main thread. True, with the lock held, when one raised;
    // otherwise the lock stays released.
    bool signal_raised(bool interrupted);

    wait_tuning tuning_;
    bool zero_timeout_ = false;
    bool main_thread_ = false;
    std::chrono::steady_clock::time_point deadline_;
    std::chrono::steady_clock::time_point spin_end_;
    std::chrono::steady_clock::time_point next_signal_check_;
    std::chrono::nanoseconds next_pause_;
    PyThreadState* released_ = nullptr;
};

}  // namespace quorvel::python
