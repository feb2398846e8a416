/*
 * Builds a list of publishers in two phases: find_publishers first collects beacons for a set
 * time, then ask_publisher queries each one heard, one after another. Raising the stop flag cuts
 * both phases short, and what was gathered so far is still returned.
 */
#include "discovery.h"

#include <algorithm>
#include <array>

#include <zmq.hpp>

#include "messages.h"
#include "regionlayout.h"
#include "request_client.h"
#include "uxmlheader.h"

namespace quorvel::bridge {

namespace {
// How long a publisher heard has to answer.
constexpr std::chrono::seconds ANSWER_WAIT{3};
}  // namespace

// Returns a result even without an answer: answered stays false and the stream list empty.
found_publisher ask_publisher(const heard_publisher& heard, const std::atomic<bool>& stop) {
    found_publisher found;
    found.heard = heard;
    zmq::context_t context{1};
    std::atomic<uint64_t> rejected{0};
    request_client requests(context, heard.endpoint(), [](const std::string&) {}, rejected);
    requests.connect();
    // The connection comes up in the background: a few tries, bounded.
    std::optional<streams_answer> published;
    // The deadline is tested between tries, so a try begun just before it may end later.
    const auto deadline = std::chrono::steady_clock::now() + ANSWER_WAIT;
    while (!published && std::chrono::steady_clock::now() < deadline && !stop.load(std::memory_order_relaxed))
        published = requests.streams(stop);
    if (!published) return found;
    found.answered = true;
    found.run_id = published->run_id;
    for (const std::string& name : published->names) {
        found_stream s;
        s.name = name;
        // Without an answer or a readable header the stream is still listed, by its published name
        // alone.
        const auto answer = requests.describe(name, stop);
        // A stream the publisher waits for is listed once it exists.
        if (answer && answer->fixed.status == static_cast<uint16_t>(describe_status::unknown_stream)) continue;
        if (answer && !answer->header.empty()) {
            // The header unit reads the text the publisher sent as it reads any.
            std::array<char, XML_AREA_SIZE> area{};
            // Copies at most one byte less than the area, so the zero-filled array always ends the
            // text with a zero; longer text is cut.
            std::copy_n(answer->header.begin(), std::min(answer->header.size(), area.size() - 1), area.begin());
            const parsed_header parsed = parse_stream_header(header_area(area.data()));
            if (parsed.error_code == 0 && parsed.description.has_stream) {
                s.header_name = parsed.description.name;
                s.sampling_rate = parsed.description.sampling_rate;
                s.items = parsed.description.items;
            }
        }
        found.streams.push_back(std::move(s));
    }
    return found;
}

std::vector<found_publisher> find_publishers(std::chrono::milliseconds listen, const std::atomic<bool>& stop,
                                             uint16_t beacon_port) {
    std::vector<heard_publisher> heard;
    {
        // The listener lives only in this block, so it is gone before the asking starts.
        beacon_listener listener(beacon_port);
        const auto deadline = std::chrono::steady_clock::now() + listen;
        for (auto now = std::chrono::steady_clock::now(); now < deadline && !stop.load(std::memory_order_relaxed);
             now = std::chrono::steady_clock::now()) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
            // Waits in slices so that the stop flag is noticed soon: with 250 ms left it passes
            // 101 ms. The added millisecond matters at the end, where 0.4 ms left truncates to 0
            // and would otherwise make a zero wait.
            const auto got = listener.next(std::min(left, std::chrono::milliseconds(100)) + std::chrono::milliseconds(1));
            if (!got) continue;
            const auto same = std::find_if(heard.begin(), heard.end(), [&](const heard_publisher& h) {
                return h.address == got->address && h.said.request_port == got->said.request_port;
            });
            if (same == heard.end()) heard.push_back(*got);
            else *same = *got;  // the latest run
        }
    }
    std::vector<found_publisher> found;
    // A silent publisher uses up its full answer time, so three of them add at least 9 seconds.
    for (const heard_publisher& h : heard) found.push_back(ask_publisher(h, stop));
    return found;
}

}  // namespace quorvel::bridge
