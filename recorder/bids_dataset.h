// A BIDS EEG dataset from a recording: each EEG stream of the XDF file as
// a BrainVision set (.vhdr, .vmrk, .eeg of float32 values, multiplexed) with
// its sidecars (_channels.tsv, _eeg.json, _events.tsv/.json), listed in the
// session's _scans.tsv, and the dataset's own files (dataset_description.json,
// participants.tsv/.json, README) made or added to.
//
// Gaps: the samples a stream lost (the footer lists where and how many) and
// the time between two streams of one name (a publisher that restarted) are
// filled with NaN, so that every sample keeps its place on the recording's
// time line; each gap starts a BrainVision "New Segment" and has a row
// "boundary" in _events.tsv with the samples filled.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quorvel::recorder {

struct bids_export {
    std::string recording;  // the XDF file
    std::string root;       // the dataset's directory, made if missing
    std::string subject;    // BIDS labels: letters and digits
    std::optional<std::string> session;
    std::string task = "recording";
    std::optional<uint32_t> run;
    std::vector<std::string> eeg;          // the EEG streams; none: every stream of type EEG
    std::vector<std::string> events;       // marker streams (or NAME for NAME-events); none: every one
    std::optional<std::string> labels;     // TSV: code, label
    std::optional<double> line_frequency;  // Hz; unknown: "n/a"
    std::string reference = "n/a";         // EEGReference
    std::string software;                  // the exporting program and its version
    std::vector<std::string> authors;      // for a new dataset_description.json
    bool replace = false;                  // overwrite a set's files if they exist
};

// One BrainVision set written.
struct bids_set_written {
    std::string stream;
    std::string header;  // the .vhdr, relative to the root
    uint32_t channels = 0;
    uint64_t samples = 0;  // in the file, gaps filled
    double rate = 0;
    size_t events = 0;
    size_t events_outside = 0;  // left out: before the first sample or after the last
    size_t gaps = 0;
    uint64_t filled = 0;  // samples of NaN in gaps
};

struct bids_written {
    std::vector<bids_set_written> sets;
    std::vector<std::string> notes;  // what the caller should tell the user
};

// Throws std::runtime_error naming the file or stream and the reason; it
// checks everything it can before it writes anything.
bids_written export_bids(const bids_export& what);

// TEXT as a BIDS label: its ASCII letters and digits alone.
std::string bids_label(const std::string& text);

}  // namespace quorvel::recorder
