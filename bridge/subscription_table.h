// Who receives which stream: the publisher's table of subscriptions, kept
// by our own code so that its size is ours to bound, whatever peers send.
// A peer subscribes to published topics only, renews its subscriptions
// (every SUBSCRIPTION_RENEW_NS) or they lapse (after SUBSCRIPTION_LAPSE_NS).
// At most MAX_PER_ADDRESS peers of one network address are subscribed at
// once (peers without an address, such as local ones over ipc, count in the
// total only), and at most MAX_PEERS in all: a new peer then takes the place
// of the least recently renewed unauthenticated one, so that peers that
// squat cannot keep a newcomer out; authenticated peers (CURVE) keep theirs,
// and a newcomer is refused when they hold every place.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::bridge {

class subscription_table {
public:
    static constexpr size_t MAX_PEERS = 256;
    static constexpr size_t MAX_PER_ADDRESS = 32;

    // The topics of the published streams; no other is taken.
    explicit subscription_table(std::vector<uint64_t> published);

    enum class outcome { taken, unpublished, too_many_peers, address_full };
    // PEER (its routing id), connected from ADDRESS (empty: none known),
    // AUTHENTICATED or not, subscribes to TOPIC, or renews it, at NOW_NS.
    outcome subscribe(std::string_view peer, uint64_t topic, int64_t now_ns, std::string_view address = {},
                      bool authenticated = false);
    void unsubscribe(std::string_view peer, uint64_t topic);
    // Drops what was not renewed in time; true when anything went.
    bool lapse(int64_t now_ns);

    // The peers subscribed to the published topic at INDEX (of the
    // constructor's list), in no particular order.
    const std::vector<std::string>& peers_of(size_t index) const { return by_topic_[index]; }
    size_t peers() const { return peers_.size(); }
    // Peers that lost their place to a newcomer, since the start.
    uint64_t displaced() const { return displaced_; }

private:
    void rebuild();

    struct peer {
        std::vector<int64_t> renewed_ns;  // per published topic; 0: not subscribed
        std::string address;
        bool authenticated = false;
        int64_t last_renewed_ns = 0;
    };
    // Makes room for one more peer: false when every place is an authenticated peer's.
    bool displace_one();
    std::vector<uint64_t> published_;
    uint64_t displaced_ = 0;
    std::map<std::string, peer, std::less<>> peers_;
    std::vector<std::vector<std::string>> by_topic_;
};

}  // namespace quorvel::bridge
