/*
 * Turns beacons into running subscribers, one thread for each endpoint. The loop in run is the
 * only code that touches the map of endpoints; the threads share just the stop flag and the say
 * callback, which is therefore called from several threads.
 */
#include "every_publisher.h"

#include <chrono>
#include <map>
#include <thread>

namespace quorvel::bridge {

// Works byte by byte: ".lab 1" becomes "_lab_1." and an empty name "_.". Different hosts can give
// the same prefix, as "a b" and "a_b" do.
std::string host_prefix(const std::string& host) {
    std::string out;
    for (const char c : host.substr(0, MAX_BEACON_HOST_BYTES)) {
        const bool kept = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                          c == '_' || c == '-';
        out.push_back(kept ? c : '_');
    }
    if (out.empty()) out = "_";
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
        // The short wait bounds how long a raised stop flag goes unnoticed.
        const auto heard = listener.next(std::chrono::milliseconds(100));
        if (!heard) continue;
        const std::string endpoint = heard->endpoint();
        if (subscribed.count(endpoint) != 0) continue;
        subscriber_options options = options_for_(*heard);
        options.endpoint = endpoint;
        auto r = std::make_unique<running>();
        try {
            r->sub = std::make_unique<subscriber>(std::move(options));
        } catch (const std::exception& e) {
            say_(endpoint + ": " + e.what());
            // The entry has no subscriber and no thread; it only marks the endpoint as seen, and
            // the joining loop skips it.
            subscribed[endpoint] = std::move(r);  // not again
            continue;
        }
        say_("subscribing to " + endpoint + " (host " + host_prefix(heard->said.host) + ")");
        subscriber* s = r->sub.get();
        // The raw pointer stays valid because the map keeps the subscriber until its thread is
        // joined.
        r->thread = std::thread([this, s, endpoint, &stop] {
            try {
                // An exception leaving a thread's function would end the whole process.
                s->run(stop);
            } catch (const std::exception& e) {
                say_(endpoint + ": " + e.what());
            }
        });
        subscribed[endpoint] = std::move(r);
    }
    for (auto& [endpoint, r] : subscribed)
        if (r->thread.joinable()) r->thread.join();
}

}  // namespace quorvel::bridge
