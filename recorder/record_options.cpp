#include "record_options.h"

#include <algorithm>
#include <stdexcept>
#include <string_view>

namespace quorvel::recorder {

std::optional<remote_address> remote_address_of(const std::string& source) {
    constexpr std::string_view SCHEME = "tcp://";
    if (source.find("://") == std::string::npos) return std::nullopt;
    if (!source.starts_with(SCHEME))
        throw std::invalid_argument("remote source " + source + ": only tcp://HOST:PORT[/STREAM] is recorded from");
    const std::string rest = source.substr(SCHEME.size());
    // The host may be an IPv6 address in brackets, with colons of its own.
    size_t host_end = 0;
    // The closing bracket ends the host here, since the first colon would fall inside the address;
    // the brackets stay in the host.
    if (rest.starts_with('[')) {
        host_end = rest.find(']');
        if (host_end == std::string::npos)
            throw std::invalid_argument("remote source " + source + ": no ] after the address");
        ++host_end;
    } else {
        host_end = rest.find_first_of(":/");
        if (host_end == std::string::npos) host_end = rest.size();
    }
    const std::string host = rest.substr(0, host_end);
    // The size test comes before rest[host_end], so a host with nothing after it is refused
    // without reading past the end.
    if (host.empty() || host == "[]" || host_end >= rest.size() || rest[host_end] != ':')
        throw std::invalid_argument("remote source " + source + ": give the publisher as tcp://HOST:PORT[/STREAM]");
    const size_t path_start = rest.find('/', host_end);
    // For h:7640/EEG, host_end is 1 and path_start 6, so the port is 4 characters long.
    const std::string port =
        rest.substr(host_end + 1, path_start == std::string::npos ? std::string::npos : path_start - host_end - 1);
    // Five digits at most keep std::stoul from throwing; it would also accept a sign or leading
    // spaces.
    const bool digits = !port.empty() && port.size() <= 5 &&
                        std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (!digits || std::stoul(port) == 0 || std::stoul(port) > 65535)
        throw std::invalid_argument("remote source " + source + ": \"" + port + "\" is no port (1 to 65535)");
    remote_address address{std::string(SCHEME) + host + ":" + port, ""};
    // A lone trailing slash leaves the stream empty.
    if (path_start != std::string::npos && path_start + 1 < rest.size()) {
        const std::string path = rest.substr(path_start + 1);
        address.stream = path.find('/') == std::string::npos ? "/tmp/" + path : "/" + path;
    }
    return address;
}

}  // namespace quorvel::recorder
