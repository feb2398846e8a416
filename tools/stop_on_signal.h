// How the tool's commands stop on a signal: Ctrl-C, SIGTERM and a closed
// terminal (SIGHUP) end a command in order, never the process in the middle
// of its work, so that slots are given back and files completed.
//  - stop_on_signal: for commands whose work runs on threads of its own; the
//    main thread waits for a signal, then the command shuts down.
//  - stop_flag_on_signal: for a command whose work runs on the main thread
//    and looks at a flag between steps (tail).
#pragma once

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <exception>
#include <initializer_list>
#include <iterator>
#include <thread>

namespace quorvel::tool {

// The signals that stop a command.
inline constexpr int STOP_SIGNALS[] = {SIGINT, SIGTERM, SIGHUP};

namespace detail {
inline volatile std::sig_atomic_t stop_flag = 0;
extern "C" inline void request_stop(int) { stop_flag = 1; }
}  // namespace detail

// The main thread waits here for a stop signal. Construct it before starting
// any thread: the threads inherit the blocked signals, so only the waiting
// thread ever takes them.
// ALSO names further signals taken the same way (play's SIGUSR1); a command
// that waits for them in a loop of its own reads them from a signalfd of
// signals().
class stop_on_signal {
public:
    explicit stop_on_signal(std::initializer_list<int> also = {}) {
        sigemptyset(&signals_);
        for (int signal : STOP_SIGNALS) sigaddset(&signals_, signal);
        for (int signal : also) sigaddset(&signals_, signal);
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

    // The signals blocked.
    const sigset_t& signals() const { return signals_; }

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

// While it lives, a stop signal sets requested() instead of ending the
// process, and cuts short the system call it lands in (no SA_RESTART: an
// idle sleep ends at once); SIGPIPE is ignored, so a closed pipe shows as a
// failed write. The handlers before it are put back when it goes.
class stop_flag_on_signal {
public:
    stop_flag_on_signal() {
        struct sigaction action {};
        action.sa_handler = detail::request_stop;
        sigemptyset(&action.sa_mask);
        action.sa_flags = 0;
        for (size_t i = 0; i < std::size(STOP_SIGNALS); ++i) ::sigaction(STOP_SIGNALS[i], &action, &previous_[i]);
        struct sigaction ignore {};
        ignore.sa_handler = SIG_IGN;
        sigemptyset(&ignore.sa_mask);
        ::sigaction(SIGPIPE, &ignore, &previous_pipe_);
    }
    ~stop_flag_on_signal() {
        for (size_t i = 0; i < std::size(STOP_SIGNALS); ++i) ::sigaction(STOP_SIGNALS[i], &previous_[i], nullptr);
        ::sigaction(SIGPIPE, &previous_pipe_, nullptr);
    }
    stop_flag_on_signal(const stop_flag_on_signal&) = delete;
    stop_flag_on_signal& operator=(const stop_flag_on_signal&) = delete;

    // Whether a stop signal has arrived.
    static bool requested() { return detail::stop_flag != 0; }

private:
    struct sigaction previous_[std::size(STOP_SIGNALS)]{};
    struct sigaction previous_pipe_ {};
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
