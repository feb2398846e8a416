/*
 * Turns a read-only snapshot of a stream into the flat record the page lists, for one stream, for
 * given names or for a whole directory. Failures become data: a stream whose snapshot throws still
 * yields an entry with its name and the reason, so one bad stream does not cost the others their
 * listing. Nothing is kept between calls.
 */
#include "stream_listing.h"

#include <cctype>
#include <exception>

#include "stream_directory.h"
#include "stream_snapshot.h"

namespace quorvel::viewer {

stream_listing look_at(const std::string& stream) {
    stream_listing listing;
    listing.name = stream;
    try {
        const inspect::stream_snapshot s = inspect::snapshot_of(stream, inspect::look::without_processes);
        // Without a description rate and items stay unset, which differs from a declared item
        // count of 0.
        if (const auto& description = s.header.description) {
            if (const auto rate = description->rate()) listing.rate = static_cast<double>(*rate);
            if (description->items) listing.items = *description->items;
            const stream_details& details = description->details;
            listing.type = details.type;
            if (description->channels_match())
                for (const channel_description& c : details.channels) listing.channels.emplace_back(c.label, c.unit);
            for (const event_label& e : details.events) listing.events.emplace_back(e.code, e.label);
            // Lowered in a copy, so "Markers" and "MARKERS" compare alike while listing.type keeps
            // its spelling. The cast is needed because tolower is undefined for most negative
            // values.
            std::string type = details.type;
            for (char& c : type) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            listing.marker_stream = type == "markers" || details.format == item_format::string ||
                                    (description->items && *description->items == 0);
        }
        listing.live = s.count(slot_state::live);
        listing.dead = s.count(slot_state::dead);
        listing.writer_lock = inspect::writer_lock_state_name(s.writer_lock.state);
        listing.latest_number = s.latest_number;
        listing.error = s.header.error;
    } catch (const std::exception& e) {
        listing.error = e.what();
    }
    return listing;
}

std::vector<stream_listing> look_at_streams(const std::vector<std::string>& streams, const std::string& directory) {
    std::vector<std::string> names = streams;
    if (names.empty()) {
        try {
            names = inspect::streams_in(directory);
        } catch (const std::exception&) {
            // Gone or unreadable: nothing to offer until it is back.
        }
    }
    std::vector<stream_listing> listing;
    // The order and any duplicates of the names carry over.
    for (const std::string& name : names) listing.push_back(look_at(name));
    return listing;
}

}  // namespace quorvel::viewer
