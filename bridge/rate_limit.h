// A bound on how often one peer is served: a bucket of BURST requests per
// peer (its routing id on a ROUTER socket: one connection), refilled at
// PER_SECOND; what comes beyond it is dropped unanswered by the caller, so
// that a flood costs little processor time whatever it sends, and another
// peer's flood never holds a peer back. An empty key is not limited. At
// most MOST_PEERS buckets are kept: beyond it the full ones (peers quiet
// long enough) are forgotten first.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>

namespace quorvel::bridge {

class rate_limit {
public:
    rate_limit(double per_second, double burst, size_t most_peers = 4096)
        : per_ns_(per_second / 1e9), burst_(burst), most_(most_peers) {}

    // Whether a request from PEER at NOW_NS is served.
    bool allow(std::string_view peer, int64_t now_ns);
    // Requests dropped since the start.
    uint64_t dropped() const { return dropped_; }
    size_t peers() const { return buckets_.size(); }  // buckets kept

private:
    struct bucket {
        double tokens;
        int64_t at_ns;
    };
    double per_ns_;
    double burst_;
    size_t most_;
    uint64_t dropped_ = 0;
    std::unordered_map<std::string, bucket> buckets_;
};

}  // namespace quorvel::bridge
