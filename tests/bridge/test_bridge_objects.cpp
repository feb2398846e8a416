// Publisher and subscriber objects in one process, over ipc:// in a
// directory of the test's own: what is written into a stream here arrives
// in the rebuilt stream once, in order, with its header; a subscriber fed
// hostile messages by a fake publisher writes only the sound ones; and what
// cannot work is refused with the reason.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iterator>
#include <mutex>
#include <thread>

#include <zmq.hpp>

#include "bridge_error.h"
#include "clock_offset.h"
#include "local_stream.h"
#include "messages.h"
#include "publisher.h"
#include "retention.h"
#include "subscriber.h"
#include "support.h"
#include "uadrtl.h"
#include "uxmlheader.h"
#include "zmq_frames.h"

namespace quorvel::bridge {
namespace {

using namespace std::chrono_literals;

bool wait_for(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

TSTREAMSAMPLE marker_record(int32_t event, int32_t orig) {
    TSTREAMSAMPLE r{};
    r.NMAXITEMS = MAXITEMS;
    r.NSTREAMS = 1;
    r.NITEMS = 1;
    r.BUF.ITEM_SIZE = 4;
    r.EVENT = event;
    r.TIMESTAMPORIG = orig;
    r.TIMESTAMPRECV = orig;
    return r;
}

void push(TMMFHANDLE& stream, int32_t event, int32_t orig) {
    const TSTREAMSAMPLE r = marker_record(event, orig);
    ASSERT_NE(stream.write(&r, sizeof r), 0u);
}

std::string header_text(const TMMFHANDLE& stream) { return parse_stream_header(header_of(*stream.H)).text; }

// A rebuilt stream's header: the remote one, with a note of where it comes
// from as the root's last child. The text without the note, and the note.
std::pair<std::string, std::string> split_origin(const std::string& text) {
    const size_t at = text.find("<bridge_origin ");
    if (at == std::string::npos) return {text, ""};
    const size_t end = text.find("/>", at) + 2;
    return {text.substr(0, at) + text.substr(end), text.substr(at, end - at)};
}

// A subscriber on a thread of its own, stopped and joined at the end.
class running_subscriber {
public:
    explicit running_subscriber(subscriber_options options) : subscriber_(std::move(options)) {
        thread_ = std::thread([this] {
            try {
                subscriber_.run(stop_);
            } catch (const std::exception& e) {
                failure_ = e.what();
            }
            ended_ = true;
        });
    }
    ~running_subscriber() {
        stop_ = true;
        thread_.join();
    }
    subscriber_stats stats() const { return subscriber_.stats(); }
    bool ended() const { return ended_; }
    const std::string& failure() const { return failure_; }

private:
    subscriber subscriber_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> ended_{false};
    std::string failure_;
    std::thread thread_;
};

// Reads everything the local stream got since the reader opened it.
std::vector<TSTREAMSAMPLE> drain(TMMFHANDLE& reader) {
    std::vector<TSTREAMSAMPLE> got;
    TSTREAMSAMPLE r;
    while (reader.read(&r) != 0) got.push_back(r);
    return got;
}

// Writes warm-up samples (event -1) until one shows in the local stream:
// from then on the subscription has reached the publisher.
void warm_up(TMMFHANDLE& source, TMMFHANDLE& reader) {
    bool seen = false;
    ASSERT_TRUE(wait_for([&] {
        push(source, -1, 1);
        std::this_thread::sleep_for(2ms);
        for (const TSTREAMSAMPLE& r : drain(reader)) seen = seen || r.EVENT == -1;
        return seen;
    })) << "no sample came through";
}

subscriber_options quick_options(const std::string& endpoint, const std::string& stream, const std::string& local) {
    subscriber_options o;
    o.endpoint = endpoint;
    o.stream = stream;
    o.local_name = local;
    o.probe_interval = 200ms;
    return o;
}

// The options of a publisher of the one stream SOURCE, its requests on a
// socket in DIR.
publisher_options one_stream(const test::TempDir& dir, const std::string& source) {
    publisher_options p;
    p.streams = {source};
    p.bind = "ipc://" + dir.path() + "/requests";
    return p;
}

// The samples with a positive event that reach READER, once COUNT came.
std::vector<TSTREAMSAMPLE> marks_arriving(TMMFHANDLE& reader, size_t count) {
    std::vector<TSTREAMSAMPLE> got;
    EXPECT_TRUE(wait_for([&] {
        for (const TSTREAMSAMPLE& r : drain(reader))
            if (r.EVENT > 0) got.push_back(r);
        return got.size() >= count;
    })) << got.size()
        << " of " << count;
    return got;
}

// Lines a publisher or subscriber says, from any of its threads.
class said_lines {
public:
    std::function<void(const std::string&)> sink() {
        return [this](const std::string& line) {
            std::lock_guard lock(mutex_);
            lines_.push_back(line);
        };
    }
    // How many lines said contain PART.
    size_t count(const std::string& part) const {
        std::lock_guard lock(mutex_);
        return std::count_if(lines_.begin(), lines_.end(),
                             [&](const std::string& l) { return l.find(part) != std::string::npos; });
    }
    std::string all() const {
        std::lock_guard lock(mutex_);
        std::string text;
        for (const std::string& l : lines_) text += l + "\n";
        return text;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
};

// The events of the samples READER gets, until those with a positive event
// end in LAST (bounded in time).
std::vector<int32_t> events_until(TMMFHANDLE& reader, int32_t last) {
    std::vector<int32_t> events;
    EXPECT_TRUE(wait_for(
        [&] {
            for (const TSTREAMSAMPLE& r : drain(reader)) events.push_back(r.EVENT);
            return !events.empty() && events.back() == last;
        },
        20s))
        << "no sample " << last;
    return events;
}

// The positive events among EVENTS.
std::vector<int32_t> marks_of(const std::vector<int32_t>& events) {
    std::vector<int32_t> marks;
    std::copy_if(events.begin(), events.end(), std::back_inserter(marks), [](int32_t e) { return e > 0; });
    return marks;
}

TEST(BridgeObjects, SamplesArriveOnceInOrderWithTheirHeaderAndTimes) {
    test::TempDir dir;
    const std::string source_name = dir.stream("source"), local_name = dir.stream("local");
    auto source = open_stream(source_name.c_str());
    set_datasize(header_of(*source->H), 0, 4);
    set_samplerate(header_of(*source->H), 256);
    auto reader = open_stream(local_name.c_str());

    publisher pub(one_stream(dir, source_name));
    running_subscriber sub(quick_options(pub.request_endpoint(), source_name, local_name));
    warm_up(*source, *reader);
    // The first samples get the first probe's provisional estimate, which a
    // busy machine's round trip may leave more than half a millisecond off;
    // the settled one rounds to the exact stamps.
    ASSERT_TRUE(wait_for([&] { return !sub.stats().estimate.provisional; }));

    constexpr int COUNT = 2000;
    const uint32_t before_ms = timestamp_ms();
    for (int i = 1; i <= COUNT; ++i) push(*source, i, 1000 + i);
    const std::vector<TSTREAMSAMPLE> got = marks_arriving(*reader, COUNT);
    const uint32_t after_ms = timestamp_ms();
    ASSERT_EQ(got.size(), static_cast<size_t>(COUNT));
    // One clock on both sides: each stamp is its origin stamp, within the
    // stated uncertainty (a loaded machine's round trips can leave the
    // settled estimate a few milliseconds wide) and the millisecond rounding.
    const int64_t stamp_slack_ms = 1 + (sub.stats().uncertainty_ns + 999'999) / 1'000'000;
    int64_t last_stamp = 0;
    for (int i = 1; i <= COUNT; ++i) {
        const TSTREAMSAMPLE& r = got[i - 1];
        ASSERT_EQ(r.EVENT, i);
        ASSERT_LE(std::abs(static_cast<int64_t>(r.TIMESTAMPORIG) - (1000 + i)), stamp_slack_ms) << i;
        ASSERT_GE(static_cast<int64_t>(r.TIMESTAMPORIG), last_stamp) << "stamps go back at " << i;
        last_stamp = r.TIMESTAMPORIG;
        ASSERT_GE(static_cast<uint32_t>(r.TIMESTAMPRECV), before_ms);
        ASSERT_LE(static_cast<uint32_t>(r.TIMESTAMPRECV), after_ms);
        ASSERT_EQ(r.NITEMS, 1);
        ASSERT_EQ(r.BUF.ITEM_SIZE, 4);
    }
    const auto [remote_header, origin] = split_origin(header_text(*reader));
    EXPECT_EQ(remote_header, header_text(*source));
    EXPECT_NE(origin.find("host=\"" + pub.request_endpoint() + "\""), std::string::npos) << origin;
    EXPECT_NE(origin.find("stream=\"" + source_name + "\""), std::string::npos) << origin;
    const subscriber_stats s = sub.stats();
    ASSERT_EQ(s.streams.size(), 1u);
    // Every sample of the source is written or counted lost: those written
    // before the subscriber joined are lost (a late join), no other.
    EXPECT_EQ(s.streams[0].written + s.streams[0].lost, source->H->latest_sample_number());
    EXPECT_EQ(s.rejected, 0u);
    EXPECT_EQ(s.run_id, pub.run_id());
    ASSERT_TRUE(s.offset_known);
    EXPECT_LE(std::abs(s.offset_ns), s.uncertainty_ns);
}

// A float32 stream of eight labelled channels: its description crosses with
// the header, and its items arrive bit for bit.
// The publisher copies of each record what its stream's records used
// lately: a record that uses more, among narrower ones, arrives whole.
TEST(BridgeObjects, ARecordWiderThanTheOnesBeforeArrivesWhole) {
    test::TempDir dir;
    const std::string source_name = dir.stream("source"), local_name = dir.stream("local");
    auto source = open_stream(source_name.c_str());
    auto reader = open_stream(local_name.c_str());
    publisher pub(one_stream(dir, source_name));
    running_subscriber sub(quick_options(pub.request_endpoint(), source_name, local_name));
    warm_up(*source, *reader);
    // Markers for a while: what the publisher copies narrows to them.
    for (int i = 0; i < 30; ++i) {
        push(*source, -1, 1);
        std::this_thread::sleep_for(40ms);
    }
    (void)drain(*reader);
    const uint64_t lost_before = sub.stats().streams.at(0).lost;
    constexpr int COUNT = 300;
    const auto wide = [](int i) { return i % 50 == 25 || (i > 200 && i % 3 == 0); };
    for (int i = 1; i <= COUNT; ++i) {
        // Markers alone for two seconds: it narrows again.
        for (int k = 0; i == 150 && k < 22; ++k) {
            push(*source, -1, 1);
            std::this_thread::sleep_for(100ms);
        }
        TSTREAMSAMPLE r = marker_record(i, 1);
        if (wide(i)) {
            r.NITEMS = 600;
            for (int k = 0; k < 600; ++k) r.BUF.BUFL[k] = i * 1000 + k;
        }
        ASSERT_NE(source->write(&r, sizeof r), 0u);
    }
    const std::vector<TSTREAMSAMPLE> got = marks_arriving(*reader, COUNT);
    ASSERT_EQ(got.size(), static_cast<size_t>(COUNT));
    for (int i = 1; i <= COUNT; ++i) {
        const TSTREAMSAMPLE& r = got[i - 1];
        ASSERT_EQ(r.EVENT, i);
        ASSERT_EQ(r.NITEMS, wide(i) ? 600 : 1) << i;
        if (!wide(i)) continue;
        for (int k = 0; k < 600; ++k) ASSERT_EQ(r.BUF.BUFL[k], i * 1000 + k) << i << " item " << k;
        for (int k = 600; k < MAXITEMS; ++k) ASSERT_EQ(r.BUF.BUFL[k], 0) << i << " item " << k;
    }
    EXPECT_EQ(sub.stats().streams.at(0).lost, lost_before);
}

// The samples a publisher keeps in memory for replays stay within the bound
// on memory: beyond it the oldest go, each counted, and all the others are
// kept (nobody subscribes: they are kept all the same, for whoever comes back).
TEST(BridgeObjects, WhatIsKeptInMemoryStaysWithinItsBoundTheOldestDroppedCounted) {
    test::TempDir dir;
    const std::string source_name = dir.stream("source");
    auto source = open_stream(source_name.c_str());
    publisher_options options = one_stream(dir, source_name);
    options.retain_bytes = 2 * retention::BLOCK_BYTES;
    publisher pub(options);
    constexpr int COUNT = 500;
    for (int i = 1; i <= COUNT; ++i) {
        TSTREAMSAMPLE r = marker_record(i, 1);
        r.NITEMS = 600;  // some 2.4 kB a sample: a block holds about 26
        for (int k = 0; k < 600; ++k) r.BUF.BUFL[k] = i + k;
        ASSERT_NE(source->write(&r, sizeof r), 0u);
    }
    ASSERT_TRUE(wait_for([&] {
        const published_stream s = pub.stats().at(0);
        return s.sent == COUNT && s.retained + s.retention_dropped == COUNT;
    })) << pub.stats().at(0).sent
        << " sent, " << pub.stats().at(0).retained << " kept, " << pub.stats().at(0).retention_dropped << " dropped";
    const published_stream s = pub.stats().at(0);
    EXPECT_LE(s.retained, 2 * retention::BLOCK_BYTES / 2400);
    EXPECT_GE(s.retained, retention::BLOCK_BYTES / 2700);
}

// A sink that takes its time over each sample: a subscriber slower than the
// writer, as over a slow link.
class slow_sink : public sample_sink {
public:
    slow_sink(std::unique_ptr<sample_sink> inner, std::chrono::nanoseconds per_sample)
        : inner_(std::move(inner)), per_sample_(per_sample) {}
    const std::string& name() const override { return inner_->name(); }
    bool is_open() const override { return inner_->is_open(); }
    void take_description(const std::string& remote_name, const describe_answer& answer,
                          const std::function<void(const std::string&)>& say) override {
        inner_->take_description(remote_name, answer, say);
    }
    void write(const received_sample& sample) override {
        const auto until = std::chrono::steady_clock::now() + per_sample_;
        while (std::chrono::steady_clock::now() < until) {
        }
        inner_->write(sample);
    }
    void restart_stamps() override { inner_->restart_stamps(); }
    std::optional<kept_position> kept() const override { return inner_->kept(); }

private:
    std::unique_ptr<sample_sink> inner_;
    std::chrono::nanoseconds per_sample_;
};

// A writer far faster than the subscriber can take for a while (each gap
// asked for again, the publisher keeping every sample in memory), then
// steady: replays the stream outruns end, so the steady samples come live
// within a bound of their writing, and every sample is written or counted
// lost, nothing twice, nothing out of order.
TEST(BridgeObjects, AfterABurstFasterThanTheSubscriberTheLiveSamplesComeWithinABoundEveryLossCounted) {
    test::TempDir dir;
    const std::string source_name = dir.stream("source"), local_name = dir.stream("local");
    auto source = open_stream(source_name.c_str());
    auto reader = open_stream(local_name.c_str());
    said_lines said;
    publisher_options p = one_stream(dir, source_name);  // retention as by default
    p.on_event = said.sink();
    // Short queues: what waits in them is no replay's doing.
    p.send_high_water_mark = 100;
    publisher pub(p);
    subscriber_options o = quick_options(pub.request_endpoint(), source_name, local_name);
    o.on_event = said.sink();
    o.receive_high_water_mark = 100;
    // At most some 1,000,000 samples a second: slower than the writer, faster
    // than a replay's pace.
    o.make_sink = [](const std::string&, const std::string& local, const std::string& origin) {
        return std::make_unique<slow_sink>(std::make_unique<local_stream>(local, origin), 1us);
    };
    running_subscriber sub(o);
    warm_up(*source, *reader);

    using clock = std::chrono::steady_clock;
    constexpr int STEADY = 3000;
    constexpr auto STEADY_PERIOD = 2ms;
    std::vector<clock::time_point> written_at(STEADY + 1), arrived_at(STEADY + 1);
    std::vector<int32_t> marks;
    std::atomic<bool> reading{true};
    std::thread taker([&] {
        TSTREAMSAMPLE r;
        while (reading) {
            if (reader->read(&r) == 0) {
                std::this_thread::sleep_for(100us);
                continue;
            }
            if (r.EVENT <= 0 || r.EVENT > STEADY) continue;
            arrived_at[r.EVENT] = clock::now();
            marks.push_back(r.EVENT);
        }
    });
    // 1.5 M samples a second for 2.5 s: millions kept, far more than a
    // replay's pace or the subscriber takes.
    const TSTREAMSAMPLE burst = marker_record(-2, 1);
    const auto burst_start = clock::now();
    for (int ms = 1; ms <= 2500; ++ms) {
        for (int i = 0; i < 1500; ++i) ASSERT_NE(source->write(&burst, sizeof burst), 0u);
        std::this_thread::sleep_until(burst_start + ms * 1ms);
    }
    const auto steady_start = clock::now();
    for (int i = 1; i <= STEADY; ++i) {
        std::this_thread::sleep_until(steady_start + i * STEADY_PERIOD);
        written_at[i] = clock::now();
        push(*source, i, 1);
    }
    // Every sample written is written there or counted lost, once the last came.
    const bool settled = wait_for(
        [&] {
            const subscribed_stream s = sub.stats().streams.at(0);
            return s.written + s.lost == source->H->latest_sample_number();
        },
        30s);
    reading = false;
    taker.join();
    const subscribed_stream s = sub.stats().streams.at(0);
    EXPECT_TRUE(settled) << s.written << " written + " << s.lost << " lost of " << source->H->latest_sample_number()
                         << "\n"
                         << said.all();
    for (size_t i = 1; i < marks.size(); ++i) ASSERT_LT(marks[i - 1], marks[i]) << "out of order or twice at " << i;
    // From a second into the steady writing on, each sample comes live: a
    // replay holds none of them back for long. (A gap then is asked for
    // again too, and a replay faster than this subscriber loses some at the
    // high-water mark, counted: on a loaded machine a few may be missing.)
    int late = 0, missing = 0, after_a_second = 0;
    std::chrono::milliseconds longest{0};
    for (int i = 1; i <= STEADY; ++i) {
        if (written_at[i] - steady_start < 1s) continue;
        ++after_a_second;
        if (arrived_at[i] == clock::time_point{}) {
            ++missing;
            continue;
        }
        const auto delay = std::chrono::duration_cast<std::chrono::milliseconds>(arrived_at[i] - written_at[i]);
        longest = std::max(longest, delay);
        if (delay > 3s) ++late;
    }
    std::fprintf(stderr, "%llu samples written, %llu lost; the longest wait of a steady one %lld ms\n",
                 static_cast<unsigned long long>(source->H->latest_sample_number()),
                 static_cast<unsigned long long>(s.lost), static_cast<long long>(longest.count()));
    EXPECT_LE(missing, after_a_second / 5) << said.all();
    EXPECT_EQ(late, 0) << "the longest wait " << longest.count() << " ms\n" << said.all();
}

TEST(BridgeObjects, AFloatStreamArrivesWithItsDescription) {
    test::TempDir dir;
    const std::string source_name = dir.stream("eeg"), local_name = dir.stream("local");
    auto source = open_stream(source_name.c_str());
    stream_details details{item_format::float32, "EEG", "amp-7", {}};
    for (const char* label : {"Fp1", "Fp2", "C3", "C4", "P3", "P4", "O1", "O2"})
        details.channels.push_back({label, "uV"});
    set_stream_header(header_of(*source->H), 8, 4, 500, details);
    auto reader = open_stream(local_name.c_str());

    publisher pub(one_stream(dir, source_name));
    running_subscriber sub(quick_options(pub.request_endpoint(), source_name, local_name));
    warm_up(*source, *reader);

    constexpr int COUNT = 200;
    auto value = [](int sample, int channel) {
        return static_cast<float>(sample) * 0.5f - static_cast<float>(channel) / 3.0f;
    };
    for (int i = 1; i <= COUNT; ++i) {
        TSTREAMSAMPLE r = marker_record(i, i);
        r.NITEMS = 8;
        r.BUF.ITEM_SIZE = 4;
        for (int c = 0; c < 8; ++c) {
            const float v = value(i, c);
            std::memcpy(r.BUF.BUFC + 4 * c, &v, 4);
        }
        ASSERT_NE(source->write(&r, sizeof r), 0u);
    }
    const std::vector<TSTREAMSAMPLE> got = marks_arriving(*reader, COUNT);
    ASSERT_EQ(got.size(), static_cast<size_t>(COUNT));
    for (int i = 1; i <= COUNT; ++i) {
        const TSTREAMSAMPLE& r = got[i - 1];
        ASSERT_EQ(r.NITEMS, 8);
        for (int c = 0; c < 8; ++c) {
            float v = 0;
            std::memcpy(&v, r.BUF.BUFC + 4 * c, 4);
            ASSERT_EQ(v, value(i, c)) << "sample " << i << ", channel " << c;
        }
    }
    const stream_description local = describe_stream(header_of(*reader->H));
    EXPECT_EQ(local.format(), item_format::float32);
    EXPECT_EQ(local.details, details);
    EXPECT_EQ(split_origin(header_text(*reader)).first, header_text(*source));
}

// Every usable probe's estimate reaches on_clock, in order, the first one
// provisional and before the first sample; on one machine the true offset
// is 0, and each report's bound holds it.
TEST(BridgeObjects, EachEstimateIsReportedForARecorder) {
    test::TempDir dir;
    const std::string source_name = dir.stream("source"), local_name = dir.stream("local");
    auto source = open_stream(source_name.c_str());
    auto reader = open_stream(local_name.c_str());
    publisher_options p;
    p.streams = {source_name};
    p.bind = "ipc://" + dir.path() + "/requests";
    publisher pub(p);
    std::mutex mutex;
    std::vector<clock_report> reports;
    subscriber_options o = quick_options(pub.request_endpoint(), source_name, local_name);
    o.on_clock = [&](const clock_report& r) {
        std::lock_guard lock(mutex);
        reports.push_back(r);
    };
    running_subscriber sub(std::move(o));
    warm_up(*source, *reader);
    // Rounds every 200 ms: settled once the probes span 4 s.
    ASSERT_TRUE(wait_for([&] {
        std::lock_guard lock(mutex);
        return !reports.empty() && !reports.back().estimate.provisional;
    }));
    std::lock_guard lock(mutex);
    EXPECT_TRUE(reports.front().estimate.provisional);
    EXPECT_EQ(reports.front().estimate.probes, 1u);
    for (size_t i = 0; i < reports.size(); ++i) {
        const clock_report& r = reports[i];
        EXPECT_EQ(r.run_id, pub.run_id());
        EXPECT_EQ(r.estimate.epoch, 1u);
        EXPECT_LE(std::llabs(r.estimate.offset_ns), r.estimate.uncertainty_ns) << i;
        if (i > 0) {
            EXPECT_GE(r.at_ns, reports[i - 1].at_ns) << i;
        }
    }
    EXPECT_GE(reports.back().at_ns - reports.front().at_ns, 4'000'000'000);
}

// A data socket bound apart (a fixed port for a firewall) is found through
// describe: the subscriber is only ever told the request endpoint.
TEST(BridgeObjects, ADataSocketBoundApartIsFoundThroughDescribe) {
    test::TempDir dir;
    const std::string source_name = dir.stream("source"), local_name = dir.stream("local");
    auto source = open_stream(source_name.c_str());
    auto reader = open_stream(local_name.c_str());
    publisher_options p;
    p.streams = {source_name};
    p.bind = "ipc://" + dir.path() + "/requests";
    p.data_bind = "ipc://" + dir.path() + "/elsewhere";
    publisher pub(p);
    EXPECT_EQ(pub.data_endpoint(), p.data_bind);
    running_subscriber sub(quick_options(pub.request_endpoint(), "", local_name));
    warm_up(*source, *reader);
    EXPECT_EQ(sub.stats().streams.at(0).remote_name, source_name);
}

// Stands in for a publisher: answers requests properly, and sends on its
// data socket whatever the test tells it to.
class fake_publisher {
public:
    explicit fake_publisher(const std::string& dir) : endpoint_("ipc://" + dir + "/fake") {
        requests_.set(zmq::sockopt::linger, 0);
        data_.set(zmq::sockopt::linger, 0);
        requests_.bind(endpoint_);
        data_.bind(endpoint_ + ".data");
        thread_ = std::thread([this] { answer(); });
    }
    ~fake_publisher() {
        stop_ = true;
        thread_.join();
    }
    const std::string& endpoint() const { return endpoint_; }
    static constexpr uint64_t RUN = 0xF00D;
    static constexpr const char* NAME = "/fake/stream";
    static constexpr uint64_t TOPIC_VALUE = topic_of(NAME);
    static inline const std::string TOPIC{bytes_of(TOPIC_VALUE)};
    static constexpr const char* HEADER =
        "<streamsample><reserved bytes=\"24\"/><filesample><stream_count bytes=\"4\"/><sample><stream name=\"fake\" "
        "bytes=\"16\" sampling_rate=\"50\"><timestamp bytes=\"4\"/><event bytes=\"4\"/><data_items bytes=\"4\"/>"
        "<item_size bytes=\"4\" value=\"0\"/><data bytes=\"0\" items=\"0\"/></stream></sample></filesample>"
        "</streamsample>";

    // To the subscriber, once it has subscribed; dropped before, as a
    // publisher drops what nobody subscribed to.
    void send(std::initializer_list<std::string_view> parts) {
        frames m;
        while (receive_message(data_, m) == received::message)
            if (m.size() >= 2 && m[1] == SUBSCRIBE) subscriber_ = m[0];
        if (subscriber_.empty()) return;
        std::vector<std::string_view> all{subscriber_};
        all.insert(all.end(), parts.begin(), parts.end());
        ASSERT_TRUE(send_message(data_, std::span<const std::string_view>(all)));
    }
    // A sound data message of this run: one marker for each of EVENTS, with
    // the next sequence numbers (SKIPPED of them left out before it).
    void send_samples(std::initializer_list<int32_t> events, uint64_t skipped = 0) {
        sequence_ += skipped;
        const batch_envelope e = envelope(static_cast<uint16_t>(events.size()));
        std::string samples;
        for (const int32_t event : events) samples += sample(event);
        send({TOPIC, bytes_of(e), samples});
    }
    void send_sample(int32_t event) { send_samples({event}); }
    // The envelope of COUNT samples from the next sequence number on.
    batch_envelope envelope(uint16_t count = 1) {
        batch_envelope e{};
        e.version = WIRE_VERSION;
        e.count = count;
        e.header_generation = 1;
        e.run_id = RUN;
        e.first_sequence = sequence_ + 1;
        e.sent_ns = e.taken_ns = monotonic_ns();
        sequence_ += count;
        return e;
    }
    // A sample entry and its bytes: a marker of EVENT, numbered as the
    // stream's numbers go here, one more per sequence number.
    std::string sample(int32_t event, uint64_t number = 0) {
        const TSTREAMSAMPLE r = marker_record(event, 1);
        sample_entry entry{};
        entry.record_size = 2604;
        entry.used_bytes = 48;
        entry.sample_number = number != 0 ? number : 100 + ++numbered_;
        return std::string(bytes_of(entry)) + std::string(reinterpret_cast<const char*>(&r), 48);
    }
    // The next numbers go on as if COUNT samples had been written meanwhile.
    void skip_numbers(uint64_t count) { numbered_ += count; }

private:
    void answer() {
        frames m;
        while (!stop_) {
            zmq::pollitem_t item{requests_.handle(), 0, ZMQ_POLLIN, 0};
            if (zmq::poll(&item, 1, 20ms) == 0) continue;
            while (receive_message(requests_, m) == received::message) {
                if (m.size() < 2) continue;
                const std::string& id = m[0];
                if (m[1] == STREAMS) {
                    const streams_reply r{WIRE_VERSION, 1, 0, RUN};
                    send_message(requests_, {id, STREAMS, bytes_of(r), NAME});
                } else if (m[1] == DESCRIBE) {
                    describe_reply d{};
                    d.version = WIRE_VERSION;
                    d.header_generation = 1;
                    d.run_id = RUN;
                    d.node_count = 4096;
                    d.node_size = 2620;
                    d.payload_capacity = 2604;
                    send_message(requests_,
                                 {id, DESCRIBE, bytes_of(d), NAME, HEADER, endpoint_ + ".data", "fake-boot"});
                } else if (m[1] == PROBE && m.size() == 3 && m[2].size() == sizeof(probe_request)) {
                    probe_request q;
                    std::memcpy(&q, m[2].data(), sizeof q);
                    probe_reply r{};
                    r.version = WIRE_VERSION;
                    r.run_id = RUN;
                    r.probe_id = q.probe_id;
                    r.t0_ns = q.t0_ns;
                    r.t1_ns = r.t2_ns = monotonic_ns();
                    send_message(requests_, {id, PROBE, bytes_of(r)});
                }
            }
        }
    }

    std::string endpoint_;
    zmq::context_t context_{1};
    zmq::socket_t requests_{context_, zmq::socket_type::router};
    zmq::socket_t data_{context_, zmq::socket_type::router};  // test thread only
    std::string subscriber_;
    uint64_t sequence_ = 0;
    uint64_t numbered_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// A subscriber fed by a fake publisher into a local stream of the test's own.
struct fake_feed {
    test::TempDir dir;
    std::string local_name = dir.stream("local");
    std::unique_ptr<TMMFHANDLE> reader = open_stream(local_name.c_str());
    fake_publisher fake{dir.path()};
    running_subscriber sub{quick_options(fake.endpoint(), "", local_name)};

    // Sends warm-up samples (event -1) until one arrives: from then on what
    // the fake sends reaches the local stream. The reader is left after them.
    void warm_up() {
        ASSERT_TRUE(wait_for([&] { return sub.stats().run_id == fake_publisher::RUN; })) << sub.failure();
        ASSERT_TRUE(wait_for([&] {
            fake.send_sample(-1);
            std::this_thread::sleep_for(2ms);
            return !drain(*reader).empty();
        }));
        std::this_thread::sleep_for(20ms);
        (void)drain(*reader);
    }
};

TEST(BridgeObjects, HostileDataIsCountedAndNeverWritten) {
    fake_feed feed;
    ASSERT_NO_FATAL_FAILURE(feed.warm_up());
    EXPECT_EQ(split_origin(header_text(*feed.reader)).first, fake_publisher::HEADER);
    const uint64_t rejected_before = feed.sub.stats().rejected;

    auto with = [&](auto change) {
        batch_envelope e = feed.fake.envelope();
        change(e);
        return std::string(bytes_of(e));
    };
    // Entries changed: the marker's bytes as they are, the entry as told.
    auto entry_with = [&](auto change) {
        std::string s = feed.fake.sample(99);
        sample_entry entry;
        std::memcpy(&entry, s.data(), sizeof entry);
        change(entry);
        return s.replace(0, sizeof entry, bytes_of(entry));
    };
    const std::string hostile[][3] = {
        {fake_publisher::TOPIC, with([](batch_envelope& e) { e.version = 0; }), feed.fake.sample(99)},
        {fake_publisher::TOPIC, with([](batch_envelope&) {}), entry_with([](sample_entry& e) { e.record_size = 40; })},
        {fake_publisher::TOPIC, with([](batch_envelope&) {}),
         entry_with([](sample_entry& e) { e.record_size = 9999; })},
        {fake_publisher::TOPIC, with([](batch_envelope&) {}), entry_with([](sample_entry& e) { e.used_bytes = 60; })},
        {fake_publisher::TOPIC, with([](batch_envelope& e) { e.count = 2; }), feed.fake.sample(99)},
        {fake_publisher::TOPIC, with([](batch_envelope& e) { e.run_id = 0; }), feed.fake.sample(99)},
        {fake_publisher::TOPIC, with([](batch_envelope&) {}).substr(3), feed.fake.sample(99)},
        {fake_publisher::TOPIC + "x", with([](batch_envelope&) {}), feed.fake.sample(99)},
        {fake_publisher::TOPIC, with([](batch_envelope& e) { e.first_sequence = 1; }),
         feed.fake.sample(99)},                                                            // a repeat
        {fake_publisher::TOPIC, with([](batch_envelope&) {}), feed.fake.sample(99, 101)},  // an old sample
    };
    int sound = 0;
    for (const auto& h : hostile) {
        feed.fake.send({h[0], h[1], h[2]});
        feed.fake.send_sample(++sound);
    }
    feed.fake.send({fake_publisher::TOPIC});  // one frame
    feed.fake.send({fake_publisher::TOPIC, "a", "b", "c", "d"});
    feed.fake.send_sample(++sound);
    std::vector<int32_t> sound_events;
    ASSERT_TRUE(wait_for([&] {
        for (const TSTREAMSAMPLE& r : drain(*feed.reader))
            if (r.EVENT != -1) sound_events.push_back(r.EVENT);
        return sound_events.size() >= static_cast<size_t>(sound);
    })) << sound_events.size()
        << ": " << ::testing::PrintToString(sound_events);
    std::vector<int32_t> expected(sound);
    for (int i = 0; i < sound; ++i) expected[i] = i + 1;
    EXPECT_EQ(sound_events, expected);
    EXPECT_EQ(feed.sub.stats().rejected - rejected_before, std::size(hostile) + 2);
    EXPECT_FALSE(feed.sub.ended()) << feed.sub.failure();
}

// Many samples to a message: each written, in order, and what went missing
// counted exactly, by the sequence (dropped between the sockets) and by the
// numbers (lost before the publisher took them).
TEST(BridgeObjects, ABatchIsWrittenWholeAndItsGapsCounted) {
    fake_feed feed;
    ASSERT_NO_FATAL_FAILURE(feed.warm_up());
    const subscribed_stream before = feed.sub.stats().streams.at(0);
    const uint64_t rejected_before = feed.sub.stats().rejected;

    feed.fake.send_samples({1, 2, 3});
    feed.fake.skip_numbers(2);
    feed.fake.send_samples({4, 5}, 2);  // a message of two samples dropped on the way
    feed.fake.skip_numbers(3);
    feed.fake.send_samples({6, 7});  // three samples the publisher's ring lost
    std::vector<int32_t> events;
    ASSERT_TRUE(wait_for([&] {
        for (const TSTREAMSAMPLE& r : drain(*feed.reader)) events.push_back(r.EVENT);
        return events.size() >= 7;
    })) << events.size();
    EXPECT_EQ(events, (std::vector<int32_t>{1, 2, 3, 4, 5, 6, 7}));
    // Counted once the message's last sample is written.
    ASSERT_TRUE(wait_for([&] { return feed.sub.stats().streams.at(0).written - before.written >= 7; }));
    const subscribed_stream after = feed.sub.stats().streams.at(0);
    EXPECT_EQ(after.written - before.written, 7u);
    EXPECT_EQ(after.lost - before.lost, 5u);
    EXPECT_EQ(after.lost_in_transport - before.lost_in_transport, 2u);
    EXPECT_EQ(feed.sub.stats().rejected, rejected_before);
}

// How a rebuilt stream takes the header of the stream it copies.
TEST(ReplaceHeader, TakesAWholeWellFormedTextAndRefusesAnythingElse) {
    test::TempDir dir;
    auto stream = open_stream(dir.stream("s").c_str());
    const header_area area = header_of(*stream->H);
    const std::string original = header_text(*stream);
    struct refusal {
        std::string text;
        int code;
    };
    const refusal refused[] = {
        {"", EINVAL},
        {"<streamsample><reserved", EBADMSG},
        {"<a/><b/>", EBADMSG},
        {"<a>" + std::string(8060, 'x') + "</a>", ENOSPC},
    };
    for (const refusal& r : refused) {
        try {
            replace_header(area, r.text);
            ADD_FAILURE() << "took " << r.text.substr(0, 40);
        } catch (const header_error& e) {
            EXPECT_EQ(e.code, r.code) << r.text.substr(0, 40);
        }
        EXPECT_EQ(header_text(*stream), original);
    }
    replace_header(area, fake_publisher::HEADER);
    EXPECT_EQ(header_text(*stream), fake_publisher::HEADER);
    TQVOFFSETS offsets{};
    fill_offsets(area, offsets);
    EXPECT_EQ(offsets.OFFSET, 44);
}

TEST(BridgeObjects, WhatCannotWorkIsRefusedWithTheReason) {
    test::TempDir dir;
    const std::string source_name = dir.stream("source");
    auto source = open_stream(source_name.c_str());
    publisher_options p;
    p.streams = {source_name};
    p.bind = "ipc://" + dir.path() + "/requests";

    publisher pub(p);
    struct refusal {
        std::string stream, local, reason;
    };
    const refusal cases[] = {
        {source_name, source_name, "itself"},
        {dir.stream("unknown"), dir.stream("local"), "publishes no stream"},
    };
    for (const refusal& c : cases) {
        running_subscriber sub(quick_options(pub.request_endpoint(), c.stream, c.local));
        ASSERT_TRUE(wait_for([&] { return sub.ended(); })) << c.reason;
        EXPECT_NE(sub.failure().find(c.reason), std::string::npos) << sub.failure();
    }
}

// A publisher started before a stream exists says so once, answers that
// it has no such stream yet, and publishes it from its first sample once a
// writer creates it, to a subscriber that has waited for it meanwhile.
TEST(BridgeObjects, AStreamPublishedBeforeItExistsArrivesFromItsFirstSample) {
    test::TempDir dir, here;
    const std::string present_name = dir.stream("present"), later_name = dir.stream("later");
    auto present = open_stream(present_name.c_str());
    said_lines publisher_said, subscriber_said;
    publisher_options p = one_stream(dir, present_name);
    p.streams.push_back(later_name);
    p.on_event = publisher_said.sink();
    publisher pub(p);
    EXPECT_EQ(publisher_said.count("waiting for " + later_name), 1u) << publisher_said.all();
    EXPECT_FALSE(std::filesystem::exists(dir.file("later")));

    // Every stream the publisher publishes, into a directory of its own.
    subscriber_options o = quick_options(pub.request_endpoint(), "", "");
    o.local_directory = here.path();
    o.on_event = subscriber_said.sink();
    o.from_now = true;  // the warm-up's samples before it joined are not what is counted here
    auto present_here = open_stream(here.stream("present").c_str());
    auto later_here = open_stream(here.stream("later").c_str());
    running_subscriber sub(std::move(o));
    // One subscription carries both topics: once a sample of the one came
    // through, the other's first sample will too.
    warm_up(*present, *present_here);
    EXPECT_EQ(subscriber_said.count("no stream " + later_name + " now; waiting for it"), 1u) << subscriber_said.all();
    std::this_thread::sleep_for(300ms);  // the publisher keeps looking, and says nothing more
    EXPECT_EQ(publisher_said.count(later_name), 1u) << publisher_said.all();

    auto later = open_stream(later_name.c_str());
    set_samplerate(header_of(*later->H), 100);
    for (int32_t i = 1; i <= 5; ++i) push(*later, i, 100 + i);
    EXPECT_EQ(events_until(*later_here, 5), (std::vector<int32_t>{1, 2, 3, 4, 5}));
    EXPECT_EQ(split_origin(header_text(*later_here)).first, header_text(*later));
    EXPECT_EQ(publisher_said.count(later_name + " exists now"), 1u) << publisher_said.all();
    EXPECT_TRUE(sub.failure().empty()) << sub.failure();
    for (const subscribed_stream& s : sub.stats().streams) EXPECT_EQ(s.lost, 0u) << s.remote_name;
    const std::vector<published_stream> sent = pub.stats();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[1].sent, 5u);
}

// A stream removed and made anew while it is published: every sample of the
// old file, then every sample of the new one from its first, under the new
// header, never one of the old file after one of the new; the subscriber
// counts the new file's numbers as a new epoch, nothing lost. With one
// stream (the publisher sleeps on its ring) and beside another (it pauses).
TEST(BridgeObjects, AStreamMadeAnewIsPublishedFromItsNewFile) {
    for (const bool beside_another : {false, true}) {
        SCOPED_TRACE(beside_another ? "beside another stream" : "alone");
        test::TempDir dir;
        const std::string source_name = dir.stream("source"), local_name = dir.stream("local");
        auto source = open_stream(source_name.c_str());
        auto other = open_stream(dir.stream("other").c_str());
        auto reader = open_stream(local_name.c_str());
        said_lines publisher_said, subscriber_said;
        publisher_options p = one_stream(dir, source_name);
        if (beside_another) p.streams.push_back(dir.stream("other"));
        p.on_event = publisher_said.sink();
        publisher pub(p);
        subscriber_options o = quick_options(pub.request_endpoint(), source_name, local_name);
        o.on_event = subscriber_said.sink();
        o.from_now = true;  // the warm-up's samples before it joined are not what is counted here
        running_subscriber sub(std::move(o));
        warm_up(*source, *reader);
        for (int32_t i = 1; i <= 5; ++i) push(*source, i, i);
        const std::vector<int32_t> before = events_until(*reader, 5);
        EXPECT_EQ(marks_of(before), (std::vector<int32_t>{1, 2, 3, 4, 5}));

        // Written to the old file after the last look, then made anew: the
        // old file's last samples still go first.
        push(*source, 6, 6);
        const std::string old_header = header_text(*source);
        source.reset();
        ASSERT_TRUE(std::filesystem::remove(dir.file("source")));
        source = open_stream(source_name.c_str());
        set_samplerate(header_of(*source->H), 512);
        ASSERT_NE(header_text(*source), old_header);
        for (int32_t i = 11; i <= 15; ++i) push(*source, i, i);
        const std::vector<int32_t> after = events_until(*reader, 15);
        EXPECT_EQ(after, (std::vector<int32_t>{6, 11, 12, 13, 14, 15}));
        EXPECT_EQ(split_origin(header_text(*reader)).first, header_text(*source));
        EXPECT_EQ(publisher_said.count(source_name + " was removed and made anew"), 1u) << publisher_said.all();
        EXPECT_EQ(subscriber_said.count("began again under a new header generation"), 1u) << subscriber_said.all();

        // And it goes on from the new file.
        push(*source, 16, 16);
        EXPECT_EQ(events_until(*reader, 16), (std::vector<int32_t>{16}));
        const subscriber_stats s = sub.stats();
        ASSERT_EQ(s.streams.size(), 1u);
        EXPECT_EQ(s.streams[0].lost, 0u);
        EXPECT_EQ(s.rejected, 0u);
        EXPECT_EQ(pub.stats()[0].lost_before_sent, 0u);
        EXPECT_TRUE(sub.failure().empty()) << sub.failure();
    }
}

}  // namespace
}  // namespace quorvel::bridge
