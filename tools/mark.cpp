// quorvel mark NAME EVENT: one marker sample into a stream, written as the
// marker module writes its samples.
#include <cerrno>
#include <cstdio>
#include <memory>

#include "command.h"
#include "marker_sample.h"
#include "stream_argument.h"
#include "uadrtl.h"

namespace quorvel::tool {

namespace {

struct mark_options {
    std::string name;
    int32_t event = 0;
    bool no_create = false;
};

int run_mark(const mark_options& options) {
    const std::string stream = stream_of_argument(options.name);
    if (options.no_create) require_backing_file(stream, ", or leave out --no-create to make it");
    const std::unique_ptr<TMMFHANDLE> handle =
        open_writer(stream.c_str(), options.no_create ? open_mode::must_exist : open_mode::create_if_missing);
    TUSEMMAPRINGBUF& ring = *handle->H;
    // A mistyped name makes a new stream that nobody reads: say so.
    if (ring.created()) std::fprintf(stderr, "quorvel mark: created the stream %s (%s)\n", stream.c_str(), ring.file_name().c_str());
    const TSTREAMSAMPLE record = marker_sample(options.event, timestamp_ms());
    if (ring.capacity() < sizeof record) {
        throw tool_error("cannot write to " + ring.file_name() + ": its nodes carry " + std::to_string(ring.capacity()) +
                         " bytes, a sample record needs " + std::to_string(sizeof record) +
                         ": not a stream of sample records; use another name, or remove it (quorvel rm) if it is stale");
    }
    // Through the writer lock, like every writer: a marker never lands in
    // the middle of another writer's push.
    if (handle->write(&record, static_cast<int32_t>(sizeof record)) == 0) {
        const int error = errno;
        throw tool_error("cannot write to " + ring.file_name() + ": " + TUSEMMAPRINGBUF::push_refusal(error) +
                         (error == EINVAL ? "; remove it (quorvel rm) if it is no stream's" : ""));
    }
    return EXIT_DONE;
}

}  // namespace

command add_mark(CLI::App& app) {
    auto options = std::make_shared<mark_options>();
    CLI::App* sub = app.add_subcommand(
        "mark", "Write one marker sample into a stream");
    sub->footer("Writes one 2604-byte sample record whose event is EVENT, time-stamped now, as the marker module "
                "writes its markers. Creates the stream if it does not exist, as every writer does, and says so "
                "on stderr; with --no-create a stream that does not exist is refused (exit 1) and nothing is "
                "created.");
    add_stream_name(*sub, options->name);
    sub->add_option("EVENT", options->event, "the marker: a signed 32-bit integer")->required()->check(event_code());
    sub->add_flag("--no-create", options->no_create, "refuse a stream that does not exist instead of creating it");
    return {sub, [options] { return run_mark(*options); }};
}

}  // namespace quorvel::tool
