// The viewer's server: one HTTP port that serves the page and, at /ws, the
// WebSocket through which each page asks for streams and gets their data.
// Everything runs on one thread: reading the streams every TICK_MS,
// reducing their samples to each page's columns, and the network.
//
// A stream is read through one reader slot while at least one page shows
// it, and given back when none does. Each page has a bounded queue of frames
// not yet sent; a page whose queue passes the bound (it stopped reading) is
// dropped. A malformed or oversized message from a page closes that page's
// connection and nothing else.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quorvel::viewer {

// What the page lists of one stream, from a read-only look at it.
struct stream_listing {
    std::string name;
    std::optional<double> rate;    // the header's sampling rate
    std::optional<int64_t> items;  // items per sample the header declares
    int live = 0;                  // reader slots held by live readers
    int dead = 0;                  // reader slots left by readers that are gone
    std::string writer_lock;       // "free", "held" or "held_dead"
    uint64_t latest_number = 0;    // of the newest sample; 0 none or unknown
    std::string error;             // why the stream cannot be looked at, or empty
    std::string type;              // the description's, e.g. "EEG", "Markers"
    // Its samples are markers, not a signal: type "Markers", text items, or
    // no items at all. The page shows its markers on every plot.
    bool marker_stream = false;
    std::vector<std::pair<std::string, std::string>> channels;  // (label, unit) per item, or none
    std::vector<std::pair<int32_t, std::string>> events;        // (code, label) of the codes labelled
};

struct server_options {
    std::string address = "127.0.0.1";
    uint16_t port = 8421;  // 0: any free port
    // The streams to offer, looked at anew once a second.
    std::function<std::vector<stream_listing>()> list_streams;
    // A page is dropped when a frame would take the frames waiting for it
    // (those not yet taken) past this many bytes.
    size_t queue_limit = size_t{32} << 20;
    // The streams were named: each page shows them from the start.
    bool start_shown = false;
    // Connections at once, pages and plain requests together, in all and
    // from one client address. A newcomer past either takes the place of
    // the oldest idle one (of that client, or of any when all are at the
    // bound): a connection waiting for its request, or a page that has
    // asked for nothing yet; with none idle it is refused.
    size_t max_connections = 256;
    size_t max_client_connections = 64;
    // Host names besides the address bound that requests may name (--allow-host).
    std::vector<std::string> allowed_hosts;
};

class view_server {
public:
    // Binds the address; throws std::system_error when it cannot.
    explicit view_server(server_options options);
    ~view_server();
    view_server(const view_server&) = delete;
    view_server& operator=(const view_server&) = delete;

    // The port bound (the one chosen when the options said 0).
    uint16_t port() const;
    // Serves until SIGINT, SIGTERM or SIGHUP, or stop(); then closes every
    // connection and gives back every reader slot.
    void run();
    void stop();

private:
    struct state;
    std::shared_ptr<state> state_;
};

}  // namespace quorvel::viewer
