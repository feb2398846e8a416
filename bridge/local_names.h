// The name a subscriber gives the local stream it rebuilds a remote one in.
// The subscriber's choice only: what the publisher sends never chooses a
// path. Given --as, that name; else the remote name's last part, if it is a
// safe base name (letters, digits, '.', '_', '-'; not "." or ".."), after
// --prefix, or in --dir (/tmp by default). A remote name without a safe base
// name, or one that would make a name the library has to cut, is refused.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quorvel::bridge {

struct local_naming {
    std::string as;         // the local name of the single stream taken; empty: none given
    std::string prefix;     // put before the base name; one without a slash goes in DIRECTORY
    std::string directory = "/tmp";
};

// The local name for REMOTE_NAME, or nothing with WHY set to a line that
// names the remote stream and says why it was refused.
std::optional<std::string> local_name_for(const local_naming& naming, std::string_view remote_name, std::string& why);

// A safe base name: 1 to 200 bytes of letters, digits, '.', '_' and '-', not "." or "..".
bool safe_base_name(std::string_view name);

}  // namespace quorvel::bridge
