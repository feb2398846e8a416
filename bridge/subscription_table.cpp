/*
 * Keeps, for each peer, the time it last renewed each published topic, and beside it a list of
 * peer ids per topic, so that looking up a topic's receivers needs no search. A subscription adds
 * to both directly. Removal, lapse and displacement only zero times and then call rebuild(), which
 * drops peers with no time left and derives the lists again.
 */
#include "subscription_table.h"

#include <algorithm>

#include "message_layout.h"

namespace quorvel::bridge {

// Sized from published_, which is declared before by_topic_ and so already filled; the parameter
// has been moved from by then.
subscription_table::subscription_table(std::vector<uint64_t> published)
    : published_(std::move(published)), by_topic_(published_.size()) {}

subscription_table::outcome subscription_table::subscribe(std::string_view peer_id, uint64_t topic, int64_t now_ns,
                                                          std::string_view address, bool authenticated) {
    const auto found = std::find(published_.begin(), published_.end(), topic);
    if (found == published_.end()) return outcome::unpublished;
    const auto index = static_cast<size_t>(found - published_.begin());
    auto it = peers_.find(peer_id);
    if (it == peers_.end()) {
        // Checked before any displacement, so an address at its limit cannot push out another
        // peer: its 33rd peer is refused even while places are free.
        if (!address.empty() && static_cast<size_t>(std::count_if(peers_.begin(), peers_.end(), [&](const auto& entry) {
                                    return entry.second.address == address;
                                })) >= MAX_PER_ADDRESS)
            return outcome::address_full;
        if (peers_.size() >= MAX_PEERS && !displace_one()) return outcome::too_many_peers;
        it = peers_
                 .emplace(std::string(peer_id),
                          peer{std::vector<int64_t>(published_.size(), 0), std::string(address), authenticated, 0})
                 .first;
    }
    const bool fresh = it->second.renewed_ns[index] == 0;
    // Never 0, which means "not subscribed".
    it->second.renewed_ns[index] = std::max<int64_t>(now_ns, 1);
    it->second.last_renewed_ns = it->second.renewed_ns[index];
    // Only on the step from 0 to a time; a renewal would otherwise list the peer twice.
    if (fresh) by_topic_[index].push_back(it->first);
    return outcome::taken;
}

bool subscription_table::displace_one() {
    auto oldest = peers_.end();
    for (auto it = peers_.begin(); it != peers_.end(); ++it)
        if (!it->second.authenticated &&
            (oldest == peers_.end() || it->second.last_renewed_ns < oldest->second.last_renewed_ns))
            oldest = it;
    if (oldest == peers_.end()) return false;
    // With every time at 0, rebuild() erases this peer, so oldest must not be used after it.
    std::fill(oldest->second.renewed_ns.begin(), oldest->second.renewed_ns.end(), 0);
    rebuild();
    ++displaced_;
    return true;
}

void subscription_table::unsubscribe(std::string_view peer_id, uint64_t topic) {
    const auto found = std::find(published_.begin(), published_.end(), topic);
    const auto it = peers_.find(peer_id);
    if (found == published_.end() || it == peers_.end()) return;
    it->second.renewed_ns[static_cast<size_t>(found - published_.begin())] = 0;
    rebuild();
}

// An age of exactly SUBSCRIPTION_LAPSE_NS still counts as renewed in time.
bool subscription_table::lapse(int64_t now_ns) {
    bool any = false;
    for (auto& [id, p] : peers_)
        for (int64_t& renewed : p.renewed_ns)
            if (renewed != 0 && now_ns - renewed > SUBSCRIPTION_LAPSE_NS) {
                renewed = 0;
                any = true;
            }
    if (any) rebuild();
    return any;
}

// Clears and refills the lists, so a loop over peers_of() must not be running when this is called.
void subscription_table::rebuild() {
    std::erase_if(peers_, [](const auto& entry) {
        const auto& renewed = entry.second.renewed_ns;
        return std::all_of(renewed.begin(), renewed.end(), [](int64_t r) { return r == 0; });
    });
    for (auto& peers : by_topic_) peers.clear();
    for (const auto& [id, p] : peers_)
        for (size_t i = 0; i < p.renewed_ns.size(); ++i)
            if (p.renewed_ns[i] != 0) by_topic_[i].push_back(id);
}

}  // namespace quorvel::bridge
