// quorvel mark NAME EVENT: one marker sample into a stream, written as the
// marker module writes its samples; with --text, a text marker into a text
// stream.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include "command.h"
#include "marker_sample.h"
#include "sample_items.h"
#include "stream_argument.h"
#include "uadrtl.h"

namespace quorvel::tool {

namespace {

struct mark_options {
    std::string name;
    int32_t event = 0;
    std::optional<std::string> text;
    bool no_create = false;
};

// The text marker: TEXT, NUL-padded, in a record of the text stream's
// layout (ITEMS bytes of text), with EVENT. A stream made now becomes a text
// stream of the whole data area; an existing one must already be one, so
// that no other writer's records turn into records of another layout.
TSTREAMSAMPLE text_marker(TMMFHANDLE& handle, const std::string& stream, const std::string& text, int32_t event) {
    const header_area area = header_of(*handle.H);
    constexpr int32_t AREA = sizeof(TDATA::BUFC);
    if (handle.H->created()) {
        stream_details details;
        details.format = item_format::string;
        set_stream_header(area, AREA, 1, std::nullopt, details);
    }
    const parsed_header header = parse_stream_header(area);
    const sample_decoder decoder = header.error_code == 0 ? sample_decoder(header.description) : sample_decoder();
    if (header.error_code != 0 || decoder.type() != item_type::text || !decoder.readable())
        throw tool_error(
            stream + " is no text stream (its header declares " +
            (header.error_code != 0
                 ? "nothing readable: " + header.error
                 : std::to_string(decoder.items()) + " items of " + std::to_string(decoder.item_size()) +
                       " bytes, format " +
                       (header.description.format_text.empty() ? "none" : header.description.format_text)) +
            "): --text writes into a text stream only; leave --text out for an integer marker, or name "
            "another stream");
    if (text.size() > static_cast<size_t>(decoder.items()))
        throw tool_error("the text is " + std::to_string(text.size()) + " bytes of UTF-8; the texts of " + stream +
                         " hold at most " + std::to_string(decoder.items()));
    TSTREAMSAMPLE record = marker_sample(event, timestamp_ms());
    record.NMAXITEMS = AREA;
    record.NITEMS = decoder.items();
    record.BUF.ITEM_SIZE = 1;
    std::memcpy(record.BUF.BUFC, text.data(), text.size());
    return record;
}

int run_mark(const mark_options& options) {
    const std::string stream = stream_of_argument(options.name);
    if (options.no_create) require_backing_file(stream, ", or leave out --no-create to make it");
    const std::unique_ptr<TMMFHANDLE> handle =
        open_writer(stream.c_str(), options.no_create ? open_mode::must_exist : open_mode::create_if_missing);
    TUSEMMAPRINGBUF& ring = *handle->H;
    // A mistyped name makes a new stream that nobody reads: say so.
    if (ring.created())
        std::fprintf(stderr, "quorvel mark: created the stream %s (%s)\n", stream.c_str(), ring.file_name().c_str());
    const TSTREAMSAMPLE record = options.text ? text_marker(*handle, stream, *options.text, options.event)
                                              : marker_sample(options.event, timestamp_ms());
    if (ring.capacity() < sizeof record) {
        throw tool_error(
            "cannot write to " + ring.file_name() + ": its nodes carry " + std::to_string(ring.capacity()) +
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
    CLI::App* sub = app.add_subcommand("mark", "Write one marker sample into a stream");
    sub->footer(
        "Writes one 2604-byte sample record whose event is EVENT, time-stamped now, as the marker module "
        "writes its markers. With --text, a text marker instead: TEXT (UTF-8, NUL-padded) in a record of a "
        "text stream (description format \"string\"), with EVENT if given, else 0; a stream it creates "
        "becomes a text stream of texts up to 2560 bytes, and an existing stream must be one (exit 1 "
        "otherwise). Creates the stream if it does not exist, as every writer does, and says so "
        "on stderr; with --no-create a stream that does not exist is refused (exit 1) and nothing is "
        "created.");
    add_stream_name(*sub, options->name);
    CLI::Option* event =
        sub->add_option("EVENT", options->event, "the marker: a signed 32-bit integer (with --text: 0 unless given)")
            ->check(event_code());
    CLI::Option* text = sub->add_option("--text", options->text, "write the text marker TEXT into a text stream")
                            ->type_name("TEXT")
                            ->check(CLI::Validator(
                                [](std::string& given) {
                                    return utf8_valid(given) ? std::string() : std::string("TEXT is not valid UTF-8");
                                },
                                ""));
    sub->callback([event, text] {
        if (event->count() == 0 && text->count() == 0) throw CLI::RequiredError("EVENT (or --text TEXT)");
    });
    sub->add_flag("--no-create", options->no_create, "refuse a stream that does not exist instead of creating it");
    return {sub, [options] { return run_mark(*options); }};
}

}  // namespace quorvel::tool
