// The native interface of the marker module, exported from its shared
// library under their C++ (type-decorated) names; the Python wrapper calls
// them.
#pragma once

#include <stdexcept>

#define QUORVEL_BACKEND_API __attribute__((visibility("default")))

// A failure of the marker streamer; what() is the whole, fixed text.
class QUORVEL_BACKEND_API marker_stream_error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Starts the marker streamer if it is not running in this process, then
// writes one marker sample whose EVENT is marker. Any 32-bit value is taken as
// it is. Throws marker_stream_error (or, when the writer thread cannot be
// made, boost::thread_resource_error) if the start fails; the next call then
// starts afresh. Throws marker_stream_error "Cannot write a marker sample
// (ds_Write)." when the stream library refuses the marker; the streamer stays
// running. In a child made by fork() the first call starts the child's own
// streamer (its own handle, reader slot and writer thread); the parent's is
// never used there.
QUORVEL_BACKEND_API void send_marker(int marker);

// send_marker(0), then 1.
QUORVEL_BACKEND_API int open_quorvel();
