#include "publisher.h"

#include <malloc.h>
#include <pthread.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <random>
#include <utility>

#include <zmq.hpp>

#include "bridge_error.h"
#include "clock_offset.h"
#include "curve_security.h"
#include "messages.h"
#include "record_bytes.h"
#include "rate_limit.h"
#include "replays.h"
#include "retention.h"
#include "stream_identity.h"
#include "subscription_table.h"
#include "uadrtl.h"
#include "uxmlheader.h"
#include "zmq_frames.h"

namespace quorvel::bridge {

namespace {

// How often the data thread looks whether a stream's header has changed.
constexpr int64_t HEADER_CHECK_NS = 100'000'000;
// Samples taken from one ring before the next ring gets its turn.
constexpr size_t BATCH = 256;
// A data message is sent once it is full, or else as soon as its stream
// pauses: at once when its samples come further apart than HOLD_GAP_NS (a
// stream of 1 kHz goes one sample a message, nothing held), else once no
// sample has come for HOLD_GAP_NS or its first one was taken batch_hold ago.
constexpr int64_t HOLD_GAP_NS = 20'000;
// While a message is held open, the data thread looks at the rings this
// often instead of spinning on them (every look takes the head's line from
// the writer); a ring with more than a read's worth waiting is read at once.
constexpr timespec HOLD_PAUSE{0, 20'000};
// Subscription messages a peer may have queued, and taken in one round.
constexpr int SUBSCRIPTIONS_QUEUED = 100;
constexpr int SUBSCRIPTIONS_PER_ROUND = 4096;
// How often a stream not there (yet, or again) is looked for.
constexpr int64_t OPEN_RETRY_NS = 50'000'000;
// What one peer may send: subscriptions and resumes on the data socket (a
// subscriber renews once a second), and requests (a subscriber probes a few
// times a second), per second and at once. Beyond it its messages are
// dropped unanswered.
constexpr double DATA_MESSAGES_PER_S = 100, DATA_MESSAGES_BURST = 400;
constexpr double REQUESTS_PER_S = 400, REQUESTS_BURST = 1000;
// Memory freed (peers gone, kept samples dropped) is given back to the
// system at most this often.
constexpr int64_t TRIM_INTERVAL_NS = 10'000'000'000;

uint64_t new_run_id() {
    std::random_device entropy;
    uint64_t id = 0;
    while (id == 0) id = (static_cast<uint64_t>(entropy()) << 32) ^ entropy() ^ static_cast<uint64_t>(monotonic_ns());
    return id;
}

// Where the data socket binds, beside the request socket.
std::string data_bind_of(const std::string& request_bind) {
    constexpr std::string_view TCP = "tcp://";
    if (request_bind.starts_with(TCP)) {
        const size_t colon = request_bind.rfind(':');
        if (colon == std::string::npos || colon < TCP.size())
            throw bridge_error("cannot bind " + request_bind + ": a tcp:// endpoint needs HOST:PORT");
        return request_bind.substr(0, colon) + ":*";
    }
    return request_bind + ".data";
}

// Stream NAME opened as a reader; null when there is no such stream (yet).
// Throws bridge_error for one that exists and cannot be read.
std::unique_ptr<TMMFHANDLE> open_source(const std::string& name) {
    std::unique_ptr<TMMFHANDLE> handle;
    // A reader that created what it reads would make a typo a stream.
    try {
        handle = open_stream(name.c_str(), open_mode::must_exist);
    } catch (const region_error& e) {
        if (e.code == ENOENT) return nullptr;
        throw bridge_error("cannot publish " + name + ": " + e.what());
    }
    if (handle->TAILN < 0)
        throw bridge_error("cannot publish " + name + ": all sixteen reader slots are held by live readers");
    return handle;
}

}  // namespace

struct publisher::source {
    std::string name;
    uint64_t topic = 0;
    // Null while the stream does not exist. Replaced by the data thread
    // only, under header_mutex; the request thread and stop() look at it
    // under that lock only.
    std::unique_ptr<TMMFHANDLE> handle;
    stream_identity identity;
    uint64_t file_key = 0;     // stream_key(identity): what a resume across runs names; data thread only
    retention kept;            // its samples lately sent, for replays; data thread only
    bool new_block = false;    // kept took a new block in the last take_rows
    uint64_t sequence = 0;     // data thread only
    uint64_t last_number = 0;  // of the last sample sent; data thread only
    int64_t next_header_check_ns = 0;
    std::vector<uint8_t> buffer;     // BATCH rows of MAX_SAMPLE_BYTES
    std::vector<batch_sample> rows;  // what each row holds
    // What a read copies of each record (read_records' prefix): what this
    // stream's records used lately, in whole cache lines, so that a marker
    // costs a line instead of 2604 bytes; the widest used since the prefix
    // was last set. A record wider than the prefix is read again whole, from
    // its number, by a reader beside the handle. Data thread only.
    uint32_t prefix = MAX_SAMPLE_BYTES;
    uint32_t widest = 0;
    int64_t next_narrowing_ns = 0;
    std::unique_ptr<TMMFHANDLE> beside;
    uint64_t lost_here = 0;  // samples the reader beside found overwritten, or cut
    uint64_t cut = 0;        // samples of the last read cut and not sent

    // Up to BATCH samples from the ring into rows and buffer, each row whole
    // as far as its record uses it. Returns the rows filled.
    size_t take_from_ring(int64_t declared_bytes, int64_t now) {
        size_t filled = handle->read_records(buffer.data(), MAX_SAMPLE_BYTES, prefix, BATCH, rows.data());
        for (size_t k = 0; k < filled; ++k) {
            const batch_sample& got = rows[k];
            const uint32_t used = used_bytes(buffer.data() + k * MAX_SAMPLE_BYTES, got.size, declared_bytes);
            widest = std::max(widest, used);
            if (used <= prefix) continue;
            prefix = std::min<uint32_t>((used + 63) / 64 * 64, MAX_SAMPLE_BYTES);
            // A writer that keeps no numbers (an older library's): nothing
            // to read again by, so every record is read whole from now on.
            // The rows cut are lost, and show as a gap in the sequence.
            if (got.number == 0) {
                prefix = MAX_SAMPLE_BYTES;
                cut = filled - k;
                lost_here += cut;
                return k;
            }
            if (!beside || beside->H != handle->H) beside = TMMFHANDLE::reader_beside(*handle);
            const uint64_t lost_before = beside->lost();
            size_t again = 0;
            if (beside->read_from(got.number))
                again = beside->read_batch(buffer.data() + k * MAX_SAMPLE_BYTES, MAX_SAMPLE_BYTES, filled - k,
                                           rows.data() + k);
            lost_here += beside->lost() - lost_before;
            return k + again;
        }
        // Narrowed once a second to what the records of that second used.
        if (now >= next_narrowing_ns) {
            if (filled > 0 && rows[filled - 1].number != 0)
                prefix = std::clamp<uint32_t>((widest + 63) / 64 * 64, 64, MAX_SAMPLE_BYTES);
            widest = 0;
            next_narrowing_ns = now + 1'000'000'000;
        }
        return filled;
    }

    // The data message being filled, and when rows last came; data thread only.
    batch_writer batch;
    int64_t last_rows_ns = 0;
    bool dense = false;  // the last two reads that found rows lay closer than HOLD_GAP_NS

    // The stream's file, as the data thread follows it.
    bool replaced = false;     // made anew, and the new file not yet open
    int64_t next_open_ns = 0;  // when to look for the file again
    std::string trouble;       // what was last said of it, said once
    uint64_t lost_in_earlier_files = 0;

    // The header as last seen, shared by both threads.
    mutable std::mutex header_mutex;
    std::string header;
    uint32_t generation = 0;
    int64_t declared_bytes = 0;
    // The region's header generation the text was last read at. Relaxed
    // loads and stores: a stale value costs one more read of the header.
    std::atomic<uint32_t> region_generation{0};

    std::atomic<uint64_t> sent{0};
    std::atomic<uint64_t> lost{0};
    std::atomic<uint64_t> retained{0};
    std::atomic<uint64_t> dropped_for_memory{0};
    bool said_memory_full = false;  // data thread only
    bool said_outrun = false;       // that a replay of it fell behind; data thread only

    // Reads the region's header text again; a changed text is a new
    // generation. Returns the generation and the bytes it declares.
    std::pair<uint32_t, int64_t> refresh_header() {
        std::lock_guard lock(header_mutex);
        if (read_header()) ++generation;
        return {generation, declared_bytes};
    }

    // Fills in what a describe answer says of the stream; false while it
    // does not exist.
    bool describe(describe_reply& fixed, std::string& text) {
        std::lock_guard lock(header_mutex);
        if (!handle) return false;
        if (read_header()) ++generation;
        const TUSEMMAPRINGBUF& ring = *handle->H;
        fixed.header_generation = generation;
        fixed.node_count = ring.ITEMS;
        fixed.node_size = ring.NODESIZE;
        fixed.payload_capacity = ring.capacity();
        fixed.latest_number = ring.latest_sample_number();
        fixed.device = identity.device;
        fixed.inode = identity.inode;
        text = header;
        return true;
    }

    // Opens the stream once it exists, and its new file once it was made
    // anew and every sample of the old one was taken; says so through SAY.
    // Data thread only. Whether there is a stream to read.
    bool follow_file(int64_t now, const std::function<void(const std::string&)>& say) {
        if (handle && !replaced) replaced = handle->file_replaced_lately();
        if (handle && (!replaced || handle->has_data())) return true;
        if (now < next_open_ns) return handle != nullptr;
        next_open_ns = now + OPEN_RETRY_NS;
        std::unique_ptr<TMMFHANDLE> fresh;
        try {
            fresh = open_source(name);
        } catch (const bridge_error& e) {
            // It may yet be made anew, or a slot be given back: said once, tried again.
            if (say && trouble != e.what()) say(e.what());
            trouble = e.what();
        }
        if (!fresh) return handle != nullptr;
        // Every sample its writers wrote before this look at it.
        fresh->read_from_start();
        if (say)
            say(handle ? name + " was removed and made anew: publishing the new stream from its oldest sample"
                       : name + " exists now: publishing it from its oldest sample");
        take_file(std::move(fresh));
        trouble.clear();
        return true;
    }

    // Publishes from FRESH from now on: a new header generation, whatever
    // its text, so that no sample of the new file goes out as one of the
    // old; its numbers begin again.
    void take_file(std::unique_ptr<TMMFHANDLE> fresh) {
        std::unique_ptr<TMMFHANDLE> old;  // closed once the lock is given back
        std::lock_guard lock(header_mutex);
        if (handle) lost_in_earlier_files += handle->lost();
        old = std::exchange(handle, std::move(fresh));
        identity = identity_of(handle->H->backing_fd());
        file_key = stream_key(identity);
        header.clear();
        declared_bytes = 0;
        read_header();
        ++generation;
        replaced = false;
        last_number = 0;
        kept.clear();
        next_header_check_ns = 0;
    }

private:
    // Under header_mutex: reads the header text; whether it changed. One
    // whole generation of the text, never one an editor is halfway through.
    bool read_header() {
        const parsed_header now = parse_stream_header(header_of(*handle->H));
        if (now.error_code == EAGAIN) return false;
        region_generation.store(now.generation, std::memory_order_relaxed);
        if (now.text == header) return false;
        header = now.text;
        // No layout to go by (0): the records' own declarations decide.
        declared_bytes = now.error_code == 0 ? now.description.sample_size().value_or(0) : 0;
        return true;
    }
};

struct publisher::sockets {
    zmq::context_t context{1};
    std::unique_ptr<zap_handler> zap;  // with CURVE only; request thread
    zmq::socket_t data{context, zmq::socket_type::router};
    zmq::socket_t requests{context, zmq::socket_type::router};
};

publisher::publisher(publisher_options options)
    : options_(std::move(options)), run_id_(new_run_id()), sockets_(std::make_unique<sockets>()) {
    keeping_ = options_.retain.count() > 0 && options_.retain_bytes >= retention::BLOCK_BYTES;
    if (options_.streams.empty()) throw bridge_error("no stream to publish");
    if (options_.streams.size() > MAX_STREAMS)
        throw bridge_error("at most " + std::to_string(MAX_STREAMS) + " streams per publisher");
    for (const std::string& name : options_.streams) {
        if (!acceptable_name(name)) throw bridge_error("cannot publish a stream named \"" + name + "\"");
        for (const auto& s : sources_) {
            if (s->name == name) throw bridge_error("stream " + name + " given twice");
            if (s->topic == topic_of(name))
                throw bridge_error("cannot publish both " + s->name + " and " + name +
                                   ": their names have the same topic on the wire; publish them from two publishers");
        }
        auto s = std::make_unique<source>();
        s->name = name;
        s->topic = topic_of(name);
        s->buffer.resize(BATCH * MAX_SAMPLE_BYTES);
        s->rows.resize(BATCH);
        // Generation 1: the header as first seen.
        if (std::unique_ptr<TMMFHANDLE> opened = open_source(name)) {
            s->take_file(std::move(opened));
            // What the ring held at the start went out before this run, if
            // at all: a resume by number replays it, up to here.
            s->last_number = s->handle->H->number_before_tail(s->handle->TAILN);
        } else {
            s->trouble = "waiting for " + name + ": there is no such stream yet (no file " +
                         TUSEMMAPRINGBUF::backing_file_of(TUSEMMAPRINGBUF::stream_name(name.c_str())) +
                         "); it is published from its first sample once a writer creates it";
            if (options_.on_event) options_.on_event(s->trouble);
        }
        sources_.push_back(std::move(s));
    }

    sockets& z = *sockets_;
    if (options_.curve && options_.allowed_keys.empty())
        throw bridge_error("CURVE without a public key to let in would let nobody in: give --allow");
    if (!options_.curve && !options_.allowed_keys.empty())
        throw bridge_error("public keys to let in need the publisher's own key: give --curve-secret");
    try {
        apply_common_options(z.requests);
        apply_common_options(z.data);
        if (options_.curve) {
            // Before any bind: no connection ever comes in unauthenticated.
            z.zap = std::make_unique<zap_handler>(z.context, options_.allowed_keys);
            make_curve_server(z.requests, *options_.curve);
            make_curve_server(z.data, *options_.curve);
        }
        z.data.set(zmq::sockopt::sndhwm, options_.send_high_water_mark);
        // A peer's full queue is told (EAGAIN), not dropped silently: a
        // marker must reach it or not be taken as sent.
        z.data.set(zmq::sockopt::router_mandatory, true);
        // Peers send nothing here but subscriptions: a short queue of them,
        // of short frames. (Subscriptions are ours to keep, not ZeroMQ's:
        // its PUB and XPUB sockets keep every one a peer sends, even the
        // ones a manual XPUB never takes, so a peer could fill our memory.)
        z.data.set(zmq::sockopt::rcvhwm, SUBSCRIPTIONS_QUEUED);
        z.data.set(zmq::sockopt::maxmsgsize, int64_t{512});
        z.requests.bind(options_.bind);
        request_endpoint_ = z.requests.get(zmq::sockopt::last_endpoint);
        z.data.bind(options_.data_bind.empty() ? data_bind_of(request_endpoint_) : options_.data_bind);
        data_endpoint_ = z.data.get(zmq::sockopt::last_endpoint);
    } catch (const zmq::error_t& e) {
        throw bridge_error("cannot bind " + options_.bind + ": " + e.what());
    }
    std::vector<uint64_t> topics;
    for (const auto& s : sources_) topics.push_back(s->topic);
    table_ = std::make_unique<subscription_table>(std::move(topics));
    replays_ = std::make_unique<replay_table>();
    data_rate_ = std::make_unique<rate_limit>(DATA_MESSAGES_PER_S, DATA_MESSAGES_BURST);
    replays_->buffer.resize(BATCH * MAX_SAMPLE_BYTES);
    replays_->rows.resize(BATCH);
    data_thread_ = std::thread([this] { move_samples(); });
    request_thread_ = std::thread([this] { answer_requests(); });
    // Named, so that a look at the process (or a benchmark pinning it) tells them apart.
    ::pthread_setname_np(data_thread_.native_handle(), "qv-pub-data");
    ::pthread_setname_np(request_thread_.native_handle(), "qv-pub-requests");
}

publisher::~publisher() { stop(); }

void publisher::stop() {
    // Both loops look at it between rounds (a sleeping data thread when it
    // wakes: acquire in wait_for_data); nothing else is passed.
    stop_.store(true, std::memory_order_release);
    for (const auto& s : sources_) {
        std::lock_guard lock(s->header_mutex);
        if (s->handle) s->handle->H->wake_sleepers();
    }
    if (data_thread_.joinable()) data_thread_.join();
    if (request_thread_.joinable()) request_thread_.join();
}

uint64_t publisher::refused_keys() const { return sockets_->zap ? sockets_->zap->refused() : 0; }

std::vector<published_stream> publisher::stats() const {
    std::vector<published_stream> all;
    for (const auto& s : sources_)
        all.push_back({s->name, s->sent.load(std::memory_order_relaxed), s->lost.load(std::memory_order_relaxed),
                       s->retained.load(std::memory_order_relaxed),
                       s->dropped_for_memory.load(std::memory_order_relaxed)});
    return all;
}

void publisher::trim_retention(int64_t now_ns, bool for_memory) {
    const int64_t retain_ns = std::chrono::nanoseconds(options_.retain).count();
    size_t bytes = 0;
    for (const auto& s : sources_) {
        if (!for_memory) s->kept.drop_older_than(now_ns - retain_ns);
        bytes += s->kept.bytes();
    }
    // Beyond the bound: the oldest block of all goes, until it holds.
    while (bytes > options_.retain_bytes) {
        source* oldest = nullptr;
        for (const auto& s : sources_)
            if (s->kept.bytes() != 0 && (!oldest || s->kept.oldest_block_ns() < oldest->kept.oldest_block_ns()))
                oldest = s.get();
        if (!oldest) break;
        const uint64_t before = oldest->kept.count();
        bytes -= retention::BLOCK_BYTES;
        oldest->kept.drop_oldest();
        oldest->dropped_for_memory.fetch_add(before - oldest->kept.count(), std::memory_order_relaxed);
        if (!oldest->said_memory_full && options_.on_event) {
            oldest->said_memory_full = true;
            options_.on_event("the samples kept of " + oldest->name + " reached the memory bound (" +
                              std::to_string(options_.retain_bytes >> 20) +
                              " MiB for all streams): the oldest are dropped before their time, and counted");
        }
    }
    for (const auto& s : sources_) s->retained.store(s->kept.count(), std::memory_order_relaxed);
}

void publisher::move_samples() {
    const timespec pause{0, static_cast<long>(options_.idle_pause.count()) * 1000};
    std::vector<std::pair<uint32_t, int64_t>> header_seen(sources_.size());
    const int64_t hold_ns = std::chrono::nanoseconds(options_.batch_hold).count();
    int64_t next_lapse_ns = 0;
    int64_t next_trim_ns = 0;
    bool memory_freed = false;
    while (!stop_.load(std::memory_order_relaxed)) {
        bool moved = take_subscriptions();
        bool holding = false, backlog = false;
        const int64_t now = monotonic_ns();
        if (now >= next_lapse_ns) {
            if (table_->lapse(now)) memory_freed = true;
            trim_retention(now, false);
            next_lapse_ns = now + SUBSCRIPTION_RENEW_NS;
            // What peers that went took (ZeroMQ's buffers of their
            // connections, our table's entries) goes back to the system,
            // not only to the allocator.
            if (memory_freed && now >= next_trim_ns) {
                ::malloc_trim(0);
                memory_freed = false;
                next_trim_ns = now + TRIM_INTERVAL_NS;
            }
        }
        for (size_t i = 0; i < sources_.size(); ++i) {
            source& s = *sources_[i];
            if (!s.follow_file(now, options_.on_event)) continue;
            // An edit through this library moves the region's generation
            // word: seen before the batch, so no sample written under the
            // new header goes out under the old one's generation. The timer
            // catches editors that store no generation.
            if (now >= s.next_header_check_ns ||
                header_generation(*s.handle) != s.region_generation.load(std::memory_order_relaxed)) {
                header_seen[i] = s.refresh_header();
                s.next_header_check_ns = now + HEADER_CHECK_NS;
            }
            // One batch per ring and round: the head loaded and the tail
            // stored once for up to BATCH samples.
            const int64_t taking = monotonic_ns();
            const size_t rows = s.take_from_ring(header_seen[i].second, taking);
            // A peer being replayed to gets these once its replay is done.
            const std::vector<std::string>& peers = replays_->live_peers(i, table_->peers_of(i));
            s.sent.fetch_add(take_rows(s, rows, peers, header_seen[i], taking), std::memory_order_relaxed);
            if (std::exchange(s.new_block, false)) trim_retention(taking, true);
            s.sequence += std::exchange(s.cut, 0);
            const int64_t after = monotonic_ns();
            if (rows > 0) {
                moved = true;
                backlog = backlog || rows == BATCH;
                s.dense = after - s.last_rows_ns < HOLD_GAP_NS;
                s.last_rows_ns = after;
            }
            if (s.batch.count() > 0 &&
                (!s.dense || after - s.last_rows_ns >= HOLD_GAP_NS || after - s.batch.taken_ns() >= hold_ns))
                send_batch(s, peers);
            holding = holding || s.batch.count() > 0;
            if (move_replays(i, header_seen[i])) moved = true;
            // What the ring lost before we took it shows to subscribers as a
            // gap in the numbers; the handle counts it too, torn copies included.
            s.lost.store(s.lost_in_earlier_files + s.handle->lost() + s.lost_here, std::memory_order_relaxed);
        }
        // A message held open: a short pause, then on filling it.
        if (holding && !backlog) ::nanosleep(&HOLD_PAUSE, nullptr);
        if (moved || holding) continue;
        // One ring: sleep until its writer wakes us (at most until the next
        // look at the header, or stop). Several: a short pause. None there
        // yet: until the next look for them.
        source& first = *sources_[0];
        if (sources_.size() == 1 && first.handle) {
            if (first.handle->wait_for_data(std::chrono::nanoseconds(HEADER_CHECK_NS), &stop_) == data_wait::replaced)
                first.replaced = true;
        } else if (std::none_of(sources_.begin(), sources_.end(), [](const auto& s) { return s->handle != nullptr; })) {
            const timespec waiting{0, OPEN_RETRY_NS};
            ::nanosleep(&waiting, nullptr);
        } else {
            ::nanosleep(&pause, nullptr);
        }
    }
}

void publisher::send_batch(source& s, const std::vector<std::string>& peers) {
    if (s.batch.count() == 0) return;
    const frames& message = s.batch.finish(monotonic_ns());
    // A ROUTER socket never waits: at a peer's high-water mark it drops, and
    // that subscriber sees the gap in the sequence.
    for (const std::string& peer : peers) send_message(sockets_->data, message, peer);
}

uint64_t publisher::take_rows(source& s, size_t rows, const std::vector<std::string>& peers,
                              std::pair<uint32_t, int64_t> header, int64_t taking_ns) {
    uint64_t taken = 0;
    for (size_t row = 0; row < rows; ++row) {
        const batch_sample& got = s.rows[row];
        const uint8_t* payload = s.buffer.data() + row * MAX_SAMPLE_BYTES;
        // Numbers only grow: a row numbered at or below the last one sent is
        // a sample already sent, never sent twice.
        if (got.size == 0 || (got.number != 0 && got.number <= s.last_number)) continue;
        if (got.number != 0) s.last_number = got.number;
        ++s.sequence;
        ++taken;
        const std::string_view used{reinterpret_cast<const char*>(payload),
                                    used_bytes(payload, got.size, header.second)};
        if (keeping_) s.new_block = s.kept.add(got.number, got.size, used, taking_ns) || s.new_block;
        if (peers.empty()) continue;
        // A message's samples follow one another in the sequence, under one header.
        if (s.batch.count() > 0 &&
            (s.batch.next_sequence() != s.sequence || s.batch.header_generation() != header.first))
            send_batch(s, peers);
        if (s.batch.count() > 0 && s.batch.add(got.number, got.size, used)) continue;
        send_batch(s, peers);
        s.batch.begin(s.topic, header.first, run_id_, s.sequence, taking_ns);
        s.batch.add(got.number, got.size, used);
    }
    return taken;
}

bool publisher::send_marker(const std::string& peer, uint16_t status, uint32_t resume_id, size_t index,
                            uint64_t next_sequence, uint64_t next_number) {
    resume_marker marker{};
    marker.status = status;
    marker.resume_id = resume_id;
    marker.topic = sources_[index]->topic;
    marker.run_id = run_id_;
    marker.next_sequence = next_sequence;
    marker.next_number = next_number;
    frames message;
    write_resume_marker(message, marker);
    return send_message(sockets_->data, message, peer);
}

void publisher::take_resume(const std::string& peer, const resume_request& request, int64_t now_ns) {
    size_t index = 0;
    while (index < sources_.size() && sources_[index]->topic != request.topic) ++index;
    // No marker for a topic not published: nobody who knows the streams asks for one.
    if (index == sources_.size()) {
        refused_.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    source& s = *sources_[index];
    const auto refuse = [&](resume_status why) {
        // As it was: the live samples, their sequence from the next one (a
        // message held open goes first, with the sequences before it).
        if (s.batch.count() > 0) send_batch(s, replays_->live_peers(index, table_->peers_of(index)));
        send_marker(peer, static_cast<uint16_t>(why), request.resume_id, index, s.sequence + 1, s.last_number);
    };
    // A resume is a subscription too, bounded as every other.
    if (subscribe_peer(peer, request.topic, now_ns) != subscription_table::outcome::taken) {
        refused_.fetch_add(1, std::memory_order_relaxed);
        return refuse(resume_status::not_subscribed);
    }
    // A stream waited for has nothing to replay yet.
    if (!s.handle) return refuse(request.run_id == run_id_ ? resume_status::live : resume_status::other_run);
    // Of this run, or of the file this run reads (an earlier run's
    // subscriber, after a restart): the same ring, the same numbers.
    if (request.run_id != run_id_ && (request.file_key == 0 || request.file_key != s.file_key))
        return refuse(resume_status::other_run);
    // From memory when it keeps the sample asked for, else from the ring
    // when that does; when neither does, from memory when it keeps any
    // (it holds more than a ring unless bounded very tightly).
    const bool in_memory = s.kept.covers(request.next_number);
    std::unique_ptr<TMMFHANDLE> reader = TMMFHANDLE::reader_beside(*s.handle);
    const bool numbered = reader->read_from(request.next_number);
    if (!numbered && !in_memory) return refuse(resume_status::unnumbered);
    const uint64_t latest = s.handle->H->latest_sample_number();
    const bool in_ring = latest != 0 && request.next_number <= latest &&
                         samples_between(request.next_number, next_sample_number(latest)) <
                             static_cast<uint64_t>(std::max(s.handle->H->ITEMS, 1));
    if (in_memory || (s.kept.count() != 0 && !in_ring)) reader.reset();
    // Nothing sent that it lacks: the live samples are the ones it wants.
    if (request.next_number > s.last_number) return refuse(resume_status::live);
    const uint64_t most = s.kept.count() + RESUME_MOST_RINGS * static_cast<uint64_t>(std::max(s.handle->H->ITEMS, 1));
    if (replays_->start(peer, index, request.resume_id, std::move(reader), request.next_number, most, s.last_number,
                        now_ns) != replay_table::admission::started)
        return refuse(resume_status::too_many);
    // A marker that finds the peer's queue full is not sent, and neither is
    // the replay: the peer, waiting in vain, takes its data as they come
    // and asks again later. (Replayed data without their marker would look
    // to it like the live samples going back.)
    if (!send_marker(peer, static_cast<uint16_t>(resume_status::replaying), request.resume_id, index, 1,
                     request.next_number))
        replays_->end(replays_->running().size() - 1);
}

bool publisher::move_replays(size_t index, std::pair<uint32_t, int64_t> header) {
    source& s = *sources_[index];
    std::vector<replay>& running = replays_->running();
    batch_writer& batch = replays_->batch;
    bool moved = false;
    for (size_t k = 0; k < running.size();) {
        replay& r = running[k];
        if (r.source != index) {
            ++k;
            continue;
        }
        // Paced: half a ring per window at most.
        const int64_t taking = monotonic_ns();
        if (taking - r.pace_window_ns >= replay_table::PACE_NS) {
            r.pace_window_ns = taking;
            r.paced = 0;
        }
        const uint64_t pace = std::max<uint64_t>(BATCH, static_cast<uint64_t>(std::max(s.handle->H->ITEMS, 2)) / 2);
        // Outrun by the stream, or stalled: it ends here, and the peer
        // takes the live samples again.
        if (replay_outrun(r, s.last_number, pace, taking)) {
            if (!s.said_outrun && options_.on_event) {
                s.said_outrun = true;
                options_.on_event("a replay of " + s.name +
                                  " fell behind the stream's own pace: ended there, its subscriber going on with the "
                                  "live samples and counting the rest lost (said once)");
            }
            if (!end_replay(s, index, k)) ++k;
            continue;
        }
        if (r.paced >= pace) {
            ++k;
            continue;
        }
        const size_t most = static_cast<size_t>(std::min<uint64_t>({BATCH, r.rows_left, pace - r.paced}));
        size_t rows = 0;
        if (r.reader) {
            rows = r.reader->read_batch(replays_->buffer.data(), MAX_SAMPLE_BYTES, most, replays_->rows.data());
        } else {
            // As a read from the ring would have it: the record's used bytes, the rest zero.
            rows = s.kept.visit_from(r.next_number, most, [&](uint64_t number, uint32_t size, std::string_view used) {
                uint8_t* row = replays_->buffer.data() + rows * MAX_SAMPLE_BYTES;
                std::memcpy(row, used.data(), used.size());
                std::memset(row + used.size(), 0, size - used.size());
                replays_->rows[rows] = sample_read{size, number, 0, 0};
                ++rows;
            });
            rows = std::min(rows, most);
        }
        r.rows_left -= rows;
        r.paced += rows;
        r.stall_sent += rows;
        // Caught up: nothing more kept, or only what has not gone out live
        // yet (the live samples bring it).
        bool caught_up = rows == 0 || r.rows_left == 0;
        const auto send = [&] {
            if (batch.count() != 0) send_message(sockets_->data, batch.finish(monotonic_ns()), r.peer);
        };
        // A message's taking time is at or before the first of its samples
        // was taken: from the ring, now; from memory, when the samples
        // began to be kept with it (a replay comes faster than its samples
        // were written, and the subscriber bounds the jumps in the numbers
        // by these times).
        const auto begin = [&](uint64_t first) {
            batch.begin(s.topic, header.first, run_id_, r.next_sequence, r.reader ? taking : s.kept.taken_by(first));
        };
        for (size_t row = 0; row < rows; ++row) {
            const sample_read& got = replays_->rows[row];
            if (got.number == 0 || got.number > s.last_number) {
                caught_up = true;
                break;
            }
            r.next_number = next_sample_number(got.number);
            if (got.size == 0) continue;
            const uint8_t* payload = replays_->buffer.data() + row * MAX_SAMPLE_BYTES;
            const std::string_view used{reinterpret_cast<const char*>(payload),
                                        used_bytes(payload, got.size, header.second)};
            if (batch.count() == 0) begin(got.number);
            if (!batch.add(got.number, got.size, used)) {
                send();
                begin(got.number);
                batch.add(got.number, got.size, used);
            }
            ++r.next_sequence;
            moved = true;
            if (got.number == s.last_number) {
                caught_up = true;
                break;
            }
        }
        send();
        if (!caught_up || !end_replay(s, index, k)) ++k;
    }
    return moved;
}

bool publisher::end_replay(source& s, size_t index, size_t k) {
    const replay& r = replays_->running()[k];
    // A live message held open has samples the replay sent (or would have):
    // it goes to the others first, so that this peer's live samples begin
    // after it. The marker tells the newest they went past; one that finds
    // the peer's queue full leaves the replay going, to end at a later try.
    if (s.batch.count() > 0) send_batch(s, replays_->live_peers(index, table_->peers_of(index)));
    if (!send_marker(r.peer, static_cast<uint16_t>(resume_status::live), r.resume_id, index, s.sequence + 1,
                     s.last_number))
        return false;
    replays_->end(k);
    return true;
}

bool publisher::take_subscriptions() {
    zmq::socket_t& socket = sockets_->data;
    frames message;
    int taken = 0;
    for (; taken < SUBSCRIPTIONS_PER_ROUND; ++taken) {
        const received got = receive_message(socket, message, &peer_address_);
        if (got == received::nothing) break;
        if (got == received::message && !message.empty() && !data_rate_->allow(message[0], monotonic_ns())) {
            refused_.fetch_add(1, std::memory_order_relaxed);
            continue;
        }
        // A ROUTER socket puts the sender's identity first.
        std::string_view why;
        if (got == received::message && message.size() >= 2 && message[1] == RESUME) {
            const auto resume = read_resume_request(
                frames(std::make_move_iterator(message.begin() + 1), std::make_move_iterator(message.end())), why);
            if (resume)
                take_resume(message[0], *resume, monotonic_ns());
            else
                refused_.fetch_add(1, std::memory_order_relaxed);
            continue;
        }
        const auto subscription =
            got == received::message && message.size() >= 2
                ? read_subscription(
                      frames(std::make_move_iterator(message.begin() + 1), std::make_move_iterator(message.end())), why)
                : std::nullopt;
        if (!subscription) {
            refused_.fetch_add(1, std::memory_order_relaxed);
            continue;
        }
        const int64_t now = monotonic_ns();
        for (const uint64_t topic : subscription->topics) {
            if (!subscription->subscribe) {
                table_->unsubscribe(message[0], topic);
                continue;
            }
            const auto outcome = subscribe_peer(message[0], topic, now);
            if (outcome == subscription_table::outcome::taken) continue;
            refused_.fetch_add(1, std::memory_order_relaxed);
            // No room: told so, with a marker that answers no resume.
            if (outcome != subscription_table::outcome::unpublished)
                for (size_t index = 0; index < sources_.size(); ++index)
                    if (sources_[index]->topic == topic)
                        send_marker(message[0], static_cast<uint16_t>(resume_status::not_subscribed), 0, index,
                                    sources_[index]->sequence + 1, sources_[index]->last_number);
        }
    }
    return taken > 0;
}

subscription_table::outcome publisher::subscribe_peer(const std::string& peer, uint64_t topic, int64_t now_ns) {
    // With CURVE every connection was let in by its key: all are authenticated.
    const auto outcome = table_->subscribe(peer, topic, now_ns, peer_address_, options_.curve.has_value());
    if (table_->displaced() != displaced_seen_) {
        displaced_seen_ = table_->displaced();
        if (options_.on_event && !said_displacing_)
            options_.on_event(
                "every place for a subscriber was taken: a newcomer takes the place of the least "
                "recently renewed (said once)");
        said_displacing_ = true;
    }
    return outcome;
}

void publisher::answer_requests() {
    zmq::socket_t& socket = sockets_->requests;
    const std::string boot_id = this_boot_id();
    rate_limit limit(REQUESTS_PER_S, REQUESTS_BURST);
    frames message;
    frames reply;
    while (!stop_.load(std::memory_order_relaxed)) {
        zmq::pollitem_t items[] = {{socket.handle(), 0, ZMQ_POLLIN, 0},
                                   {sockets_->zap ? sockets_->zap->socket().handle() : nullptr, 0, ZMQ_POLLIN, 0}};
        if (zmq::poll(items, sockets_->zap ? 2 : 1, std::chrono::milliseconds(100)) == 0) continue;
        if (sockets_->zap) sockets_->zap->answer_waiting();
        for (;;) {
            const received got = receive_message(socket, message);
            if (got == received::nothing) break;
            const int64_t arrived_ns = monotonic_ns();
            // A peer's flood is dropped unanswered beyond its rate.
            if (got == received::message && !message.empty() && !limit.allow(message[0], arrived_ns)) continue;
            // A ROUTER socket puts the asker's identity first.
            if (got != received::message || message.size() < 2) continue;
            const std::string identity = std::move(message.front());
            message.erase(message.begin());
            std::string_view why;
            const auto request = read_request(message, why);
            if (!request) {
                write_error_reply(reply, why);
            } else if (request->kind == request_kind::probe) {
                probe_reply fixed{};
                fixed.run_id = run_id_;
                fixed.probe_id = request->probe.probe_id;
                fixed.t0_ns = request->probe.t0_ns;
                fixed.t1_ns = arrived_ns;
                fixed.t2_ns = monotonic_ns();
                write_probe_reply(reply, fixed);
            } else if (request->kind == request_kind::describe) {
                describe_reply fixed{};
                fixed.run_id = run_id_;
                fixed.status = static_cast<uint16_t>(describe_status::unknown_stream);
                std::string header;
                // A stream waited for is unknown until it exists: subscribers ask again.
                for (const auto& s : sources_)
                    if (s->name == request->name && s->describe(fixed, header))
                        fixed.status = static_cast<uint16_t>(describe_status::found);
                const std::string_view name = acceptable_name(request->name) ? request->name : "?";
                write_describe_reply(reply, fixed, name, header, data_endpoint_, boot_id);
            } else {
                std::vector<std::string_view> names;
                for (const auto& source : sources_) names.push_back(source->name);
                write_streams_reply(reply, run_id_, names);
            }
            send_message(socket, reply, identity);
        }
    }
}

}  // namespace quorvel::bridge
