// What the bridge takes from the network: every message checked before use,
// the timestamp mapping and the bytes of a record that cross.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "clock_offset.h"
#include "gap_count.h"
#include "local_names.h"
#include "regionlayout.h"
#include "rate_limit.h"
#include "subscription_table.h"
#include "messages.h"
#include "record_bytes.h"
#include "zmq_frames.h"

namespace quorvel::bridge {
namespace {

batch_envelope good_envelope(uint16_t count) {
    batch_envelope e{};
    e.version = WIRE_VERSION;
    e.count = count;
    e.header_generation = 1;
    e.run_id = 0x1234;
    e.first_sequence = 7;
    e.taken_ns = 990;
    e.sent_ns = 1000;
    return e;
}

sample_entry entry(uint64_t number, uint16_t record_size, uint16_t used) {
    sample_entry s{};
    s.record_size = record_size;
    s.used_bytes = used;
    s.sample_number = number;
    return s;
}

const uint64_t TOPIC = topic_of("/tmp/S");
const std::string TOPIC_FRAME(bytes_of(TOPIC));

// Each entry followed by as many bytes as it says are used, all of them C.
std::string samples_frame(const std::vector<sample_entry>& entries, char c = 'x') {
    std::string bytes;
    for (const sample_entry& s : entries) bytes.append(bytes_of(s)).append(s.used_bytes, c);
    return bytes;
}

const std::vector<sample_entry> THREE = {entry(9, 2604, 48), entry(10, 2604, 0), entry(0, 100, 100)};

frames data_frames(const batch_envelope& e, std::string samples = samples_frame(THREE),
                   std::string topic = TOPIC_FRAME) {
    return {std::move(topic), std::string(bytes_of(e)), std::move(samples)};
}

TEST(DataMessage, AGoodOneReadsBackWhole) {
    frames message = data_frames(good_envelope(3));
    // Each sample's bytes its own, to see that none is taken for another's.
    message[2] = samples_frame({THREE[0]}, 'a') + samples_frame({THREE[1]}) + samples_frame({THREE[2]}, 'c');
    std::string_view why;
    data_message data;
    ASSERT_TRUE(read_data(message, data, why)) << why;
    EXPECT_EQ(data.topic, TOPIC);
    EXPECT_EQ(data.envelope.run_id, 0x1234u);
    EXPECT_EQ(data.envelope.first_sequence, 7u);
    ASSERT_EQ(data.samples.size(), 3u);
    EXPECT_EQ(data.samples[0].payload, std::string(48, 'a'));
    EXPECT_EQ(data.samples[0].entry.sample_number, 9u);
    EXPECT_EQ(data.samples[1].payload, "");
    EXPECT_EQ(data.samples[1].entry.record_size, 2604u);
    EXPECT_EQ(data.samples[2].payload, std::string(100, 'c'));
    EXPECT_EQ(data.samples[2].entry.sample_number, 0u);
    // The same room taken again: only the second message's samples.
    ASSERT_TRUE(read_data(data_frames(good_envelope(1), samples_frame({THREE[2]})), data, why)) << why;
    ASSERT_EQ(data.samples.size(), 1u);
    EXPECT_EQ(data.samples[0].payload.size(), 100u);
}

// Every count and size in a data message is the peer's: each one that does
// not fit the frames, or the bounds of a sample, refuses the whole message.
TEST(DataMessage, HostileOnesAreRefused) {
    struct hostile {
        const char* what;
        frames message;
    };
    auto with = [](auto change, uint16_t count = 3) {
        batch_envelope e = good_envelope(count);
        change(e);
        return data_frames(e);
    };
    auto with_entries = [](std::vector<sample_entry> entries, auto change) {
        change(entries);
        return data_frames(good_envelope(static_cast<uint16_t>(entries.size())), samples_frame(entries));
    };
    const std::string envelope(bytes_of(good_envelope(3)));
    const std::string samples = samples_frame(THREE);
    std::vector<sample_entry> many(MAX_BATCH_SAMPLES + 1, entry(5, 2604, 0));
    std::vector<sample_entry> oversized(6, entry(5, 2604, 2604));
    const hostile cases[] = {
        {"two frames", {TOPIC_FRAME, envelope}},
        {"four frames", {TOPIC_FRAME, envelope, samples, "y"}},
        {"short envelope", {TOPIC_FRAME, envelope.substr(0, 31), samples}},
        {"long envelope", {TOPIC_FRAME, envelope + "z", samples}},
        {"another version", with([](batch_envelope& e) { e.version = WIRE_VERSION - 1; })},
        {"run id 0", with([](batch_envelope& e) { e.run_id = 0; })},
        {"sequence 0", with([](batch_envelope& e) { e.first_sequence = 0; })},
        {"header generation 0", with([](batch_envelope& e) { e.header_generation = 0; })},
        {"taken after it was sent", with([](batch_envelope& e) { e.taken_ns = e.sent_ns + 1; })},
        {"no sample", data_frames(good_envelope(0), "")},
        {"more samples than a message holds", data_frames(good_envelope(MAX_BATCH_SAMPLES + 1), samples_frame(many))},
        {"the last sequence past 2^64", with([](batch_envelope& e) { e.first_sequence = UINT64_MAX - 1; })},
        {"count above the samples", with([](batch_envelope& e) { e.count = 4; })},
        {"count below the samples", with([](batch_envelope& e) { e.count = 2; })},
        {"count of 65535", with([](batch_envelope& e) { e.count = 0xFFFF; })},
        {"a truncated entry", data_frames(good_envelope(3), samples.substr(0, samples.size() - 100 - 1))},
        {"bytes cut short", data_frames(good_envelope(3), samples.substr(0, samples.size() - 1))},
        {"bytes after the last sample", data_frames(good_envelope(3), samples + "z")},
        {"samples beyond a message's bound", data_frames(good_envelope(6), samples_frame(oversized))},
        {"record of 0 bytes", with_entries(THREE, [](auto& v) { v[1].record_size = 0; })},
        {"record above a sample", with_entries(THREE, [](auto& v) { v[0].record_size = 2605; })},
        {"used above its record", with_entries(THREE, [](auto& v) { v[2].record_size = 99; })},
        {"reserved field set", with_entries(THREE, [](auto& v) { v[1].zero32 = 1; })},
        {"number whose low half is 0", with_entries(THREE, [](auto& v) { v[2].sample_number = uint64_t{3} << 32; })},
        {"empty topic", data_frames(good_envelope(3), samples, "")},
        {"topic of 7 bytes", data_frames(good_envelope(3), samples, TOPIC_FRAME.substr(0, 7))},
        {"a stream name as topic", data_frames(good_envelope(3), samples, "/tmp/S")},
    };
    for (const hostile& c : cases) {
        std::string_view why;
        data_message data;
        EXPECT_FALSE(read_data(c.message, data, why)) << c.what;
        EXPECT_FALSE(why.empty()) << c.what;
        EXPECT_TRUE(data.samples.empty()) << c.what;
    }
    // The largest message a sender makes is taken.
    std::vector<sample_entry> largest(5, entry(5, 2604, 2604));
    std::string_view why;
    data_message data;
    EXPECT_TRUE(read_data(data_frames(good_envelope(5), samples_frame(largest)), data, why)) << why;
}

// The writer fills a message to its bounds, in samples and in bytes, and
// what it writes reads back as written.
TEST(DataMessage, TheWriterFillsToTheBoundsAndReadsBack) {
    struct fill {
        const char* what;
        uint32_t used;
        size_t fits;
    };
    const fill cases[] = {
        {"markers", 48, MAX_BATCH_BYTES / (16 + 48)},
        {"no bytes used", 0, MAX_BATCH_SAMPLES},
        {"whole records", 2604, MAX_BATCH_BYTES / (16 + 2604)},
    };
    batch_writer writer;
    for (const fill& c : cases) {
        writer.begin(TOPIC, 3, 0x1234, 40, 700);
        const std::string used(c.used, 'u');
        size_t added = 0;
        while (writer.add(100 + added, 2604, used)) ++added;
        EXPECT_EQ(added, c.fits) << c.what;
        EXPECT_EQ(writer.count(), c.fits) << c.what;
        EXPECT_EQ(writer.next_sequence(), 40 + c.fits) << c.what;
        const frames& out = writer.finish(777);
        EXPECT_EQ(writer.count(), 0u) << c.what;
        EXPECT_LE(out[2].size(), MAX_BATCH_BYTES) << c.what;
        std::string_view why;
        data_message data;
        ASSERT_TRUE(read_data(out, data, why)) << c.what << ": " << why;
        EXPECT_EQ(data.topic, TOPIC);
        EXPECT_EQ(data.envelope.header_generation, 3u);
        EXPECT_EQ(data.envelope.first_sequence, 40u);
        EXPECT_EQ(data.envelope.taken_ns, 700);
        EXPECT_EQ(data.envelope.sent_ns, 777);
        ASSERT_EQ(data.samples.size(), c.fits) << c.what;
        for (size_t i = 0; i < c.fits; ++i) {
            ASSERT_EQ(data.samples[i].entry.sample_number, 100 + i) << c.what;
            ASSERT_EQ(data.samples[i].payload, used) << c.what;
        }
    }
    // A new message begins empty.
    writer.begin(TOPIC, 1, 0x1234, 1, 0);
    EXPECT_EQ(writer.count(), 0u);
    ASSERT_TRUE(writer.add(5, 60, "abc"));
    std::string_view why;
    data_message data;
    ASSERT_TRUE(read_data(writer.finish(1), data, why)) << why;
    ASSERT_EQ(data.samples.size(), 1u);
    EXPECT_EQ(data.samples[0].entry.record_size, 60u);
    EXPECT_EQ(data.samples[0].payload, "abc");
}

probe_reply good_probe_reply() {
    probe_reply r{};
    r.version = WIRE_VERSION;
    r.run_id = 5;
    r.probe_id = 3;
    r.t0_ns = 10;
    r.t1_ns = 20;
    r.t2_ns = 21;
    return r;
}

TEST(ProbeReply, OnlyTheExactLayoutIsTaken) {
    std::string_view why;
    const std::string good(bytes_of(good_probe_reply()));
    EXPECT_TRUE(read_probe_reply({"probe", good}, why).has_value()) << why;
    auto with = [](auto change) {
        probe_reply r = good_probe_reply();
        change(r);
        return std::string(bytes_of(r));
    };
    const frames hostile[] = {
        {"probe"},
        {"probe", good, "extra"},
        {"describe", good},
        {"probe", good.substr(1)},
        {"probe", with([](probe_reply& r) { r.version = 9; })},
        {"probe", with([](probe_reply& r) { r.zero16 = 1; })},
        {"probe", with([](probe_reply& r) { r.zero32 = 1; })},
        {"probe", with([](probe_reply& r) { r.run_id = 0; })},
    };
    for (const frames& f : hostile) EXPECT_FALSE(read_probe_reply(f, why).has_value()) << f.size();
}

describe_reply good_describe() {
    describe_reply d{};
    d.version = WIRE_VERSION;
    d.header_generation = 1;
    d.run_id = 5;
    d.node_count = 4096;
    d.node_size = 2620;
    d.payload_capacity = 2604;
    return d;
}

TEST(DescribeReply, HeaderEndpointAndStatusAreChecked) {
    std::string_view why;
    const std::string fixed(bytes_of(good_describe()));
    const frames good{"describe", fixed, "/tmp/S", "<streamsample/>", "tcp://0.0.0.0:5000", "boot"};
    const auto answer = read_describe_reply(good, why);
    ASSERT_TRUE(answer.has_value()) << why;
    EXPECT_EQ(answer->header, "<streamsample/>");
    EXPECT_EQ(answer->data_endpoint, "tcp://0.0.0.0:5000");

    auto changed = [&](size_t frame, std::string text) {
        frames f = good;
        f[frame] = std::move(text);
        return f;
    };
    auto with = [](auto change) {
        describe_reply d = good_describe();
        change(d);
        return std::string(bytes_of(d));
    };
    const frames hostile[] = {
        frames(good.begin(), good.end() - 1),
        changed(3, std::string("<a>\0</a>", 8)),
        changed(3, std::string(8064, 'h')),
        changed(2, ""),
        changed(4, std::string(300, 'e')),
        changed(1, with([](describe_reply& d) { d.status = 7; })),
        changed(1, with([](describe_reply& d) { d.zero64 = 1; })),
        changed(1, with([](describe_reply& d) { d.header_generation = 0; })),
        changed(1, fixed.substr(0, 63)),
    };
    for (const frames& f : hostile) EXPECT_FALSE(read_describe_reply(f, why).has_value());
    // The longest header a stream holds still crosses.
    EXPECT_TRUE(read_describe_reply(changed(3, std::string(8063, 'h')), why).has_value());
}

TEST(StreamsReply, CountMustMatchTheFrames) {
    std::string_view why;
    streams_reply r{WIRE_VERSION, 2, 0, 5};
    const std::string fixed(bytes_of(r));
    const auto answer = read_streams_reply({"streams", fixed, "/tmp/A", "/tmp/B"}, why);
    ASSERT_TRUE(answer.has_value()) << why;
    EXPECT_EQ(answer->names, (std::vector<std::string>{"/tmp/A", "/tmp/B"}));
    EXPECT_FALSE(read_streams_reply({"streams", fixed, "/tmp/A"}, why).has_value());
    EXPECT_FALSE(read_streams_reply({"streams", fixed, "/tmp/A", ""}, why).has_value());
    r.stream_count = MAX_STREAMS + 1;
    frames many{"streams", std::string(bytes_of(r))};
    for (size_t i = 0; i <= MAX_STREAMS; ++i) many.push_back("/tmp/s" + std::to_string(i));
    EXPECT_FALSE(read_streams_reply(many, why).has_value());
}

// Every writer's message reads back, through its reader, as what was written.
TEST(Messages, EachWriterIsReadBackByItsReader) {
    std::string_view why;
    frames out;

    write_probe_request(out, {42, -7});
    auto asked = read_request(out, why);
    ASSERT_TRUE(asked.has_value()) << why;
    EXPECT_EQ(asked->kind, request_kind::probe);
    EXPECT_EQ(asked->probe.probe_id, 42u);
    EXPECT_EQ(asked->probe.t0_ns, -7);

    write_describe_request(out, "/tmp/S");
    asked = read_request(out, why);
    ASSERT_TRUE(asked.has_value()) << why;
    EXPECT_EQ(asked->kind, request_kind::describe);
    EXPECT_EQ(asked->name, "/tmp/S");

    write_streams_request(out);
    asked = read_request(out, why);
    ASSERT_TRUE(asked.has_value()) << why;
    EXPECT_EQ(asked->kind, request_kind::streams);

    probe_reply pr{};
    pr.run_id = 5;
    pr.probe_id = 42;
    pr.t1_ns = 100;
    pr.t2_ns = 200;
    write_probe_reply(out, pr);
    const auto probe = read_probe_reply(out, why);
    ASSERT_TRUE(probe.has_value()) << why;
    EXPECT_EQ(probe->t2_ns, 200);

    describe_reply dr{};
    dr.run_id = 5;
    dr.header_generation = 3;
    dr.inode = 77;
    write_describe_reply(out, dr, "/tmp/S", "<info/>", "tcp://127.0.0.1:5000", "boot");
    const auto described = read_describe_reply(out, why);
    ASSERT_TRUE(described.has_value()) << why;
    EXPECT_EQ(described->fixed.inode, 77u);
    EXPECT_EQ(described->header, "<info/>");
    EXPECT_EQ(described->data_endpoint, "tcp://127.0.0.1:5000");
    EXPECT_EQ(described->boot_id, "boot");

    write_streams_reply(out, 5, {"/tmp/A", "/tmp/B"});
    const auto streams = read_streams_reply(out, why);
    ASSERT_TRUE(streams.has_value()) << why;
    EXPECT_EQ(streams->names, (std::vector<std::string>{"/tmp/A", "/tmp/B"}));

    write_subscription(out, true, {TOPIC, 7});
    const auto subscribed = read_subscription(out, why);
    ASSERT_TRUE(subscribed.has_value()) << why;
    EXPECT_TRUE(subscribed->subscribe);
    EXPECT_EQ(subscribed->topics, (std::vector<uint64_t>{TOPIC, 7}));
    write_subscription(out, false, {TOPIC});
    EXPECT_FALSE(read_subscription(out, why)->subscribe);
    EXPECT_FALSE(read_subscription({"subscribe"}, why).has_value());
    EXPECT_FALSE(read_subscription({"subscribe", "/tmp"}, why).has_value());
    EXPECT_FALSE(read_subscription({"subscribe", ""}, why).has_value());

    write_error_reply(out, "no");
    EXPECT_TRUE(names_a_reply(out[0]));
    EXPECT_FALSE(read_request(out, why).has_value());
}

TEST(Requests, MalformedOnesAreRefusedWithAReason) {
    const frames hostile[] = {
        {}, {"probe"}, {"probe", "short"}, {"describe"}, {"describe", "a", "b"}, {"streams", "x"}, {"hello"}};
    for (const frames& f : hostile) {
        std::string_view why;
        EXPECT_FALSE(read_request(f, why).has_value()) << f.size();
        EXPECT_FALSE(why.empty());
    }
}

// Gaps are counted in the stream's own numbers as the library counts them:
// the numbers whose low half is 0 are never used, so across 2^32 nothing is
// lost that a plain subtraction would call lost.
TEST(GapCount, CountsAsTheLibraryNumbers) {
    struct step {
        uint64_t sequence, number;
        bool write;
        uint64_t lost, lost_in_transport;
    };
    struct scenario {
        const char* what;
        std::vector<step> steps;
    };
    const scenario cases[] = {
        {"consecutive", {{1, 5, true, 0, 0}, {2, 6, true, 0, 0}}},
        {"across 2^32", {{1, 0xFFFFFFFFu, true, 0, 0}, {2, 0x100000001u, true, 0, 0}}},
        {"a gap across 2^32", {{1, 0xFFFFFFFEu, true, 0, 0}, {2, 0x100000002u, true, 2, 0}}},
        {"the ring lapped the publisher", {{1, 5, true, 0, 0}, {2, 9, true, 3, 0}}},
        {"dropped in transport", {{1, 5, true, 0, 0}, {4, 8, true, 2, 2}}},
        {"unnumbered: the sequence tells", {{1, 0, true, 0, 0}, {4, 0, true, 2, 2}}},
        {"a repeated message", {{1, 5, true, 0, 0}, {1, 5, false, 0, 0}, {2, 6, true, 0, 0}}},
        {"a number already written", {{1, 5, true, 0, 0}, {2, 5, false, 0, 0}, {3, 6, true, 0, 0}}},
    };
    for (const scenario& c : cases) {
        gap_counter gaps;
        gaps.set_ring(1000);
        int64_t now = 1'000'000'000;
        for (const step& s : c.steps) {
            const sample_mark e{s.sequence, s.number, now += 1'000'000};
            const gap_verdict v = gaps.count(e, now, false);
            EXPECT_EQ(v.write, s.write) << c.what << " at " << s.sequence;
            EXPECT_FALSE(v.new_epoch) << c.what << " at " << s.sequence;
            EXPECT_EQ(v.lost, s.lost) << c.what << " at " << s.sequence;
            EXPECT_EQ(v.lost_in_transport, s.lost_in_transport) << c.what << " at " << s.sequence;
        }
    }
}

sample_mark numbered(uint64_t sequence, uint64_t number, int64_t sent_ns) { return {sequence, number, sent_ns}; }

TEST(GapCount, ARestartCountsWhatTheStreamWroteMeanwhile) {
    gap_counter gaps;
    gaps.set_ring(1000);
    gaps.count(numbered(1, 0xFFFFFFF0u, 1000), 1000, false);
    gaps.new_run();
    // The new run's first message: its numbers go on from the stream's.
    EXPECT_EQ(gaps.count(numbered(1, 0x100000001u, 2000), 2000, true).lost, 15u);
    gap_counter unnumbered;
    unnumbered.count(numbered(1, 0, 1000), 1000, false);
    unnumbered.new_run();
    EXPECT_EQ(unnumbered.count(numbered(4, 0, 2000), 2000, true).lost, 3u);
}

// A stream removed and made anew on the publisher comes under a new header
// generation with numbers begun again: a new epoch, its samples written and
// nothing counted lost. A new generation whose numbers go on is an edited
// header, and numbers not above the last under the same generation are
// copies.
TEST(GapCount, NumbersBegunAgainUnderANewHeaderAreANewEpoch) {
    struct scenario {
        const char* what;
        uint64_t sequence, number;
        uint32_t generation;
        bool write, new_epoch;
        uint64_t lost;
    };
    const scenario cases[] = {
        {"the stream made anew", 101, 1, 2, true, true, 0},
        {"made anew, its first samples missed", 101, 40, 2, true, true, 0},
        {"a header edited", 101, 101, 2, true, false, 0},
        {"an edit and a loss", 101, 103, 2, true, false, 2},
        {"a copy under the same header", 101, 1, 1, false, false, 0},
        {"a repeated message under a new header", 100, 1, 2, false, false, 0},
    };
    const int64_t ms = 1'000'000;
    for (const scenario& c : cases) {
        gap_counter gaps;
        gaps.set_ring(1000);
        for (uint64_t n = 1; n <= 100; ++n) ASSERT_TRUE(gaps.count(numbered(n, n, n * ms), n * ms, false).write);
        sample_mark e = numbered(c.sequence, c.number, 101 * ms);
        e.header_generation = c.generation;
        const gap_verdict v = gaps.count(e, 101 * ms, false);
        EXPECT_EQ(v.write, c.write) << c.what;
        EXPECT_EQ(v.new_epoch, c.new_epoch) << c.what;
        EXPECT_EQ(v.numbered_anew, c.new_epoch) << c.what;
        EXPECT_EQ(v.lost, c.lost) << c.what;
        if (!c.new_epoch) continue;
        // The new file's next sample follows on, counted as such.
        sample_mark next = e;
        ++next.sequence;
        next.sample_number = c.number + 2;
        next.sent_ns += ms;
        const gap_verdict after = gaps.count(next, 102 * ms, false);
        EXPECT_TRUE(after.write && !after.new_epoch) << c.what;
        EXPECT_EQ(after.lost, 1u) << c.what;
    }
}

// A publisher's numbers are input: a jump further than its ring and the
// fastest writer could have gone starts a new epoch, counts nothing lost,
// and the samples after it are taken, not refused as copies.
TEST(GapCount, ImplausibleJumpsStartANewEpoch) {
    const int64_t ms = 1'000'000;
    struct scenario {
        const char* what;
        sample_mark jump;
    };
    const scenario cases[] = {
        {"a number near 2^64", numbered(2, 0xFFFFFFF0FFFFFFF0u, 2 * ms)},
        {"a sequence near 2^64", numbered(0xFFFFFFFFFFFFFF00u, 1'000'001, 2 * ms)},
        {"a number far below", numbered(2, 3, 2 * ms)},
    };
    for (const scenario& c : cases) {
        gap_counter gaps;
        gaps.set_ring(1000);
        ASSERT_TRUE(gaps.count(numbered(1, 1'000'000, ms), ms, false).write);
        const gap_verdict jumped = gaps.count(c.jump, 2 * ms, false);
        EXPECT_TRUE(jumped.write && jumped.new_epoch) << c.what;
        EXPECT_EQ(jumped.lost, 0u) << c.what;
        EXPECT_EQ(jumped.lost_in_transport, 0u) << c.what;
        sample_mark next = c.jump;
        ++next.sequence;
        next.sample_number = next_sample_number(next.sample_number);
        next.sent_ns += ms;
        const gap_verdict after = gaps.count(next, 3 * ms, false);
        EXPECT_TRUE(after.write && !after.new_epoch) << c.what;
        EXPECT_EQ(after.lost, 0u) << c.what;
    }
    // Send times anywhere in their range (the fuzzer's find: a difference
    // that overflowed): the time allowed is what our clock allows.
    gap_counter far;
    far.set_ring(1000);
    far.count(numbered(1, 10, INT64_MIN + 1), ms, false);
    const gap_verdict later = far.count(numbered(2, 11, INT64_MAX), 2 * ms, false);
    EXPECT_TRUE(later.write && !later.new_epoch);
    EXPECT_TRUE(far.count(numbered(3, 2'000'000'000'000, INT64_MAX), 3 * ms, false).new_epoch);
    // Two samples of one message that the publisher took 500 ms apart (it
    // was held up between them): a gap of more than a ring between them is
    // a loss, told by the time between the taking and the sending; taken
    // at its sending, it is a jump no writer makes.
    for (const int64_t taken : {ms, 501 * ms}) {
        gap_counter one_message;
        one_message.set_ring(1000);
        one_message.count({1, 10, 501 * ms, 1, taken}, 502 * ms, false);
        const gap_verdict v = one_message.count({2, 50'010, 501 * ms, 1, taken}, 502 * ms, false);
        EXPECT_TRUE(v.write);
        EXPECT_EQ(v.new_epoch, taken == 501 * ms) << taken;
        EXPECT_EQ(v.lost, taken == ms ? 49'999u : 0u) << taken;
    }
    // A real loss of a whole ring and more, given the time to write it, is counted.
    gap_counter gaps;
    gaps.set_ring(1000);
    gaps.count(numbered(1, 10, ms), ms, false);
    const gap_verdict lapped = gaps.count(numbered(2, 50'010, 1001 * ms), 1001 * ms, false);
    EXPECT_FALSE(lapped.new_epoch);
    EXPECT_EQ(lapped.lost, 49'999u);
}

// Going on from a kept position: copies of what was written are skipped,
// a gap after it counts, and the first sequence seen starts the count of
// messages; a marker's sequence is where the next ones count from.
TEST(GapCount, GoesOnFromAKeptPositionAndAMarkersSequence) {
    gap_counter gaps;
    gaps.set_ring(4096);
    EXPECT_EQ(gaps.next_number(), 0u);
    gaps.continue_from(0xFFFFFFFFu);
    EXPECT_EQ(gaps.next_number(), 0x100000001u);
    int64_t now = 1'000'000'000;
    EXPECT_FALSE(gaps.count(numbered(900, 0xFFFFFFFEu, now), now, false).write) << "written before";
    now += 1000;
    gap_verdict v = gaps.count(numbered(901, 0x100000003u, now), now, false);
    EXPECT_TRUE(v.write);
    EXPECT_EQ(v.lost, 2u);
    EXPECT_EQ(v.lost_in_transport, 0u) << "no sequence to count from yet";
    // A replay's marker: its samples count their sequence from 1.
    gaps.rebase_sequence(1);
    now += 1000;
    v = gaps.count(numbered(1, 0x100000004u, now), now, false);
    EXPECT_TRUE(v.write);
    EXPECT_EQ(v.lost, 0u);
    now += 1000;
    v = gaps.count(numbered(3, 0x100000006u, now), now, false);
    EXPECT_EQ(v.lost, 1u);
    EXPECT_EQ(v.lost_in_transport, 1u);
    // The marker "live": the live samples' sequence, far on.
    gaps.rebase_sequence(5000);
    now += 1000;
    v = gaps.count(numbered(5000, 0x100000007u, now), now, false);
    EXPECT_TRUE(v.write);
    EXPECT_EQ(v.lost, 0u);
    EXPECT_EQ(v.lost_in_transport, 0u);
    // What the numbers say is lost bounds what the sockets dropped.
    now += 1000;
    v = gaps.count(numbered(5010, 0x100000009u, now), now, false);
    EXPECT_EQ(v.lost, 1u);
    EXPECT_EQ(v.lost_in_transport, 1u);
}

// A late join goes on from the stream's newest number, which the publisher
// may not have sent yet: the samples up to it that still come, in however
// many messages, are skipped as no fault of the publisher's. Once a sample
// after the position is written, a copy or a repeat is the publisher's
// fault again.
TEST(GapCount, WhatComesUpToThePositionIsSkippedAsSoundAndNothingAfter) {
    gap_counter gaps;
    gaps.set_ring(4096);
    gaps.continue_from(100);
    int64_t now = 1'000'000'000;
    for (uint64_t number = 97; number <= 100; ++number) {
        now += 1000;
        const gap_verdict v = gaps.count(numbered(number - 96, number, now), now, false);
        EXPECT_FALSE(v.write) << number;
        EXPECT_TRUE(v.before_position) << number;
    }
    now += 1000;
    gap_verdict v = gaps.count(numbered(5, 101, now), now, false);
    EXPECT_TRUE(v.write);
    EXPECT_EQ(v.lost, 0u);
    EXPECT_FALSE(v.before_position);
    struct late {
        const char* what;
        sample_mark mark;
    };
    for (const late& c :
         {late{"a copy", numbered(6, 100, now + 1000)}, late{"a repeat", numbered(5, 102, now + 1000)}}) {
        v = gaps.count(c.mark, now + 1000, false);
        EXPECT_FALSE(v.write) << c.what;
        EXPECT_FALSE(v.before_position) << c.what;
    }
}

// The publisher's table of subscriptions holds only published topics, of a
// bounded number of peers, and forgets what is not renewed.
TEST(SubscriptionTable, BoundedWhateverPeersSend) {
    using outcome = subscription_table::outcome;
    subscription_table table({11, 22});
    EXPECT_EQ(table.subscribe("a", 11, 1), outcome::taken);
    EXPECT_EQ(table.subscribe("a", 11, 2), outcome::taken);  // a renewal, not a second entry
    EXPECT_EQ(table.subscribe("a", 33, 2), outcome::unpublished);
    EXPECT_EQ(table.subscribe("b", 22, 2), outcome::taken);
    EXPECT_EQ(table.peers_of(0), std::vector<std::string>{"a"});
    EXPECT_EQ(table.peers_of(1), std::vector<std::string>{"b"});
    for (size_t i = table.peers(); i < subscription_table::MAX_PEERS; ++i)
        EXPECT_EQ(table.subscribe("peer" + std::to_string(i), 11, 3), outcome::taken);
    // Full of unauthenticated peers: a newcomer takes the place of the least
    // recently renewed ("a", renewed at 2; "b" too, renewed then).
    EXPECT_EQ(table.subscribe("a", 11, 3), outcome::taken);  // renewed: "b" is now the oldest
    EXPECT_EQ(table.subscribe("newcomer", 11, 3), outcome::taken);
    EXPECT_EQ(table.peers(), subscription_table::MAX_PEERS);
    EXPECT_EQ(table.displaced(), 1u);
    EXPECT_TRUE(table.peers_of(1).empty());  // "b" went
    EXPECT_EQ(table.peers_of(0).size(), subscription_table::MAX_PEERS);
    {
        // Authenticated peers keep their places: a newcomer is refused.
        subscription_table sure({11});
        for (size_t i = 0; i < subscription_table::MAX_PEERS; ++i)
            EXPECT_EQ(sure.subscribe("key" + std::to_string(i), 11, 1, "10.0.0." + std::to_string(i % 200), true),
                      outcome::taken);
        EXPECT_EQ(sure.subscribe("late", 11, 2, "10.0.1.1", true), outcome::too_many_peers);
        EXPECT_EQ(sure.displaced(), 0u);
        // One address holds at most MAX_PER_ADDRESS places, whatever it sends;
        // others, and peers without an address, are not kept out by it.
        subscription_table one({11});
        for (size_t i = 0; i < 3 * subscription_table::MAX_PER_ADDRESS; ++i)
            one.subscribe("squat" + std::to_string(i), 11, 1, "10.0.0.9");
        EXPECT_EQ(one.peers(), subscription_table::MAX_PER_ADDRESS);
        EXPECT_EQ(one.subscribe("squat-more", 11, 2, "10.0.0.9"), outcome::address_full);
        EXPECT_EQ(one.subscribe("elsewhere", 11, 2, "10.0.0.10"), outcome::taken);
        EXPECT_EQ(one.subscribe("local", 11, 2), outcome::taken);
        EXPECT_EQ(one.displaced(), 0u);
    }
    // Unpublished topics never make a peer.
    subscription_table other({11});
    for (uint64_t t = 100; t < 100'000; ++t) other.subscribe("p" + std::to_string(t), t, 1);
    EXPECT_EQ(other.peers(), 0u);

    table.unsubscribe("b", 22);
    EXPECT_TRUE(table.peers_of(1).empty());
    // Renewed at 2 and 3: all lapse once SUBSCRIPTION_LAPSE_NS has gone by.
    EXPECT_FALSE(table.lapse(2 + SUBSCRIPTION_LAPSE_NS));
    EXPECT_TRUE(table.lapse(4 + SUBSCRIPTION_LAPSE_NS));
    EXPECT_EQ(table.peers(), 0u);
    EXPECT_TRUE(table.peers_of(0).empty());
    EXPECT_EQ(table.subscribe("one too many", 11, 5 + SUBSCRIPTION_LAPSE_NS), outcome::taken);
}

// A flood from one peer is served at its rate, after its burst; other
// peers are not held back by it; and however many peers come, the buckets
// kept stay bounded.
TEST(RateLimit, OnePeerAtItsRateTheOthersUntouched) {
    rate_limit limit(100, 10, 8);
    int served = 0;
    for (int i = 0; i < 1000; ++i) served += limit.allow("10.0.0.1", int64_t{1'000'000'000});
    EXPECT_EQ(served, 10);  // the burst, all at once
    EXPECT_TRUE(limit.allow("10.0.0.2", 1'000'000'000));
    EXPECT_TRUE(limit.allow("", 1'000'000'000));
    // A second later: a second's worth more.
    served = 0;
    for (int i = 0; i < 1000; ++i) served += limit.allow("10.0.0.1", int64_t{2'000'000'000});
    EXPECT_EQ(served, 10);  // the refill is capped at the burst
    served = 0;
    for (int i = 0; i < 100; ++i)
        served += limit.allow("10.0.0.1", int64_t{2'000'000'000} + (i + 1) * int64_t{10'000'000});
    EXPECT_EQ(served, 100);  // one every 10 ms, at 100 a second
    for (int a = 0; a < 1000; ++a) EXPECT_TRUE(limit.allow("10.1." + std::to_string(a), int64_t{3'000'000'000}));
    EXPECT_LE(limit.peers(), 8u);
}

// The publisher's name never chooses a path: only a safe base name of it is
// taken, in the directory or after the prefix the subscriber chose.
TEST(LocalNames, OnlyASafeBaseNameInTheSubscribersPlace) {
    struct name_case {
        const char* remote;
        local_naming naming;
        const char* local;  // nullptr: refused
    };
    const std::string long_base(200, 'b');
    const std::string too_long_base(201, 'b');
    const std::string dots = "/home/.ssh//" + std::string(240, '.') + "/.";
    const name_case cases[] = {
        {"/tmp/MarkerStream", {}, "/tmp/MarkerStream"},
        {"MarkerStream", {}, "/tmp/MarkerStream"},
        {"C:\\streams\\EEG", {}, "/tmp/EEG"},
        {"../../escaped", {}, "/tmp/escaped"},
        {"/home/.config/autostart", {}, "/tmp/autostart"},
        {"/tmp/MarkerStream", {"", "labA.", "/tmp"}, "/tmp/labA.MarkerStream"},
        {"/tmp/MarkerStream", {"", "/dev/shm/labA-", "/tmp"}, "/dev/shm/labA-MarkerStream"},
        {"/tmp/MarkerStream", {"", "", "/dev/shm/q"}, "/dev/shm/q/MarkerStream"},
        {"/x/../../etc/passwd", {"/tmp/mine", "", "/tmp"}, "/tmp/mine"},
        {"/tmp/..", {}, nullptr},
        {"/tmp/.", {}, nullptr},
        {"/tmp/", {}, nullptr},
        {dots.c_str(), {}, nullptr},
        {"/tmp/with space", {}, nullptr},
        {"/tmp/new\nline", {}, nullptr},
        {"/tmp/\xc3\xa9", {}, nullptr},
        {too_long_base.c_str(), {}, nullptr},
        // A base name the library would cut, with its ".#", under a long prefix.
        {long_base.c_str(), {"", std::string(60, 'p'), "/tmp"}, nullptr},
    };
    for (const name_case& c : cases) {
        std::string why;
        const auto local = local_name_for(c.naming, c.remote, why);
        if (c.local == nullptr) {
            EXPECT_FALSE(local.has_value()) << c.remote << " became " << local.value_or("");
            EXPECT_NE(why.find("refusing the remote stream"), std::string::npos) << why;
        } else {
            ASSERT_TRUE(local.has_value()) << c.remote << ": " << why;
            EXPECT_EQ(*local, c.local);
        }
    }
    EXPECT_TRUE(local_name_for({}, long_base, *std::make_unique<std::string>()).has_value());
}

// Local names held by the first remote stream that takes them: its owner
// keeps them, another owner gets its own tag before the remote base name,
// the same tag in every run, and a name given back is free again.
TEST(LocalNames, ANameHeldByOneOwnerIsAnotherOwnersWithItsTag) {
    const std::string a = "boot 1111 file 2049:12", b = "boot 2222 file 2049:12", c = "key K boot 1111 file 2049:12";
    ASSERT_NE(owner_tag(a), owner_tag(b));
    ASSERT_NE(owner_tag(a), owner_tag(c));
    EXPECT_EQ(owner_tag(a), owner_tag(std::string(a))) << "the same for the same owner";
    EXPECT_EQ(owner_tag(a).size(), 12u);
    local_name_registry names;
    struct claim_case {
        std::string wanted, base, owner;
        std::optional<std::string> granted;
    };
    const std::string long_name = "/tmp/" + std::string(240, 'm');
    const claim_case cases[] = {
        {"/tmp/vm.MarkerStream", "MarkerStream", a, "/tmp/vm.MarkerStream"},
        {"/tmp/vm.MarkerStream", "MarkerStream", a, "/tmp/vm.MarkerStream"},
        {"/tmp/vm.MarkerStream", "MarkerStream", b, "/tmp/vm." + owner_tag(b) + ".MarkerStream"},
        {"/tmp/vm.MarkerStream", "MarkerStream", c, "/tmp/vm." + owner_tag(c) + ".MarkerStream"},
        {"/tmp/MarkerStream", "MarkerStream", b, "/tmp/MarkerStream"},
        {"/tmp/MarkerStream", "MarkerStream", a, "/tmp/" + owner_tag(a) + ".MarkerStream"},
        {"/data/mine", "EEG", a, "/data/mine"},
        {"/data/mine", "EEG", b, "/data/" + owner_tag(b) + ".mine"},
        {"/tmp/vm.MarkerStream", "MarkerStream", b, "/tmp/vm." + owner_tag(b) + ".MarkerStream"},
        // The tagged name would be cut by the library.
        {long_name, std::string(240, 'm'), a, long_name},
        {long_name, std::string(240, 'm'), b, std::nullopt},
    };
    for (const claim_case& k : cases)
        EXPECT_EQ(names.claim(k.wanted, k.base, k.owner), k.granted) << k.wanted << " for " << k.owner;
    names.release("/tmp/vm.MarkerStream", b);  // not b's: nothing
    EXPECT_EQ(names.claim("/tmp/vm.MarkerStream", "MarkerStream", b), "/tmp/vm." + owner_tag(b) + ".MarkerStream");
    names.release("/tmp/vm.MarkerStream", a);
    EXPECT_EQ(names.claim("/tmp/vm.MarkerStream", "MarkerStream", b), "/tmp/vm.MarkerStream");
}

TEST(TimestampMapping, SubtractsTheRoundedOffsetWrapping) {
    struct mapping {
        uint32_t remote_ms;
        int64_t offset_ns;
        uint32_t local_ms;
    };
    const mapping cases[] = {
        {12'345'100, 12'345'000'000'000, 100},
        {12'345'100, 12'345'000'499'999, 100},
        {12'345'100, 12'345'000'500'000, 99},
        {12'345'100, 12'344'999'600'000, 100},
        {100, -2'000'000, 102},
        {100, -2'499'999, 102},
        {100, -2'500'000, 103},
        {5, 10'000'000, 0xFFFFFFFBu},  // below zero wraps
        {0xFFFFFFFEu, -3'000'000, 1},  // above 2^32 wraps
        {777, 0, 777},
    };
    for (const mapping& c : cases)
        EXPECT_EQ(map_to_local_ms(c.remote_ms, c.offset_ns), c.local_ms) << c.remote_ms << " " << c.offset_ns;
}

TSTREAMSAMPLE marker(int32_t event, int32_t items, int32_t item_size) {
    TSTREAMSAMPLE r{};
    r.NMAXITEMS = MAXITEMS;
    r.NSTREAMS = 1;
    r.EVENT = event;
    r.NITEMS = items;
    r.BUF.ITEM_SIZE = item_size;
    return r;
}

TEST(UsedBytes, WhatTheRecordOrItsHeaderDeclares) {
    struct used {
        const char* what;
        TSTREAMSAMPLE record;
        uint32_t size;
        int64_t header_bytes;
        uint32_t expected;
    };
    TSTREAMSAMPLE two_streams = marker(1, 1, 4);
    two_streams.NSTREAMS = 2;
    const used cases[] = {
        {"marker", marker(7, 1, 4), 2604, 44, 48},
        {"no items", marker(7, 0, 4), 2604, 44, 44},
        {"header declares more", marker(7, 1, 4), 2604, 76, 76},
        {"eight 4-byte items", marker(0, 8, 4), 2604, 0, 76},
        {"all items", marker(0, 640, 4), 2604, 0, 2604},
        {"items beyond the payload", marker(0, 700, 4), 2604, 0, 2604},
        {"negative items", marker(0, -1, 4), 2604, 0, 2604},
        {"negative item size", marker(0, 1, -4), 2604, 0, 2604},
        {"huge product", marker(0, 0x7FFFFFFF, 0x7FFFFFFF), 2604, 0, 2604},
        {"several streams", two_streams, 2604, 0, 2604},
        {"shorter than a record", marker(7, 1, 4), 40, 44, 40},
        {"short payload, header beyond it", marker(7, 1, 4), 100, 200, 100},
    };
    for (const used& c : cases) EXPECT_EQ(used_bytes(&c.record, c.size, c.header_bytes), c.expected) << c.what;
}

TEST(RebuildRecord, MapsOrigSetsRecvAndZeroesTheRest) {
    TSTREAMSAMPLE sent = marker(42, 1, 4);
    sent.TIMESTAMPORIG = 12'345'100;
    sent.TIMESTAMPRECV = 12'345'099;
    sent.BUF.BUFL[0] = 42;
    TSTREAMSAMPLE record;
    std::memset(&record, 0xAB, sizeof record);
    stream_stamps stamps;
    rebuild_record({reinterpret_cast<const char*>(&sent), 48}, 2604, stamps, 12'345'000'000'000, 555, record);
    EXPECT_EQ(record.TIMESTAMPORIG, 100);
    EXPECT_EQ(record.TIMESTAMPRECV, 555);
    EXPECT_EQ(record.EVENT, 42);
    EXPECT_EQ(record.BUF.BUFL[0], 42);
    for (int i = 1; i < MAXITEMS; ++i) ASSERT_EQ(record.BUF.BUFL[i], 0) << i;

    // A payload too short for TIMESTAMPORIG keeps its bytes; only RECV is set.
    TSTREAMSAMPLE short_one;
    std::memset(&short_one, 0xAB, sizeof short_one);
    const std::string bytes(20, '\x01');
    rebuild_record(bytes, 20, stamps, 5'000'000, 9, short_one);
    EXPECT_EQ(short_one.TIMESTAMPRECV, 9);
    EXPECT_EQ(short_one.TIMESTAMPSENT, 0x01010101);
    EXPECT_EQ(short_one.TIMESTAMPORIG, static_cast<int32_t>(0xABABABABu));  // beyond the record: untouched
}

// A sample's stamp (whole ms, wrapping at 2^32) placed in the publisher's
// nanoseconds by the time it was sent.
TEST(OriginTime, TheStampPlacedAtOrBeforeItsSending) {
    struct origin {
        const char* what;
        uint32_t stamp_ms;
        size_t payload_bytes;
        int64_t sent_ns;
        int64_t expected_ns;
    };
    constexpr int64_t WRAP_MS = int64_t{1} << 32;
    const origin cases[] = {
        {"stamped 2 ms before sending", 998, 48, 1'000'300'000, 998'500'000},
        {"the same millisecond", 1000, 48, 1'000'300'000, 1'000'300'000},
        {"across the wrap of 2^32 ms", 0xFFFFFFF0u, 48, (WRAP_MS + 5) * 1'000'000,
         (WRAP_MS - 16) * 1'000'000 + 500'000},
        {"a minute queued", 1000, 48, 61'000'000'000, 1'000'500'000},
        {"stamped after it was sent", 1010, 48, 1'000'300'000, 1'000'300'000},
        {"older than the publisher's clock", 0x7000'0000u, 48, 1'000'300'000, 1'000'300'000},
        {"too short to carry a stamp", 998, 20, 1'000'300'000, 1'000'300'000},
    };
    for (const origin& c : cases) {
        TSTREAMSAMPLE r = marker(1, 1, 4);
        r.TIMESTAMPORIG = static_cast<int32_t>(c.stamp_ms);
        const std::string_view payload(reinterpret_cast<const char*>(&r), c.payload_bytes);
        EXPECT_EQ(origin_ns(payload, c.sent_ns), c.expected_ns) << c.what;
    }
}

TEST(DataEndpoint, TheHostTheSubscriberReachedWithThePublishersPort) {
    EXPECT_EQ(reachable_data_endpoint("tcp://0.0.0.0:41000", "tcp://10.1.2.3:7640"), "tcp://10.1.2.3:41000");
    EXPECT_EQ(reachable_data_endpoint("tcp://127.0.0.1:41000", "tcp://labpc:7640"), "tcp://labpc:41000");
    EXPECT_EQ(reachable_data_endpoint("ipc:///tmp/x/req.data", "ipc:///tmp/x/req"), "ipc:///tmp/x/req.data");
    EXPECT_EQ(reachable_data_endpoint("tcp://[::1]:41000", "tcp://[fe80::1]:7640"), "tcp://[fe80::1]:41000");
}

}  // namespace
}  // namespace quorvel::bridge
