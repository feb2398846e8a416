// Which processes hold which byte locks of a backing file, as far as /proc
// lets this user see: the locks of a stream's reader slots and writer
// identities are open-file-description locks, which name no process, so the
// only way from a lock to a process is through the descriptors each process
// has open on the file.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <set>

namespace quorvel::inspect {

// For each locked byte range start of the file open on descriptor FILE: the
// processes that hold it through a descriptor of theirs. Processes whose
// descriptors this user may not read (another user's, without privilege) do
// not appear.
std::map<uint64_t, std::set<pid_t>> lock_holders(int file);

}  // namespace quorvel::inspect
