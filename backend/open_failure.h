// Why a stream could not be opened, told from what the file system shows.
#pragma once

#include <string>

#include "quorvel_backend.h"

// The cause of a failed ds_Open of the stream whose backing file is file:
// error_number is the errno ds_Open left (0 if it left none), and the reason
// comes from what is at the file's path, with what the user can do about it,
// for example "owned by another user (uid 1001): only its owner, or root with
// quorvel rm --force, can remove it".
marker_stream_cause open_failure_cause(int error_number, const std::string &file);
