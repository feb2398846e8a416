/*
 * Turns the marker stream of an XDF recording into an events table (TSV) and a JSON sidecar
 * describing its columns. The export reads the recording, picks the stream of event codes, merges
 * labels from an optional file with those in the stream's own header, and settles which moment
 * counts as onset zero. Rows and sidecar are then built in memory, and only after that are files
 * created. Failures are thrown as std::runtime_error naming the file or stream. The label, cell
 * and file-writing helpers have external linkage, so they can serve other exports too.
 */
#include "bids_events.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "regionlayout.h"
#include "uxmlheader.h"
#include "xdf_reader.h"
#include "xdf_writer.h"

namespace quorvel::recorder {

namespace {

// Tries the exact name before the "-events" companion, so asking for an EEG stream "A" lands on
// "A-events" when "A" itself is not a single int32 channel. The result refers into contents, which
// must outlive it.
const xdf::stream_contents& events_stream(const xdf::file_contents& contents, const std::string& name,
                                          const std::string& file) {
    const xdf::stream_contents* found = nullptr;
    for (const std::string& candidate : {name, name + "-events"}) {
        for (const xdf::stream_contents& s : contents.streams) {
            if (s.name != candidate) continue;
            if (s.channel_count == 1 && s.channel_format == "int32") return s;
            // Remembered only for the error text, which can then tell a stream of the wrong shape
            // from a missing one.
            found = &s;
        }
    }
    if (found != nullptr)
        throw std::runtime_error("stream " + name + " of " + file + " holds no event codes (" +
                                 std::to_string(found->channel_count) + " x " + found->channel_format +
                                 ") and has no companion " + name + "-events");
    std::string names;
    for (const xdf::stream_contents& s : contents.streams) names += (names.empty() ? "" : ", ") + s.name;
    throw std::runtime_error(file + " has no stream " + name + " (it has " + (names.empty() ? "none" : names) + ")");
}

}  // namespace

// Maps each code to its label from lines of code, tab, label. Blank lines are skipped, and a code
// listed twice keeps its last label.
std::map<int64_t, std::string> read_labels(const std::string& path) {
    std::ifstream in(path);
    if (!in) throw std::runtime_error("cannot read " + path + ": " + std::strerror(errno));
    std::map<int64_t, std::string> labels;
    std::string line;
    for (size_t n = 1; std::getline(in, line); ++n) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty()) continue;
        const size_t tab = line.find('\t');
        // Without a tab, tab is npos and the whole line becomes the code; the missing label is
        // reported further down, after a heading has had its chance to be skipped.
        const std::string code = line.substr(0, tab);
        int64_t value = 0;
        const auto [end, error] = std::from_chars(code.data(), code.data() + code.size(), value);
        // The number must fill the whole field: "12x" parses as 12 but stops short of the end, so
        // it is refused.
        if (error != std::errc() || end != code.data() + code.size()) {
            if (n == 1) continue;  // a heading
            throw std::runtime_error(path + " line " + std::to_string(n) + ": \"" + code + "\" is no event code");
        }
        if (tab == std::string::npos)
            throw std::runtime_error(path + " line " + std::to_string(n) + ": no label after the code");
        std::string label = line.substr(tab + 1);
        // Columns after the second are ignored.
        if (label.find('\t') != std::string::npos) label = label.substr(0, label.find('\t'));
        labels[value] = label;
    }
    return labels;
}

// Writes TEXT to PATH, refusing an existing file unless REPLACE.
void write_new(const std::string& path, const std::string& text, bool replace) {
    const int fd = xdf::create_new_file(path, replace);
    if (fd < 0) {
        if (errno == EEXIST) throw std::runtime_error(path + " exists already; give --force to replace it");
        throw std::runtime_error("cannot create " + path + ": " + std::strerror(errno));
    }
    // A short write counts as a failure too.
    const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    // Saved first because close may change errno.
    const int error = errno;
    ::close(fd);
    if (!ok) throw std::runtime_error("cannot write " + path + ": " + std::strerror(error));
}

// Fixed notation with six decimals, so 1.5 gives "1.500000" and small onsets never turn into
// exponents.
std::string seconds_text(double seconds) {
    char text[32];
    std::snprintf(text, sizeof text, "%.6f", seconds);
    return text;
}

// A label as a TSV cell: tabs and line ends would break the table.
std::string cell(std::string text) {
    for (char& c : text)
        if (c == '\t' || c == '\n' || c == '\r') c = ' ';
    return text.empty() ? "n/a" : text;
}

nlohmann::ordered_json label_levels(const std::map<int64_t, std::string>& labels) {
    // Each label once, where it first comes, with the last code that has it.
    // Built as a list: a lookup by key in an ordered object goes through all
    // of it, quadratic over a long labels file.
    nlohmann::ordered_json::object_t levels;
    // Maps a label to its index in levels. The size passed to emplace is the position the new
    // entry is about to take, so the two must grow together. With 1=go, 2=stop, 5=go, "go" stays
    // at index 0 and its text becomes "event code 5".
    std::unordered_map<std::string, size_t> level_of;
    for (const auto& [code, label] : labels) {
        std::string text = "event code " + std::to_string(code);
        const auto [at, fresh] = level_of.emplace(label, levels.size());
        if (fresh)
            levels.push_back({label, std::move(text)});
        else
            (levels.begin() + static_cast<std::ptrdiff_t>(at->second))->second = std::move(text);
    }
    return nlohmann::ordered_json(std::move(levels));
}

// Merges both sources of labels and words their origin for the sidecar. The file is read first and
// emplace never overwrites, so the file wins over a description, and an earlier stream over a
// later one.
event_code_labels labels_of(const std::vector<const xdf::stream_contents*>& streams,
                            const std::optional<std::string>& labels, const std::string& shown) {
    event_code_labels out;
    if (labels) out.labels = read_labels(*labels);
    bool described = false;
    for (const xdf::stream_contents* s : streams) {
        // The recorded header text, as the stream's header area held it.
        std::vector<char> area(XML_AREA_SIZE, '\0');
        // Copies at most one byte less than the area, so a terminating zero remains; a longer
        // header is cut.
        std::memcpy(area.data(), s->recorded_header.data(), std::min(s->recorded_header.size(), area.size() - 1));
        const parsed_header header = parse_stream_header(header_area(area.data()));
        // A header that does not parse adds no labels, but the export goes on.
        if (header.error_code != 0) continue;
        for (const event_label& e : header.description.details.events) {
            // Code 0 is never taken from a description, though a labels file may define it. The
            // flag is set only if a description added something new.
            if (e.code != 0 && out.labels.emplace(e.code, e.label).second) described = true;
        }
    }
    const std::string streams_text = streams.size() == 1 ? "the stream's description" : "the streams' descriptions";
    out.whence = labels && described ? " from " + shown + " and " + streams_text
                 : labels            ? " from " + shown
                 : described         ? " from " + streams_text
                                     : std::string(" (none given)");
    return out;
}

// Swaps the ending, "x.tsv" to "x.json"; a name with another ending keeps it, "x.txt" to
// "x.txt.json".
std::string sidecar_name(const std::string& tsv) {
    return (tsv.ends_with(".tsv") ? tsv.substr(0, tsv.size() - 4) : tsv) + ".json";
}

events_written export_events(const events_export& what) {
    const xdf::file_contents contents = xdf::read_file(what.recording, true);
    const xdf::stream_contents& events = events_stream(contents, what.stream, what.recording);
    const event_code_labels given = labels_of({&events}, what.labels, what.labels.value_or(""));
    const std::map<int64_t, std::string>& labels = given.labels;

    events_written result;
    bool have_zero = false;
    for (const xdf::stream_contents& s : contents.streams) {
        // Several streams may share the chosen name; the earliest first sample among them becomes
        // zero.
        if (what.onset_zero && s.name != *what.onset_zero) continue;
        if (!s.first_stamp) continue;
        // Stamps are compared only after conversion to the recorder's clock, since each stream may
        // have its own.
        const double first = xdf::on_recorder_clock(contents, s, *s.first_stamp);
        if (!have_zero || first < result.zero) result.zero = first;
        have_zero = true;
    }
    if (what.onset_zero && !have_zero)
        throw std::runtime_error(what.recording + " has no stream " + *what.onset_zero +
                                 " with samples for --onset-zero");

    std::string table = "onset\tduration\tvalue\ttrial_type\n";
    for (size_t i = 0; i < events.stamps.size(); ++i) {
        int32_t code = 0;
        // The values are raw bytes, four per event. This indexing relies on events_stream having
        // accepted only one int32 channel.
        std::memcpy(&code, events.values.data() + i * sizeof code, sizeof code);
        const auto label = labels.find(code);
        // Events before the chosen zero get negative onsets: with zero at 100.0, one at 99.5 is
        // written as -0.500000.
        table += seconds_text(xdf::on_recorder_clock(contents, events, events.stamps[i]) - result.zero) + "\t0\t" +
                 std::to_string(code) + "\t" + (label != labels.end() ? cell(label->second) : "n/a") + "\n";
        ++result.rows;
    }

    nlohmann::ordered_json sidecar;
    sidecar["onset"] = {{"Description", "Time of the event from the first sample of " +
                                            (what.onset_zero ? "the stream " + *what.onset_zero : "the recording") +
                                            ", on the recorder's clock (clock offsets applied)"},
                        {"Units", "s"}};
    sidecar["duration"] = {{"Description", "Duration of the event; markers are instantaneous"}, {"Units", "s"}};
    sidecar["value"] = {{"Description", "The event code of the marker stream " + events.name}};
    sidecar["trial_type"] = {{"Description", "The event code's label" + given.whence},
                             {"Levels", label_levels(labels)}};
    result.sidecar = sidecar_name(what.out);
    // Reading and label lookup are finished by now, so a bad recording, stream name or labels file
    // leaves no output behind.
    write_new(what.out, table, what.replace);
    write_new(result.sidecar, sidecar.dump(2) + "\n", what.replace);
    return result;
}

}  // namespace quorvel::recorder
