// For commands whose work runs on threads of its own: the main thread waits
// here for Ctrl-C, SIGTERM or SIGHUP, and the command then shuts down in
// order. Construct it before starting any thread: the threads inherit the
// blocked signals, so only the waiting thread ever takes them.
#pragma once

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <exception>
#include <thread>

namespace quorvel::tool {

class stop_on_signal {
public:
    stop_on_signal() {
        sigemptyset(&signals_);
        sigaddset(&signals_, SIGINT);
        sigaddset(&signals_, SIGTERM);
        sigaddset(&signals_, SIGHUP);
        ::pthread_sigmask(SIG_BLOCK, &signals_, &previous_);
    }
    ~stop_on_signal() { ::pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }
    stop_on_signal(const stop_on_signal&) = delete;
    stop_on_signal& operator=(const stop_on_signal&) = delete;

    // Returns once one of the signals has arrived.
    void wait() const {
        int which = 0;
        ::sigwait(&signals_, &which);
    }

    // Takes any of the signals still pending (a wake() that crossed a real
    // signal), so that none is delivered once the old mask is back.
    void discard_pending() const {
        const timespec none{0, 0};
        while (::sigtimedwait(&signals_, nullptr, &none) > 0) {
        }
    }

    // Sends the process one of the signals, so that wait() returns: how a
    // worker that ended on its own ends the wait.
    static void wake() { ::kill(::getpid(), SIGTERM); }

private:
    sigset_t signals_{};
    sigset_t previous_{};
};

// Runs WORK(stop), a std::atomic<bool>&, on a thread of its own until it
// returns by itself or one of the signals arrives, which turns stop true;
// then waits for WORK and rethrows what it threw.
template <class Work>
void run_until_signal(Work&& work) {
    const stop_on_signal signals;
    std::atomic<bool> stop{false};
    std::exception_ptr failure;
    std::thread worker([&] {
        try {
            work(stop);
        } catch (...) {
            failure = std::current_exception();
        }
        if (!stop.load()) stop_on_signal::wake();
    });
    signals.wait();
    stop.store(true);
    worker.join();
    signals.discard_pending();
    if (failure) std::rethrow_exception(failure);
}

}  // namespace quorvel::tool
