// quorvel list [DIR]: one line for every stream whose backing file is in DIR.
#include <cstdio>
#include <memory>
#include <vector>

#include "command.h"
#include "json_output.h"
#include "snapshot_text.h"
#include "stream_directory.h"

namespace quorvel::tool {

namespace {

// Prints one line for each readable stream file of a directory, or a JSON array of their
// summaries. The action of add_list walks the entries once: a refused one is named on stderr, the
// others are printed at once by print_line or collected for the array, which is printed after the
// walk.
struct list_options {
    std::string directory = "/tmp";
    bool json = false;
};

// The widths must match those of the heading in add_list. They are minimums: a longer name pushes
// the rest of its row to the right.
void print_line(const stream_snapshot& s) {
    const header_snapshot& h = s.header;
    std::printf("%-40s %4d %4d %6u  %-20s %s\n", printable(s.stream).c_str(), s.count(slot_state::live),
                s.count(slot_state::dead), s.head.node, h.stream_name() ? printable(*h.stream_name()).c_str() : "-",
                h.sampling_rate() ? printable(*h.sampling_rate()).c_str() : "-");
}

}  // namespace

command add_list(CLI::App& app) {
    auto options = std::make_shared<list_options>();
    CLI::App* sub = app.add_subcommand("list", "List the streams whose backing files are in a directory");
    sub->footer(
        "One line per backing file NAME.# in DIR: the stream name, its live and dead reader slots, the head "
        "node, and the stream name and sampling rate of its header. Reads only. A file that is refused is "
        "named on stderr, with the reason, and skipped.");
    sub->add_option("DIR", options->directory, "directory of backing files")->capture_default_str();
    sub->add_flag("--json", options->json, "print a JSON array");
    return {sub, [options] {
                // Made as an array from the start, so that a directory without streams prints []
                // and not null.
                nlohmann::ordered_json all = nlohmann::ordered_json::array();
                if (!options->json)
                    std::printf("%-40s %4s %4s %6s  %-20s %s\n", "STREAM", "LIVE", "DEAD", "HEAD", "HEADER NAME",
                                "RATE");
                for (const inspect::directory_entry& entry : inspect::inspect_directory(options->directory)) {
                    if (!entry.snapshot) {
                        // stdout may be buffered: flushing it keeps the message after the rows
                        // already printed when both go to the same place.
                        std::fflush(stdout);
                        std::fprintf(stderr, "quorvel list: skipping: %s\n", entry.refused.c_str());
                    } else if (options->json) {
                        all.push_back(inspect::summary_document(*entry.snapshot));
                    } else {
                        print_line(*entry.snapshot);
                    }
                }
                if (options->json) print_json(all);
                // Refused files do not change the status.
                return EXIT_DONE;
            }};
}

}  // namespace quorvel::tool
