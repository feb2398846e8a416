// Loads an XDF file with Debian's libxdf, an XDF reader independent of ours,
// and writes what it found as JSON to OUT: per stream its name, type,
// channel count and format, channel labels and units, the clock offsets
// (collection time, offset) it read, and every time stamp (with those
// offsets applied, as libxdf does) and value; for a string stream, which
// libxdf keeps apart as events, its texts ("texts", JSON-escaped) and their
// stamps. (Names, labels and units are test texts that need no escaping.)
// Exit 0 when libxdf loaded the file.
#include <cstdio>
#include <exception>
#include <fstream>
#include <iomanip>
#include <limits>
#include <string>

#include <xdf.h>

namespace {

std::string json_string(const std::string& text) {
    std::string out = "\"";
    for (const char c : text) {
        if (c == '"' || c == '\\') {
            (out += '\\') += c;
        } else if (static_cast<unsigned char>(c) < 0x20) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned>(c));
            out += escaped;
        } else {
            out += c;
        }
    }
    return out + "\"";
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: xdf_load_check FILE.xdf OUT.json\n");
        return 2;
    }
    Xdf xdf;
    try {
        if (xdf.load_xdf(argv[1]) != 0) return 1;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "libxdf: %s\n", e.what());
        return 1;
    }
    std::ofstream out(argv[2]);
    out << std::setprecision(std::numeric_limits<double>::max_digits10) << "[";
    for (size_t s = 0; s < xdf.streams.size(); ++s) {
        const Xdf::Stream& stream = xdf.streams[s];
        out << (s ? "," : "") << "{\"name\":\"" << stream.info.name << "\",\"type\":\"" << stream.info.type
            << "\",\"channel_count\":" << stream.info.channel_count << ",\"channel_format\":\""
            << stream.info.channel_format << "\",\"sample_count\":" << stream.info.sample_count << ",\"labels\":[";
        for (size_t c = 0; c < stream.info.channels.size(); ++c) {
            const auto& channel = stream.info.channels[c];
            const auto label = channel.find("label"), unit = channel.find("unit");
            out << (c ? "," : "") << "[\"" << (label != channel.end() ? label->second : "") << "\",\""
                << (unit != channel.end() ? unit->second : "") << "\"]";
        }
        out << "],\"clock_offsets\":[";
        for (size_t i = 0; i < stream.clock_times.size() && i < stream.clock_values.size(); ++i)
            out << (i ? "," : "") << "[" << stream.clock_times[i] << "," << stream.clock_values[i] << "]";
        out << "],\"stamps\":[";
        for (size_t i = 0; i < stream.time_stamps.size(); ++i) out << (i ? "," : "") << stream.time_stamps[i];
        out << "],\"channels\":[";
        for (size_t c = 0; c < stream.time_series.size(); ++c) {
            out << (c ? "," : "") << "[";
            for (size_t i = 0; i < stream.time_series[c].size(); ++i) out << (i ? "," : "") << stream.time_series[c][i];
            out << "]";
        }
        out << "],\"texts\":[";
        bool first = true;
        for (const auto& [event, number] : xdf.eventMap) {
            if (number != static_cast<int>(s)) continue;
            out << (first ? "" : ",") << "[" << json_string(event.first) << "," << event.second << "]";
            first = false;
        }
        out << "]}";
    }
    out << "]\n";
    return out ? 0 : 1;
}
