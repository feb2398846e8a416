// quorvel verify FILE.xdf: what a recording holds, stream by stream, and
// whether it is whole; --repair mends one that is not.
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "command.h"
#include "xdf_reader.h"

namespace quorvel::tool {

namespace {

struct verify_options {
    std::string file;
    bool json = false;
    bool repair = false;
};

// Builds the --json document. Its keys come out in the order they are set here. A value that is
// not known is written as null, while a fact that does not apply, such as "damage" of a whole
// file, has no key at all, so a reader of the document must expect both forms.
nlohmann::ordered_json to_json(const xdf::file_contents& contents) {
    nlohmann::ordered_json out;
    out["file_bytes"] = contents.file_size;
    out["whole"] = contents.whole();
    out["whole_bytes"] = contents.whole_end;
    if (!contents.whole()) out["damage"] = contents.damage;
    out["chunks"] = contents.chunks;
    out["boundaries"] = contents.boundaries;
    // What a clock offset's time is a time of: the field's convention, or
    // the recorder's clock of files written before it took that.
    out["offset_times"] = contents.offsets_on_recorder_clock ? "recorder clock" : "stream clock";
    out["no_samples_from"] = contents.streams_without_samples();
    nlohmann::ordered_json streams = nlohmann::ordered_json::array();
    for (const xdf::stream_contents& s : contents.streams) {
        nlohmann::ordered_json j;
        j["id"] = s.id;
        j["name"] = s.name;
        j["type"] = s.type;
        j["channel_count"] = s.channel_count;
        j["channel_format"] = s.channel_format;
        j["nominal_srate"] = s.nominal_srate;
        j["samples"] = s.sample_count;
        j["first_timestamp"] = s.first_stamp ? nlohmann::ordered_json(*s.first_stamp) : nullptr;
        j["last_timestamp"] = s.last_stamp ? nlohmann::ordered_json(*s.last_stamp) : nullptr;
        // Null as well for a stream whose events_of is not 0, even when a first number is there.
        j["first_sample_number"] =
            s.first_number && s.events_of == 0 ? nlohmann::ordered_json(*s.first_number) : nullptr;
        j["last_sample_number"] = s.last_number() ? nlohmann::ordered_json(*s.last_number()) : nullptr;
        j["footer"] = s.has_footer;
        // Left out, not null, when the file gives no such count. It stands apart from "samples",
        // so the two can be compared.
        if (s.footer_sample_count) j["footer_sample_count"] = *s.footer_sample_count;
        // Without counts none of the keys from samples_seen to counts_lower_bounds is written, and
        // the offsets further down carry no uncertainty.
        if (s.counts) {
            const xdf::footer_counts& c = *s.counts;
            // What nobody counted (a footer repair wrote) is null, not 0.
            const auto known = [&](uint64_t n) {
                // A default-made json value is null.
                return c.counts_known ? nlohmann::ordered_json(n) : nlohmann::ordered_json();
            };
            // Not passed through known(): this number is given even when counts_known is false.
            j["samples_seen"] = c.samples_seen;
            j["keep_alives_skipped"] = known(c.keep_alives_skipped);
            j["lost"] = known(c.lost);
            j["torn"] = known(c.torn);
            j["gap_count"] = known(c.gap_count);
            j["other_layout"] = known(c.other_layout);
            if (c.texts_repaired != 0) j["texts_repaired"] = c.texts_repaired;
            nlohmann::ordered_json gaps = nlohmann::ordered_json::array();
            for (const xdf::gap& g : c.gaps) gaps.push_back({{"before", g.before}, {"lost", g.lost}});
            // Null when nobody counted, since an empty array would say that there were no gaps.
            // The list may also be shorter than gap_count, which print_text allows for too.
            j["gaps"] = c.counts_known ? gaps : nlohmann::ordered_json();
            if (c.repaired) j["repaired"] = true;
            // A repair's counts taken from the recorder's last note: what the
            // stream saw, skipped or lost after that note nobody counted.
            if (c.repaired && c.counts_known) j["counts_lower_bounds"] = true;
        }
        nlohmann::ordered_json offsets = nlohmann::ordered_json::array();
        for (size_t i = 0; i < s.clock_offsets.size(); ++i) {
            nlohmann::ordered_json o = {{"time", s.clock_offsets[i].collection_time},
                                        {"offset", s.clock_offsets[i].offset}};
            // Uncertainties go with the offsets by index, and there may be fewer of them than
            // offsets. Those beyond the end get no key; one that is NaN is written as null,
            // because JSON has no NaN.
            if (s.counts && i < s.counts->offset_uncertainties.size())
                o["uncertainty"] = s.counts->offset_uncertainties[i];
            offsets.push_back(o);
        }
        j["clock_offsets"] = offsets;
        streams.push_back(j);
    }
    out["streams"] = streams;
    return out;
}

// A time stamp in seconds to the millisecond, "-" when there is none: 12.34567 gives "12.346". The
// buffer has room for 27 characters before the point; snprintf cuts off a longer number instead of
// writing past the end.
std::string stamp_text(const std::optional<double>& stamp) {
    if (!stamp) return "-";
    char text[32];
    std::snprintf(text, sizeof text, "%.3f", *stamp);
    return text;
}

// The same contents as to_json, for people. Each stream gets one long line, then an indented line
// for each gap and each clock offset; what concerns the whole file comes last, with the verdict at
// the very end.
void print_text(const std::string& file, const xdf::file_contents& contents) {
    std::printf("%s: %" PRIu64 " bytes, %" PRIu64 " chunks, %" PRIu64 " boundaries, %zu streams\n", file.c_str(),
                contents.file_size, contents.chunks, contents.boundaries, contents.streams.size());
    for (const xdf::stream_contents& s : contents.streams) {
        // The line stays open until the newline after the clock offset count. Each part added in
        // between therefore starts with its own comma, and parts that have nothing to tell are
        // skipped.
        std::printf("  stream %u %s (%s, %u x %s, %g Hz): %" PRIu64 " samples, %s .. %s s", s.id, s.name.c_str(),
                    s.type.empty() ? "no type" : s.type.c_str(), s.channel_count, s.channel_format.c_str(),
                    s.nominal_srate, s.sample_count, stamp_text(s.first_stamp).c_str(),
                    stamp_text(s.last_stamp).c_str());
        if (s.first_number && s.last_number())
            std::printf(", sample numbers %" PRIu64 " .. %" PRIu64, *s.first_number, *s.last_number());
        if (!s.has_footer) std::printf(", no footer");
        if (s.counts) {
            const xdf::footer_counts& c = *s.counts;
            // The order of the tests matters. Counts that are known but come from a repair are
            // only lower bounds and must be caught first, or the next branch would print them as
            // exact.
            if (c.counts_known && c.repaired)
                std::printf(", at least %" PRIu64 " lost, %" PRIu64 " torn, %" PRIu64
                            " keep-alives skipped (as the "
                            "recorder's last note counted them; after it not known)",
                            c.lost, c.torn, c.keep_alives_skipped);
            else if (c.counts_known)
                std::printf(", %" PRIu64 " lost, %" PRIu64 " torn, %" PRIu64 " keep-alives skipped", c.lost, c.torn,
                            c.keep_alives_skipped);
            else
                std::printf(", samples lost, torn or keep-alives skipped not known");
            if (c.other_layout != 0)
                std::printf(", %" PRIu64 " of another layout (not stored as samples)", c.other_layout);
            if (c.texts_repaired != 0)
                std::printf(", %" PRIu64 " texts with ill-formed UTF-8 repaired", c.texts_repaired);
            if (c.repaired) std::printf(", footer written by repair");
        }
        if (!s.clock_offsets.empty()) std::printf(", %zu clock offsets", s.clock_offsets.size());
        std::printf("\n");
        if (s.counts) {
            for (const xdf::gap& g : s.counts->gaps)
                std::printf("    gap: %" PRIu64 " lost before sample %" PRIu64 "\n", g.lost, g.before);
            // The list can hold fewer gaps than were counted: with gap_count 1200 and 1000 listed,
            // this prints "and 200 more gaps". The comparison also guards the unsigned
            // subtraction, which would wrap to a huge number if gap_count were the smaller.
            if (s.counts->gap_count > s.counts->gaps.size())
                std::printf("    and %" PRIu64 " more gaps\n", s.counts->gap_count - s.counts->gaps.size());
        }
        for (size_t i = 0; i < s.clock_offsets.size(); ++i) {
            const xdf::clock_offset& o = s.clock_offsets[i];
            std::printf("    clock offset at %.6f s of the %s clock: %+.9f s", o.collection_time,
                        contents.offsets_on_recorder_clock ? "recorder's" : "stream's", o.offset);
            // A recording gone on with --append knows no uncertainty for the
            // offsets the killed recorder wrote before (its footer gives NaN).
            if (s.counts && i < s.counts->offset_uncertainties.size()) {
                const double uncertainty = s.counts->offset_uncertainties[i];
                // NaN has to be tested for by itself, as printf would otherwise show it as "nan
                // s".
                if (std::isnan(uncertainty))
                    std::printf(", uncertainty not known");
                else
                    std::printf(" +- %.9f s", uncertainty);
            }
            std::printf("\n");
        }
    }
    // Said apart from the verdict below, since a file can be whole and still have offsets on the
    // recorder's clock.
    if (xdf::offsets_to_rewrite(contents))
        std::printf(
            "clock offsets: their times are of the recorder's clock, as quorvel record wrote them before it took "
            "the field's convention (the stream's clock); --repair rewrites them\n");
    for (const std::string& stream : contents.streams_without_samples())
        std::printf("  recorded from %s: no samples\n", stream.c_str());
    if (contents.whole())
        std::printf("whole: every chunk complete\n");
    else
        std::printf("damaged: %s; whole up to byte %" PRIu64 "\n", contents.damage.c_str(), contents.whole_end);
}

// Reads or repairs the file, prints what was found in one of the two forms and turns the result
// into the exit code. Errors thrown as std::runtime_error become a tool_error with the same text;
// nothing has been printed by then.
int run_verify(const verify_options& options) {
    xdf::file_contents contents;
    try {
        // With --repair too, the contents are taken to describe the file as it was found: below, a
        // whole() that is false means damage that has now been mended, and whole_end is where the
        // file was cut.
        contents = options.repair ? xdf::repair_file(options.file) : xdf::read_file(options.file);
    } catch (const std::runtime_error& e) {
        throw tool_error(e.what());
    }
    // Needed besides whole(), because a repair may have had only the offsets to change.
    const bool rewritten = options.repair && xdf::offsets_to_rewrite(contents);
    if (options.json) {
        nlohmann::ordered_json out = to_json(contents);
        // With --repair this key is always there, and false when nothing needed mending.
        // "offsets_rewritten" appears only when true. The key of the same name inside a stream is
        // another matter: it tells of a footer that a repair wrote.
        if (options.repair) out["repaired"] = !contents.whole() || rewritten;
        if (rewritten) out["offsets_rewritten"] = true;
        std::printf("%s\n", out.dump(2).c_str());
    } else {
        print_text(options.file, contents);
        // Both messages can appear for one file, as a damaged recording may also need its offsets
        // rewritten.
        if (options.repair && !contents.whole())
            std::printf("repaired: cut back to byte %" PRIu64 " and footers added; the original is %s.orig\n",
                        contents.whole_end, options.file.c_str());
        if (rewritten)
            std::printf("repaired: clock offsets rewritten to the streams' clocks; the original is %s.orig\n",
                        options.file.c_str());
    }
    // contents still shows the damage after a repair, so options.repair has to be asked as well,
    // or a mended file would exit as a failed one. A repair that throws does not get this far.
    return contents.whole() || options.repair ? EXIT_DONE : EXIT_FAILED;
}

}  // namespace

command add_verify(CLI::App& app) {
    // Shared, because the parser writes into these fields and the returned function reads them,
    // both after add_verify has returned. The function's copy of the pointer keeps them alive.
    auto options = std::make_shared<verify_options>();
    CLI::App* sub = app.add_subcommand("verify", "Check an XDF recording and say what it holds");
    sub->footer(
        "Reads FILE chunk by chunk and prints each stream: its name, samples, first and last time stamps, the "
        "numbers of its first and last samples in the stream recorded (so that what lies between two "
        "recordings of one session shows), the "
        "samples the recorder lost or skipped and before which sample numbers, its clock offsets (at a time "
        "of the stream's own clock, the offset that takes its stamps to the recorder's clock, and the "
        "uncertainty the footer gives beside it, \"uncertainty not known\" for those a killed recorder wrote "
        "before the recording went on with quorvel record --append), and whether it has its footer; then "
        "whether the file is "
        "whole, or where it is cut. Exit 0 for a whole file, 1 for a damaged one (after printing what it "
        "could read). --repair cuts a damaged file back to its last whole chunk and appends the footers it "
        "lacks (what the recorder skipped or lost is shown as not known there, unless a note of the "
        "recorder's says, and then as at least the note's counts: what came after the note nobody "
        "counted), and rewrites the clock offsets of a file written before quorvel record took the "
        "field's convention (their times on the recorder's clock: its FileHeader has no recorder_version) "
        "to the streams' clocks, keeping the original as FILE.orig (exit 0 once repaired).");
    sub->add_option("FILE", options->file, "the XDF file, e.g. session.xdf")->required();
    sub->add_flag("--json", options->json, "print one JSON document instead of text");
    sub->add_flag("--repair", options->repair, "mend a damaged file (the original is kept as FILE.orig)");
    return {sub, [options] { return run_verify(*options); }};
}

}  // namespace quorvel::tool
