/*
 * Listens for beacons and runs one subscriber, on its own thread, for each distinct endpoint
 * heard, until the stop flag is set. Unless the caller supplies its own sink factory, each remote
 * stream is fed into a named_feed, which claims a local name on its first description and then
 * passes everything on to a local_stream. The feeds share one name registry, so two publishers
 * cannot feed the same local name. The registry belongs to every_publisher and so outlives the
 * subscribers, which are local to run.
 */
#include "every_publisher.h"

#include <chrono>
#include <map>
#include <thread>

#include "bridge_error.h"
#include "local_stream.h"

namespace quorvel::bridge {

namespace {

// Who feeds a local stream, as the publisher's description tells it (see
// local_name_registry): never the host name its beacon announced.
std::string owner_of(const describe_answer& answer, const std::string& server_key, const std::string& origin) {
    // Without a key, boot id b1, device 5 and inode 42 give "boot b1 file 5:42"; with server key K
    // the same file gives "key K boot b1 file 5:42", a different owner.
    std::string owner = server_key.empty() ? "" : "key " + server_key + " ";
    // A machine that does not tell its boot id is told apart by where it answers.
    owner += answer.boot_id.empty() ? "at " + origin : "boot " + answer.boot_id;
    return owner + " file " + std::to_string(answer.fixed.device) + ":" + std::to_string(answer.fixed.inode);
}

// A local stream whose name is settled on the first description: the name
// chosen for its remote stream when no other publisher's stream holds it,
// else that name with its owner's tag.
class named_feed final : public sample_sink {
public:
    named_feed(std::string remote_name, std::string wanted, std::string origin, std::string server_key,
               local_name_registry& names)
        : remote_name_(std::move(remote_name)),
          name_(std::move(wanted)),
          origin_(std::move(origin)),
          server_key_(std::move(server_key)),
          names_(names) {}
    ~named_feed() override {
        // owner_ is set only once a claim has been kept, so a feed that never got a description
        // releases nothing.
        if (!owner_.empty()) names_.release(name_, owner_);
    }

    const std::string& name() const override { return name_; }
    bool is_open() const override { return stream_ != nullptr && stream_->is_open(); }

    void take_description(const std::string& remote_name, const describe_answer& answer,
                          const std::function<void(const std::string&)>& say) override {
        // Only the first successful description settles the name; later ones go straight to the
        // stream, which keeps it.
        if (stream_ == nullptr) {
            const std::string owner = owner_of(answer, server_key_, origin_);
            // The last path component, with either separator: "/data/run1" gives "run1", and a
            // name without one is used whole.
            const size_t slash = remote_name_.find_last_of("/\\");
            const std::string base = slash == std::string::npos ? remote_name_ : remote_name_.substr(slash + 1);
            const auto local = names_.claim(name_, base, owner);
            if (!local)
                throw bridge_error("refusing the remote stream " + remote_name_ + " of " + origin_ + ": " + name_ +
                                   " is fed from another publisher's stream, and no other local name is free for it");
            if (*local != name_)
                say(name_ + " is fed from another publisher's stream; " + remote_name_ + " of " + origin_ +
                    " goes to " + *local);
            auto stream = std::make_unique<local_stream>(*local, origin_);
            try {
                stream->take_description(remote_name, answer, say);
            } catch (...) {
                // owner_ is still empty here, so the destructor would not give this claim back and
                // the name would stay taken.
                names_.release(*local, owner);
                throw;
            }
            // Set only after the stream took the description: a failed first one leaves the feed
            // without a stream, and the next call claims again.
            name_ = *local;
            owner_ = owner;
            stream_ = std::move(stream);
            return;
        }
        stream_->take_description(remote_name, answer, say);
    }
    // Needs a description taken first, as there is no stream before that.
    void write(const received_sample& sample) override { stream_->write(sample); }
    void restart_stamps() override {
        if (stream_ != nullptr) stream_->restart_stamps();
    }
    std::optional<kept_position> kept() const override { return stream_ != nullptr ? stream_->kept() : std::nullopt; }

private:
    std::string remote_name_, name_, origin_, server_key_;
    local_name_registry& names_;
    std::string owner_;  // once the name is claimed
    std::unique_ptr<local_stream> stream_;
};

}  // namespace

std::string host_prefix(const std::string& host) {
    std::string out;
    // Cut before mapping, and each byte becomes exactly one, so the length limit holds: "lab pc/1"
    // gives "lab_pc_1.", and a two-byte UTF-8 letter gives "__".
    for (const char c : host.substr(0, MAX_BEACON_HOST_BYTES)) {
        const bool kept = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                          c == '_' || c == '-';
        out.push_back(kept ? c : '_');
    }
    if (out.empty()) out.push_back('_');
    // An empty host ends as "_." and "../x" as "_._x.", so the prefix neither starts with a dot
    // nor holds a slash.
    if (out.front() == '.') out.front() = '_';
    return out + ".";
}

every_publisher::every_publisher(std::function<subscriber_options(const heard_publisher&)> options_for,
                                 std::function<void(const std::string&)> say, uint16_t beacon_port)
    : options_for_(std::move(options_for)), say_(std::move(say)), beacon_port_(beacon_port) {}

void every_publisher::run(const std::atomic<bool>& stop) {
    beacon_listener listener(beacon_port_);
    // One subscriber per endpoint, on a thread of its own; all stopped at the end.
    struct running {
        std::unique_ptr<subscriber> sub;
        std::thread thread;
    };
    std::map<std::string, std::unique_ptr<running>> subscribed;
    while (!stop.load(std::memory_order_relaxed)) {
        // The short wait bounds how long a set stop flag goes unnoticed when no beacons arrive.
        const auto heard = listener.next(std::chrono::milliseconds(100));
        if (!heard) continue;
        const std::string endpoint = heard->endpoint();
        if (subscribed.count(endpoint) != 0) continue;
        subscriber_options options = options_for_(*heard);
        options.endpoint = endpoint;
        if (!options.make_sink) {
            // The key is copied into the closure because options is moved into the subscriber
            // below.
            options.make_sink = [this, key = options.server_key](const std::string& remote, const std::string& local,
                                                                 const std::string& origin) {
                return std::make_unique<named_feed>(remote, local, origin, key, names_);
            };
        }
        auto r = std::make_unique<running>();
        try {
            r->sub = std::make_unique<subscriber>(std::move(options));
        } catch (const std::exception& e) {
            say_(endpoint + ": " + e.what());
            // The entry has no subscriber and no thread; it only holds the endpoint's place, so
            // repeated beacons do not retry and report the same failure.
            subscribed[endpoint] = std::move(r);  // not again
            continue;
        }
        say_("subscribing to " + endpoint + " (host " + host_prefix(heard->said.host) + ")");
        // The subscriber stays at this address when r moves into the map, so the pointer holds
        // until the join at the end.
        subscriber* s = r->sub.get();
        // say_ is called from these threads as well as from the listening loop, so it must bear
        // concurrent calls. An exception leaving the thread would end the process, hence the
        // catch; the endpoint stays in the map and is not subscribed to again.
        r->thread = std::thread([this, s, endpoint, &stop] {
            try {
                s->run(stop);
            } catch (const std::exception& e) {
                say_(endpoint + ": " + e.what());
            }
        });
        subscribed[endpoint] = std::move(r);
    }
    // The threads watch the same stop flag. They must be joined before the map goes, since
    // destroying a joinable std::thread terminates the process and they still use their
    // subscribers.
    for (auto& [endpoint, r] : subscribed)
        if (r->thread.joinable()) r->thread.join();
}

}  // namespace quorvel::bridge
