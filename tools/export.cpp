// quorvel export FILE.xdf --events STREAM -o OUT_events.tsv: the events of a
// recording as a BIDS events file with its sidecar.
#include <cstdio>
#include <memory>
#include <string>

#include "bids_events.h"
#include "command.h"

namespace quorvel::tool {

namespace {

// Turns a parsed command line into a BIDS events file and its sidecar. The parser fills one shared
// options object; when the command runs, the two optional strings are copied into the export
// request, which goes to the recorder, and a line with the row count and both paths is printed. A
// runtime error from the recorder becomes a tool_error, so it ends as a one-line failure.
struct export_options {
    recorder::events_export what;
    std::string labels, onset_zero;
};

int run_export(export_options& options) {
    // An empty string means the option was not given (or was given as empty), so the request keeps
    // its own default for that field.
    if (!options.labels.empty()) options.what.labels = options.labels;
    if (!options.onset_zero.empty()) options.what.onset_zero = options.onset_zero;
    recorder::events_written written;
    try {
        written = recorder::export_events(options.what);
    } catch (const std::runtime_error& e) {
        // Only std::runtime_error and its subclasses are converted here; an exception of another
        // kind passes through unchanged.
        throw tool_error(e.what());
    }
    std::printf("%s: %zu events; %s describes the columns\n", options.what.out.c_str(), written.rows,
                written.sidecar.c_str());
    return EXIT_DONE;
}

}  // namespace

command add_export(CLI::App& app) {
    // The parser keeps references to these fields and writes them during parsing, after this
    // function has returned, so they must live on the heap.
    auto options = std::make_shared<export_options>();
    CLI::App* sub = app.add_subcommand("export", "Write the events of an XDF recording as a BIDS events file");
    sub->footer("Writes OUT (a BIDS events file, e.g. sub-01_task-x_events.tsv) with one row per event of STREAM: "
                "onset (seconds from the first sample of the --onset-zero stream, or of the recording, on the "
                "recorder's clock: a remote stream's stamps with its clock offsets applied, interpolated between the two "
                "around each stamp), duration (0), value (the event code) and "
                "trial_type (its label from LABELS, a two-column TSV of code and label; n/a without one). STREAM is "
                "a marker stream of the recording, or a stream whose events went into its NAME-events companion. "
                "The sidecar OUT with .json for .tsv describes the columns. Existing outputs are refused unless "
                "--force.");
    sub->add_option("FILE", options->what.recording, "the XDF recording")->required();
    sub->add_option("--events", options->what.stream, "the stream whose events to write, e.g. MarkerStream")
        ->required()
        ->type_name("STREAM");
    sub->add_option("-o,--output", options->what.out, "the events file to write, NAME_events.tsv")
        ->required()
        ->type_name("OUT");
    sub->add_option("--labels", options->labels, "a TSV of event codes and their labels")->type_name("LABELS.tsv");
    sub->add_option("--onset-zero", options->onset_zero, "onset 0 is the first sample of this stream")
        ->type_name("STREAM");
    sub->add_flag("--force", options->what.replace, "replace OUT and its sidecar if they exist");
    // The lambda's copy of the shared pointer keeps the options alive for as long as the command
    // can run.
    return {sub, [options] { return run_export(*options); }};
}

}  // namespace quorvel::tool
