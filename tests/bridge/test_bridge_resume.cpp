// Resuming, piece by piece: the resume messages as the network gives them,
// the subscriber's phases of
// an ask, the publisher's bounds on replays, and the position a local
// stream keeps in its header, which a later process takes only when it
// fits the stream.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <zmq.hpp>

#include "local_stream.h"
#include "marker_sample.h"
#include "messages.h"
#include "publisher.h"
#include "regionlayout.h"
#include "replays.h"
#include "resume_state.h"
#include "retention.h"
#include "support.h"
#include "uadrtl.h"
#include "uxmlheader.h"
#include "zmq_frames.h"

namespace quorvel::bridge {
namespace {

resume_request good_request() {
    resume_request r{};
    r.resume_id = 3;
    r.topic = topic_of("/tmp/S");
    r.run_id = 0x1234;
    r.next_number = 42;
    return r;
}

TEST(ResumeMessages, ReadBackAndHostileOnesRefused) {
    frames out;
    write_resume_request(out, good_request());
    std::string_view why;
    const auto read = read_resume_request(out, why);
    ASSERT_TRUE(read) << why;
    EXPECT_EQ(read->version, WIRE_VERSION);
    EXPECT_EQ(read->next_number, 42u);
    EXPECT_EQ(read->topic, topic_of("/tmp/S"));

    const auto with = [](auto change) {
        resume_request r = good_request();
        r.version = WIRE_VERSION;
        change(r);
        return frames{std::string(RESUME), std::string(bytes_of(r))};
    };
    const frames refused[] = {
        with([](resume_request& r) { r.version = 0; }),
        with([](resume_request& r) { r.zero16 = 1; }),
        with([](resume_request& r) { r.run_id = 0; }),
        with([](resume_request& r) { r.next_number = 0; }),
        with([](resume_request& r) { r.next_number = uint64_t{7} << 32; }),  // a number no writer uses
        {std::string(RESUME), std::string(bytes_of(good_request())).substr(1)},
        {std::string(RESUME)},
        {std::string(SUBSCRIBE), std::string(bytes_of(good_request()))},
    };
    for (const frames& f : refused) {
        why = {};
        EXPECT_FALSE(read_resume_request(f, why));
        EXPECT_FALSE(why.empty());
    }

    resume_marker m{};
    m.status = static_cast<uint16_t>(resume_status::replaying);
    m.resume_id = 3;
    m.topic = topic_of("/tmp/S");
    m.run_id = 0x1234;
    m.next_sequence = 1;
    m.next_number = 42;
    write_resume_marker(out, m);
    const auto marker = read_resume_marker(out, why);
    ASSERT_TRUE(marker) << why;
    EXPECT_EQ(marker->resume_id, 3u);
    EXPECT_EQ(marker->next_number, 42u);
    const auto bad_marker = [&](auto change) {
        resume_marker b = m;
        b.version = WIRE_VERSION;
        change(b);
        return frames{std::string(RESUMED), std::string(bytes_of(b))};
    };
    for (const frames& f :
         {bad_marker([](resume_marker& b) { b.status = RESUME_STATUS_COUNT; }),
          bad_marker([](resume_marker& b) { b.run_id = 0; }), bad_marker([](resume_marker& b) { b.next_sequence = 0; }),
          bad_marker([](resume_marker& b) { b.version = WIRE_VERSION + 1; }), frames{std::string(RESUMED), "short"}})
        EXPECT_FALSE(read_resume_marker(f, why));
}

TEST(ResumeState, HoldsUntilAMarkerAndAsksAgainOnlyWhenDue) {
    constexpr int64_t s = 1'000'000'000;
    resume_state r;
    EXPECT_TRUE(r.may_ask(1));
    const uint32_t first = r.ask(10 * s);
    EXPECT_TRUE(r.holds_data(10 * s));
    EXPECT_FALSE(r.may_ask(11 * s, true)) << "an ask under way";
    EXPECT_FALSE(r.take_marker(first + 1, resume_status::replaying, 11 * s)) << "a stale marker";
    EXPECT_TRUE(r.holds_data(11 * s));
    EXPECT_TRUE(r.take_marker(first, resume_status::replaying, 11 * s));
    EXPECT_FALSE(r.holds_data(11 * s));
    EXPECT_TRUE(r.replaying(12 * s));
    EXPECT_FALSE(r.may_ask(12 * s)) << "gaps in a replay are what the ring no longer held";
    EXPECT_TRUE(r.take_marker(first, resume_status::live, 13 * s));
    EXPECT_FALSE(r.replaying(13 * s));
    EXPECT_TRUE(r.may_ask(13 * s));

    // Unanswered: the wait ends, and a gap is not asked for again soon.
    const uint32_t second = r.ask(20 * s);
    EXPECT_FALSE(r.holds_data(20 * s + resume_state::PATIENCE_NS));
    r.give_up();
    EXPECT_FALSE(r.may_ask(25 * s));
    EXPECT_TRUE(r.may_ask(25 * s, true)) << "after an outage or a new synchronisation";
    EXPECT_TRUE(r.may_ask(20 * s + resume_state::BACKOFF_NS));
    // A marker that comes after the wait was given up still tells the sequence.
    EXPECT_TRUE(r.take_marker(second, resume_status::live, 26 * s));
    // A replay whose marker "live" never comes ends too.
    const uint32_t third = r.ask(40 * s);
    EXPECT_TRUE(r.take_marker(third, resume_status::replaying, 40 * s));
    EXPECT_FALSE(r.replaying(40 * s + resume_state::REPLAY_PATIENCE_NS));
}

TEST(ReplayTable, BoundedWhateverPeersAsk) {
    test::TempDir dir;
    auto stream = open_stream(dir.stream("s").c_str());
    const auto reader = [&] { return TMMFHANDLE::reader_beside(*stream); };
    replay_table table;
    constexpr int64_t s = 1'000'000'000;
    // One peer, one stream: a new ask replaces the replay under way, and at
    // most RESUMES_PER_WINDOW start in a window.
    for (int i = 0; i < RESUMES_PER_WINDOW; ++i)
        EXPECT_EQ(table.start("peer", 0, i, reader(), 1, 10, 0, s + i), replay_table::admission::started) << i;
    EXPECT_EQ(table.running().size(), 1u);
    EXPECT_EQ(table.running()[0].resume_id, static_cast<uint32_t>(RESUMES_PER_WINDOW - 1));
    EXPECT_EQ(table.start("peer", 0, 99, reader(), 1, 10, 0, 2 * s), replay_table::admission::too_many);
    EXPECT_EQ(table.start("peer", 1, 99, reader(), 1, 10, 0, 2 * s), replay_table::admission::started)
        << "another stream";
    EXPECT_EQ(table.start("peer", 0, 99, reader(), 1, 10, 0, s + RESUME_WINDOW_NS), replay_table::admission::started)
        << "a window later";
    EXPECT_TRUE(table.holds("peer", 0));
    EXPECT_FALSE(table.holds("other", 0));
    // At most MAX_REPLAYS at once, whoever asks.
    for (size_t i = 0; i < MAX_REPLAYS; ++i) table.start("p" + std::to_string(i), 0, 1, reader(), 1, 10, 0, 3 * s);
    EXPECT_EQ(table.running().size(), MAX_REPLAYS);
    EXPECT_EQ(table.start("late", 0, 1, reader(), 1, 10, 0, 3 * s), replay_table::admission::too_many);
    EXPECT_FALSE(table.holds("late", 0));
    table.end(0);
    EXPECT_EQ(table.start("late", 0, 1, reader(), 1, 10, 0, 3 * s), replay_table::admission::started);
    // The peers remembered are bounded too.
    replay_table many;
    for (size_t i = 0; i < replay_table::REMEMBERED_PEERS; ++i) {
        many.start("q" + std::to_string(i), 0, 1, reader(), 1, 1, 0, s);
        if (!many.running().empty()) many.end(0);
    }
    EXPECT_EQ(many.start("one too many", 0, 1, reader(), 1, 1, 0, s), replay_table::admission::too_many);
    EXPECT_EQ(many.start("one too many", 0, 1, reader(), 1, 1, 0, s + RESUME_WINDOW_NS),
              replay_table::admission::started);
}

// A replay ends once the stream outruns its pace, or once it gets no
// nearer to the newest sample while sending plenty; a replay that gains on
// the stream goes on, and so does one that was held up.
TEST(ReplayTable, AReplayTheStreamOutrunsOrThatStallsEnds) {
    constexpr int64_t ms = 1'000'000, start = 1'000 * ms;
    constexpr uint64_t pace = 2048;  // a ring of 4096
    constexpr uint64_t per_outrun_window = pace * (replay_table::OUTRUN_WINDOW_NS / replay_table::PACE_NS);
    struct step {
        int64_t at_ns;         // after the start
        uint64_t next_number;  // the replay's next, at that time
        uint64_t latest;       // the stream's newest sent live
        bool outrun;
        uint64_t sent = pace * replay_table::STALL_PACES;  // since the step before
    };
    struct scenario {
        const char* what;
        std::vector<step> steps;
    };
    // Each starts from sample 1001 with the stream at 2000: 1000 behind.
    const scenario scenarios[] = {
        {"a 1 kHz stream, the replay gaining",
         {{100 * ms, 9000, 2100, false}, {2100 * ms, 4000, 4100, false}, {4200 * ms, 6150, 6200, false}}},
        {"a 1 kHz stream, the replay losing ground", {{2100 * ms, 4000, 4100, false}, {4200 * ms, 6000, 6200, true}}},
        {"faster than the pace over a window", {{100 * ms, 20000, 2000 + per_outrun_window + 1, true}}},
        {"as fast as the pace allows, no faster", {{100 * ms, 20000, 2000 + per_outrun_window, false}}},
        {"within a window nothing is decided", {{50 * ms, 20000, 2000 + 10 * per_outrun_window, false}}},
        {"no nearer after a stall window", {{100 * ms, 1001, 2100, false}, {2000 * ms, 1001, 4000, true}}},
        {"no nearer, but it sent little: held up",
         {{2000 * ms, 1001, 4000, false, 100}, {4000 * ms, 1200, 6000, false, 100}}},
        {"held up, then sending plenty and no nearer",
         {{2000 * ms, 1001, 4000, false, 100}, {2100 * ms, 1001, 4100, true}}},
        {"nearer, by a sample", {{2000 * ms, 3002, 4000, false}}},
        {"caught up: nothing behind", {{2000 * ms, 2001, 2000, false}}},
    };
    for (const scenario& c : scenarios) {
        replay_table table;
        test::TempDir dir;
        auto stream = open_stream(dir.stream("s").c_str());
        ASSERT_EQ(table.start("peer", 0, 1, TMMFHANDLE::reader_beside(*stream), 1001, 1'000'000, 2000, start),
                  replay_table::admission::started);
        replay& running = table.running().at(0);
        for (const step& st : c.steps) {
            running.next_number = st.next_number;
            running.stall_sent += st.sent;
            EXPECT_EQ(replay_outrun(running, st.latest, pace, start + st.at_ns), st.outrun)
                << c.what << " at " << st.at_ns / ms << " ms";
        }
    }
}

// The position a local stream keeps: written as the samples go, read back
// by the next feed, and taken only when its note fits the stream.
class KeptPosition : public ::testing::Test {
protected:
    static constexpr uint64_t RUN = 0xabc;
    test::TempDir dir;
    std::string name = dir.stream("local");
    std::string remote = "/tmp/Remote";
    std::string origin = "tcp://10.0.0.1:7640";

    describe_answer description() const {
        describe_answer a{};
        a.fixed.run_id = RUN;
        a.fixed.header_generation = 1;
        a.name = remote;
        a.header = default_header_text();
        return a;
    }
    static std::string default_header_text() {
        char area[XML_AREA_SIZE] = {};
        CREATEXMLHEADER(50, "Remote", area);
        return area;
    }
    void feed(local_stream& s, uint64_t run, uint64_t from, uint64_t count, uint64_t file_key = 0) {
        TSTREAMSAMPLE record{};
        uint64_t n = from;
        for (uint64_t k = 0; k < count; ++k, n = next_sample_number(n)) {
            received_sample got;
            got.payload = {reinterpret_cast<const char*>(&record), 48};
            got.record_size = sizeof record;
            got.run_id = run;
            got.sample_number = n;
            got.file_key = file_key;
            s.write(got);
        }
    }
    std::optional<kept_position> reopened(const std::string& from = "") {
        local_stream again(name, from.empty() ? origin : from);
        again.take_description(remote, description(), [](const std::string&) {});
        return again.kept();
    }
    std::string header() {
        auto h = open_writer(name.c_str());
        return parse_stream_header(header_of(*h->H)).text;
    }
    void set_header(const std::string& text) {
        auto h = open_writer(name.c_str());
        replace_header(header_of(*h->H), text);
    }
};

TEST_F(KeptPosition, TheLastSampleWrittenIsFoundAgainWhateverTheGaps) {
    {
        local_stream first(name, origin);
        first.take_description(remote, description(), [](const std::string&) {});
        EXPECT_FALSE(first.kept()) << "a new stream keeps nothing";
        feed(first, RUN, 10, 5);           // 10..14
        feed(first, RUN, 20, 3);           // a gap: 20..22
        feed(first, RUN, 0xFFFFFFFEu, 4);  // across 2^32
    }
    auto kept = reopened();
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->run_id, RUN);
    EXPECT_EQ(kept->last_number, 0x100000002u);
    {
        // Going on without a gap keeps the note; a new run notes itself.
        local_stream second(name, origin);
        second.take_description(remote, description(), [](const std::string&) {});
        const std::string before = header();
        feed(second, RUN, 0x100000003u, 2);
        EXPECT_EQ(header(), before) << "no edit for samples that follow";
        feed(second, RUN + 1, 5, 1);
    }
    kept = reopened();
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->run_id, RUN + 1);
    EXPECT_EQ(kept->last_number, 5u);
    EXPECT_EQ(kept->file_key, 0u) << "a file not told";
    {
        // The publisher's file, as its samples name it, is kept with them.
        local_stream third(name, origin);
        third.take_description(remote, description(), [](const std::string&) {});
        feed(third, RUN + 1, 6, 2, 0xfeedf11e);
    }
    kept = reopened();
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->file_key, 0xfeedf11eu);
    EXPECT_EQ(kept->last_number, 7u);
    EXPECT_FALSE(reopened("tcp://10.0.0.2:7640")) << "another publisher's note";
}

TEST_F(KeptPosition, ANoteThatDoesNotFitTheStreamIsNotTaken) {
    {
        local_stream first(name, origin);
        first.take_description(remote, description(), [](const std::string&) {});
        feed(first, RUN, 100, 3);
    }
    const std::string good = header();
    const size_t at = good.find("from_run=");
    ASSERT_NE(at, std::string::npos) << good;
    const size_t end = good.find("/>", at);
    const auto forged = [&](const std::string& attributes) {
        return good.substr(0, at) + attributes + good.substr(end);
    };
    const std::string cases[] = {
        "from_run=\"0000000000000abc\" from_remote=\"100\" from_local=\"99\"",  // beyond the newest local sample
        "from_run=\"0000000000000abc\" from_remote=\"100\" from_local=\"0\"",
        "from_run=\"0000000000000abc\" from_remote=\"4294967296\" from_local=\"1\"",  // no writer's number
        "from_run=\"0000000000000000\" from_remote=\"100\" from_local=\"1\"",
        "from_run=\"xyz\" from_remote=\"100\" from_local=\"1\"",
        "from_run=\"0000000000000abc\" from_remote=\"99999999999999999999999\" from_local=\"1\"",
        "from_run=\"0000000000000abc\" from_remote=\"-5\" from_local=\"1\"",
        "from_run=\"0000000000000abc\" from_local=\"1\"",
    };
    for (const std::string& c : cases) {
        set_header(forged(c));
        EXPECT_FALSE(reopened()) << c;
    }
    set_header(good);
    const auto kept = reopened();
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->last_number, 102u);
}

// What one data-socket peer of a publisher received, in order: the sample
// numbers, and where the markers of resume ID came among them.
struct received_log {
    std::vector<uint64_t> numbers;
    size_t replaying_at = SIZE_MAX;  // index into numbers where the replay began
    size_t live_at = SIZE_MAX;       // ... and where the live samples began again
    uint64_t live_sequence = 0;
    std::vector<uint64_t> sequences;
};

void take_all(zmq::socket_t& socket, received_log& log, uint32_t id) {
    frames message;
    data_message data;
    std::string_view why;
    while (receive_message(socket, message) == received::message) {
        if (const auto m = read_resume_marker(message, why)) {
            if (m->resume_id != id) continue;
            if (m->status == static_cast<uint16_t>(resume_status::replaying)) log.replaying_at = log.numbers.size();
            if (m->status == static_cast<uint16_t>(resume_status::live)) {
                log.live_at = log.numbers.size();
                log.live_sequence = m->next_sequence;
            }
        } else if (read_data(message, data, why)) {
            for (size_t k = 0; k < data.samples.size(); ++k) {
                log.numbers.push_back(data.samples[k].entry.sample_number);
                log.sequences.push_back(data.envelope.first_sequence + k);
            }
        }
    }
}

// A replay goes to the peer that asked, from the number it asked for, and
// hands over to the live samples with none missing and none twice, while a
// writer goes on writing; another peer gets only the live samples.
TEST(Replay, GoesToTheAskerAloneAndHandsOverToTheLiveSamplesExactly) {
    test::TempDir dir;
    const std::string name = dir.stream("source");
    auto source = open_writer(name.c_str());
    const auto write = [&](int32_t event) {
        const TSTREAMSAMPLE r = marker_sample(event, timestamp_ms());
        ASSERT_NE(source->write(&r, sizeof r), 0u);
    };
    for (int32_t i = 1; i <= 1000; ++i) write(i);
    publisher_options p;
    p.streams = {name};
    p.bind = "ipc://" + dir.path() + "/requests";
    publisher pub(p);
    zmq::context_t context{1};
    zmq::socket_t asker{context, zmq::socket_type::dealer}, other{context, zmq::socket_type::dealer};
    frames message;
    for (zmq::socket_t* s : {&asker, &other}) {
        s->set(zmq::sockopt::linger, 0);
        s->connect(pub.data_endpoint());
        write_subscription(message, true, {topic_of(name)});
        ASSERT_TRUE(send_message(*s, message));
    }
    // Both subscribed: a live sample reaches each.
    received_log asked, others;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (int32_t i = 1001; asked.numbers.empty() || others.numbers.empty(); ++i) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "no live sample";
        write(i);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        take_all(asker, asked, 1);
        take_all(other, others, 1);
    }
    resume_request r{};
    r.resume_id = 1;
    r.topic = topic_of(name);
    r.run_id = pub.run_id();
    r.next_number = 500;
    write_resume_request(message, r);
    ASSERT_TRUE(send_message(asker, message));
    // Samples go on while it replays: 4000 at about 5 kHz.
    std::atomic<bool> written{false};  // set after the last write / loaded before the last look
    const uint64_t first_more = source->H->latest_sample_number() + 1;
    std::thread writer([&] {
        for (int32_t i = 0; i < 4000; ++i) {
            const TSTREAMSAMPLE rec = marker_sample(10000 + i, timestamp_ms());
            source->write(&rec, sizeof rec);
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        written.store(true, std::memory_order_release);
    });
    const uint64_t last = first_more + 3999;
    // Until everything came, or 20 s after the last write (a loaded
    // machine's sleeps make the writing itself take long).
    std::optional<std::chrono::steady_clock::time_point> until;
    while (asked.numbers.empty() || asked.numbers.back() < last || others.numbers.back() < last) {
        if (!until && written.load(std::memory_order_acquire))
            until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        if (until && std::chrono::steady_clock::now() > *until) break;
        take_all(asker, asked, 1);
        take_all(other, others, 1);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    writer.join();
    ASSERT_TRUE(written.load(std::memory_order_acquire));
    ASSERT_EQ(pub.stats()[0].lost_before_sent, 0u) << "the publisher's own reader was lapped: nothing to check";
    ASSERT_NE(asked.replaying_at, SIZE_MAX) << "no marker replaying";
    ASSERT_NE(asked.live_at, SIZE_MAX) << "no marker live";
    ASSERT_LE(asked.replaying_at, asked.live_at);
    // From the marker on: 500 up to the last written, each once, in order,
    // the replay's sequences from 1 and the live ones from the marker's.
    std::vector<uint64_t> expected;
    for (uint64_t n = 500; n <= last; ++n) expected.push_back(n);
    const std::vector<uint64_t> after(asked.numbers.begin() + static_cast<std::ptrdiff_t>(asked.replaying_at),
                                      asked.numbers.end());
    EXPECT_EQ(after, expected);
    ASSERT_GT(asked.live_at, asked.replaying_at) << "nothing replayed";
    EXPECT_EQ(asked.sequences[asked.replaying_at], 1u);
    if (asked.live_at < asked.sequences.size()) EXPECT_EQ(asked.sequences[asked.live_at], asked.live_sequence);
    // The other peer: live samples only, one after another, never the replay.
    for (size_t i = 1; i < others.numbers.size(); ++i) ASSERT_EQ(others.numbers[i], others.numbers[i - 1] + 1) << i;
    EXPECT_EQ(others.numbers.back(), last);
}

// What the publisher keeps in memory: every numbered sample in order, as
// its used bytes; visits from a number start at the first kept at or after
// it; blocks go whole, oldest first, and every sample dropped is counted.
TEST(Retention, KeepsInOrderAndDropsWholeBlocksOldestFirstCounted) {
    retention kept;
    EXPECT_FALSE(kept.covers(1));
    const std::string bytes(1000, 'x');
    uint64_t number = 0;
    int fresh_blocks = 0;
    // Five blocks' worth: about 66 samples of some 970 bytes to a block.
    for (int i = 0; i < 320; ++i) {
        number = next_sample_number(number);
        fresh_blocks += kept.add(number, 2604, std::string_view(bytes.data(), 900 + i % 100), 1000 + i);
    }
    EXPECT_GE(fresh_blocks, 5);
    EXPECT_EQ(kept.bytes(), static_cast<size_t>(fresh_blocks) * retention::BLOCK_BYTES);
    EXPECT_EQ(kept.count(), 320u);
    EXPECT_TRUE(kept.covers(1) && kept.covers(320) && !kept.covers(321));
    // Not above the newest, or unnumbered: not kept.
    EXPECT_FALSE(kept.add(320, 10, "a", 0));
    EXPECT_FALSE(kept.add(0, 10, "a", 0));
    EXPECT_EQ(kept.count(), 320u);

    struct seen {
        uint64_t number;
        uint32_t size;
        size_t used;
    };
    const auto visit = [&](uint64_t from, size_t most) {
        std::vector<seen> got;
        kept.visit_from(from, most, [&](uint64_t n, uint32_t size, std::string_view used) {
            got.push_back({n, size, used.size()});
        });
        return got;
    };
    const std::vector<seen> middle = visit(100, 50);
    ASSERT_EQ(middle.size(), 50u);
    for (size_t k = 0; k < middle.size(); ++k) {
        EXPECT_EQ(middle[k].number, 100 + k);
        EXPECT_EQ(middle[k].size, 2604u);
        EXPECT_EQ(middle[k].used, 900 + (99 + k) % 100);
    }
    EXPECT_EQ(visit(320, 10).size(), 1u);
    EXPECT_TRUE(visit(321, 10).empty());

    // Past the retention: the blocks whose newest sample is older go.
    const uint64_t oldest_before = kept.oldest_number();
    kept.drop_older_than(1000 + 100);
    EXPECT_GT(kept.oldest_number(), oldest_before);
    EXPECT_LE(kept.oldest_number(), 101u);  // the block holding sample 101 stays
    EXPECT_EQ(kept.count() + kept.dropped(), 320u);
    // A visit from a number dropped starts at the oldest kept.
    EXPECT_EQ(visit(1, 1).front().number, kept.oldest_number());
    while (kept.count() != 0) kept.drop_oldest();
    EXPECT_EQ(kept.dropped(), 320u);
    EXPECT_EQ(kept.bytes(), 0u);
    EXPECT_EQ(kept.oldest_block_ns(), std::numeric_limits<int64_t>::max());
    kept.add(321, 10, "abc", 5000);
    EXPECT_TRUE(kept.covers(321));
    kept.clear();
    EXPECT_EQ(kept.count(), 0u);
    EXPECT_EQ(kept.dropped(), 320u);  // a new file's start drops nothing counted
}

}  // namespace
}  // namespace quorvel::bridge
