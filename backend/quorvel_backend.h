// The native interface of the marker module, exported from its shared
// library under their C++ (type-decorated) names; the Python wrapper calls
// them.
#pragma once

#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

#define QUORVEL_BACKEND_API __attribute__((visibility("default")))

// Why a step failed, where the system can tell: an errno value, the reason in
// words (with the way out, where there is one) and the file concerned.
struct marker_stream_cause {
    int error_number = 0;
    std::string reason;
    std::string file;
};

// A failure of the marker streamer; what() is the whole, fixed text.
class QUORVEL_BACKEND_API marker_stream_error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
    marker_stream_error(const char *text, marker_stream_cause cause)
        : std::runtime_error(text), cause_(std::make_shared<const marker_stream_cause>(std::move(cause))) {}

    // What caused the failure, or null when there is nothing more to tell.
    const marker_stream_cause *cause() const noexcept { return cause_.get(); }

private:
    // Shared, so that copying the error never throws.
    std::shared_ptr<const marker_stream_cause> cause_;
};

// Starts the marker streamer if it is not running in this process, then
// writes one marker sample whose EVENT is marker. Any 32-bit value is taken as
// it is. Throws marker_stream_error (or, when the writer thread cannot be
// made, boost::thread_resource_error) if the start fails; the next call then
// starts afresh. "Cannot open a marker stream (ds_Open)." carries the cause.
// Throws marker_stream_error "Cannot write a marker sample (ds_Write)." when
// the stream library refuses the marker; the streamer stays running. In a
// child made by fork() the first call starts the child's own streamer (its
// own handle, reader slot and writer thread); the parent's is never used
// there.
QUORVEL_BACKEND_API void send_marker(int marker);

// send_marker(0), then 1.
QUORVEL_BACKEND_API int open_quorvel();
