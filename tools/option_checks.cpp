// Checks of option texts whose own messages say what the option takes (the
// parser's would print a range of 300 digits, or "Could not convert").
#include <charconv>
#include <cmath>
#include <cstdint>
#include <string>

#include "command.h"

namespace quorvel::tool {

namespace {

constexpr double YEAR_SECONDS = 366.0 * 24 * 3600;

}  // namespace

CLI::Validator seconds_above_zero() {
    return CLI::Validator(
        [](std::string& text) -> std::string {
            double value = 0;
            const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
            const bool number = error == std::errc() && end == text.data() + text.size() && std::isfinite(value);
            if (number && value > 0 && value <= YEAR_SECONDS) return "";
            return "\"" + text + "\" is no duration: give seconds above 0, at most a year (e.g. 600 for ten minutes)";
        },
        "S", "seconds above 0");
}

CLI::Validator event_code() {
    return CLI::Validator(
        [](std::string& text) -> std::string {
            int64_t value = 0;
            const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
            if (error == std::errc() && end == text.data() + text.size() && value >= INT32_MIN && value <= INT32_MAX)
                return "";
            return "\"" + text + "\" is no event code: give an integer from -2147483648 to 2147483647";
        },
        "EVENT", "a signed 32-bit integer");
}

}  // namespace quorvel::tool
