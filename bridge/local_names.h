// The name a subscriber gives the local stream it rebuilds a remote one in.
// The subscriber's choice only: what the publisher sends never chooses a
// path. Given --as, that name; else the remote name's last part, if it is a
// safe base name (letters, digits, '.', '_', '-'; not "." or ".."), after
// --prefix, or in --dir (/tmp by default). A remote name without a safe base
// name, or one that would make a name the library has to cut, is refused.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace quorvel::bridge {

struct local_naming {
    std::string as;      // the local name of the single stream taken; empty: none given
    std::string prefix;  // put before the base name; one without a slash goes in DIRECTORY
    std::string directory = "/tmp";
};

// The local name for REMOTE_NAME, or nothing with WHY set to a line that
// names the remote stream and says why it was refused.
std::optional<std::string> local_name_for(const local_naming& naming, std::string_view remote_name, std::string& why);

// A safe base name: 1 to 200 bytes of letters, digits, '.', '_' and '-', not "." or "..".
bool safe_base_name(std::string_view name);

// The local names that the feeds of one subscriber of every publisher hold.
// A name belongs to the first remote stream that takes it, known by its
// owner: an identity the publisher's description carries (the stream file's
// boot id, device and inode, with the publisher's CURVE key when there is
// one), never a host name a beacon announced. Another owner that wants the
// same name gets it with its own tag before the remote base name, so two
// publishers of one host name feed two streams, and a forged beacon cannot
// take a name another holds.
class local_name_registry {
public:
    // The name OWNER may feed for WANTED, the local name chosen for a
    // remote stream whose base name is BASE: WANTED when it is free or
    // OWNER's, else WANTED with OWNER's tag and a dot put before BASE (before
    // the whole file name when it does not end in BASE). Nothing when that
    // is held too, or is no name a stream can have.
    std::optional<std::string> claim(const std::string& wanted, std::string_view base, const std::string& owner);
    // Gives back what OWNER held under LOCAL.
    void release(const std::string& local, const std::string& owner);

private:
    std::mutex mutex_;
    std::map<std::string, std::string> owners_;  // local name -> owner
};

// Twelve hex digits that stand for OWNER in a local name: the same for the
// same owner in every run.
std::string owner_tag(std::string_view owner);

}  // namespace quorvel::bridge
