// How a failure of the marker streamer reaches Python.
#pragma once

#include "quorvel_backend.h"

// Sets the Python error for error: RuntimeError with its text and, when it
// has a cause, an OSError(errno, reason, file) as the RuntimeError's
// __cause__ (OSError picks its subclass from the errno, PermissionError for
// EPERM, for one). Needs the interpreter lock.
void raise_marker_stream_error(const marker_stream_error &error);
