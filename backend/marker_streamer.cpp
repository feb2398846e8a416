// The marker streamer: owns the process's one marker stream, its writer
// thread of keep-alive samples and the mutex that serialises the two writers.
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/chrono/duration.hpp>
#include <boost/chrono/system_clocks.hpp>
#include <boost/thread/lock_guard.hpp>
#include <boost/thread/mutex.hpp>
#include <boost/thread/thread.hpp>

#include "marker_sample.h"
#include "open_failure.h"
#include "quorvel_backend.h"
#include "qvlib.h"
#include "stream_file.h"
#include "unload_hook.h"

namespace {

constexpr const char *stream_name = "/tmp/MarkerStream";
// The file the library keeps that stream in: the stream name and ".#".
constexpr const char *backing_file = "/tmp/MarkerStream.#";
constexpr int32_t header_items = 0;
constexpr int32_t header_item_size = 4;
constexpr int32_t sampling_rate = 256;
// 1,000,000 / 256 = 3906 us, slept in whole milliseconds: 3 ms after each
// keep-alive write, whatever the write and the wait for the mutex took.
constexpr int32_t keep_alive_period_us = 1'000'000 / sampling_rate;
constexpr auto keep_alive_sleep = boost::chrono::milliseconds(keep_alive_period_us / 1000);
constexpr auto writer_stop_wait = boost::chrono::microseconds(1'000'000);
// How often the writer thread looks whether its backing file is still the
// stream's (see follow_the_stream_file).
constexpr auto file_check_period = boost::chrono::seconds(1);

// The fixed text of each failure, the whole message of the error a caller
// gets. A text ending in ": " replaces an error raised inside the step; the
// raised error's own text is not appended.
namespace text {
constexpr const char *library_not_bound = "Cannot initialize Quorvel DLL interface (init_qvlib).";
constexpr const char *init_qvlib_raised = "Unexpected error while executing init_qvlib(): ";
constexpr const char *open_raised = "Unexpected error while executing ds_Open(MarkerStream): ";
constexpr const char *stream_not_opened = "Cannot open a marker stream (ds_Open).";
// "DataSize", although the entry is ds_XMLSetDatasize: the text callers know.
constexpr const char *datasize_raised = "Unexpected error while executing ds_XMLSetDataSize(): ";
constexpr const char *samplerate_raised = "Unexpected error while executing ds_XMLSetSamplerate(): ";
constexpr const char *write_raised = "Unexpected error while executing ds_Write(): ";
// The library refused the marker (ds_Write returned 0): it is not in the stream.
constexpr const char *write_refused = "Cannot write a marker sample (ds_Write).";
}  // namespace text

// Every write hands ds_Write one whole marker sample (marker_sample.h), which
// fills exactly one ring node.
using quorvel::marker_sample;
using quorvel::stamp_marker_sample;

// Blocks every signal in the calling thread for as long as it lives, so that a
// thread created meanwhile starts with them blocked. Signals then reach the
// interpreter's own threads: a handler run on the writer thread would touch
// the interpreter, and would leave a blocking call in the main thread
// uninterrupted.
class signals_blocked {
public:
    signals_blocked() {
        sigset_t all;
        ::sigfillset(&all);
        ::pthread_sigmask(SIG_SETMASK, &all, &saved_);
    }
    ~signals_blocked() { ::pthread_sigmask(SIG_SETMASK, &saved_, nullptr); }
    signals_blocked(const signals_blocked &) = delete;
    signals_blocked &operator=(const signals_blocked &) = delete;

private:
    sigset_t saved_;
};

class marker_streamer {
public:
    // The start: binds the library, opens and describes the stream, starts
    // the writer thread. Throws marker_stream_error with the fixed text of the
    // step that failed, or boost::thread_resource_error; a stream already
    // opened is then closed again, so that no reader slot stays taken.
    marker_streamer();
    marker_streamer(const marker_streamer &) = delete;
    marker_streamer &operator=(const marker_streamer &) = delete;

    // One marker sample, stamped before the mutex is taken: the moment the
    // caller sent it, however long the writer thread keeps the mutex. Throws
    // marker_stream_error when the write raises or the library refuses it.
    void write_marker(int32_t marker);

    // Stops the writer thread and closes the stream. Returns false, with the
    // stream left open, when the thread has not ended within the wait: it may
    // still write through the handle and take the mutex, so the object must
    // then stay alive.
    bool teardown() noexcept;

private:
    void run();
    void follow_the_stream_file() noexcept;
    void close_quietly() noexcept;

    // Set by the start, before the writer exists; afterwards replaced only by
    // the writer thread, under mutex, when it opens the stream afresh. Read
    // under mutex by the writes, and by the teardown once the writer ended.
    QVHANDLE handle = nullptr;
    // The backing file handle writes into, as the start or the last fresh
    // open found it at the stream's path (none: not known). Only the writer
    // thread uses it once it runs.
    std::optional<file_identity> opened_file;
    // Whether the writer follows the stream's path at all: not when nothing
    // was there right after the start's open (a stand-in library's stream).
    bool follow_the_path = false;
    boost::thread writer;
    // Only the flag itself travels between the threads: the join orders
    // everything else, so both sides use relaxed order.
    std::atomic<bool> stop{false};
    boost::mutex mutex;  // held for exactly one ds_Write, never across a sleep
};

marker_streamer::marker_streamer() {
    int bound = 0;
    try {
        bound = init_qvlib();
    } catch (...) {
        throw marker_stream_error(text::init_qvlib_raised);
    }
    if (bound == 0) throw marker_stream_error(text::library_not_bound);

    errno = 0;
    try {
        handle = qvlib.ds_Open(stream_name);
    } catch (...) {
        throw marker_stream_error(text::open_raised);
    }
    // The library's errno, before anything else can overwrite it.
    const int open_error = errno;
    if (handle == nullptr)
        throw marker_stream_error(text::stream_not_opened, open_failure_cause(open_error, backing_file));
    opened_file = identity_of(backing_file);
    follow_the_path = opened_file.has_value();

    try {
        qvlib.ds_XMLSetDatasize(handle, header_items, header_item_size);
    } catch (...) {
        close_quietly();
        throw marker_stream_error(text::datasize_raised);
    }
    try {
        qvlib.ds_XMLSetSamplerate(handle, sampling_rate);
    } catch (...) {
        close_quietly();
        throw marker_stream_error(text::samplerate_raised);
    }

    try {
        signals_blocked blocked;
        writer = boost::thread(&marker_streamer::run, this);
    } catch (...) {
        close_quietly();
        throw;
    }
    // Named for whoever lists the process's threads; a writer left nameless
    // writes all the same, so the result is not examined.
    ::pthread_setname_np(writer.native_handle(), "quorvel-marker");
}

void marker_streamer::write_marker(int32_t marker) {
    TSTREAMSAMPLE sample = marker_sample(marker, qvlib.ds_TimestampMs());
    uint32_t written = 0;
    try {
        boost::lock_guard<boost::mutex> lock(mutex);
        written = qvlib.ds_Write(handle, &sample, sizeof sample);
    } catch (...) {
        throw marker_stream_error(text::write_raised);
    }
    // 0 is the library's refusal (a region whose head names no node, for one).
    if (written == 0) throw marker_stream_error(text::write_refused);
}

void marker_streamer::run() {
    TSTREAMSAMPLE sample = marker_sample(0, 0);
    auto next_file_check = boost::chrono::steady_clock::now() + file_check_period;
    while (!stop.load(std::memory_order_relaxed)) {
        try {
            boost::lock_guard<boost::mutex> lock(mutex);
            // Stamped under the mutex, so keep-alive stamps rise in ring order.
            stamp_marker_sample(sample, qvlib.ds_TimestampMs());
            // A keep-alive the library refuses is as good as skipped: its
            // result changes nothing, and nobody waits for it.
            qvlib.ds_Write(handle, &sample, sizeof sample);
        } catch (...) {
            // A keep-alive that fails is skipped; the next follows one sleep later.
        }
        if (follow_the_path && boost::chrono::steady_clock::now() >= next_file_check) {
            follow_the_stream_file();
            next_file_check = boost::chrono::steady_clock::now() + file_check_period;
        }
        boost::this_thread::sleep_for(keep_alive_sleep);
    }
}

// A backing file unlinked under a running writer splits the stream: the
// writer goes on writing the orphaned file, while a reader that opens the
// stream later finds no file (and creates one) or another program's new one,
// and sees none of the markers. So when the path no longer names the file
// this streamer writes, it opens the stream afresh, as its start did, and
// writes there from then on. A fresh open that fails leaves everything as it
// was; the next check tries again.
void marker_streamer::follow_the_stream_file() noexcept {
    const std::optional<file_identity> at_the_path = identity_of(backing_file);
    if (at_the_path && at_the_path == opened_file) return;
    QVHANDLE fresh = nullptr;
    bool switched = false;
    try {
        fresh = qvlib.ds_Open(stream_name);
        if (fresh == nullptr) return;
        qvlib.ds_XMLSetDatasize(fresh, header_items, header_item_size);
        qvlib.ds_XMLSetSamplerate(fresh, sampling_rate);
        boost::lock_guard<boost::mutex> lock(mutex);
        std::swap(handle, fresh);
        switched = true;
    } catch (...) {
    }
    // Now the orphaned stream's handle, or a fresh one left unused.
    try {
        if (fresh != nullptr) qvlib.ds_Close(fresh);
    } catch (...) {
    }
    // None, if the new file went as fast as it came: the next check then
    // opens afresh again.
    if (switched) opened_file = identity_of(backing_file);
}

bool marker_streamer::teardown() noexcept {
    stop.store(true, std::memory_order_relaxed);
    // The thread sees the flag at the top of its next cycle, at most one write
    // and one sleep from now; it is not interrupted.
    if (!writer.try_join_for(writer_stop_wait)) {
        writer.detach();
        return false;
    }
    close_quietly();
    return true;
}

void marker_streamer::close_quietly() noexcept {
    try {
        qvlib.ds_Close(handle);
    } catch (...) {
    }
}

// The streamer of this process, or null: not started yet, torn down, or this
// is a child made by fork() since the start, which must start its own (see
// forget_the_parents_streamer). A plain pointer, and the streamer itself
// lives on the heap: no static destructor ever touches them, so the teardown
// finds them intact whenever it runs. Guarded by start_mutex.
marker_streamer *running = nullptr;
// Serialises the start, so that of two first calls that race one starts and
// the other waits for its outcome, and hands the running streamer to callers.
std::mutex start_mutex;
// Whether a teardown is registered and has not run yet. A child made by
// fork() inherits the parent's registration along with this flag.
bool teardown_registered = false;

void teardown_at_unload() {
    std::lock_guard<std::mutex> lock(start_mutex);
    teardown_registered = false;
    marker_streamer *streamer = std::exchange(running, nullptr);
    if (streamer != nullptr && streamer->teardown()) delete streamer;
}

// fork() copies the calling thread only. In the child the parent's streamer
// has no writer thread, its mutex may be held by that missing thread for
// ever, and its handle and reader slot are the parent's (closing it would
// free the parent's slot). So the child leaves that object alone, as memory
// it never frees, and its first marker starts a streamer of its own: its own
// handle, slot and thread. The start mutex is held across fork() so that no
// start of another thread is half done in the child.
void before_fork() { start_mutex.lock(); }
void after_fork_in_parent() { start_mutex.unlock(); }
void after_fork_in_child() {
    running = nullptr;
    start_mutex.unlock();
}
// Installed once, when the module is loaded; handlers installed from a shared
// object are removed again if it is ever unloaded.
[[maybe_unused]] const int fork_handlers = ::pthread_atfork(&before_fork, &after_fork_in_parent, &after_fork_in_child);

marker_streamer &streamer_of_this_process() {
    std::lock_guard<std::mutex> lock(start_mutex);
    if (running == nullptr) {
        // A start that throws leaves nothing running, so the next call starts
        // afresh.
        running = new marker_streamer();
        if (!teardown_registered) {
            run_at_unload(&teardown_at_unload);
            teardown_registered = true;
        }
    }
    return *running;
}

}  // namespace

void send_marker(int marker) { streamer_of_this_process().write_marker(marker); }

int open_quorvel() {
    send_marker(0);
    return 1;
}
