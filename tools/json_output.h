// Printing JSON the same way in every subcommand.
#pragma once

#include <cstdio>
#include <string>

#include <nlohmann/json.hpp>

namespace quorvel::tool {

// VALUE on one line, or indented by INDENT spaces, with a newline. Bytes of
// the region that are no UTF-8 print as U+FFFD rather than failing.
inline std::string json_text(const nlohmann::ordered_json& value, int indent = -1) {
    return value.dump(indent, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

inline void print_json(const nlohmann::ordered_json& value) { std::printf("%s\n", json_text(value, 2).c_str()); }

}  // namespace quorvel::tool
