// quorvel tail NAME: a reader like any other. It claims a slot, prints the
// newest samples still in the ring if asked to, then those that arrive, and
// gives the slot back when it stops.
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cinttypes>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

#include "command.h"
#include "sample_format.h"
#include "sample_items.h"
#include "stop_on_signal.h"
#include "stream_argument.h"
#include "uadrtl.h"

namespace quorvel::tool {

namespace {

// The longest one wait for data lasts before the loop looks at its stop
// flag again: a signal that lands in a sleep cuts it short, one that lands
// just before a sleep is seen this long after. (Waits that follow one
// another keep their backoff: an idle tail still sleeps 10 ms at a time.)
constexpr auto IDLE_WAIT = std::chrono::milliseconds(50);

struct tail_options {
    std::string name;
    bool events_only = false;
    std::string format_name = "text";
    uint32_t history = 0;  // newest samples in the ring to print first
    uint64_t limit = 0;    // 0: until stopped
    bool no_follow = false;
    bool create = false;
};

// Flushes what was printed. False when the output is gone (a reader of the
// pipe that stopped reading); throws on any other write failure.
bool flush_output() {
    if (std::fflush(stdout) == 0) return true;
    if (errno == EPIPE) return false;
    throw tool_error(std::string("cannot write the samples: ") + std::strerror(errno));
}

// Losses as the handle reports them, said on stderr as they happen: once
// per sample they came before, with what caused them.
class loss_report {
public:
    void add(const sample_read& got) {
        lapped_ += got.lost - got.torn;
        torn_ += got.torn;
    }
    // Says what was lost just before sample NUMBER (0: unnumbered) and
    // returns how many, which the jsonl line counts too.
    uint64_t report_before(uint64_t number) {
        if (lapped_ + torn_ == 0) return 0;
        say(number == 0 ? std::string("before the next sample") : "before sample " + std::to_string(number));
        return std::exchange(lapped_, 0) + std::exchange(torn_, 0);
    }
    // Torn copies skipped at the end, with no sample after them.
    void report_at_end() {
        if (lapped_ + torn_ > 0) say("at the end");
    }

private:
    void say(const std::string& where) const {
        std::string why;
        if (lapped_ > 0) why = "reader lapped";
        if (torn_ > 0) {
            const std::string torn = std::to_string(torn_) + (torn_ == 1 ? " torn copy" : " torn copies") + " skipped";
            why = lapped_ > 0 ? std::to_string(lapped_) + " lapped, " + torn : torn;
        }
        std::fflush(stdout);
        const uint64_t lost = lapped_ + torn_;
        std::fprintf(stderr, "quorvel tail: lost %" PRIu64 " sample%s (%s) %s\n", lost, lost == 1 ? "" : "s",
                     why.c_str(), where.c_str());
    }

    uint64_t lapped_ = 0;
    uint64_t torn_ = 0;
};

// The stream made anew under the name, read from its oldest sample; null
// when it cannot be had (gone again, or no reader slot free).
std::unique_ptr<TMMFHANDLE> reopen(const std::string& stream) {
    std::unique_ptr<TMMFHANDLE> fresh;
    try {
        fresh = open_stream(stream.c_str(), open_mode::must_exist);
    } catch (const stream_error&) {
        return nullptr;
    }
    if (fresh->TAILN < 0) return nullptr;
    fresh->read_from_start();
    return fresh;
}

int run_tail(const tail_options& options) {
    const std::string stream = stream_of_argument(options.name);
    const stop_flag_on_signal signals;
    if (!options.create) require_backing_file(stream, ", or give --create to make it");
    std::unique_ptr<TMMFHANDLE> handle =
        open_stream(stream.c_str(), options.create ? open_mode::create_if_missing : open_mode::must_exist);
    TUSEMMAPRINGBUF& ring = *handle->H;
    if (handle->TAILN < 0)
        throw tool_error("no reader slot for " + ring.file_name() +
                         ": all sixteen are held by live readers; stop one of them (quorvel info " + stream +
                         " shows them)");
    if (ring.created())
        std::fprintf(stderr, "quorvel tail: created the stream %s (%s)\n", stream.c_str(), ring.file_name().c_str());
    if (options.history > 0) handle->rewind(options.history);
    if (::isatty(STDERR_FILENO))
        std::fprintf(stderr, "quorvel tail: reading %s through slot %d; Ctrl-C stops\n", stream.c_str(), handle->TAILN);

    const sample_format format = sample_format_names().at(options.format_name);
    // The items are decoded by the header as it is when each sample is read.
    sample_decoder decoder;
    uint32_t decoder_generation = 0;
    bool decoder_built = false;
    const auto follow_header = [&] {
        const uint32_t now = header_generation(*handle);
        if (decoder_built && now == decoder_generation) return;
        const parsed_header header = parse_stream_header(header_of(*handle->H));
        decoder = header.error_code == 0 ? sample_decoder(header.description) : sample_decoder();
        decoder_generation = header.error_code == 0 ? header.generation : now;
        decoder_built = true;
    };
    print_sample_heading(stdout, format);
    uint64_t printed = 0;
    loss_report losses;
    uint64_t unprinted_lost = 0;
    while (!stop_flag_on_signal::requested() && (options.limit == 0 || printed < options.limit)) {
        // The handle copies at most one sample record, whatever the nodes hold.
        TSTREAMSAMPLE record{};
        static_assert(sizeof record == MAX_SAMPLE_BYTES);
        const sample_read got = handle->read_sample(&record);
        losses.add(got);
        if (got.size == 0) {
            if (options.no_follow) break;
            if (!flush_output()) break;
            // Spins briefly, then sleeps until a writer wakes it.
            if (handle->wait_for_data(IDLE_WAIT) == data_wait::replaced) {
                if (std::unique_ptr<TMMFHANDLE> fresh = reopen(stream); fresh) {
                    std::fprintf(
                        stderr,
                        "quorvel tail: %s was removed and made anew; reading the new stream from its oldest sample\n",
                        stream.c_str());
                    handle = std::move(fresh);
                    decoder_built = false;
                }
            }
            continue;
        }
        // Losses before a sample --events leaves out count on the next line.
        unprinted_lost += losses.report_before(got.number);
        if (options.events_only && record.EVENT == 0) continue;
        follow_header();
        const sample_items items = decoder.decode(&record, got.size);
        const std::string which = got.number == 0 ? std::string("a sample") : "sample " + std::to_string(got.number);
        if (!items.of_stream()) {
            std::fflush(stdout);
            std::fprintf(
                stderr,
                "quorvel tail: %s stored %" PRId32 " items of %" PRId32 " bytes, not the header's %" PRId32
                " of %" PRId32 ": %s\n",
                which.c_str(), items.own_count, items.own_size, decoder.items(), decoder.item_size(),
                items.layout == record_layout::other ? "shown by its own count and size" : "its items not shown");
        }
        if (items.type == item_type::text && !utf8_valid(items.text())) {
            std::fflush(stdout);
            std::fprintf(stderr,
                         "quorvel tail: %s holds a text that is not UTF-8: its ill-formed bytes show as U+FFFD\n",
                         which.c_str());
        }
        print_sample(stdout, format, record, sample_facts{got.size, got.number, std::exchange(unprinted_lost, 0)},
                     items);
        ++printed;
    }
    losses.report_at_end();
    flush_output();
    return EXIT_DONE;
}

}  // namespace

command add_tail(CLI::App& app) {
    auto options = std::make_shared<tail_options>();
    CLI::App* sub = app.add_subcommand("tail", "Read a stream like any reader and print its samples");
    sub->footer(
        "Claims a reader slot, prints the N newest samples still in the ring (-n, none by default), then "
        "follows: prints each sample that arrives, with its receive timestamp (ms), event, item count, "
        "size in bytes and its values, decoded by the stream's description as every client decodes them "
        "(a text stream's text; a sample of another item count or size than the header's by its own, "
        "said on stderr). --no-follow stops once everything there is has been printed; --count stops after N "
        "samples. A stream that does not exist is refused (exit 1) unless --create is given. Ctrl-C, SIGTERM "
        "or SIGHUP stops it and gives the slot back.");
    add_stream_name(*sub, options->name);
    sub->add_flag("--events", options->events_only, "show only samples with a non-zero event (markers)");
    sub->add_option("--format", options->format_name, "how to print each sample")
        ->check(CLI::IsMember(sample_format_names()))
        ->option_text("text|csv|jsonl (text)");
    const auto whole_number = [](uint64_t least) {
        return CLI::Validator(
            [least](std::string& text) {
                uint64_t n = 0;
                const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), n);
                return error == std::errc() && end == text.data() + text.size() && n >= least && n <= UINT32_MAX
                           ? std::string()
                           : "N must be a whole number from " + std::to_string(least) + " to " +
                                 std::to_string(UINT32_MAX) + ", not " + text;
            },
            "");
    };
    sub->add_option("-n,--lines", options->history,
                    "first print the N newest samples still in the ring (with --events, the markers among them)")
        ->check(whole_number(0))
        ->type_name("N");
    sub->add_option("--count", options->limit, "stop after N samples (after N markers with --events)")
        ->check(whole_number(1))
        ->type_name("N");
    CLI::Option* follow =
        sub->add_flag("-f,--follow")->description("follow the stream as samples arrive (the default)");
    sub->add_flag("--no-follow", options->no_follow, "stop once there is nothing more to read")->excludes(follow);
    sub->add_flag("--create", options->create, "create the stream if it does not exist");
    return {sub, [options] { return run_tail(*options); }};
}

}  // namespace quorvel::tool
