// Who receives which stream: the publisher's table of subscriptions, kept
// by our own code so that its size is ours to bound, whatever peers send.
// A peer subscribes to published topics only, renews its subscriptions
// (every SUBSCRIPTION_RENEW_NS) or they lapse (after SUBSCRIPTION_LAPSE_NS),
// and at most MAX_PEERS peers are subscribed at once.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::bridge {

class subscription_table {
public:
    static constexpr size_t MAX_PEERS = 64;

    // The topics of the published streams; no other is taken.
    explicit subscription_table(std::vector<uint64_t> published);

    enum class outcome { taken, unpublished, too_many_peers };
    // PEER (its routing id) subscribes to TOPIC, or renews it, at NOW_NS.
    outcome subscribe(std::string_view peer, uint64_t topic, int64_t now_ns);
    void unsubscribe(std::string_view peer, uint64_t topic);
    // Drops what was not renewed in time; true when anything went.
    bool lapse(int64_t now_ns);

    // The peers subscribed to the published topic at INDEX (of the
    // constructor's list), in no particular order.
    const std::vector<std::string>& peers_of(size_t index) const { return by_topic_[index]; }
    size_t peers() const { return peers_.size(); }

private:
    void rebuild();

    struct peer {
        std::vector<int64_t> renewed_ns;  // per published topic; 0: not subscribed
    };
    std::vector<uint64_t> published_;
    std::map<std::string, peer, std::less<>> peers_;
    std::vector<std::vector<std::string>> by_topic_;
};

}  // namespace quorvel::bridge
