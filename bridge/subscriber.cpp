#include "subscriber.h"

#include <time.h>

#include <algorithm>
#include <deque>
#include <optional>
#include <utility>

#include <zmq.hpp>

#include "batch_delivery.h"
#include "bridge_error.h"
#include "clock_probing.h"
#include "curve_security.h"
#include "gap_count.h"
#include "held_messages.h"
#include "local_names.h"
#include "local_stream.h"
#include "messages.h"
#include "request_client.h"
#include "resume_state.h"
#include "stream_identity.h"
#include "uadrtl.h"
#include "zmq_frames.h"

namespace quorvel::bridge {

namespace {

using std::chrono::milliseconds;

constexpr milliseconds LONGEST_POLL{100};
// Samples taken in one go (a message counting as at least one) before probe
// replies get their turn: a long run of samples must not hold up a reply
// and so lengthen its round trip.
constexpr size_t SAMPLES_PER_ROUND = 4096;
// A header that changed is asked for at most this often.
constexpr int64_t DESCRIBE_INTERVAL_NS = 1'000'000'000;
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

// One stream taken from the publisher.
struct subscription {
    subscription(std::string remote, std::unique_ptr<sample_sink> into)
        : remote_name(std::move(remote)), topic(topic_of(remote_name)), sink(std::move(into)) {}
    std::string remote_name;
    uint64_t topic;
    std::unique_ptr<sample_sink> sink;  // where its samples go: a local stream unless options.make_sink says
    sample_sink& local = *sink;
    gap_counter gaps;
    resume_state resume;
    held_messages held;             // data messages held back while a resume is asked for
    bool positioned = false;        // where its samples start is settled for this process
    uint64_t written_run = 0;       // the run its last sample written (or counted missed) is of
    uint64_t described_file = 0;    // stream_key of the file its last description named; 0: unknown
    uint64_t written_file = 0;      // and of the file its last sample written is of
    uint64_t described_latest = 0;  // the publisher's newest number at the last description
    uint32_t header_generation = 0;
    int64_t next_describe_ns = 0;
    bool said_missing = false;       // that the publisher has no such stream (yet)
    bool said_full = false;          // that the publisher had no room for it, since the last sample
    bool said_replay_short = false;  // that a replay ended short of the live samples
    std::atomic<uint64_t> written{0};
    std::atomic<uint64_t> lost{0};
    std::atomic<uint64_t> lost_in_transport{0};
    std::atomic<uint64_t> replays{0};
};

}  // namespace

// Ties the parts together: learns the publisher's run and streams, keeps the
// local streams, the clock estimate and the data socket in step with it.
struct subscriber::state {
    explicit state(subscriber_options o)
        : options(std::move(o)),
          requests(
              context, options.endpoint, [this](const std::string& l) { say(l); }, rejected),
          clock(options.probe_interval, options.probes_per_round, rejected) {}

    subscriber_options options;
    local_naming naming{options.local_name, options.local_prefix, options.local_directory};
    std::atomic<uint64_t> rejected{0};
    zmq::context_t context{1};
    request_client requests;
    clock_prober clock;
    zmq::socket_t data{context, zmq::socket_type::dealer};
    frames subscription_message;  // reused for each subscription sent
    frames resume_message;        // and each resume
    int64_t next_renewal_ns = 0;
    std::string data_endpoint;  // what the data socket is connected to
    std::vector<std::unique_ptr<subscription>> subs;
    std::vector<uint64_t> past_runs;
    std::vector<std::string> refused;  // remote streams not taken, each said once
    uint64_t unpublished_run = 0;      // a run seen without the stream asked for
    std::string publisher_clock;       // the publisher machine's boot id, from its last description
    bool said_beyond_range = false;    // that its clock runs further off than clocks should
    bool synced = false;
    std::optional<frames> pending;  // a data message that waits for the next synchronisation
    data_message batch;             // the data message being taken, its room kept

    mutable std::mutex stats_mutex;  // guards growing subs, and the copies below, for stats()
    uint64_t run_id = 0;
    uint64_t runs = 0;
    std::optional<offset_estimate> shown_offset;
    applied_offset shown_applied;
    int64_t shown_at_ns = 0;

    void say(const std::string& line) const {
        if (options.on_event) options.on_event(line);
    }

    subscriber_stats snapshot() const {
        subscriber_stats s;
        s.rejected = rejected.load(std::memory_order_relaxed);
        std::lock_guard lock(stats_mutex);
        s.run_id = run_id;
        s.runs = runs;
        if (shown_offset) {
            s.offset_known = true;
            s.offset_ns = shown_applied.offset_ns;
            s.uncertainty_ns = shown_applied.uncertainty_ns;
            s.round_trip_ns = shown_offset->round_trip_ns;
            s.offset_at_ns = shown_at_ns;
            s.estimate = *shown_offset;
        }
        for (const auto& sub : subs)
            s.streams.push_back({sub->remote_name, sub->local.name(), sub->written.load(std::memory_order_relaxed),
                                 sub->lost.load(std::memory_order_relaxed),
                                 sub->lost_in_transport.load(std::memory_order_relaxed),
                                 sub->replays.load(std::memory_order_relaxed)});
        return s;
    }

    // After each update of the clock: a new epoch restarts every stream's
    // stamps, and is said.
    void show_offset() {
        const applied_offset& a = clock.applied();
        if (clock.offset() && a.stepped) {
            for (auto& sub : subs) sub->local.restart_stamps();
            if (a.epoch > 1)
                say("clock epoch " + std::to_string(a.epoch) + ": the publisher's clock jumped, stamps step by " +
                    millis(a.step_ns) + " (offset " + millis(a.offset_ns) + " +- " + millis(a.uncertainty_ns) + ")");
        }
        if (clock.offset() && clock.offset()->beyond_range && !std::exchange(said_beyond_range, true)) {
            char rate[64];
            std::snprintf(rate, sizeof rate, "%+.0f ppm", clock.offset()->rate * 1e6);
            say("warning: the publisher's clock runs about " + std::string(rate) +
                " from ours, beyond the 500 ppm two sound clocks keep: the estimate goes on within " +
                std::to_string(static_cast<int>(offset_estimator::WIDE_RATE * 1e6)) +
                " ppm, its bound allowing for it (look at that machine's clock)");
        }
        std::lock_guard lock(stats_mutex);
        shown_offset = clock.offset();
        shown_applied = a;
        shown_at_ns = clock.updated_at_ns();
    }

    void report_clock(uint64_t run) const {
        if (options.on_clock && clock.offset()) options.on_clock({run, clock.updated_at_ns(), *clock.offset()});
    }

    void take_description(subscription& sub, const describe_answer& answer) {
        sub.local.take_description(sub.remote_name, answer, [this](const std::string& l) { say(l); });
        sub.header_generation = answer.fixed.header_generation;
        sub.described_file = stream_key({answer.boot_id, answer.fixed.device, answer.fixed.inode});
        publisher_clock = answer.boot_id;
        sub.described_latest = answer.fixed.latest_number;
        sub.gaps.set_ring(answer.fixed.node_count);
    }

    // Where SUB's samples start, once a process: after the sample its local
    // stream keeps as the last one written, when that is of this run or of
    // the file this run reads (a publisher restarted too) and no newer than
    // the publisher's newest; else after the newest, the samples before it
    // counted lost (a late join), unless from_now.
    void position(subscription& sub) {
        if (sub.positioned) return;
        sub.positioned = true;
        const uint64_t latest = sub.described_latest;
        if (options.from_now || latest == 0) return;
        const std::optional<kept_position> kept = sub.local.kept();
        uint64_t missed = samples_between(1, next_sample_number(latest));
        if (kept && kept->last_number <= latest) {
            const bool same_file = kept->file_key != 0 && kept->file_key == sub.described_file;
            if (kept->run_id == run_id || same_file) {
                // Asked for from there as samples of the run and file they came from.
                sub.gaps.continue_from(kept->last_number);
                sub.written_run = kept->run_id;
                sub.written_file = same_file ? kept->file_key : sub.described_file;
                say("resuming " + sub.local.name() + " after sample " + std::to_string(kept->last_number) + " of " +
                    sub.remote_name + (kept->run_id == run_id ? "" : ", of an earlier publisher run of its file"));
                return;
            }
            // Another run of a file not known to be the same: its numbers
            // tell what was written since, never resumed. Another file's
            // numbers tell nothing: a late join.
            if (kept->file_key == 0 || sub.described_file == 0)
                missed = samples_between(next_sample_number(kept->last_number), next_sample_number(latest));
        } else if (kept) {
            say("the position kept in " + sub.local.name() + " (sample " + std::to_string(kept->last_number) +
                ") is beyond the publisher's newest (" + std::to_string(latest) + "): not resumed from");
        }
        sub.gaps.continue_from(latest);
        sub.written_run = run_id;
        sub.written_file = sub.described_file;
        sub.lost.fetch_add(missed, std::memory_order_relaxed);
        if (missed > 0)
            say(sub.remote_name + ": " + std::to_string(missed) +
                " samples written before this subscriber joined, counted lost");
    }

    // Asks the publisher for SUB's samples from the next one it lacks; false
    // when there is nothing to go by or it asked too lately (FORCE: unless
    // an ask is under way).
    bool ask_resume(subscription& sub, int64_t now, bool force = false) {
        // Of the run its samples came from, or of the file they came from
        // (a publisher restarted on the same stream reads the same ring);
        // another file's numbers start afresh.
        const uint64_t next = sub.gaps.next_number();
        const bool same_file = sub.written_file != 0 && sub.written_file == sub.described_file;
        if (next == 0 || run_id == 0 || sub.written_run == 0 || (sub.written_run != run_id && !same_file) ||
            !sub.resume.may_ask(now, force))
            return false;
        resume_request r{};
        r.resume_id = sub.resume.ask(now);
        r.topic = sub.topic;
        r.run_id = sub.written_run;
        r.next_number = next;
        r.file_key = sub.written_file;
        write_resume_request(resume_message, r);
        // Dropped when the queue is full: the wait for its marker ends, and the next gap asks again.
        send_message(data, resume_message);
        return true;
    }

    // The data held back for SUB, taken as they came, in order.
    void take_held(subscription& sub, const std::atomic<bool>& stop) {
        std::deque<frames> held = sub.held.take();
        for (frames& message : held) take_data(message, stop);
    }

    // A publisher's marker on the data socket, answering a resume.
    void take_marker(const frames& message, const std::atomic<bool>& stop) {
        std::string_view why;
        const auto marker = read_resume_marker(message, why);
        subscription* sub = nullptr;
        if (marker)
            for (auto& s : subs)
                if (s->topic == marker->topic) sub = s.get();
        if (!marker || sub == nullptr || marker->run_id != run_id) {
            rejected.fetch_add(1, std::memory_order_relaxed);
            return;
        }
        const auto status = static_cast<resume_status>(marker->status);
        // A subscription refused for want of room: said, once until samples come again.
        if (marker->resume_id == 0 && status == resume_status::not_subscribed) {
            if (!std::exchange(sub->said_full, true))
                say("publisher full: the publisher at " + options.endpoint + " has no room for this subscriber of " +
                    sub->remote_name + " now; asking again");
            return;
        }
        if (!sub->resume.take_marker(marker->resume_id, status, monotonic_ns())) return;
        // Replaying: the replay brings what was held again. Else it is what
        // there is, and came before the marker.
        if (status == resume_status::replaying) {
            sub->held.clear();
            sub->replays.fetch_add(1, std::memory_order_relaxed);
        } else {
            take_held(*sub, stop);
            // Taking them may have dropped a stream that cannot be fed.
            const auto still =
                std::find_if(subs.begin(), subs.end(), [&](const auto& s) { return s->topic == marker->topic; });
            if (still == subs.end()) return;
            sub = still->get();
        }
        sub->gaps.rebase_sequence(marker->next_sequence);
        // Live from here: what went out before the marker and did not come
        // (a replay the stream outran ends short of it) never comes.
        if (status == resume_status::live) {
            const uint64_t missed = sub->gaps.pass_to(marker->next_number, monotonic_ns());
            sub->lost.fetch_add(missed, std::memory_order_relaxed);
            if (missed != 0 && !std::exchange(sub->said_replay_short, true))
                say("the replay of " + sub->remote_name + " ended " + std::to_string(missed) +
                    " samples short of the live ones (the stream outran it): counted lost (said once)");
        }
        if (status == resume_status::too_many || status == resume_status::not_subscribed)
            say("the publisher did not resume " + sub->remote_name +
                (status == resume_status::too_many ? " (asked too often)"
                                                   : " (publisher full: no room for this subscriber)") +
                ": what is missing counts as lost");
    }

    // Drops SUB, which cannot be fed for WHY, and says so; throws bridge_error
    // when it was the only stream, so that a subscriber never runs on with nothing.
    void refuse(const subscription& sub, const std::string& why) {
        if (subs.size() == 1 || !options.stream.empty() || !options.local_name.empty()) throw bridge_error(why);
        say(why + "; going on with the other streams");
        refused.push_back(sub.remote_name);
        write_subscription(subscription_message, false, {sub.topic});
        send_message(data, subscription_message);
        {
            std::lock_guard lock(stats_mutex);
            subs.erase(std::find_if(subs.begin(), subs.end(), [&](const auto& s) { return s.get() == &sub; }));
        }
        subscribe();
    }

    // Subscribes to every stream taken, again: the publisher lets a
    // subscription lapse that is not renewed.
    void subscribe() {
        std::vector<uint64_t> topics;
        for (const auto& sub : subs) topics.push_back(sub->topic);
        next_renewal_ns = monotonic_ns() + SUBSCRIPTION_RENEW_NS;
        if (topics.empty()) return;
        write_subscription(subscription_message, true, topics);
        // Dropped when the queue is full: the next renewal goes.
        send_message(data, subscription_message);
    }

    // False when ENDPOINT, as the publisher described it, cannot be connected to.
    bool connect_data(const std::string& endpoint) {
        if (endpoint == data_endpoint) return true;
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
            rejected.fetch_add(1, std::memory_order_relaxed);
            say("cannot connect to the data socket the publisher names, " + endpoint + ": " + e.what());
            data_endpoint.clear();
            return false;
        }
        data_endpoint = endpoint;
        return true;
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
        if (!naming.as.empty() && wanted.size() != 1)
            throw bridge_error("a local name needs a single stream; the publisher has " +
                               std::to_string(wanted.size()) + ": choose one");
        for (const std::string& name : wanted) {
            const bool known =
                std::any_of(subs.begin(), subs.end(), [&](const auto& s) { return s->remote_name == name; });
            if (known || std::find(refused.begin(), refused.end(), name) != refused.end()) continue;
            std::string why;
            const auto local = local_name_for(naming, name, why);
            if (!local) {
                // The one stream asked for: nothing to go on with.
                if (!options.stream.empty()) throw bridge_error(why);
                say(why);
                refused.push_back(name);
                continue;
            }
            auto sub = std::make_unique<subscription>(
                name, options.make_sink ? options.make_sink(name, *local, options.endpoint)
                                        : std::make_unique<local_stream>(*local, options.endpoint));
            std::lock_guard lock(stats_mutex);
            subs.push_back(std::move(sub));
        }
        return true;
    }

    // Learns the publisher's run, describes every stream, connects for data
    // and estimates the offset. Keeps trying until it has done all of it or
    // STOP is set (false).
    bool synchronise(const std::atomic<bool>& stop) {
        while (!stop.load(std::memory_order_relaxed)) {
            requests.note_silence();
            const auto published = requests.streams(stop);
            if (!published) continue;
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
            for (size_t i = 0; i < subs.size(); ++i) {
                subscription* sub = subs[i].get();
                const auto answer = requests.describe(sub->remote_name, stop);
                if (!answer || answer->fixed.run_id != run) {
                    again = true;
                    break;
                }
                endpoint = reachable_data_endpoint(answer->data_endpoint, options.endpoint);
                // Subscribed all the same: its first sample is described when it comes.
                if (answer->fixed.status != static_cast<uint16_t>(describe_status::found)) {
                    if (!std::exchange(sub->said_missing, true))
                        say("the publisher has no stream " + sub->remote_name + " now; waiting for it");
                    continue;
                }
                sub->said_missing = false;
                try {
                    take_description(*sub, *answer);
                } catch (const bridge_error& e) {
                    refuse(*sub, e.what());
                    --i;
                    continue;
                }
            }
            if (again || endpoint.empty()) continue;
            if (!connect_data(endpoint)) {
                const timespec pause{1, 0};
                ::nanosleep(&pause, nullptr);
                continue;
            }
            subscribe();

            if (clock.first_estimate(requests, run, publisher_clock, stop) != probe_outcome::usable) continue;
            show_offset();
            report_clock(run);
            if (run != run_id) begin_run(run);
            // From where each stream goes on: asked for at once, so that
            // what was written meanwhile comes before the live samples.
            const int64_t now = monotonic_ns();
            for (auto& sub : subs) {
                position(*sub);
                ask_resume(*sub, now, true);
            }
            synced = true;
            return true;
        }
        return false;
    }

    void begin_run(uint64_t run) {
        if (run_id != 0) past_runs.push_back(run_id);
        for (auto& sub : subs) sub->gaps.new_run();
        {
            std::lock_guard lock(stats_mutex);
            run_id = run;
            ++runs;
        }
        say((runs == 1 ? "publisher run " : "new publisher run ") + hex(run) + ": offset " +
            millis(clock.applied().offset_ns) + " +- " + millis(clock.applied().uncertainty_ns) +
            " (provisional, from the first probe)");
    }

    void take_requests_reply(const frames& message, int64_t arrived) {
        const probe_outcome outcome = clock.take_reply(message, arrived, run_id);
        if (outcome == probe_outcome::not_ours) return;
        requests.answered(arrived);
        if (outcome == probe_outcome::other_run) synced = false;  // the publisher restarted
        if (outcome == probe_outcome::usable) {
            show_offset();
            report_clock(run_id);
        }
    }

    // The stream a data message is of; nothing (counted rejected) when no
    // stream taken has its topic.
    subscription* route(uint64_t topic) {
        subscription* sub = nullptr;
        for (auto& s : subs)
            if (s->topic == topic) sub = s.get();
        if (sub == nullptr) rejected.fetch_add(1, std::memory_order_relaxed);
        return sub;
    }

    // Keeps MESSAGE for the next synchronisation, which it calls for.
    void wait_for_synchronisation(frames& message) {
        pending = std::move(message);
        synced = false;
    }

    // Whether MESSAGE, of run RUN, is of the run taken (true), or is dropped
    // or kept for the next synchronisation (false; see take_data).
    bool of_this_run(frames& message, uint64_t run, bool waited) {
        if (run == run_id) return true;
        if (std::find(past_runs.begin(), past_runs.end(), run) != past_runs.end())
            return false;  // queued before the restart
        if (waited)
            rejected.fetch_add(1, std::memory_order_relaxed);
        else
            wait_for_synchronisation(message);
        return false;
    }

    // A stream that came to be after the last synchronisation, or a new
    // header (GENERATION): described again, at most once an interval. False
    // when MESSAGE is not to be taken now: kept for a synchronisation, or
    // its stream refused.
    bool describe_again(subscription& sub, uint32_t generation, frames& message, const std::atomic<bool>& stop,
                        bool waited) {
        if (sub.local.is_open() && generation <= sub.header_generation) return true;
        const int64_t now = monotonic_ns();
        if (now < sub.next_describe_ns) return true;
        sub.next_describe_ns = now + DESCRIBE_INTERVAL_NS;
        const auto answer = requests.describe(sub.remote_name, stop);
        if (answer && answer->fixed.run_id != run_id && !waited) {
            wait_for_synchronisation(message);
            return false;
        }
        if (answer && answer->fixed.status == static_cast<uint16_t>(describe_status::found)) {
            sub.said_missing = false;
            try {
                take_description(sub, *answer);
            } catch (const bridge_error& error) {
                refuse(sub, error.what());
                return false;
            }
        }
        return true;
    }

    // Asks for a gap before MESSAGE (its first sample FIRST_NUMBER) and
    // holds MESSAGE back while an ask waits for its marker. True when
    // MESSAGE was taken care of here (held, or taken after what was held).
    bool hold(subscription& sub, uint64_t first_number, frames& message, int64_t arrived_ns,
              const std::atomic<bool>& stop) {
        // A gap the publisher's ring may still hold, before this message
        // (one within a message is what the publisher's own reader missed):
        // asked for, this message with it.
        const uint64_t next = sub.gaps.next_number();
        if (first_number != 0 && next != 0 && first_number > next && sub.held.empty() &&
            !sub.resume.replaying(arrived_ns))
            ask_resume(sub, arrived_ns);
        if (sub.resume.replaying(arrived_ns)) sub.resume.replay_goes_on(arrived_ns);
        // Asked for again: held back until the marker says what it is.
        if (sub.resume.holds_data(arrived_ns)) {
            if (sub.held.hold(message)) return true;
            sub.resume.give_up();
        }
        if (!sub.held.empty()) {
            // The wait is over: what was held first, then this.
            sub.resume.give_up();
            sub.held.append(std::move(message));
            take_held(sub, stop);
            return true;
        }
        return false;
    }

    // Writes the samples of the message in batch, arrived then, into SUB.
    void write(subscription& sub, uint32_t arrived_ms, int64_t arrived_ns) {
        clock.update(monotonic_ns());
        show_offset();
        const delivery_counts c =
            deliver_batch(batch, {sub.remote_name, sub.gaps, sub.local, sub.described_file}, clock, runs > 1,
                          arrived_ms, arrived_ns, [this](const std::string& l) { say(l); });
        // Each sample a peer sent that is refused counts, as a refused message does.
        if (c.refused != 0) rejected.fetch_add(c.refused, std::memory_order_relaxed);
        sub.lost_in_transport.fetch_add(c.lost_in_transport, std::memory_order_relaxed);
        sub.lost.fetch_add(c.lost, std::memory_order_relaxed);
        sub.written.fetch_add(c.written, std::memory_order_relaxed);
        if (c.written != 0) {
            sub.said_full = false;
            sub.written_run = batch.envelope.run_id;
            sub.written_file = sub.described_file;
        }
    }

    // One data message. May end the synchronised state (a new run, or a
    // header that changed and could not be fetched for a new run), unless
    // the message is one that waited for the last synchronisation: its run
    // is then no run of this publisher. Returns the samples it carried.
    size_t take_data(frames& message, const std::atomic<bool>& stop, bool waited = false) {
        const uint32_t arrived_ms = timestamp_ms();
        const int64_t arrived_ns = monotonic_ns();
        std::string_view why;
        if (!read_data(message, batch, why)) {
            rejected.fetch_add(1, std::memory_order_relaxed);
            return 0;
        }
        subscription* sub = route(batch.topic);
        if (sub == nullptr || !of_this_run(message, batch.envelope.run_id, waited) ||
            !describe_again(*sub, batch.envelope.header_generation, message, stop, waited))
            return 0;
        if (!sub->local.is_open()) {
            rejected.fetch_add(1, std::memory_order_relaxed);
            return 0;
        }
        const size_t carried = batch.samples.size();
        const uint64_t first_number = batch.samples.empty() ? 0 : batch.samples[0].entry.sample_number;
        if (hold(*sub, first_number, message, arrived_ns, stop)) return carried;
        write(*sub, arrived_ms, arrived_ns);
        return carried;
    }

    void run(const std::atomic<bool>& stop) {
        apply_common_options(data);
        data.set(zmq::sockopt::rcvhwm, options.receive_high_water_mark);
        if (options.curve) {
            make_curve_client(data, *options.curve, options.server_key);
            make_curve_client(requests.socket(), *options.curve, options.server_key);
        }
        requests.connect();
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
            const int64_t now = monotonic_ns();
            if (now >= next_renewal_ns) subscribe();
            clock.keep_probing(requests, now);
            requests.note_silence();
            // Markers that did not come: what was held is taken as it came
            // (by index: taking it may drop a stream that cannot be fed).
            for (size_t i = 0; i < subs.size(); ++i) {
                subscription& sub = *subs[i];
                if (!sub.held.empty() && !sub.resume.holds_data(now)) {
                    sub.resume.give_up();
                    take_held(sub, stop);
                }
            }
            // Back after an outage: whatever was written meanwhile is asked for.
            if (requests.answers_again())
                for (auto& sub : subs) ask_resume(*sub, now, true);
            if (now >= next_second) {
                next_second += SECOND_NS;
                if (next_second < now) next_second = now + SECOND_NS;
                clock.update(now);
                show_offset();
                if (options.on_second) options.on_second(snapshot());
            }
            zmq::pollitem_t items[] = {{requests.socket().handle(), 0, ZMQ_POLLIN, 0},
                                       {data.handle(), 0, ZMQ_POLLIN, 0}};
            const int64_t until = std::min({next_second, clock.next_due_ns(now), next_renewal_ns});
            zmq::poll(items, 2, milliseconds(std::clamp<int64_t>((until - now) / MS_NS + 1, 0, LONGEST_POLL.count())));
            while (requests.receive(message)) take_requests_reply(message, monotonic_ns());
            for (size_t samples = 0; samples < SAMPLES_PER_ROUND && synced;) {
                const received got = receive_message(data, message);
                if (got == received::nothing) break;
                if (got == received::message && !message.empty() && message[0] == RESUMED) {
                    take_marker(message, stop);
                    ++samples;
                } else if (got == received::message) {
                    samples += std::max<size_t>(take_data(message, stop), 1);
                } else {
                    rejected.fetch_add(1, std::memory_order_relaxed);
                    ++samples;
                }
            }
        }
    }
};

subscriber::subscriber(subscriber_options options) {
    if (options.endpoint.empty()) throw bridge_error("no publisher endpoint given");
    if (options.curve.has_value() != !options.server_key.empty())
        throw bridge_error(
            "CURVE needs both this subscriber's key (--curve-secret) and the publisher's (--server-key)");
    state_ = std::make_unique<state>(std::move(options));
}

subscriber::~subscriber() = default;

void subscriber::run(const std::atomic<bool>& stop) { state_->run(stop); }

subscriber_stats subscriber::stats() const { return state_->snapshot(); }

}  // namespace quorvel::bridge
