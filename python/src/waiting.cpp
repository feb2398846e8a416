/*
 * Fixes the deadline of a wait and decides when it pauses to look at Python signals.
 * remember_main_thread has to run before a waiter is constructed, because the constructor compares
 * thread idents once and keeps the answer.
 */
#include "waiting.h"

#include <pythread.h>
#include <cmath>

namespace quorvel::python {

namespace {
unsigned long main_thread_ident = 0;
}

void waiter::remember_main_thread() {
    namespace py = pybind11;
    main_thread_ident = py::module_::import("threading").attr("main_thread")().attr("ident").cast<unsigned long>();
}

waiter::waiter(double timeout) {
    const auto now = std::chrono::steady_clock::now();
    zero_timeout_ = timeout == 0.0;
    // Anything beyond a century is "no end"; it also keeps the sum in range.
    if (timeout < 0 || !std::isfinite(timeout) || timeout > 3.2e9) {
        deadline_ = std::chrono::steady_clock::time_point::max();
    } else {
        deadline_ = now + std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(timeout));
    }
    next_signal_check_ = now + SIGNAL_CHECK;
    main_thread_ = PyThread_get_thread_ident() == main_thread_ident;
}

bool waiter::signal_check_due(bool interrupted) {
    // Python runs its signal handlers on the main thread only, so other threads have nothing to
    // check.
    if (!main_thread_) return false;
    const auto now = std::chrono::steady_clock::now();
    if (!interrupted && now < next_signal_check_) return false;
    next_signal_check_ = now + SIGNAL_CHECK;
    return true;
}

}  // namespace quorvel::python
