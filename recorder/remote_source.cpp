#include "remote_source.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <utility>

#include "bridge_error.h"
#include "dataformat.h"
#include "regionlayout.h"
#include "uadrtl.h"

namespace quorvel::recorder {

namespace {

// Nanoseconds as seconds, correctly rounded (a division: 1e-9 has no exact double).
double seconds(int64_t ns) { return double(ns) / 1e9; }

// The host of ENDPOINT, tcp://HOST:PORT (an IPv6 address without its brackets).
std::string host_of(const std::string& endpoint) {
    std::string host = endpoint.substr(endpoint.find("://") + 3);
    host = host.substr(0, host.rfind(':'));
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    return host;
}

// The subscriber's estimates come in rounds of probes, one round every
// probe interval. An offset is written at the first round at least
// INTERVAL - probe interval after the last one written, so that the next
// is never more than INTERVAL later: with rounds of at most 2 s, and at
// most INTERVAL / 2.5 apart, written offsets are 0.8 INTERVAL apart (4 s of
// the default 5 s), a round late by up to a fifth of the interval still in
// time.
std::chrono::milliseconds probe_interval(double offset_interval) {
    const double ms = std::min(2000.0, offset_interval * 1000.0 / 2.5);
    return std::chrono::milliseconds(std::max<int64_t>(1, static_cast<int64_t>(ms)));
}

// The layout of a publisher's header text, which a peer sent: read as the
// core reads any header, from a copy of at most an area's text.
source_layout layout_of_text(const std::string& text, const std::string& remote_name) {
    std::vector<char> area(XML_AREA_SIZE, '\0');
    std::memcpy(area.data(), text.data(), std::min<size_t>(text.size(), XML_AREA_SIZE - 1));
    return layout_of(parse_stream_header(header_area(area.data())), base_name(remote_name.c_str()));
}

}  // namespace

// One remote stream: its segment of the file for the current publisher run,
// clock epoch and layout, and the clock offsets written into it.
struct remote_source::stream {
    std::string remote_name;
    std::string display;  // the stream as the summary names it
    stream_counters counters;
    std::optional<source_layout> layout;  // from the newest description
    std::unique_ptr<stream_segment> segment;
    uint64_t run_id = 0, epoch = 0;  // the segment's (the run: of its newest sample)
    uint64_t file_key = 0;           // the publisher's file its samples come from; 0: unknown
    uint64_t segment_lost = 0;
    int64_t offset_written_at_ns = 0;
    int64_t offset_written_uncertainty_ns = 0;
    int64_t newest_report_at_ns = 0;  // of the reports for the segment's clock, written or not
    std::optional<bridge::clock_report> unwritten;

    void finish_segment() {
        if (!segment) return;
        if (unwritten) write_offset(*unwritten);
        segment->finish(segment_lost, 0);
        segment.reset();
    }

    void write_offset(const bridge::clock_report& report) {
        const bridge::offset_estimate& e = report.estimate;
        // The bridge's offset is the publisher's clock minus ours; a stamp
        // plus the recorded offset is ours. Collected when the publisher's
        // clock read our time plus the bridge's offset.
        segment->add_clock_offset(seconds(report.at_ns + e.offset_ns), -seconds(e.offset_ns),
                                  seconds(e.uncertainty_ns));
        offset_written_at_ns = report.at_ns;
        offset_written_uncertainty_ns = e.uncertainty_ns;
        unwritten.reset();
    }

    // REPORT, when it is of the segment's clock: written when it is the
    // first, DUE_AFTER seconds after the last written, or at least twice as
    // sure; else kept as the newest for the segment's end.
    void take_clock(const bridge::clock_report& report, double due_after) {
        if (!segment || report.run_id != run_id || report.estimate.epoch != epoch) return;
        if (report.at_ns < newest_report_at_ns) return;
        newest_report_at_ns = report.at_ns;
        const bool due = !segment->has_clock_offsets() || seconds(report.at_ns - offset_written_at_ns) >= due_after ||
                         2 * report.estimate.uncertainty_ns < offset_written_uncertainty_ns;
        if (due)
            write_offset(report);
        else
            unwritten = report;
        segment->push(false);
    }
};

class remote_source::sink final : public bridge::sample_sink {
public:
    sink(remote_source& source, std::shared_ptr<stream> s) : source_(source), s_(std::move(s)) {}

    const std::string& name() const override { return s_->display; }
    bool is_open() const override { return s_->layout.has_value(); }

    void take_description(const std::string& remote_name, const bridge::describe_answer& answer,
                          const std::function<void(const std::string&)>&) override {
        source_layout layout = layout_of_text(answer.header, remote_name);
        if (s_->segment && !layout.same_layout(s_->segment->layout()))
            s_->finish_segment();
        else if (s_->segment)
            s_->segment->set_header_text(layout.header_text);
        s_->layout = std::move(layout);
    }

    void write(const bridge::received_sample& sample) override {
        stream& s = *s_;
        if (!s.layout) return;
        // A restarted publisher of the same file goes on in the same clock,
        // resumed where the last run left: the same stream of the recording.
        const bool same_source = s.run_id == sample.run_id || (s.file_key != 0 && s.file_key == sample.file_key);
        if (s.segment && (!same_source || s.epoch != sample.offset.epoch)) s.finish_segment();
        if (!s.segment) begin_segment(sample);
        s.run_id = sample.run_id;
        uint8_t row[MAX_SAMPLE_BYTES] = {};
        std::memcpy(row, sample.payload.data(), std::min<size_t>(sample.payload.size(), sizeof row));
        // The publisher's own stamp, made whole with its clock's full value
        // at the sending; a record too short to hold one gets the sending's
        // moment, to the nanosecond.
        constexpr size_t STAMP_END = offsetof(TSTREAMSAMPLE, TIMESTAMPORIG) + sizeof(int32_t);
        double stamp = seconds(std::max<int64_t>(0, sample.sent_ns));
        if (sample.payload.size() >= STAMP_END) {
            uint32_t origin = 0;
            std::memcpy(&origin, row + offsetof(TSTREAMSAMPLE, TIMESTAMPORIG), sizeof origin);
            stamp = double(unwrap_ms(origin, uint64_t(std::max<int64_t>(0, sample.sent_ns)) / 1'000'000)) / 1000.0;
        }
        s.segment->add(row, static_cast<uint32_t>(std::min<size_t>(sample.payload.size(), sizeof row)),
                       sample.sample_number, sample.lost_before, stamp);
        s.segment_lost += sample.lost_before;
        s.counters.lost.fetch_add(sample.lost_before, std::memory_order_relaxed);
        s.segment->push(false);
    }

    void restart_stamps() override {}  // a new epoch shows in the next sample's offset

private:
    void begin_segment(const bridge::received_sample& sample) {
        stream& s = *s_;
        char run[19];
        std::snprintf(run, sizeof run, "%016llx", static_cast<unsigned long long>(sample.run_id));
        // Begun when the publisher sent its first sample, by its clock;
        // from the machine its address names.
        segment_origin origin{s.remote_name,
                              s.display,
                              "seconds of the publisher's CLOCK_MONOTONIC (TIMESTAMPORIG / 1000); its ClockOffset "
                              "chunks take them to the recorder's clock",
                              source_.address_.endpoint,
                              run,
                              "",
                              host_of(source_.address_.endpoint),
                              seconds(std::max<int64_t>(0, sample.sent_ns))};
        s.segment = std::make_unique<stream_segment>(source_.context_, std::move(origin), *s.layout, s.counters);
        s.run_id = sample.run_id;
        s.file_key = sample.file_key;
        s.epoch = sample.offset.epoch;
        s.segment_lost = 0;
        s.offset_written_at_ns = 0;
        s.offset_written_uncertainty_ns = 0;
        s.newest_report_at_ns = 0;
        s.unwritten.reset();
        if (source_.clock_) s.take_clock(*source_.clock_, source_.offset_due_after());
    }

    remote_source& source_;
    std::shared_ptr<stream> s_;
};

remote_source::remote_source(remote_address address, recording_context& context)
    : address_(std::move(address)), context_(context) {
    bridge::subscriber_options options;
    options.endpoint = address_.endpoint;
    options.stream = address_.stream;
    // A recording begins when it begins: what was written before is no
    // loss of it. (Outages during it are still resumed from the ring.)
    options.from_now = true;
    options.probe_interval = probe_interval(context_.options.offset_interval);
    options.on_event = [this](const std::string& line) {
        if (context_.options.on_event) context_.options.on_event(address_.endpoint + ": " + line);
    };
    options.on_clock = [this](const bridge::clock_report& report) { take_clock(report); };
    options.make_sink = [this](const std::string& remote_name, const std::string&, const std::string&) {
        return make_sink(remote_name);
    };
    try {
        subscriber_ = std::make_unique<bridge::subscriber>(std::move(options));
    } catch (const bridge::bridge_error& e) {
        throw std::invalid_argument(address_.endpoint + ": " + e.what());
    }
}

remote_source::~remote_source() = default;

std::unique_ptr<bridge::sample_sink> remote_source::make_sink(const std::string& remote_name) {
    auto s = std::make_shared<stream>();
    s->remote_name = remote_name;
    s->display = address_.endpoint + (remote_name.starts_with('/') ? "" : "/") + remote_name;
    {
        std::lock_guard lock(streams_mutex_);
        streams_.push_back(s);
    }
    return std::make_unique<sink>(*this, std::move(s));
}

void remote_source::take_clock(const bridge::clock_report& report) {
    clock_ = report;
    // streams_ grows on this thread only: read here without the lock, which
    // a push into a full queue must not hold against progress().
    for (const auto& s : streams_) s->take_clock(report, offset_due_after());
}

double remote_source::offset_due_after() const {
    const double interval = context_.options.offset_interval;
    return interval - std::chrono::duration<double>(probe_interval(interval)).count();
}

void remote_source::progress(std::vector<stream_progress>& out) const {
    std::lock_guard lock(streams_mutex_);
    for (const auto& s : streams_)
        out.push_back({s->display, s->counters.samples.load(std::memory_order_relaxed),
                       s->counters.lost.load(std::memory_order_relaxed),
                       s->counters.keep_alives.load(std::memory_order_relaxed),
                       s->counters.events.load(std::memory_order_relaxed),
                       s->counters.other_layout.load(std::memory_order_relaxed)});
}

void remote_source::run() noexcept {
    try {
        subscriber_->run(context_.stop);
    } catch (const std::exception& e) {
        fail(address_.endpoint + ": " + e.what());
    }
    // Every stream's footer, also after a failure.
    for (const auto& s : streams_) {
        try {
            s->finish_segment();
        } catch (const std::exception& e) {
            if (!failed()) fail(s->display + ": " + e.what());
        }
    }
}

}  // namespace quorvel::recorder
