// A BIDS events file from a recording: one row per event of a marker stream,
// its onset in seconds from a chosen zero, and the events.json sidecar that
// describes the columns.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace quorvel::xdf {
struct stream_contents;
}

namespace quorvel::recorder {

struct events_export {
    std::string recording;                  // the XDF file
    std::string stream;                     // a marker stream of it, or a stream whose NAME-events holds its events
    std::string out;                        // OUT_events.tsv; the sidecar goes beside it as OUT_events.json
    std::optional<std::string> labels;      // TSV: code, label
    std::optional<std::string> onset_zero;  // a stream whose first sample is onset 0
    bool replace = false;                   // overwrite existing outputs
};

struct events_written {
    size_t rows = 0;
    std::string sidecar;
    double zero = 0;  // the time of onset 0, seconds of the recorder's clock
};

// Throws std::runtime_error naming the file and the reason.
events_written export_events(const events_export& what);

// The sidecar's name for an events file: "x_events.tsv" -> "x_events.json".
std::string sidecar_name(const std::string& tsv);

// What the events and dataset exports share.

// The labels of LABELS.tsv: a line per event code, its label after a tab (a
// heading line allowed). Throws std::runtime_error naming the line.
std::map<int64_t, std::string> read_labels(const std::string& path);
// The labels of the events of STREAMS: LABELS (a labels file's, SHOWN by
// that name in the sidecar, or none) and, for the codes it does not label,
// the event labels of each stream's own description (in the header it was
// recorded with; a stream's -events companion has its stream's), the first
// stream's where two label a code. WHENCE: where they came from, as the
// sidecar says it ("from codes.tsv and the streams' descriptions").
struct event_code_labels {
    std::map<int64_t, std::string> labels;
    std::string whence;
};
event_code_labels labels_of(const std::vector<const xdf::stream_contents*>& streams,
                            const std::optional<std::string>& labels, const std::string& shown);
// Writes TEXT to PATH, refusing an existing file unless REPLACE.
void write_new(const std::string& path, const std::string& text, bool replace);
// The events sidecar's Levels of trial_type: each label once, where it
// first comes, with the last code that has it.
nlohmann::ordered_json label_levels(const std::map<int64_t, std::string>& labels);
// Seconds as a TSV cell, to the microsecond.
std::string seconds_text(double seconds);
// TEXT as a TSV cell: tabs and line ends made spaces, "n/a" for nothing.
std::string cell(std::string text);

}  // namespace quorvel::recorder
