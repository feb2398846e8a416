#include "local_source.h"

#include <chrono>
#include <cstring>
#include <thread>
#include <utility>
#include <vector>

#include "regionlayout.h"
#include "uadrtl.h"
#include "uxmlheader.h"

namespace quorvel::recorder {

namespace {

// Samples taken per read, and the pause after a read that found fewer: at
// 1 kHz a pause gathers about ten samples, and a ring of 4096 nodes holds
// everything written in a pause up to some 400 000 samples a second (a
// full batch is followed by the next read at once).
constexpr size_t BATCH = 256;
constexpr auto SHORT_PAUSE = std::chrono::milliseconds(10);
// An idle stream waits for data this long at most before it looks at the
// stop flag and pushes what has gathered.
constexpr auto IDLE_WAIT = std::chrono::milliseconds(50);

source_layout read_layout(const TUSEMMAPRINGBUF& ring, const std::string& stream) {
    return layout_of(parse_stream_header(header_of(ring)), base_name(stream.c_str()));
}

}  // namespace

local_source::local_source(const std::string& stream, recording_context& context) : stream_(stream), context_(context) {
    handle_ = open_stream(stream.c_str(), open_mode::must_exist);
    if (handle_->TAILN < 0)
        throw std::runtime_error("no reader slot for " + handle_->H->file_name() +
                                 ": all sixteen are held by live readers (quorvel info " + stream + " shows them)");
}

local_source::~local_source() = default;

void local_source::progress(std::vector<stream_progress>& out) const {
    out.push_back({stream_, counters_.samples.load(std::memory_order_relaxed),
                   counters_.lost.load(std::memory_order_relaxed), counters_.keep_alives.load(std::memory_order_relaxed),
                   counters_.events.load(std::memory_order_relaxed)});
}

void local_source::run() noexcept {
    try {
        read_loop();
    } catch (const std::exception& e) {
        fail(stream_ + ": " + e.what());
    }
}

std::unique_ptr<stream_segment> local_source::new_segment(source_layout layout) {
    lost_at_start_ = handle_->lost();
    torn_at_start_ = handle_->torn();
    segment_origin origin{stream_, context_.anchor.host + ":" + TUSEMMAPRINGBUF::backing_file_of(stream_),
                          "seconds of the writer's CLOCK_MONOTONIC (TIMESTAMPORIG / 1000)", "", ""};
    return std::make_unique<stream_segment>(context_, std::move(origin), std::move(layout), counters_);
}

void local_source::read_loop() {
    TMMFHANDLE& handle = *handle_;
    TUSEMMAPRINGBUF& ring = *handle.H;
    std::vector<uint8_t> rows(BATCH * MAX_SAMPLE_BYTES);
    std::vector<batch_sample> info(BATCH);
    auto current = new_segment(read_layout(ring, stream_));
    uint32_t generation = current->layout().generation;
    const auto finish = [&] {
        const uint64_t torn = handle.torn() - torn_at_start_;
        current->finish(handle.lost() - lost_at_start_ - torn, torn);
    };
    bool stopping = false;
    // After the stop, what the ring holds is read, up to a ring of it.
    size_t drain_rounds = 0;
    while (true) {
        if (!stopping && context_.stop.load(std::memory_order_relaxed)) stopping = true;
        const size_t got = handle.read_records(rows.data(), MAX_SAMPLE_BYTES, MAX_SAMPLE_BYTES, BATCH, info.data());
        // A header edited since: a new layout is a new stream of the file.
        // Looked at after the batch, so that samples a writer wrote after its
        // edit, which the batch may hold, go under the new layout: a writer
        // declares its layout before it writes by it.
        if (header_generation(header_of(ring)) != generation) {
            source_layout layout = read_layout(ring, stream_);
            generation = layout.generation;
            if (!layout.same_layout(current->layout())) {
                finish();
                current = new_segment(std::move(layout));
            } else {
                current->set_header_text(std::move(layout.header_text));
            }
        }
        const uint64_t now = monotonic_ms();
        for (size_t i = 0; i < got; ++i) {
            auto* row = rows.data() + i * MAX_SAMPLE_BYTES;
            // A payload shorter than a record reads as zeros past its end.
            if (info[i].size < MAX_SAMPLE_BYTES) std::memset(row + info[i].size, 0, MAX_SAMPLE_BYTES - info[i].size);
            int32_t origin = 0;
            std::memcpy(&origin, row + offsetof(TSTREAMSAMPLE, TIMESTAMPORIG), sizeof origin);
            current->add(row, info[i].number, info[i].lost,
                         double(unwrap_ms(static_cast<uint32_t>(origin), now)) / 1000.0);
        }
        counters_.lost.store(handle.lost(), std::memory_order_relaxed);
        if (stopping) {
            if (got == 0 || ++drain_rounds > size_t(ring.ITEMS) / BATCH + 1) break;
            continue;
        }
        current->push(false);
        if (got == BATCH) continue;
        if (got == 0)
            handle.wait_for_data(IDLE_WAIT, &context_.stop);
        else
            std::this_thread::sleep_for(SHORT_PAUSE);
    }
    finish();
}

}  // namespace quorvel::recorder
