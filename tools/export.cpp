// quorvel export FILE.xdf --events STREAM -o OUT_events.tsv: the events of a
// recording as a BIDS events file with its sidecar; quorvel export FILE.xdf
// --bids ROOT --subject ID: its EEG streams as a BIDS EEG dataset.
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "bids_dataset.h"
#include "bids_events.h"
#include "command.h"

namespace quorvel::tool {

namespace {

// Parses the options of one subcommand and turns them into a request to the recorder library, in
// one of two modes. add_export binds the options to one shared export_options; after parsing, the
// command's run function picks run_dataset when --bids was given and run_events when -o was.
// Options with a direct place in a request are parsed straight into what or dataset, while those
// that both modes share, or whose absence must stay visible, wait in plain fields until the chosen
// mode copies them over. An empty text, or a zero run or line_frequency, means not given.
struct export_options {
    recorder::events_export what;
    recorder::bids_export dataset;
    std::vector<std::string> events;
    std::string labels, onset_zero, session;
    uint32_t run = 0;
    double line_frequency = 0;
    bool replace = false;
};

// The count is checked before the try block, so its usage_error keeps exit status 2. A
// runtime_error from the export itself becomes a tool_error, which ends in status 1. With no
// --events, or with two, nothing is exported.
int run_events(export_options& options) {
    if (options.events.size() != 1) throw usage_error("-o writes the events of one stream: give one --events STREAM");
    options.what.stream = options.events.front();
    options.what.replace = options.replace;
    // Copied only when given, so that without the option the request keeps its own default instead
    // of receiving an empty name.
    if (!options.labels.empty()) options.what.labels = options.labels;
    if (!options.onset_zero.empty()) options.what.onset_zero = options.onset_zero;
    recorder::events_written written;
    try {
        written = recorder::export_events(options.what);
    } catch (const std::runtime_error& e) {
        throw tool_error(e.what());
    }
    std::printf("%s: %zu events; %s describes the columns\n", options.what.out.c_str(), written.rows,
                written.sidecar.c_str());
    return EXIT_DONE;
}

// A BIDS label, refused on the command line as the export would refuse it.
CLI::Validator bids_label_text() {
    return CLI::Validator(
        [](std::string& text) -> std::string {
            // A label passes if bids_label gives it back unchanged, so this check and the export
            // share one rule. Empty text is refused separately, because comparing it with its own
            // conversion could let it through. For CLI11 an empty return means accepted, and any
            // other text is the error shown.
            if (!text.empty() && recorder::bids_label(text) == text) return "";
            return "\"" + text + "\" is no BIDS label: give letters and digits only";
        },
        "LABEL", "a BIDS label");
}

// Completes the dataset request, of which root, subject, task, eeg, authors and reference were
// already filled by the parser. Unlike run_events it takes any number of --events, none included,
// which stands for every marker stream.
int run_dataset(export_options& options) {
    recorder::bids_export& what = options.dataset;
    // Checked here and not with required() on the option, because that would also demand a subject
    // from a run with -o.
    if (what.subject.empty()) throw usage_error("--bids needs --subject ID");
    if (!options.onset_zero.empty())
        throw usage_error("--onset-zero is for -o: a dataset's onsets count from each EEG file's first sample");
    // FILE is parsed into what.recording whichever mode is chosen, so the dataset request needs
    // its own copy.
    what.recording = options.what.recording;
    what.events = options.events;
    what.replace = options.replace;
    if (!options.labels.empty()) what.labels = options.labels;
    if (!options.session.empty()) what.session = options.session;
    // Zero can only mean that --run was absent: the option's PositiveNumber check refuses a typed
    // 0. The same holds for the line frequency, where only 50 and 60 pass.
    if (options.run > 0) what.run = options.run;
    if (options.line_frequency > 0) what.line_frequency = options.line_frequency;
    what.software = std::string("quorvel ") + QUORVEL_VERSION;
    recorder::bids_written written;
    try {
        written = recorder::export_bids(what);
    } catch (const std::runtime_error& e) {
        throw tool_error(e.what());
    }
    // Notes go to stderr, which leaves stdout with one line per written set.
    for (const std::string& note : written.notes) std::fprintf(stderr, "quorvel export: %s\n", note.c_str());
    for (const recorder::bids_set_written& set : written.sets) {
        std::printf("%s/%s: %s, %u channels, %llu samples at %g Hz, %zu events", what.root.c_str(), set.header.c_str(),
                    set.stream.c_str(), set.channels, static_cast<unsigned long long>(set.samples), set.rate,
                    set.events);
        // The set's line is still open here: events outside the data and gaps are added only when
        // there are some, and the newline comes last.
        if (set.events_outside > 0) std::printf(" (%zu outside the data left out)", set.events_outside);
        if (set.gaps > 0)
            std::printf(", %zu gaps (%llu samples of NaN)", set.gaps, static_cast<unsigned long long>(set.filled));
        std::printf("\n");
    }
    return EXIT_DONE;
}

}  // namespace

command add_export(CLI::App& app) {
    // The parser keeps references to these fields and fills them after this function has returned.
    // The shared pointer captured by the run function keeps them alive, so the returned command
    // must be held until parsing and running are over.
    auto options = std::make_shared<export_options>();
    CLI::App* sub = app.add_subcommand("export",
                                       "Write an XDF recording's events as a BIDS events file, or its EEG "
                                       "streams as a BIDS EEG dataset");
    sub->footer(
        "With -o OUT: writes OUT (a BIDS events file, e.g. sub-01_task-x_events.tsv) with one row per event of STREAM: "
        "onset (seconds from the first sample of the --onset-zero stream, or of the recording, on the "
        "recorder's clock: a remote stream's stamps with its clock offsets applied, interpolated between the two "
        "around each stamp), duration (0), value (the event code) and "
        "trial_type (its label from LABELS, a two-column TSV of code and label; n/a without one). STREAM is "
        "a marker stream of the recording, or a stream whose events went into its NAME-events companion. "
        "The sidecar OUT with .json for .tsv describes the columns.\n\n"
        "With --bids ROOT: writes each EEG stream (--eeg, by default every stream of type EEG) as a BIDS EEG set "
        "under ROOT/sub-ID/[ses-S/]eeg/: BrainVision _eeg.vhdr, .vmrk and .eeg (float32, multiplexed; channel "
        "names and units from the stream's description), _channels.tsv, _eeg.json, _events.tsv and .json (the "
        "markers of every --events stream, by default every marker stream, mapped onto the EEG stream's samples "
        "through the recorded clock offsets; onset and sample from the EEG file's first sample), and lists it in "
        "sub-ID[_ses-S]_scans.tsv with its acquisition time; ROOT gets dataset_description.json, README and "
        "participants.tsv/.json where missing, and the subject once. Several EEG streams are told apart by "
        "acq-NAME (the stream's name in letters and digits). Samples the recording lost, and the time between two "
        "runs of a stream that restarted, are filled with NaN so that every sample keeps its time; each gap starts "
        "a BrainVision New Segment and is a row \"boundary\" of _events.tsv with its missing_samples. Refused: a "
        "stream without a regular rate, text as EEG, a stream that changes its layout, a file that is not whole.\n\n"
        "Existing outputs are refused unless --force.");
    sub->add_option("FILE", options->what.recording, "the XDF recording")->required();
    sub->add_option("--events", options->events,
                    "the marker streams whose events to write, e.g. MarkerStream (one with -o)")
        ->type_name("STREAM");
    CLI::Option* out = sub->add_option("-o,--output", options->what.out, "the events file to write, NAME_events.tsv")
                           ->type_name("OUT");
    CLI::Option* bids =
        sub->add_option("--bids", options->dataset.root, "the BIDS dataset to write into (made if missing)")
            ->type_name("ROOT");
    // Giving both is a parse error, so the run function never has to choose between the two modes.
    out->excludes(bids);
    sub->add_option("--labels", options->labels, "a TSV of event codes and their labels")->type_name("LABELS.tsv");
    sub->add_option("--onset-zero", options->onset_zero, "with -o: onset 0 is the first sample of this stream")
        ->type_name("STREAM");
    sub->add_option("--subject", options->dataset.subject, "the participant's label (letters and digits)")
        ->type_name("ID")
        ->check(bids_label_text());
    sub->add_option("--session", options->session, "the session's label")->type_name("S")->check(bids_label_text());
    sub->add_option("--task", options->dataset.task, "the task's label (default: recording)")
        ->type_name("T")
        ->check(bids_label_text());
    sub->add_option("--run", options->run, "the run's index")->type_name("N")->check(CLI::PositiveNumber);
    sub->add_option("--eeg", options->dataset.eeg, "the EEG streams (default: every stream of type EEG)")
        ->type_name("STREAM");
    sub->add_option("--line-freq", options->line_frequency, "the power line's frequency (PowerLineFrequency)")
        ->type_name("50|60")
        ->check(CLI::IsMember({50.0, 60.0}));
    sub->add_option("--author", options->dataset.authors, "an author of a new dataset (Authors)")->type_name("NAME");
    sub->add_option("--reference", options->dataset.reference, "the EEG reference (EEGReference), e.g. Cz")
        ->type_name("TEXT");
    sub->add_flag("--force", options->replace, "replace the outputs if they exist");
    // The two option pointers belong to the parser, so the app has to outlive this function. They
    // are asked with count(), which tells whether an option was on the command line whatever its
    // value. Giving neither is caught here, since excludes() only forbids the pair.
    return {sub, [options, out, bids] {
                if (bids->count() > 0) return run_dataset(*options);
                if (out->count() == 0) throw usage_error("give -o OUT_events.tsv or --bids ROOT");
                return run_events(*options);
            }};
}

}  // namespace quorvel::tool
