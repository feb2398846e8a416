// The stream bridge on loopback, in one process: a writer pushes sample
// records into a stream, a publisher carries them over TCP on 127.0.0.1, a
// subscriber writes them into a second stream, a reader takes them there.
// Beside it, the same three frames through a bare ZeroMQ PUB/SUB pair: the
// cost the bridge adds to the transport. Also flat-out throughput with the
// share lost, and the clock offset the subscriber estimates, whose true
// value on one machine is 0.
//
//   bench_bridge [--seconds S] [--reps N] [--lib-dir DIR]
// Prints markdown sections on stdout; progress on stderr.
#include <dirent.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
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
#include "wire.h"
#include "zmq_frames.h"

using namespace qvbench;
namespace qb = quorvel::bridge;

namespace {

// Roles and their cores: one core each where the machine has them.
enum role : int { WRITER, PUB_DATA, PUB_REQUESTS, PUB_IO, SUBSCRIBER, SUB_IO, READER, ROLES };
const char* const ROLE_NAMES[ROLES] = {"writer", "publisher data", "publisher requests", "publisher ZeroMQ I/O",
                                       "subscriber", "subscriber ZeroMQ I/O", "reader"};

constexpr int RATE_HZ = 1000;
constexpr int32_t ITEMS = 2;  // the send time, in two 4-byte items: 52 bytes used

std::set<pid_t> threads_now() {
    std::set<pid_t> tids;
    if (DIR* d = ::opendir("/proc/self/task")) {
        while (dirent* e = ::readdir(d))
            if (e->d_name[0] != '.') tids.insert(static_cast<pid_t>(std::atoi(e->d_name)));
        ::closedir(d);
    }
    return tids;
}

std::string name_of(pid_t tid) {
    std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/comm");
    std::string name;
    std::getline(in, name);
    return name;
}

// Pins every thread started since BEFORE whose name begins with a key of
// CORES to that key's core.
void pin_new_threads(const std::set<pid_t>& before, const std::map<std::string, int>& cores) {
    for (pid_t tid : threads_now()) {
        if (before.count(tid) != 0) continue;
        const std::string name = name_of(tid);
        for (const auto& [prefix, core] : cores) {
            if (name.rfind(prefix, 0) != 0) continue;
            cpu_set_t set;
            CPU_ZERO(&set);
            CPU_SET(core, &set);
            ::sched_setaffinity(tid, sizeof set, &set);
        }
    }
}

TSTREAMSAMPLE timed_record(int32_t event, uint64_t sent_ns) {
    TSTREAMSAMPLE r{};
    r.NMAXITEMS = MAXITEMS;
    r.NSTREAMS = 1;
    r.NITEMS = ITEMS;
    r.BUF.ITEM_SIZE = 4;
    r.EVENT = event;
    std::memcpy(&r.BUF.BUFL[0], &sent_ns, sizeof sent_ns);
    return r;
}

uint64_t sent_ns_of(const void* record) {
    uint64_t ns = 0;
    std::memcpy(&ns, static_cast<const uint8_t*>(record) + offsetof(TSTREAMSAMPLE, BUF.BUFL), sizeof ns);
    return ns;
}

// Waits for the moment T, sleeping until shortly before it.
void wait_until_ns(uint64_t t) {
    for (;;) {
        const uint64_t now = now_ns();
        if (now >= t) return;
        if (t - now > 200'000) std::this_thread::sleep_for(std::chrono::nanoseconds(t - now - 100'000));
    }
}

// A thread on the writer's core that calls SEND(i) for i = 0 .. COUNT - 1 at
// RATE_HZ, from a millisecond after it starts.
template <class Send>
std::thread paced_writer(int count, Send send) {
    return std::thread([count, send] {
        pin_to(WRITER);
        const uint64_t start = now_ns() + 1'000'000;
        for (int i = 0; i < count; ++i) {
            wait_until_ns(start + static_cast<uint64_t>(i) * (1'000'000'000 / RATE_HZ));
            send(i);
        }
    });
}

struct offset_watch {
    std::vector<double> error_ms, uncertainty_ms;
    uint64_t violations = 0;
};

// One bridge from a source stream to a local stream, with everything pinned.
class bridge_setup {
public:
    // TAG names its streams; SECURED: both sockets speak CURVE.
    bridge_setup(const scratch_dir& dir, const std::string& tag, bool secured)
        : source_(quorvel::open_stream(dir.stream("source" + tag).c_str())),
          reader_(quorvel::open_stream(dir.stream("local" + tag).c_str())) {
        auto before = threads_now();
        qb::publisher_options p;
        p.streams = {dir.stream("source" + tag)};
        p.bind = "tcp://127.0.0.1:*";
        const qb::curve_key_pair publisher_keys = qb::new_key_pair(), subscriber_keys = qb::new_key_pair();
        if (secured) {
            p.curve = publisher_keys;
            p.allowed_keys = {subscriber_keys.public_key};
        }
        publisher_ = std::make_unique<qb::publisher>(p);
        pin_new_threads(before, {{"qv-pub-data", core_of(PUB_DATA)},
                                 {"qv-pub-requests", core_of(PUB_REQUESTS)},
                                 {"ZMQbg", core_of(PUB_IO)}});
        before = threads_now();
        qb::subscriber_options s;
        s.endpoint = publisher_->request_endpoint();
        s.local_name = dir.stream("local" + tag);
        if (secured) {
            s.curve = subscriber_keys;
            s.server_key = publisher_keys.public_key;
        }
        subscriber_ = std::make_unique<qb::subscriber>(s);
        pin_new_threads(before, {{"ZMQbg", core_of(SUB_IO)}});
        thread_ = std::thread([this] {
            pin_to(SUBSCRIBER);
            subscriber_->run(stop_);
        });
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

    void watch(offset_watch& w) const {
        const qb::subscriber_stats s = stats();
        if (!s.offset_known) return;
        w.error_ms.push_back(std::abs(static_cast<double>(s.offset_ns)) / 1e6);
        w.uncertainty_ms.push_back(static_cast<double>(s.uncertainty_ns) / 1e6);
        if (std::llabs(s.offset_ns) > s.uncertainty_ns) ++w.violations;
    }

private:
    std::unique_ptr<quorvel::TMMFHANDLE> source_, reader_;
    std::unique_ptr<qb::publisher> publisher_;
    std::unique_ptr<qb::subscriber> subscriber_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// Writer -> bridge -> reader at RATE_HZ for SECONDS: one-way latencies.
percentiles bridge_latency(bridge_setup& b, double seconds, offset_watch& w) {
    const int count = static_cast<int>(seconds * RATE_HZ);
    latency_recorder recorder;
    recorder.prepare(static_cast<size_t>(count));
    std::thread reader([&] {
        pin_to(READER);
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

// The same three frames (topic, 40-byte envelope, 52-byte payload) through a
// bare PUB/SUB pair over TCP on 127.0.0.1, blocking receive.
percentiles raw_latency(double seconds) {
    const int count = static_cast<int>(seconds * RATE_HZ);
    auto before = threads_now();
    zmq::context_t pub_context{1}, sub_context{1};
    zmq::socket_t pub{pub_context, zmq::socket_type::pub};
    pin_new_threads(before, {{"ZMQbg", core_of(PUB_IO)}});
    before = threads_now();
    zmq::socket_t sub{sub_context, zmq::socket_type::sub};
    pin_new_threads(before, {{"ZMQbg", core_of(SUB_IO)}});
    pub.set(zmq::sockopt::linger, 0);
    sub.set(zmq::sockopt::linger, 0);
    pub.bind("tcp://127.0.0.1:*");
    const std::string topic = "/dev/shm/quorvel-bench/source";
    sub.set(zmq::sockopt::subscribe, topic);
    sub.connect(pub.get(zmq::sockopt::last_endpoint));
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
        pin_to(READER);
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

struct throughput {
    double written_per_s = 0, delivered_per_s = 0, lost_share = 0;
    uint64_t counted_lost = 0, missing = 0;
};

// The writer flat out for SECONDS: what the subscriber delivered into the
// local stream, and what it counted as lost against what is missing there.
throughput flat_out(bridge_setup& b, double seconds) {
    const qb::subscribed_stream before = b.stats().streams.at(0);
    uint64_t written = 0;
    const uint64_t start = now_ns();
    pin_to(WRITER);
    const uint64_t end = start + static_cast<uint64_t>(seconds * 1e9);
    TSTREAMSAMPLE r = timed_record(1, 0);
    r.NITEMS = 1;
    while (now_ns() < end) {
        b.source().write(&r, sizeof r);
        ++written;
    }
    const double took = static_cast<double>(now_ns() - start) / 1e9;
    // Drained: nothing more written into the local stream for 300 ms.
    qb::subscribed_stream after = b.stats().streams.at(0);
    const uint64_t deadline = now_ns() + 20'000'000'000;
    for (uint64_t last = after.written + 1; last != after.written && now_ns() < deadline;) {
        last = after.written;
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        after = b.stats().streams.at(0);
    }
    const uint64_t delivered = after.written - before.written;
    throughput t;
    t.written_per_s = static_cast<double>(written) / took;
    t.delivered_per_s = static_cast<double>(delivered) / took;
    t.missing = written - std::min(written, delivered);
    t.lost_share = written != 0 ? static_cast<double>(t.missing) / static_cast<double>(written) : 0;
    t.counted_lost = after.lost - before.lost;
    // The reader of the local stream only counts: the next round starts at its head.
    b.reader().reset();
    return t;
}

std::string us(double ns) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", ns / 1e3);
    return text;
}

}  // namespace

int run(int argc, char** argv) {
    double seconds = 0.5;
    int reps = 5;
    arguments args(argc, argv);
    for (std::string name; args.next(name);) {
        if (name == "--seconds") seconds = std::stod(args.value());
        else if (name == "--reps") reps = std::stoi(args.value());
        else if (name == "--lib-dir") (void)args.value();
        else {
            std::fprintf(stderr, "bench_bridge: unknown argument %s\n", name.c_str());
            return 2;
        }
    }
    // A latency run needs enough samples for a 99th percentile.
    const double latency_seconds = std::max(seconds, 0.2);
    scratch_dir dir;
    std::vector<double> bridge_p50, bridge_p99, raw_p50, raw_p99, bridge_max, raw_max;
    std::vector<double> written, delivered, lost_share;
    std::vector<double> curve_p50, curve_p99, curve_delivered, plain_again_p50;
    uint64_t counted = 0, missing = 0;
    offset_watch watch, curve_watch;
    {
        bridge_setup bridge(dir, "", false);
        bridge_setup secured(dir, "-curve", true);
        for (int r = 0; r < reps; ++r) {
            std::fprintf(stderr, "bench_bridge: round %d of %d\n", r + 1, reps);
            // Plain, CURVE, plain again (the A/A control), in an order that
            // changes with the round.
            const bool curve_first = r % 2 == 1;
            percentiles c{};
            if (curve_first) c = bridge_latency(secured, latency_seconds, curve_watch);
            const percentiles b = bridge_latency(bridge, latency_seconds, watch);
            if (!curve_first) c = bridge_latency(secured, latency_seconds, curve_watch);
            const percentiles again = bridge_latency(bridge, latency_seconds, watch);
            curve_p50.push_back(c.p50), curve_p99.push_back(c.p99), plain_again_p50.push_back(again.p50);
            curve_delivered.push_back(flat_out(secured, seconds).delivered_per_s);
            const percentiles z = raw_latency(latency_seconds);
            bridge_p50.push_back(b.p50), bridge_p99.push_back(b.p99), bridge_max.push_back(b.max);
            raw_p50.push_back(z.p50), raw_p99.push_back(z.p99), raw_max.push_back(z.max);
            const throughput t = flat_out(bridge, seconds);
            written.push_back(t.written_per_s), delivered.push_back(t.delivered_per_s),
                lost_share.push_back(t.lost_share);
            counted += t.counted_lost, missing += t.missing;
            bridge.watch(watch);
        }
    }
    std::string cores;
    for (int r = 0; r < ROLES; ++r) cores += std::string(r ? ", " : "") + ROLE_NAMES[r] + " " + std::to_string(core_of(r));

    const spread b50 = spread_of(bridge_p50), b99 = spread_of(bridge_p99), z50 = spread_of(raw_p50),
                 z99 = spread_of(raw_p99), bmax = spread_of(bridge_max), zmax = spread_of(raw_max);
    const spread r50 = ratio_of_rounds(bridge_p50, raw_p50), r99 = ratio_of_rounds(bridge_p99, raw_p99);
    std::printf("## Stream bridge on loopback\n\n");
    std::printf("`bench_bridge`: one process; a writer pushes 2604-byte sample records (52 bytes used: two items\n"
                "holding the send time) into a stream at %d Hz, `quorvel::bridge::publisher` carries them over TCP on\n"
                "127.0.0.1, `quorvel::bridge::subscriber` writes them into a second stream, a reader takes them there\n"
                "(spinning). Latency: send time to the reader's arrival stamp, CLOCK_MONOTONIC on both sides. The\n"
                "baseline is a bare ZeroMQ PUB/SUB pair over the same TCP loopback carrying the same three frames\n"
                "(topic, 40-byte envelope, 52-byte payload), received blocking. %d rounds of %.2f s, the two\n"
                "interleaved in each round; medians over rounds, spread min-max. Cores: %s.\n\n",
                RATE_HZ, reps, latency_seconds, cores.c_str());
    std::printf("| path, one-way at %d Hz | p50 us | p99 us | max us | p50 / raw | p99 / raw |\n", RATE_HZ);
    std::printf("|---|---:|---:|---:|---:|---:|\n");
    std::printf("| stream -> publisher -> TCP -> subscriber -> stream | %s (%s-%s) | %s (%s-%s) | %s | %.2fx | %.2fx |\n",
                us(b50.median).c_str(), us(b50.low).c_str(), us(b50.high).c_str(), us(b99.median).c_str(),
                us(b99.low).c_str(), us(b99.high).c_str(), us(bmax.median).c_str(), r50.median, r99.median);
    std::printf("| raw ZeroMQ PUB/SUB, same frames | %s (%s-%s) | %s (%s-%s) | %s | 1.00x | 1.00x |\n\n",
                us(z50.median).c_str(), us(z50.low).c_str(), us(z50.high).c_str(), us(z99.median).c_str(),
                us(z99.low).c_str(), us(z99.high).c_str(), us(zmax.median).c_str());

    const spread w = spread_of(written), d = spread_of(delivered), l = spread_of(lost_share);
    std::printf("Flat out: the writer pushes marker-sized records (48 bytes used) as fast as it can for %.2f s per\n"
                "round; the ring (4096 nodes) laps the publisher when the writer is faster, and ZeroMQ drops at its\n"
                "high-water mark (10000 messages). Delivered: what the subscriber wrote into the local stream.\n"
                "\"counted\" is what it reported lost, against what is missing, over all rounds (a gap at the very\n"
                "end of a run has no later sample to reveal it).\n\n",
                seconds);
    std::printf("| written / s | delivered / s | lost share | lost counted / missing |\n|---:|---:|---:|---:|\n");
    std::printf("| %.0f (%.0f-%.0f) | %.0f (%.0f-%.0f) | %.1f%% (%.1f-%.1f%%) | %" PRIu64 " / %" PRIu64 " |\n\n",
                w.median, w.low, w.high, d.median, d.low, d.high, 100 * l.median, 100 * l.low, 100 * l.high, counted,
                missing);

    const spread c50 = spread_of(curve_p50), c99 = spread_of(curve_p99), cd = spread_of(curve_delivered);
    const spread cr50 = ratio_of_rounds(curve_p50, bridge_p50), aa50 = ratio_of_rounds(plain_again_p50, bridge_p50);
    const spread crd = ratio_of_rounds(curve_delivered, delivered);
    std::printf("CURVE's cost: the same bridge with both sockets secured (`publisher_options::curve`, one allowed\n"
                "key), in the same rounds, its order against the plain one alternating; \"plain again\" is a second\n"
                "plain run of each round (the A/A control: a ratio inside its spread is no change). Goal: <= 1.10x.\n\n");
    std::printf("| | p50 us | p99 us | p50 / plain | delivered / s flat out | delivered / plain |\n");
    std::printf("|---|---:|---:|---:|---:|---:|\n");
    std::printf("| plain | %s | %s | 1.00x | %.0f | 1.00x |\n", us(b50.median).c_str(), us(b99.median).c_str(), d.median);
    std::printf("| plain again (A/A) | %s | | %.2fx (%.2f-%.2f) | | |\n", us(spread_of(plain_again_p50).median).c_str(),
                aa50.median, aa50.low, aa50.high);
    std::printf("| CURVE | %s (%s-%s) | %s | %.2fx (%.2f-%.2f) | %.0f (%.0f-%.0f) | %.2fx (%.2f-%.2f) |\n\n",
                us(c50.median).c_str(), us(c50.low).c_str(), us(c50.high).c_str(), us(c99.median).c_str(), cr50.median,
                cr50.low, cr50.high, cd.median, cd.low, cd.high, crd.median, crd.low, crd.high);

    const spread e = spread_of(watch.error_ms), u = spread_of(watch.uncertainty_ms);
    std::printf("Clock mapping on loopback: both ends read one clock, so the true offset is 0 and the estimate's\n"
                "error is the offset itself. Sampled %zu times during the latency runs.\n\n",
                watch.error_ms.size());
    std::printf("| max error ms | median error ms | median uncertainty ms | max uncertainty ms | error above uncertainty | goal |\n");
    std::printf("|---:|---:|---:|---:|---:|---|\n");
    std::printf("| %.4f | %.4f | %.4f | %.4f | %" PRIu64 " of %zu | error <= 0.5 ms, always <= uncertainty |\n",
                e.high, e.median, u.median, u.high, watch.violations, watch.error_ms.size());
    return 0;
}

int main(int argc, char** argv) {
    try {
        return run(argc, argv);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_bridge: %s\n", e.what());
        return 1;
    }
}
