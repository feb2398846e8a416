#include "subscriber.h"

#include <time.h>

#include <algorithm>
#include <cstring>
#include <optional>

#include <zmq.hpp>

#include "bridge_error.h"
#include "clock_offset.h"
#include "messages.h"
#include "record_bytes.h"
#include "stream_identity.h"
#include "uadrtl.h"
#include "uxmlheader.h"
#include "zmq_frames.h"

namespace quorvel::bridge {

namespace {

using std::chrono::milliseconds;

constexpr milliseconds REQUEST_TIMEOUT{1000};
constexpr milliseconds PROBE_TIMEOUT{500};
constexpr milliseconds LONGEST_POLL{100};
// Data messages taken in one go before probe replies get their turn: a long
// run of samples must not hold up a reply and so lengthen its round trip.
constexpr int MESSAGES_PER_ROUND = 256;
// Unanswered requests for this long make the publisher "not answering".
constexpr int64_t SILENCE_NS = 5'000'000'000;
constexpr int64_t SECOND_NS = 1'000'000'000;
constexpr int64_t MS_NS = 1'000'000;

std::string hex(uint64_t value) {
    char text[19];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(value));
    return text;
}

std::string millis(int64_t ns) {
    char text[40];
    std::snprintf(text, sizeof text, "%.3f ms", static_cast<double>(ns) / 1e6);
    return text;
}

bool acceptable_endpoint(const std::string& endpoint) {
    return endpoint.starts_with("tcp://") || endpoint.starts_with("ipc://") || endpoint.starts_with("inproc://");
}

struct subscription {
    std::string remote_name;
    std::string local_name;
    std::unique_ptr<TMMFHANDLE> local;
    uint32_t header_generation = 0;
    int64_t next_describe_ns = 0;
    bool run_started = false;  // a sample of the current run has been written
    uint64_t last_sequence = 0;
    uint64_t last_number = 0;  // the stream's number of the last sample written; 0: none or unknown
    std::atomic<uint64_t> written{0};
    std::atomic<uint64_t> lost{0};
    std::atomic<uint64_t> lost_in_transport{0};
};

}  // namespace

struct subscriber::state {
    explicit state(subscriber_options o) : options(std::move(o)) {}

    subscriber_options options;
    zmq::context_t context{1};
    zmq::socket_t requests{context, zmq::socket_type::dealer};
    zmq::socket_t data{context, zmq::socket_type::sub};
    std::string data_endpoint;  // what the data socket is connected to
    std::vector<std::unique_ptr<subscription>> subs;
    std::vector<uint64_t> past_runs;
    uint64_t unpublished_run = 0;  // a run seen without the stream asked for

    offset_estimator estimator;
    std::optional<offset_estimate> offset;  // as of the last round
    bool synced = false;
    std::optional<frames> pending;  // a data message that waits for the next synchronisation

    // The probe in flight, if any, and the round it belongs to.
    uint64_t next_probe_id = 1;
    uint64_t probe_id = 0;
    int64_t probe_t0 = 0;
    int probes_left = 0;
    int64_t next_round_ns = 0;
    int64_t last_answer_ns = 0;
    bool silence_reported = false;

    mutable std::mutex stats_mutex;  // guards growing subs, and the copies below, for stats()
    uint64_t run_id = 0;
    uint64_t runs = 0;
    std::optional<offset_estimate> shown_offset;
    std::atomic<uint64_t> rejected{0};

    void say(const std::string& line) const {
        if (options.on_event) options.on_event(line);
    }

    subscriber_stats snapshot() const {
        subscriber_stats s;
        {
            std::lock_guard lock(stats_mutex);
            s.run_id = run_id;
            s.runs = runs;
            if (shown_offset) {
                s.offset_known = true;
                s.offset_ns = shown_offset->offset_ns;
                s.uncertainty_ns = shown_offset->uncertainty_ns;
                s.round_trip_ns = shown_offset->round_trip_ns;
            }
        }
        s.rejected = rejected.load(std::memory_order_relaxed);
        std::lock_guard lock(stats_mutex);
        for (const auto& sub : subs)
            s.streams.push_back({sub->remote_name, sub->local_name, sub->written.load(std::memory_order_relaxed),
                                 sub->lost.load(std::memory_order_relaxed),
                                 sub->lost_in_transport.load(std::memory_order_relaxed)});
        return s;
    }

    void set_offset(int64_t now) {
        offset = estimator.estimate(now);
        std::lock_guard lock(stats_mutex);
        shown_offset = offset;
    }

    // --- requests -------------------------------------------------------

    // Sends REQUEST and waits up to TIMEOUT for a reply named NAME, noting
    // when it arrived. Replies of other names that come meanwhile are late
    // answers to earlier requests and are dropped.
    std::optional<frames> ask(std::initializer_list<std::string_view> request, std::string_view name,
                              milliseconds timeout, const std::atomic<bool>& stop, int64_t& arrived_ns) {
        const int64_t deadline = monotonic_ns() + timeout.count() * MS_NS;
        if (!send_message(requests, request)) {
            // Not connected (yet): ZeroMQ keeps trying; so do we, a little later.
            const timespec pause{0, LONGEST_POLL.count() * MS_NS};
            ::nanosleep(&pause, nullptr);
            return std::nullopt;
        }
        frames reply;
        for (int64_t now = monotonic_ns(); now < deadline && !stop.load(std::memory_order_relaxed);
             now = monotonic_ns()) {
            zmq::pollitem_t item{requests.handle(), 0, ZMQ_POLLIN, 0};
            zmq::poll(&item, 1, milliseconds(std::min<int64_t>((deadline - now) / MS_NS + 1, LONGEST_POLL.count())));
            for (;;) {
                const received got = receive_message(requests, reply);
                if (got == received::nothing) break;
                arrived_ns = monotonic_ns();
                if (got == received::message && !reply.empty() && reply[0] == name) {
                    last_answer_ns = arrived_ns;
                    return reply;
                }
                if (got != received::message || reply.empty() || (reply[0] != PROBE && reply[0] != DESCRIBE &&
                                                                   reply[0] != STREAMS && reply[0] != ERROR_REPLY))
                    rejected.fetch_add(1, std::memory_order_relaxed);
            }
        }
        return std::nullopt;
    }

    enum class probe_outcome { not_ours, usable, unusable, other_run };

    // One probe, answered or not; what its answer was.
    probe_outcome probe_once(uint64_t run, const std::atomic<bool>& stop) {
        probe_request request{next_probe_id++, monotonic_ns()};
        int64_t t3 = 0;
        const auto reply = ask({PROBE, bytes_of(request)}, PROBE, PROBE_TIMEOUT, stop, t3);
        if (!reply) return probe_outcome::not_ours;
        return take_probe_reply(*reply, request, t3, run);
    }

    probe_outcome take_probe_reply(const frames& message, const probe_request& asked, int64_t t3, uint64_t run) {
        std::string_view why;
        const auto reply = read_probe_reply(message, why);
        if (!reply) {
            rejected.fetch_add(1, std::memory_order_relaxed);
            return probe_outcome::not_ours;
        }
        // A late answer to an earlier probe, or one that is not ours.
        if (reply->probe_id != asked.probe_id || reply->t0_ns != asked.t0_ns) return probe_outcome::not_ours;
        if (reply->run_id != run) return probe_outcome::other_run;
        if (!estimator.add({asked.t0_ns, reply->t1_ns, reply->t2_ns, t3})) {
            rejected.fetch_add(1, std::memory_order_relaxed);
            return probe_outcome::unusable;
        }
        return probe_outcome::usable;
    }

    std::optional<describe_answer> describe(const subscription& sub, const std::atomic<bool>& stop) {
        int64_t arrived = 0;
        const auto reply = ask({DESCRIBE, sub.remote_name}, DESCRIBE, REQUEST_TIMEOUT, stop, arrived);
        if (!reply) return std::nullopt;
        std::string_view why;
        auto answer = read_describe_reply(*reply, why);
        if (!answer || answer->name != sub.remote_name ||
            (answer->fixed.status == static_cast<uint16_t>(describe_status::found) &&
             !acceptable_endpoint(answer->data_endpoint))) {
            rejected.fetch_add(1, std::memory_order_relaxed);
            return std::nullopt;
        }
        return answer;
    }

    // --- local streams --------------------------------------------------

    // Opens the local stream on first use and gives it the header described.
    void take_description(subscription& sub, const describe_answer& answer) {
        if (!sub.local) {
            try {
                sub.local = open_stream(sub.local_name.c_str());
            } catch (const std::exception& e) {
                throw bridge_error("cannot open the local stream " + sub.local_name + ": " + e.what());
            }
            const stream_identity remote{answer.boot_id, answer.fixed.device, answer.fixed.inode};
            if (identity_of(sub.local->H->backing_fd()).same_file_as(remote)) {
                sub.local.reset();
                throw bridge_error("the local stream " + sub.local_name + " is the published stream " +
                                   sub.remote_name + " itself; name another with --as");
            }
            // A writer only: a slot it never reads from would look like a
            // reader that fell behind.
            sub.local->H->RELEASETAIL(sub.local->TAILN);
            sub.local->TAILN = -1;
            if (sub.local->H->capacity() < MAX_RECORD_BYTES) {
                const uint32_t room = sub.local->H->capacity();
                sub.local.reset();
                throw bridge_error("the local stream " + sub.local_name + " has nodes of " + std::to_string(room) +
                                   " payload bytes, too few for a sample record");
            }
        }
        sub.header_generation = answer.fixed.header_generation;
        if (answer.header.empty()) return;
        const header_area area = header_of(*sub.local->H);
        if (parse_stream_header(area).text == answer.header) return;
        try {
            replace_header(area, answer.header);
            say("header of " + sub.local_name + " set from " + sub.remote_name);
        } catch (const header_error& e) {
            say("header of " + sub.remote_name + " refused, the local one kept: " + e.what());
        }
    }

    void connect_data(const std::string& endpoint) {
        if (endpoint == data_endpoint) return;
        if (!data_endpoint.empty()) {
            try {
                data.disconnect(data_endpoint);
            } catch (const zmq::error_t&) {
                // Already gone.
            }
        }
        try {
            data.connect(endpoint);
        } catch (const zmq::error_t& e) {
            throw bridge_error("cannot connect to the publisher's data socket " + endpoint + ": " + e.what());
        }
        data_endpoint = endpoint;
    }

    // Takes the streams asked for from those published; false when the
    // stream taken so far is no longer among them. Throws bridge_error when
    // a first choice cannot be made.
    bool choose_streams(const std::vector<std::string>& published) {
        const auto is_published = [&](const std::string& name) {
            return std::find(published.begin(), published.end(), name) != published.end();
        };
        std::vector<std::string> wanted;
        if (!options.stream.empty()) {
            // A publisher restarted without the stream: wait for one that has it.
            if (!subs.empty() && !is_published(options.stream)) return false;
            if (!is_published(options.stream)) {
                std::string list;
                for (const auto& n : published) list += (list.empty() ? "" : ", ") + n;
                throw bridge_error("the publisher at " + options.endpoint + " publishes no stream " + options.stream +
                                   " (it publishes: " + list + ")");
            }
            wanted.push_back(options.stream);
        } else {
            wanted = published;
        }
        if (!options.local_name.empty() && wanted.size() != 1)
            throw bridge_error("a local name needs a single stream; the publisher has " +
                               std::to_string(wanted.size()) + ": choose one");
        for (const std::string& name : wanted) {
            const bool known = std::any_of(subs.begin(), subs.end(), [&](const auto& s) { return s->remote_name == name; });
            if (known) continue;
            auto sub = std::make_unique<subscription>();
            sub->remote_name = name;
            sub->local_name = options.local_name.empty() ? name : options.local_name;
            // Prefix matching is ZeroMQ's; exact matching is ours, per message.
            data.set(zmq::sockopt::subscribe, name);
            std::lock_guard lock(stats_mutex);
            subs.push_back(std::move(sub));
        }
        return true;
    }

    // --- synchronisation ------------------------------------------------

    // Learns the publisher's run, describes every stream, connects for data
    // and estimates the offset. Keeps trying until it has done all of it or
    // STOP is set (false).
    bool synchronise(const std::atomic<bool>& stop) {
        while (!stop.load(std::memory_order_relaxed)) {
            note_silence();
            int64_t arrived = 0;
            const auto reply = ask({STREAMS}, STREAMS, REQUEST_TIMEOUT, stop, arrived);
            if (!reply) continue;
            std::string_view why;
            const auto published = read_streams_reply(*reply, why);
            if (!published) {
                rejected.fetch_add(1, std::memory_order_relaxed);
                continue;
            }
            const uint64_t run = published->run_id;
            if (!choose_streams(published->names)) {
                if (run != unpublished_run) say("the publisher no longer publishes " + options.stream);
                unpublished_run = run;
                const timespec pause{1, 0};
                ::nanosleep(&pause, nullptr);
                continue;
            }
            bool again = false;
            std::string endpoint;
            for (auto& sub : subs) {
                const auto answer = describe(*sub, stop);
                if (!answer || answer->fixed.run_id != run) {
                    again = true;
                    break;
                }
                if (answer->fixed.status != static_cast<uint16_t>(describe_status::found)) {
                    say("the publisher no longer publishes " + sub->remote_name);
                    continue;
                }
                take_description(*sub, *answer);
                endpoint = reachable_data_endpoint(answer->data_endpoint, options.endpoint);
            }
            if (again || endpoint.empty()) continue;
            connect_data(endpoint);

            estimator.clear();
            probe_outcome outcome = probe_outcome::not_ours;
            for (int i = 0; i < 4 * options.probes_per_round && outcome != probe_outcome::other_run; ++i)
                outcome = probe_once(run, stop);
            if (outcome == probe_outcome::other_run || estimator.size() == 0) continue;
            const int64_t now = monotonic_ns();
            set_offset(now);
            next_round_ns = now + options.probe_interval.count() * MS_NS;
            probe_id = 0;

            if (run != run_id) begin_run(run);
            synced = true;
            return true;
        }
        return false;
    }

    void begin_run(uint64_t run) {
        if (run_id != 0) past_runs.push_back(run_id);
        for (auto& sub : subs) sub->run_started = false;
        {
            std::lock_guard lock(stats_mutex);
            run_id = run;
            ++runs;
        }
        say((runs == 1 ? "publisher run " : "new publisher run ") + hex(run) + ": offset " + millis(offset->offset_ns) +
            " +- " + millis(offset->uncertainty_ns));
    }

    void note_silence() {
        const int64_t now = monotonic_ns();
        if (last_answer_ns == 0) last_answer_ns = now;
        const bool silent = now - last_answer_ns > SILENCE_NS;
        if (silent && !silence_reported) say("the publisher at " + options.endpoint + " is not answering");
        if (!silent && silence_reported) say("the publisher at " + options.endpoint + " answers again");
        silence_reported = silent;
    }

    // --- the steady state -----------------------------------------------

    void send_probe() {
        probe_id = next_probe_id++;
        probe_t0 = monotonic_ns();
        const probe_request request{probe_id, probe_t0};
        if (!send_message(requests, {PROBE, bytes_of(request)})) {
            probe_id = 0;  // no connection: this round is over
            probes_left = 0;
        }
    }

    void keep_probing(int64_t now) {
        if (probe_id != 0 && now - probe_t0 > PROBE_TIMEOUT.count() * MS_NS) {
            probe_id = 0;  // unanswered: the next one of the round
            --probes_left;
        }
        if (probe_id == 0 && probes_left <= 0 && now >= next_round_ns) {
            probes_left = options.probes_per_round;
            next_round_ns = now + options.probe_interval.count() * MS_NS;
        }
        if (probe_id == 0 && probes_left > 0) send_probe();
    }

    void take_requests_reply(const frames& message, int64_t arrived) {
        if (message.empty() || message[0] != PROBE || probe_id == 0) return;  // late answers to other requests
        const probe_outcome outcome = take_probe_reply(message, {probe_id, probe_t0}, arrived, run_id);
        if (outcome == probe_outcome::not_ours) return;
        last_answer_ns = arrived;
        probe_id = 0;
        --probes_left;
        if (outcome == probe_outcome::other_run) synced = false;  // the publisher restarted
        if (outcome == probe_outcome::usable) set_offset(arrived);
    }

    // One data message. May end the synchronised state (a new run, or a
    // header that changed and could not be fetched for a new run), unless
    // the message is one that waited for the last synchronisation: its run
    // is then no run of this publisher.
    void take_data(frames& message, const std::atomic<bool>& stop, bool waited = false) {
        const uint32_t arrived_ms = timestamp_ms();
        std::string_view why;
        const auto data = read_data(message, why);
        if (!data) {
            rejected.fetch_add(1, std::memory_order_relaxed);
            return;
        }
        const data_envelope& e = data->envelope;
        subscription* sub = nullptr;
        for (auto& s : subs)
            if (s->remote_name == data->topic) sub = s.get();
        if (sub == nullptr || !sub->local) {
            rejected.fetch_add(1, std::memory_order_relaxed);
            return;
        }
        if (e.run_id != run_id) {
            if (std::find(past_runs.begin(), past_runs.end(), e.run_id) != past_runs.end()) return;  // queued before the restart
            if (waited) {
                rejected.fetch_add(1, std::memory_order_relaxed);
                return;
            }
            pending = std::move(message);
            synced = false;
            return;
        }
        if (e.header_generation > sub->header_generation) {
            const int64_t now = monotonic_ns();
            if (now >= sub->next_describe_ns) {
                sub->next_describe_ns = now + REQUEST_TIMEOUT.count() * MS_NS;
                const auto answer = describe(*sub, stop);
                if (answer && answer->fixed.run_id != run_id && !waited) {
                    pending = std::move(message);
                    synced = false;
                    return;
                }
                if (answer && answer->fixed.status == static_cast<uint16_t>(describe_status::found))
                    take_description(*sub, *answer);
            }
        }
        if (sub->run_started) {
            if (e.sequence <= sub->last_sequence) {
                rejected.fetch_add(1, std::memory_order_relaxed);  // PUB to SUB keeps order: no repeats
                return;
            }
            // A stream's numbers only grow: a sample numbered at or below
            // the last one written is a copy of one already written.
            if (e.sample_number != 0 && sub->last_number != 0 && e.sample_number <= sub->last_number) {
                rejected.fetch_add(1, std::memory_order_relaxed);
                sub->last_sequence = e.sequence;
                return;
            }
            const uint64_t dropped = e.sequence - sub->last_sequence - 1;
            sub->lost_in_transport.fetch_add(dropped, std::memory_order_relaxed);
            if (e.sample_number != 0 && sub->last_number != 0 && e.sample_number > sub->last_number)
                sub->lost.fetch_add(e.sample_number - sub->last_number - 1, std::memory_order_relaxed);
            else
                sub->lost.fetch_add(dropped, std::memory_order_relaxed);
        } else if (runs > 1) {
            // The first sample after a restart: what the stream wrote
            // meanwhile, when its numbers tell; else what this run sent
            // before we heard it.
            if (e.sample_number != 0 && sub->last_number != 0 && e.sample_number > sub->last_number)
                sub->lost.fetch_add(e.sample_number - sub->last_number - 1, std::memory_order_relaxed);
            else if (e.sample_number == 0)
                sub->lost.fetch_add(e.sequence - 1, std::memory_order_relaxed);
        }
        sub->run_started = true;
        sub->last_sequence = e.sequence;
        sub->last_number = e.sample_number;

        TSTREAMSAMPLE record;
        rebuild_record(data->payload, e.record_size, offset->offset_ns, arrived_ms, record);
        // Through the writer lock, like every writer of the stream.
        sub->local->write(&record, e.record_size);
        sub->written.fetch_add(1, std::memory_order_relaxed);
    }

    void run(const std::atomic<bool>& stop) {
        apply_common_options(requests);
        apply_common_options(data);
        // No queueing of requests for a publisher that is not there.
        requests.set(zmq::sockopt::immediate, 1);
        data.set(zmq::sockopt::rcvhwm, options.receive_high_water_mark);
        try {
            requests.connect(options.endpoint);
        } catch (const zmq::error_t& e) {
            throw bridge_error("cannot connect to " + options.endpoint + ": " + e.what());
        }
        int64_t next_second = monotonic_ns() + SECOND_NS;
        frames message;
        while (!stop.load(std::memory_order_relaxed)) {
            if (!synced) {
                if (!synchronise(stop)) break;
                if (pending) {
                    frames held = std::move(*pending);
                    pending.reset();
                    take_data(held, stop, true);
                    continue;
                }
            }
            int64_t now = monotonic_ns();
            keep_probing(now);
            note_silence();
            if (now >= next_second) {
                next_second += SECOND_NS;
                if (next_second < now) next_second = now + SECOND_NS;
                set_offset(now);
                if (options.on_second) options.on_second(snapshot());
            }
            zmq::pollitem_t items[] = {{requests.handle(), 0, ZMQ_POLLIN, 0}, {data.handle(), 0, ZMQ_POLLIN, 0}};
            const int64_t until = std::min(next_second, probe_id != 0 ? probe_t0 + PROBE_TIMEOUT.count() * MS_NS
                                                                      : std::max(next_round_ns, now));
            zmq::poll(items, 2, milliseconds(std::clamp<int64_t>((until - now) / MS_NS + 1, 0, LONGEST_POLL.count())));
            for (;;) {
                const received got = receive_message(requests, message);
                if (got == received::nothing) break;
                if (got == received::message) take_requests_reply(message, monotonic_ns());
                else rejected.fetch_add(1, std::memory_order_relaxed);
            }
            for (int n = 0; n < MESSAGES_PER_ROUND && synced; ++n) {
                const received got = receive_message(data, message);
                if (got == received::nothing) break;
                if (got == received::message) take_data(message, stop);
                else rejected.fetch_add(1, std::memory_order_relaxed);
            }
        }
    }
};

subscriber::subscriber(subscriber_options options) : state_(std::make_unique<state>(std::move(options))) {
    if (state_->options.endpoint.empty()) throw bridge_error("no publisher endpoint given");
    if (state_->options.probes_per_round < 1) state_->options.probes_per_round = 1;
}

subscriber::~subscriber() = default;

void subscriber::run(const std::atomic<bool>& stop) { state_->run(stop); }

subscriber_stats subscriber::stats() const { return state_->snapshot(); }

}  // namespace quorvel::bridge
