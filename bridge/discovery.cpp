#include "discovery.h"

#include <sys/resource.h>

#include <algorithm>
#include <array>
#include <system_error>
#include <thread>

#include <zmq.hpp>

#include "messages.h"
#include "regionlayout.h"
#include "request_client.h"
#include "uxmlheader.h"

namespace quorvel::bridge {

namespace {

// Publishers listed at most, heard or asked.
constexpr size_t MOST_HEARD = 4096;

// What is left of the time until DEADLINE, for one wait (at least 1 ms).
std::chrono::milliseconds left_until(std::chrono::steady_clock::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return std::clamp(left, std::chrono::milliseconds(1), std::chrono::milliseconds(1000));
}

}  // namespace

found_publisher ask_publisher(zmq::context_t& context, const heard_publisher& heard, const std::atomic<bool>& stop,
                              std::chrono::steady_clock::time_point deadline) {
    found_publisher found;
    found.heard = heard;
    std::atomic<uint64_t> rejected{0};
    request_client requests(
        context, heard.endpoint(), [](const std::string&) {}, rejected);
    try {
        requests.connect();
    } catch (const std::exception&) {
        return found;  // an endpoint ZeroMQ cannot use: it did not answer
    }
    const auto due = [&] {
        return std::chrono::steady_clock::now() >= deadline || stop.load(std::memory_order_relaxed);
    };
    // The connection comes up in the background: a few tries, bounded.
    std::optional<streams_answer> published;
    while (!published && !due()) published = requests.streams(stop, left_until(deadline));
    if (!published) return found;
    found.answered = true;
    found.run_id = published->run_id;
    for (const std::string& name : published->names) {
        if (due()) break;
        found_stream s;
        s.name = name;
        const auto answer = requests.describe(name, stop, left_until(deadline));
        // A stream the publisher waits for is listed once it exists.
        if (answer && answer->fixed.status == static_cast<uint16_t>(describe_status::unknown_stream)) continue;
        if (answer && !answer->header.empty()) {
            // The header unit reads the text the publisher sent as it reads any.
            std::array<char, XML_AREA_SIZE> area{};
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
    // Every publisher asked holds a few descriptors for its sockets.
    rlimit files{};
    if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
        files.rlim_cur = std::min<rlim_t>(files.rlim_max, 16 * MOST_ASKED + 1024);
        ::setrlimit(RLIMIT_NOFILE, &files);
    }
    const auto start = std::chrono::steady_clock::now();
    const auto deadline = start + listen + ANSWER_GRACE;
    zmq::context_t context{1};
    context.set(zmq::ctxopt::max_sockets, static_cast<int>(2 * MOST_ASKED + 64));
    std::vector<heard_publisher> heard;
    // Each asked as soon as heard, on a thread of its own, into its own place.
    std::vector<found_publisher> answers(MOST_ASKED);
    std::vector<std::thread> asking;
    std::vector<size_t> asked;  // the indexes in HEARD of those asked, in order
    const auto ask = [&](size_t index) {
        const size_t slot = asked.size();
        asking.emplace_back([&, slot, one = heard[index]] {
            try {
                answers[slot] = ask_publisher(context, one, stop, deadline);
            } catch (const std::exception&) {
                answers[slot].heard = one;  // no room for a socket, say: it did not answer
            }
        });
        asked.push_back(index);
    };
    {
        beacon_listener listener(beacon_port);
        const auto listened = start + listen;
        for (auto now = std::chrono::steady_clock::now(); now < listened && !stop.load(std::memory_order_relaxed);
             now = std::chrono::steady_clock::now()) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(listened - now);
            const auto got =
                listener.next(std::min(left, std::chrono::milliseconds(100)) + std::chrono::milliseconds(1));
            if (!got) continue;
            const auto same = std::find_if(heard.begin(), heard.end(), [&](const heard_publisher& h) {
                return h.address == got->address && h.said.request_port == got->said.request_port;
            });
            // Bounded whatever the network sends: beyond MOST_HEARD, nothing more is listed.
            if (same != heard.end() || heard.size() >= MOST_HEARD) continue;
            heard.push_back(*got);
            // A host that announces a crowd (forged beacons, say) gets no more
            // than its share of the asking: the others are asked all the same.
            const auto of_address =
                std::count_if(asked.begin(), asked.end(), [&](size_t i) { return heard[i].address == got->address; });
            if (asked.size() < MOST_ASKED && static_cast<size_t>(of_address) < MOST_ASKED_PER_ADDRESS) {
                try {
                    ask(heard.size() - 1);
                } catch (const std::system_error&) {
                    // No thread to be had: listed as not answering.
                }
            }
        }
    }
    for (std::thread& t : asking) t.join();
    std::vector<found_publisher> found(heard.size());
    for (size_t i = 0; i < heard.size(); ++i) found[i].heard = heard[i];
    for (size_t k = 0; k < asked.size(); ++k) found[asked[k]] = std::move(answers[k]);
    return found;
}

}  // namespace quorvel::bridge
