#include "rate_limit.h"

#include <algorithm>
#include <iterator>

namespace quorvel::bridge {

bool rate_limit::allow(std::string_view peer, int64_t now_ns) {
    if (peer.empty()) return true;
    auto it = buckets_.find(std::string(peer));
    if (it == buckets_.end()) {
        if (buckets_.size() >= most_) {
            // Forget the peers whose buckets have filled again; if none
            // has, all of them: memory stays bounded either way.
            for (auto b = buckets_.begin(); b != buckets_.end();)
                b = b->second.tokens + static_cast<double>(now_ns - b->second.at_ns) * per_ns_ >= burst_
                        ? buckets_.erase(b)
                        : std::next(b);
            if (buckets_.size() >= most_) buckets_.clear();
        }
        it = buckets_.emplace(std::string(peer), bucket{burst_, now_ns}).first;
    }
    bucket& b = it->second;
    b.tokens = std::min(burst_, b.tokens + static_cast<double>(std::max<int64_t>(0, now_ns - b.at_ns)) * per_ns_);
    b.at_ns = now_ns;
    if (b.tokens < 1) {
        ++dropped_;
        return false;
    }
    b.tokens -= 1;
    return true;
}

}  // namespace quorvel::bridge
