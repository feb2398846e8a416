/*
 * Walks /proc to find lock owners: each all-digit directory is a process, each of its descriptors
 * is matched to the target file, and a match has its fdinfo entry scanned for lock lines. The
 * parsed range start keys the result.
 */
#include "lock_holders.h"

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <system_error>

namespace quorvel::inspect {

namespace {

// The start of the lock on a line of /proc/PID/fdinfo/FD:
//   "lock:\t1: OFDLCK ADVISORY  WRITE -1 fe:00:10953651 12 12"
bool lock_start_of(const std::string& line, uint64_t& start) {
    if (line.rfind("lock:", 0) != 0) return false;
    std::istringstream words(line);
    std::string word, device;
    // lock: N: CLASS MODE ACCESS PID DEVICE:INODE START END
    for (int i = 0; i < 6 && words >> word; ++i) {
    }
    // The loop has dropped six words, so in the sample line above device takes "fe:00:10953651"
    // and start takes 12. Too few words, or a start that is no number, fails the stream and gives
    // false.
    return static_cast<bool>(words >> device >> start);
}

}  // namespace

std::map<uint64_t, std::set<pid_t>> lock_holders(int file) {
    std::map<uint64_t, std::set<pid_t>> holders;
    struct stat target {};
    if (::fstat(file, &target) != 0) return holders;
    std::error_code error;
    for (const auto& process : std::filesystem::directory_iterator("/proc", error)) {
        const std::string pid_text = process.path().filename().string();
        if (pid_text.empty() || pid_text.find_first_not_of("0123456789") != std::string::npos) continue;
        const pid_t pid = static_cast<pid_t>(std::strtol(pid_text.c_str(), nullptr, 10));
        std::error_code unreadable;
        // With an error code given, a directory that cannot be opened yields an empty range, so
        // that process is passed over.
        for (const auto& fd : std::filesystem::directory_iterator(process.path() / "fd", unreadable)) {
            struct stat st {};
            // stat follows the descriptor's link to the open file; inode numbers are unique only
            // within one device, so both are compared.
            if (::stat(fd.path().c_str(), &st) != 0 || st.st_dev != target.st_dev || st.st_ino != target.st_ino)
                continue;
            std::ifstream info(process.path() / "fdinfo" / fd.path().filename());
            for (std::string line; std::getline(info, line);) {
                uint64_t start = 0;
                if (lock_start_of(line, start)) holders[start].insert(pid);
            }
        }
    }
    return holders;
}

}  // namespace quorvel::inspect
