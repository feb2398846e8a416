// The stream bridge on loopback, in one process: a writer pushes sample
// records into a stream, a publisher carries them over TCP on 127.0.0.1, a
// subscriber writes them into a second stream, a reader takes them there.
// Beside it, the same three frames through a bare ZeroMQ PUB/SUB pair: the
// cost the bridge adds to the transport. Also throughput, paced at 1 M
// samples a second and flat out, with what was lost, the flat-out figure
// beside the same bytes in full batches through bare ZeroMQ; all of it plain
// and with CURVE; and the clock offset the subscriber estimates, whose true
// value on one machine is 0.
//
//   bench_bridge [--seconds S] [--reps N] [--lib-dir DIR] [--retain SECONDS]
// --retain: the publishers' retention (publisher_options::retain; 0 keeps
// nothing beyond the ring), to show what keeping samples costs.
// Prints markdown sections on stdout; progress on stderr.
#include <dirent.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <stdexcept>
#include <set>
#include <thread>
#include <vector>

#include <zmq.hpp>

#include "clock_offset.h"
#include "latency_stats.h"
#include "machine.h"
#include "publisher.h"
#include "subscriber.h"
#include "uadrtl.h"
#include "message_layout.h"
#include "zmq_frames.h"

using namespace qvbench;
namespace qb = quorvel::bridge;

namespace {

// Roles and their cores: one core each where the machine has them.
enum role : int { WRITER, PUB_DATA, PUB_REQUESTS, PUB_IO, SUBSCRIBER, SUB_IO, READER, ROLES };
const char* const ROLE_NAMES[ROLES] = {
    "writer", "publisher data", "publisher requests", "publisher ZeroMQ I/O", "subscriber", "subscriber ZeroMQ I/O",
    "reader"};

// With fewer cores than roles, the five that are busy flat out (writer,
// publisher data and I/O, subscriber and its I/O) get one each; the reader,
// busy only in the latency runs (where the writer mostly sleeps), shares the
// writer's, and the publisher's request thread (a few probes a second) the
// subscriber I/O's.
int role_core(int role) {
    if (cpu_count() >= ROLES) return core_of(role);
    static constexpr int SHARED[ROLES] = {0, 1, 4, 2, 3, 4, 0};
    static_assert(SHARED[WRITER] == 0 && SHARED[READER] == 0 && SHARED[PUB_REQUESTS] == SHARED[SUB_IO]);
    return core_of(SHARED[role]);
}
int pin_role(int role) { return pin_to_cpu(role_core(role)); }

constexpr int RATE_HZ = 1000;
// The publishers' retention (--retain).
std::chrono::seconds retain_seconds = qb::publisher_options{}.retain;
constexpr int32_t ITEMS = 2;  // the send time, in two 4-byte items: 52 bytes used

// The ids of this process's threads as the kernel lists them. A set taken before a component
// starts tells that component's threads from the older ones. Empty when the directory cannot be
// opened.
std::set<pid_t> threads_now() {
    std::set<pid_t> tids;
    if (DIR* d = ::opendir("/proc/self/task")) {
        // readdir also returns "." and "..", which name no thread; the other entries are decimal
        // thread ids.
        while (dirent* e = ::readdir(d))
            if (e->d_name[0] != '.') tids.insert(static_cast<pid_t>(std::atoi(e->d_name)));
        ::closedir(d);
    }
    return tids;
}

// The kernel keeps at most 15 characters of a thread's name, which "qv-pub-requests" fills
// exactly. A thread that ended since it was listed gives an empty name, which matches none of the
// prefixes used here.
std::string name_of(pid_t tid) {
    std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/comm");
    std::string name;
    std::getline(in, name);
    return name;
}

// Pins every thread started since BEFORE whose name begins with a key of
// CORES to that key's core; returns the first such thread of each name.
std::map<std::string, pid_t> pin_new_threads(const std::set<pid_t>& before, const std::map<std::string, int>& cores) {
    std::map<std::string, pid_t> pinned;
    for (pid_t tid : threads_now()) {
        if (before.count(tid) != 0) continue;
        const std::string name = name_of(tid);
        for (const auto& [prefix, core] : cores) {
            // With a start position of 0, rfind compares at the front of the name alone, so this
            // is a prefix test: "ZMQbg" also takes a name that goes on after those letters.
            if (name.rfind(prefix, 0) != 0) continue;
            cpu_set_t set;
            CPU_ZERO(&set);
            CPU_SET(core, &set);
            ::sched_setaffinity(tid, sizeof set, &set);
            // emplace keeps an entry that is already there: a second thread with the same prefix
            // is pinned as well, but its id is not returned.
            pinned.emplace(prefix, tid);
        }
    }
    return pinned;
}

// A thread's time on a processor and waiting for one, in ns, from the
// scheduler's accounting (/proc/self/task/TID/schedstat).
struct cpu_time {
    // Both are running totals since the thread began, so a measurement is the difference of two
    // readings. They stay 0 when the file cannot be opened.
    uint64_t running_ns = 0, waiting_ns = 0;
};
cpu_time cpu_time_of(pid_t tid) {
    std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/schedstat");
    cpu_time t;
    in >> t.running_ns >> t.waiting_ns;
    return t;
}

// Builds a record whose two items together hold the send time. The sign of EVENT tells the
// receivers what to measure: latency samples count up from 1, while the warm-up (-1) and the
// closing sample (-3) are skipped.
TSTREAMSAMPLE timed_record(int32_t event, uint64_t sent_ns) {
    TSTREAMSAMPLE r{};
    r.NMAXITEMS = MAXITEMS;
    r.NSTREAMS = 1;
    r.NITEMS = ITEMS;
    r.BUF.ITEM_SIZE = 4;
    r.EVENT = event;
    // The 8 bytes cover items 0 and 1 of 4 bytes. memcpy makes no demand on alignment, which an
    // 8-byte store through a cast pointer would.
    std::memcpy(&r.BUF.BUFL[0], &sent_ns, sizeof sent_ns);
    return r;
}

// The counterpart of timed_record. It takes the address of the raw record, so it serves a record
// read from a stream as well as one lying at some offset inside a ZeroMQ message, where its
// alignment is not given.
uint64_t sent_ns_of(const void* record) {
    uint64_t ns = 0;
    std::memcpy(&ns, static_cast<const uint8_t*>(record) + offsetof(TSTREAMSAMPLE, BUF.BUFL), sizeof ns);
    return ns;
}

// Waits for the moment T, sleeping until shortly before it.
void wait_until_ns(uint64_t t) {
    for (;;) {
        const uint64_t now = now_ns();
        // A moment already past returns at once, so a writer that fell behind sends its overdue
        // samples back to back.
        if (now >= t) return;
        // A sleep may end late, so it aims 100 us early and the loop spins through the rest: with
        // 1,000 us to go it sleeps about 900. At 200 us or less it only spins.
        if (t - now > 200'000) std::this_thread::sleep_for(std::chrono::nanoseconds(t - now - 100'000));
    }
}

// A thread on the writer's core that calls SEND(i) for i = 0 .. COUNT - 1 at
// RATE_HZ, from a millisecond after it starts.
template <class Send>
std::thread paced_writer(int count, Send send) {
    return std::thread([count, send] {
        pin_role(WRITER);
        const uint64_t start = now_ns() + 1'000'000;
        for (int i = 0; i < count; ++i) {
            wait_until_ns(start + static_cast<uint64_t>(i) * (1'000'000'000 / RATE_HZ));
            send(i);
        }
    });
}

// Readings of the subscriber's clock offset. The two vectors grow together, one entry a reading;
// violations counts the readings whose error was larger than the uncertainty claimed with it.
struct offset_watch {
    std::vector<double> error_ms, uncertainty_ms;
    uint64_t violations = 0;
};

// One bridge from a source stream to a local stream, with everything pinned.
class bridge_setup {
public:
    // TAG names its streams; SECURED: both sockets speak CURVE; HOLD: the
    // publisher's batch_hold.
    bridge_setup(const scratch_dir& dir, const std::string& tag, bool secured,
                 std::chrono::microseconds hold = qb::publisher_options{}.batch_hold)
        : source_(quorvel::open_stream(dir.stream("source" + tag).c_str())),
          reader_(quorvel::open_stream(dir.stream("local" + tag).c_str())) {
        auto before = threads_now();
        qb::publisher_options p;
        p.streams = {dir.stream("source" + tag)};
        p.bind = "tcp://127.0.0.1:*";
        p.batch_hold = hold;
        p.retain = retain_seconds;
        const qb::curve_key_pair publisher_keys = qb::new_key_pair(), subscriber_keys = qb::new_key_pair();
        if (secured) {
            p.curve = publisher_keys;
            p.allowed_keys = {subscriber_keys.public_key};
        }
        publisher_ = std::make_unique<qb::publisher>(p);
        const auto pinned = pin_new_threads(before, {{"qv-pub-data", role_core(PUB_DATA)},
                                                     {"qv-pub-requests", role_core(PUB_REQUESTS)},
                                                     {"ZMQbg", role_core(PUB_IO)}});
        publisher_data_tid_ = pinned.at("qv-pub-data");
        before = threads_now();
        qb::subscriber_options s;
        s.endpoint = publisher_->request_endpoint();
        s.local_name = dir.stream("local" + tag);
        if (secured) {
            s.curve = subscriber_keys;
            s.server_key = publisher_keys.public_key;
        }
        subscriber_ = std::make_unique<qb::subscriber>(s);
        pin_new_threads(before, {{"ZMQbg", role_core(SUB_IO)}});
        thread_ = std::thread([this] {
            pin_role(SUBSCRIBER);
            subscriber_tid_ = static_cast<pid_t>(::syscall(SYS_gettid));
            subscriber_->run(stop_);
        });
        ::pthread_setname_np(thread_.native_handle(), "qv-subscriber");
        // Through once: the subscription has reached the publisher.
        TSTREAMSAMPLE r;
        const uint64_t deadline = now_ns() + 20'000'000'000;
        for (bool seen = false; !seen;) {
            if (now_ns() > deadline) throw std::runtime_error("no sample came through the bridge in 20 s");
            const TSTREAMSAMPLE warm = timed_record(-1, 0);
            source_->write(&warm, sizeof warm);
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            while (reader_->read(&r) != 0) seen = true;
        }
    }
    ~bridge_setup() {
        stop_ = true;
        thread_.join();
    }

    quorvel::TMMFHANDLE& source() { return *source_; }
    quorvel::TMMFHANDLE& reader() { return *reader_; }
    qb::subscriber_stats stats() const { return subscriber_->stats(); }
    // The publisher's data thread and the subscriber's.
    cpu_time publisher_time() const { return cpu_time_of(publisher_data_tid_); }
    cpu_time subscriber_time() const { return cpu_time_of(subscriber_tid_.load()); }

    // Adds nothing while the subscriber has no estimate yet. An offset of -20,000 ns is recorded
    // as an error of 0.02 ms; with an uncertainty of 15,000 ns it is also a violation. The
    // comparison uses the integers, before any rounding.
    void watch(offset_watch& w) const {
        const qb::subscriber_stats s = stats();
        if (!s.offset_known) return;
        w.error_ms.push_back(std::abs(static_cast<double>(s.offset_ns)) / 1e6);
        w.uncertainty_ms.push_back(static_cast<double>(s.uncertainty_ns) / 1e6);
        if (std::llabs(s.offset_ns) > s.uncertainty_ns) ++w.violations;
    }

private:
    // Members are destroyed in reverse order, so the subscriber goes first, then the publisher,
    // and the two streams opened here last.
    std::unique_ptr<quorvel::TMMFHANDLE> source_, reader_;
    std::unique_ptr<qb::publisher> publisher_;
    std::unique_ptr<qb::subscriber> subscriber_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    pid_t publisher_data_tid_ = 0;
    // Atomic because the subscriber's thread writes it while the constructing thread goes on; the
    // publisher's id above is set by the constructing thread itself.
    std::atomic<pid_t> subscriber_tid_{0};
};

// Writer -> bridge -> reader at RATE_HZ for SECONDS: one-way latencies.
percentiles bridge_latency(bridge_setup& b, double seconds, offset_watch& w) {
    const int count = static_cast<int>(seconds * RATE_HZ);
    latency_recorder recorder;
    recorder.prepare(static_cast<size_t>(count));
    std::thread reader([&] {
        pin_role(READER);
        TSTREAMSAMPLE r;
        const uint64_t deadline = now_ns() + static_cast<uint64_t>((seconds + 5) * 1e9);
        for (int got = 0; got < count && now_ns() < deadline;) {
            if (b.reader().read(&r) == 0) continue;
            const uint64_t now = now_ns();
            if (r.EVENT <= 0) continue;
            recorder.add(now - sent_ns_of(&r));
            ++got;
        }
    });
    std::thread writer = paced_writer(count, [&](int i) {
        const TSTREAMSAMPLE r = timed_record(i + 1, now_ns());
        b.source().write(&r, sizeof r);
        if (i % 50 == 0) b.watch(w);
    });
    writer.join();
    reader.join();
    return recorder.summarise();
}

// A bare PUB/SUB pair over TCP on 127.0.0.1, subscribed to TOPIC, each
// context's I/O thread on the core of the bridge's, high-water marks as the
// bridge's.
struct raw_pair {
    zmq::context_t pub_context{1}, sub_context{1};
    zmq::socket_t pub, sub;
    explicit raw_pair(const std::string& topic) {
        auto before = threads_now();
        pub = zmq::socket_t{pub_context, zmq::socket_type::pub};
        pin_new_threads(before, {{"ZMQbg", role_core(PUB_IO)}});
        before = threads_now();
        sub = zmq::socket_t{sub_context, zmq::socket_type::sub};
        pin_new_threads(before, {{"ZMQbg", role_core(SUB_IO)}});
        pub.set(zmq::sockopt::linger, 0);
        sub.set(zmq::sockopt::linger, 0);
        pub.set(zmq::sockopt::sndhwm, qb::publisher_options{}.send_high_water_mark);
        sub.set(zmq::sockopt::rcvhwm, qb::subscriber_options{}.receive_high_water_mark);
        pub.bind("tcp://127.0.0.1:*");
        sub.set(zmq::sockopt::subscribe, topic);
        sub.connect(pub.get(zmq::sockopt::last_endpoint));
    }
};

// The same three frames (topic, 40-byte envelope, 52-byte payload) through a
// bare PUB/SUB pair over TCP on 127.0.0.1, blocking receive.
percentiles raw_latency(double seconds) {
    const int count = static_cast<int>(seconds * RATE_HZ);
    const std::string topic = "/dev/shm/quorvel-bench/source";
    raw_pair pair(topic);
    zmq::socket_t &pub = pair.pub, &sub = pair.sub;
    const qb::batch_envelope envelope{};
    const qb::sample_entry entry{};
    std::string samples;
    auto send = [&](uint64_t sent_ns, int32_t event) {
        const TSTREAMSAMPLE r = timed_record(event, sent_ns);
        samples.assign(qb::bytes_of(entry)).append(reinterpret_cast<const char*>(&r), 52);
        qb::send_message(pub, {topic, qb::bytes_of(envelope), samples});
    };
    qb::frames message;
    const uint64_t deadline = now_ns() + 20'000'000'000;
    for (bool seen = false; !seen;) {  // through once
        if (now_ns() > deadline) throw std::runtime_error("no message came through ZeroMQ in 20 s");
        send(0, -1);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        while (qb::receive_message(sub, message) == qb::received::message) seen = true;
    }
    latency_recorder recorder;
    recorder.prepare(static_cast<size_t>(count));
    std::thread receiver([&] {
        pin_role(READER);
        zmq::message_t part;
        for (int got = 0; got < count;) {
            zmq::pollitem_t item{sub.handle(), 0, ZMQ_POLLIN, 0};
            if (zmq::poll(&item, 1, std::chrono::milliseconds(5000)) == 0) break;
            while (qb::receive_message(sub, message) == qb::received::message) {
                const uint64_t now = now_ns();
                constexpr size_t at = sizeof(qb::sample_entry);
                if (message.size() != 3 || message[2].size() < at + 52) continue;
                int32_t event = 0;
                std::memcpy(&event, message[2].data() + at + offsetof(TSTREAMSAMPLE, EVENT), sizeof event);
                if (event <= 0) continue;
                recorder.add(now - sent_ns_of(message[2].data() + at));
                ++got;
            }
        }
    });
    std::thread sender = paced_writer(count, [&](int i) { send(now_ns(), i + 1); });
    sender.join();
    receiver.join();
    return recorder.summarise();
}

// Marker-sized records as the bridge batches them: a data message of as
// many 16-byte entries with 48 used bytes each as MAX_BATCH_BYTES holds.
constexpr size_t MARKER_USED = 48;
constexpr size_t RAW_BATCH = qb::MAX_BATCH_BYTES / (sizeof(qb::sample_entry) + MARKER_USED);

// The same bytes the bridge sends flat out (topic, 40-byte envelope, full
// batches of marker-sized samples) through a bare PUB/SUB pair, a sender on
// the publisher data thread's core sending as fast as its socket takes them
// for SECONDS, a receiver on the subscriber's core: samples received a
// second.
double raw_flat(double seconds) {
    const std::string topic(qb::TOPIC_BYTES, 't');
    raw_pair pair(topic);
    zmq::socket_t &pub = pair.pub, &sub = pair.sub;
    qb::batch_envelope envelope{};
    envelope.count = static_cast<uint16_t>(RAW_BATCH);
    std::string samples;
    TSTREAMSAMPLE r = timed_record(1, 0);
    for (size_t i = 0; i < RAW_BATCH; ++i) {
        qb::sample_entry entry{};
        entry.record_size = sizeof r;
        entry.used_bytes = MARKER_USED;
        entry.sample_number = i + 1;
        samples.append(qb::bytes_of(entry)).append(reinterpret_cast<const char*>(&r), MARKER_USED);
    }
    qb::frames message;
    const uint64_t deadline = now_ns() + 20'000'000'000;
    for (bool seen = false; !seen;) {  // through once
        if (now_ns() > deadline) throw std::runtime_error("no message came through ZeroMQ in 20 s");
        qb::send_message(pub, {topic, qb::bytes_of(envelope), samples});
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        while (qb::receive_message(sub, message) == qb::received::message) seen = true;
    }
    std::atomic<bool> sending{true};
    uint64_t received = 0;
    std::thread receiver([&] {
        pin_role(SUBSCRIBER);
        // Until the sender has stopped and nothing came for 300 ms.
        for (;;) {
            zmq::pollitem_t item{sub.handle(), 0, ZMQ_POLLIN, 0};
            if (zmq::poll(&item, 1, std::chrono::milliseconds(300)) == 0 && !sending) break;
            while (qb::receive_message(sub, message) == qb::received::message)
                if (message.size() == 3) received += RAW_BATCH;
        }
    });
    pin_role(PUB_DATA);
    const uint64_t start = now_ns(), end = start + static_cast<uint64_t>(seconds * 1e9);
    while (now_ns() < end)
        for (int i = 0; i < 16; ++i) qb::send_message(pub, {topic, qb::bytes_of(envelope), samples});
    const double took = static_cast<double>(now_ns() - start) / 1e9;
    sending = false;
    receiver.join();
    return static_cast<double>(received) / took;
}

// The two loss figures come from different places: counted_lost is what the subscriber noticed,
// missing is what was written but did not arrive. They agree when no loss went unnoticed.
struct throughput {
    double written_per_s = 0, delivered_per_s = 0;
    uint64_t counted_lost = 0, missing = 0;
    // Processor time per sample delivered, and the share of the run each
    // thread waited for a processor (other work on its core).
    double publisher_ns = 0, subscriber_ns = 0, publisher_waiting = 0, subscriber_waiting = 0;
};

// The writer pushes marker-sized records (48 bytes used) for SECONDS, at
// RATE_PER_S (0: as fast as it can): what the subscriber delivered into the
// local stream, and what it counted as lost against what is missing there.
// Once the bridge has drained, one more sample reveals any gap at the very
// end, so that every loss has a later sample to be counted by.
throughput carry(bridge_setup& b, double seconds, double rate_per_s) {
    const qb::subscribed_stream before = b.stats().streams.at(0);
    const cpu_time publisher_before = b.publisher_time(), subscriber_before = b.subscriber_time();
    uint64_t written = 0;
    pin_role(WRITER);
    TSTREAMSAMPLE r = timed_record(1, 0);
    r.NITEMS = 1;
    const uint64_t start = now_ns();
    const uint64_t end = start + static_cast<uint64_t>(seconds * 1e9);
    const double period_ns = rate_per_s > 0 ? 1e9 / rate_per_s : 0;
    for (uint64_t now = start; now < end; now = now_ns()) {
        // Paced: the next write at its time; one that fell behind goes at once.
        if (period_ns > 0 && now < start + static_cast<uint64_t>(static_cast<double>(written) * period_ns)) continue;
        b.source().write(&r, sizeof r);
        ++written;
    }
    const double took = static_cast<double>(now_ns() - start) / 1e9;
    const cpu_time publisher_after = b.publisher_time(), subscriber_after = b.subscriber_time();
    // Drained: nothing more written into the local stream for 300 ms.
    const uint64_t deadline = now_ns() + 20'000'000'000;
    // ACCOUNTED: and until every sample of the source is written or counted
    // lost (a replay under way would count its samples in the next run).
    const auto settle = [&](bool accounted) {
        qb::subscribed_stream after = b.stats().streams.at(0);
        const auto open = [&] {
            return accounted && after.written + after.lost < b.source().H->latest_sample_number();
        };
        for (uint64_t last = after.written + 1; (last != after.written || open()) && now_ns() < deadline;) {
            last = after.written;
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            after = b.stats().streams.at(0);
        }
        return after;
    };
    const uint64_t drained = settle(false).written;
    const TSTREAMSAMPLE closing = timed_record(-3, 0);
    b.source().write(&closing, sizeof closing);
    while (b.stats().streams.at(0).written == drained && now_ns() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const qb::subscribed_stream after = settle(true);
    const uint64_t delivered = after.written - before.written - (after.written > drained ? 1 : 0);
    throughput t;
    t.written_per_s = static_cast<double>(written) / took;
    t.delivered_per_s = static_cast<double>(delivered) / took;
    t.missing = written - std::min(written, delivered);
    t.counted_lost = after.lost - before.lost;
    const double samples = static_cast<double>(std::max<uint64_t>(delivered, 1));
    t.publisher_ns = static_cast<double>(publisher_after.running_ns - publisher_before.running_ns) / samples;
    t.subscriber_ns = static_cast<double>(subscriber_after.running_ns - subscriber_before.running_ns) / samples;
    t.publisher_waiting = static_cast<double>(publisher_after.waiting_ns - publisher_before.waiting_ns) / (took * 1e9);
    t.subscriber_waiting =
        static_cast<double>(subscriber_after.waiting_ns - subscriber_before.waiting_ns) / (took * 1e9);
    // The reader of the local stream only counts: the next round starts at its head.
    b.reader().reset();
    return t;
}

// Nanoseconds as microseconds with one decimal: 12,345 becomes "12.3".
std::string us(double ns) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", ns / 1e3);
    return text;
}

}  // namespace

// Each round's figure of one variant.
struct latency_rounds {
    // Entry i belongs to round i in the vectors of all variants, since each variant runs once a
    // round. The ratios depend on this, as they pair two variants' entries by position.
    std::vector<double> p50, p99, max;
    void add(const percentiles& p) { p50.push_back(p.p50), p99.push_back(p.p99), max.push_back(p.max); }
};
struct throughput_rounds {
    std::vector<double> written, delivered, publisher_ns, subscriber_ns, publisher_waiting, subscriber_waiting;
    std::vector<uint64_t> counted, missing;
    void add(const throughput& t) {
        written.push_back(t.written_per_s), delivered.push_back(t.delivered_per_s);
        counted.push_back(t.counted_lost), missing.push_back(t.missing);
        publisher_ns.push_back(t.publisher_ns), subscriber_ns.push_back(t.subscriber_ns);
        publisher_waiting.push_back(t.publisher_waiting), subscriber_waiting.push_back(t.subscriber_waiting);
    }
    // "counted/missing" of each round.
    std::string losses() const {
        // Losses of 0 and then 12, all of them noticed, read "0/0 12/12".
        std::string text;
        for (size_t i = 0; i < counted.size(); ++i)
            text += (i ? " " : "") + std::to_string(counted[i]) + "/" + std::to_string(missing[i]);
        return text;
    }
};

constexpr double OFFERED_PER_S = 1'000'000;

int run(int argc, char** argv) {
    double seconds = 0.5;
    int reps = 5;
    arguments args(argc, argv);
    for (std::string name; args.next(name);) {
        if (name == "--seconds")
            seconds = std::stod(args.value());
        else if (name == "--reps")
            reps = std::stoi(args.value());
        else if (name == "--lib-dir")
            (void)args.value();
        else if (name == "--retain")
            retain_seconds = std::chrono::seconds(std::stoll(args.value()));
        else {
            std::fprintf(stderr, "bench_bridge: unknown argument %s\n", name.c_str());
            return 2;
        }
    }
    // A latency run needs enough samples for a 99th percentile.
    const double latency_seconds = std::max(seconds, 0.2);
    scratch_dir dir;
    round_orders orders;
    latency_rounds plain, plain_again, curve, raw;
    throughput_rounds plain_offered, curve_offered, plain_flat, plain_flat_again, curve_flat, unheld_offered,
        unheld_flat;
    latency_rounds unheld;
    std::vector<double> raw_flat_delivered, raw_flat_again;
    offset_watch watch, curve_watch;
    {
        bridge_setup bridge(dir, "", false);
        bridge_setup secured(dir, "-curve", true);
        bridge_setup unheld_bridge(dir, "-unheld", false, std::chrono::microseconds(0));
        // Every variant once a round, in an order drawn afresh each round,
        // so that none always follows the same neighbour.
        const std::vector<std::function<void()>> variants = {
            [&] { plain.add(bridge_latency(bridge, latency_seconds, watch)); },
            [&] { plain_again.add(bridge_latency(bridge, latency_seconds, watch)); },
            [&] { curve.add(bridge_latency(secured, latency_seconds, curve_watch)); },
            [&] { raw.add(raw_latency(latency_seconds)); },
            [&] { plain_offered.add(carry(bridge, seconds, OFFERED_PER_S)); },
            [&] { curve_offered.add(carry(secured, seconds, OFFERED_PER_S)); },
            [&] { plain_flat.add(carry(bridge, seconds, 0)); },
            [&] { plain_flat_again.add(carry(bridge, seconds, 0)); },
            [&] { curve_flat.add(carry(secured, seconds, 0)); },
            [&] { unheld.add(bridge_latency(unheld_bridge, latency_seconds, watch)); },
            [&] { unheld_offered.add(carry(unheld_bridge, seconds, OFFERED_PER_S)); },
            [&] { unheld_flat.add(carry(unheld_bridge, seconds, 0)); },
            [&] { raw_flat_delivered.push_back(raw_flat(seconds)); },
            [&] { raw_flat_again.push_back(raw_flat(seconds)); },
        };
        for (int r = 0; r < reps; ++r) {
            std::fprintf(stderr, "bench_bridge: round %d of %d\n", r + 1, reps);
            for (const size_t v : orders.next(variants.size())) variants[v]();
            bridge.watch(watch);
        }
    }
    std::string cores;
    for (int r = 0; r < ROLES; ++r)
        cores += std::string(r ? ", " : "") + ROLE_NAMES[r] + " " + std::to_string(role_core(r));

    const auto cell = [](const std::vector<double>& v) {
        const spread s = spread_of(v);
        return us(s.median) + " (" + us(s.low) + "-" + us(s.high) + ")";
    };
    const auto ratio = [](const std::vector<double>& a, const std::vector<double>& b) {
        const spread s = ratio_of_rounds(a, b);
        char text[64];
        std::snprintf(text, sizeof text, "%.2fx (%.2f-%.2f)", s.median, s.low, s.high);
        return std::string(text);
    };
    std::printf("## Stream bridge on loopback\n\n");
    std::printf(
        "`bench_bridge`: one process; a writer pushes 2604-byte sample records (52 bytes used: two items\n"
        "holding the send time) into a stream at %d Hz, `quorvel::bridge::publisher` carries them over TCP on\n"
        "127.0.0.1, `quorvel::bridge::subscriber` writes them into a second stream, a reader takes them there\n"
        "(spinning). Latency: send time to the reader's arrival stamp, CLOCK_MONOTONIC on both sides. The\n"
        "baseline is a bare ZeroMQ PUB/SUB pair over the same TCP loopback carrying the same three frames\n"
        "as a data message of one sample (topic, 40-byte envelope, 16-byte entry and 52 bytes), received\n"
        "blocking. %d rounds; in each, every variant of the tables below once (latency runs of %.2f s,\n"
        "throughput runs of %.2f s), in an order drawn afresh each round; medians over rounds, spread\n"
        "min-max, ratios the median of each round's ratio. \"again\" rows are a second run of the same\n"
        "variant in the same round: the A/A control (a ratio inside their spread is no change). Seed of\n"
        "the round orders: %llu. Cores: %s.\n\n",
        RATE_HZ, reps, latency_seconds, seconds, static_cast<unsigned long long>(orders.seed()), cores.c_str());
    std::printf("| path, one-way at %d Hz | p50 us | p99 us | max us | p50 / raw | p99 / raw |\n", RATE_HZ);
    std::printf("|---|---:|---:|---:|---:|---:|\n");
    std::printf("| stream -> publisher -> TCP -> subscriber -> stream | %s | %s | %s | %s | %s |\n",
                cell(plain.p50).c_str(), cell(plain.p99).c_str(), us(spread_of(plain.max).median).c_str(),
                ratio(plain.p50, raw.p50).c_str(), ratio(plain.p99, raw.p99).c_str());
    std::printf("| the same again (A/A) | %s | %s | %s | %s | %s |\n", cell(plain_again.p50).c_str(),
                cell(plain_again.p99).c_str(), us(spread_of(plain_again.max).median).c_str(),
                ratio(plain_again.p50, raw.p50).c_str(), ratio(plain_again.p99, raw.p99).c_str());
    std::printf("| the same, messages never held (batch_hold 0) | %s | %s | %s | %s | %s |\n", cell(unheld.p50).c_str(),
                cell(unheld.p99).c_str(), us(spread_of(unheld.max).median).c_str(), ratio(unheld.p50, raw.p50).c_str(),
                ratio(unheld.p99, raw.p99).c_str());
    std::printf("| raw ZeroMQ PUB/SUB, same frames | %s | %s | %s | 1.00x | 1.00x |\n\n", cell(raw.p50).c_str(),
                cell(raw.p99).c_str(), us(spread_of(raw.max).median).c_str());
    std::printf("Goal: bridge p50 <= 1.5x raw ZeroMQ's.\n\n");

    std::printf(
        "Throughput: the writer pushes marker-sized records (48 bytes used) for %.2f s a run, at %.0f a\n"
        "second (paced) or as fast as it can (flat out); the ring (4096 nodes) laps the publisher when\n"
        "the writer is faster, and ZeroMQ drops at its high-water mark (10000 messages). Delivered: what\n"
        "the subscriber wrote into the local stream. Once the bridge has drained, one more sample reveals\n"
        "any gap at the very end; lost is then what the subscriber counted, against what is missing in\n"
        "the local stream, each round as counted/missing. CPU: the time the publisher's data thread and\n"
        "the subscriber's thread ran during the writing, per sample delivered, and the share of it they\n"
        "waited for their core (other work on it), from the scheduler's accounting.\n\n",
        seconds, OFFERED_PER_S);
    std::printf(
        "| run | written / s | delivered / s | delivered / plain flat out | lost, counted/missing, each round "
        "| publisher / subscriber ns of CPU a sample | waiting for a CPU |\n");
    std::printf("|---|---:|---:|---:|---|---:|---:|\n");
    const auto throughput_row = [&](const char* what, const throughput_rounds& t, bool flat) {
        const spread w = spread_of(t.written), d = spread_of(t.delivered);
        std::printf("| %s | %.0f (%.0f-%.0f) | %.0f (%.0f-%.0f) | %s | %s | %.0f / %.0f | %.0f%% / %.0f%% |\n", what,
                    w.median, w.low, w.high, d.median, d.low, d.high,
                    flat ? ratio(t.delivered, plain_flat.delivered).c_str() : "", t.losses().c_str(),
                    spread_of(t.publisher_ns).median, spread_of(t.subscriber_ns).median,
                    100 * spread_of(t.publisher_waiting).median, 100 * spread_of(t.subscriber_waiting).median);
    };
    throughput_row("plain, 1 M/s offered", plain_offered, false);
    throughput_row("CURVE, 1 M/s offered", curve_offered, false);
    throughput_row("plain, flat out", plain_flat, true);
    throughput_row("plain, flat out again (A/A)", plain_flat_again, true);
    throughput_row("CURVE, flat out", curve_flat, true);
    throughput_row("plain, messages never held (batch_hold 0), 1 M/s offered", unheld_offered, false);
    throughput_row("plain, messages never held (batch_hold 0), flat out", unheld_flat, true);
    const spread raw_rate = spread_of(raw_flat_delivered), raw_rate_again = spread_of(raw_flat_again);
    std::printf(
        "| raw ZeroMQ PUB/SUB, flat out, the same bytes in full batches (%zu samples a message) |  | %.0f "
        "(%.0f-%.0f) | %s |  |  |  |\n",
        RAW_BATCH, raw_rate.median, raw_rate.low, raw_rate.high,
        ratio(raw_flat_delivered, plain_flat.delivered).c_str());
    std::printf("| the same again (A/A) |  | %.0f (%.0f-%.0f) | %s |  |  |  |\n", raw_rate_again.median,
                raw_rate_again.low, raw_rate_again.high, ratio(raw_flat_again, plain_flat.delivered).c_str());
    std::printf(
        "\nGoals: 0 lost at 1 M/s offered; >= 5 M samples/s delivered flat out; >= 0.5x raw ZeroMQ's\n"
        "flat out with the same bytes. Publishers' retention: %lld s.\n\n",
        static_cast<long long>(retain_seconds.count()));

    std::printf(
        "CURVE's cost: the same bridge with both sockets secured (`publisher_options::curve`, one allowed\n"
        "key), in the same rounds. Goal: <= 1.10x the plain bridge's latency, >= 0.90x its throughput.\n\n");
    std::printf("| | p50 us | p99 us | p50 / plain | delivered / s flat out | delivered / plain |\n");
    std::printf("|---|---:|---:|---:|---:|---:|\n");
    std::printf("| plain | %s | %s | 1.00x | %.0f | 1.00x |\n", us(spread_of(plain.p50).median).c_str(),
                us(spread_of(plain.p99).median).c_str(), spread_of(plain_flat.delivered).median);
    std::printf("| plain again (A/A) | %s | %s | %s | %.0f | %s |\n", us(spread_of(plain_again.p50).median).c_str(),
                us(spread_of(plain_again.p99).median).c_str(), ratio(plain_again.p50, plain.p50).c_str(),
                spread_of(plain_flat_again.delivered).median,
                ratio(plain_flat_again.delivered, plain_flat.delivered).c_str());
    std::printf("| CURVE | %s | %s | %s | %.0f | %s |\n\n", cell(curve.p50).c_str(),
                us(spread_of(curve.p99).median).c_str(), ratio(curve.p50, plain.p50).c_str(),
                spread_of(curve_flat.delivered).median, ratio(curve_flat.delivered, plain_flat.delivered).c_str());

    // The goals, for the summary.
    const auto range = [](const spread& s) {
        char text[64];
        std::snprintf(text, sizeof text, "%.2fx (%.2f-%.2f)", s.median, s.low, s.high);
        return std::string(text);
    };
    const spread latency = ratio_of_rounds(plain.p50, raw.p50),
                 latency_aa = ratio_of_rounds(plain_again.p50, plain.p50);
    report_goal("bridge one-way p50 at 1 kHz <= 1.5x bare ZeroMQ's", range(latency), range(latency_aa),
                verdict(latency, &latency_aa, goal_sense::at_most, 1.5), "stream bridge on loopback");
    const spread p99 = ratio_of_rounds(plain.p99, raw.p99), p99_aa = ratio_of_rounds(plain_again.p99, plain.p99);
    report_goal("bridge one-way p99 at 1 kHz <= 2x bare ZeroMQ's", range(p99), range(p99_aa),
                verdict(p99, &p99_aa, goal_sense::at_most, 2.0), "stream bridge on loopback");
    std::vector<double> offered_lost(plain_offered.counted.begin(), plain_offered.counted.end());
    report_goal("bridge at 1 M samples/s offered: 0 lost", "lost per round: " + counts_text(offered_lost), "-",
                spread_of(offered_lost).high == 0 ? "holds" : "does not hold", "stream bridge on loopback");
    const spread flat = spread_of(plain_flat.delivered);
    const spread flat_aa = ratio_of_rounds(plain_flat_again.delivered, plain_flat.delivered);
    char flat_text[96];
    std::snprintf(flat_text, sizeof flat_text, "%.2f M/s (%.2f-%.2f)", flat.median / 1e6, flat.low / 1e6,
                  flat.high / 1e6);
    const spread flat_ratio{flat.median / 5e6, flat.low / 5e6, flat.high / 5e6};
    report_goal("bridge flat out: >= 5 M samples/s delivered", flat_text, range(flat_aa),
                verdict(flat_ratio, &flat_aa, goal_sense::at_least, 1.0), "stream bridge on loopback");
    const spread flat_raw = ratio_of_rounds(plain_flat.delivered, raw_flat_delivered),
                 raw_aa = ratio_of_rounds(raw_flat_again, raw_flat_delivered);
    report_goal("bridge flat out >= 0.5x bare ZeroMQ's, same bytes in full batches", range(flat_raw),
                range(flat_aa) + " bridge, " + range(raw_aa) + " ZeroMQ",
                verdict(flat_raw, &flat_aa, goal_sense::at_least, 0.5), "stream bridge on loopback");
    const spread curve_latency = ratio_of_rounds(curve.p50, plain.p50);
    report_goal("CURVE's one-way p50 <= 1.10x the plain bridge's", range(curve_latency), range(latency_aa),
                verdict(curve_latency, &latency_aa, goal_sense::at_most, 1.10), "stream bridge on loopback");
    const spread curve_flat_ratio = ratio_of_rounds(curve_flat.delivered, plain_flat.delivered);
    report_goal("CURVE's flat-out delivery >= 0.90x the plain bridge's", range(curve_flat_ratio), range(flat_aa),
                verdict(curve_flat_ratio, &flat_aa, goal_sense::at_least, 0.90), "stream bridge on loopback");

    const spread e = spread_of(watch.error_ms), u = spread_of(watch.uncertainty_ms);
    std::printf(
        "Clock mapping on loopback: both ends read one clock, so the true offset is 0 and the estimate's\n"
        "error is the offset itself. Sampled %zu times during the latency runs.\n\n",
        watch.error_ms.size());
    std::printf(
        "| max error ms | median error ms | median uncertainty ms | max uncertainty ms | error above uncertainty | "
        "goal |\n");
    std::printf("|---:|---:|---:|---:|---:|---|\n");
    std::printf("| %.4f | %.4f | %.4f | %.4f | %" PRIu64 " of %zu | error <= 0.5 ms, always <= uncertainty |\n", e.high,
                e.median, u.median, u.high, watch.violations, watch.error_ms.size());
    return 0;
}

// Exit status 1 means that an exception ended the run, such as a bridge through which nothing came
// in 20 s; 2 is left for an unknown argument. A missed goal is reported in the output and still
// ends with 0.
int main(int argc, char** argv) {
    try {
        return run(argc, argv);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_bridge: %s\n", e.what());
        return 1;
    }
}
