/*
 * Runs the reading of streams, the periodic list and the accepting of connections as handlers on
 * one io_context, so the feeds, pages and connections they share need no locks. A fast timer reads
 * each feed that still has an owner and then ticks the pages; a slower one rebuilds the list and
 * sends it to every page. The constructor binds, run() starts these chains and blocks, and stop()
 * ends them so that the context runs out of work.
 */
#include "view_server.h"

#include <csignal>
#include <chrono>
#include <system_error>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <nlohmann/json.hpp>

#include "frames.h"
#include "http_session.h"
#include "page_session.h"

namespace quorvel::viewer {

namespace net = boost::asio;
using tcp = net::ip::tcp;

namespace {

// How often the streams are read and the pages sent what they brought: the
// largest part of the delay from a write to the page.
constexpr auto TICK = std::chrono::milliseconds(20);
constexpr auto LIST_PERIOD = std::chrono::seconds(1);

nlohmann::json optional_json(const auto& value) { return value ? nlohmann::json(*value) : nlohmann::json(nullptr); }

nlohmann::json channels_json(const std::vector<std::pair<std::string, std::string>>& channels) {
    nlohmann::json out = nlohmann::json::array();
    for (const auto& [label, unit] : channels) out.push_back({{"label", label}, {"unit", unit}});
    return out;
}

// JSON object keys must be strings, so code 7 labelled "start" becomes {"7": "start"}; if a code
// occurs twice, the later label stands.
nlohmann::json events_json(const std::vector<std::pair<int32_t, std::string>>& events) {
    nlohmann::json out = nlohmann::json::object();
    for (const auto& [code, label] : events) out[std::to_string(code)] = label;
    return out;
}

}  // namespace

struct view_server::state : server_state {
    using server_state::server_state;

    tcp::acceptor acceptor{io};
    net::steady_timer tick_timer{io};
    net::steady_timer list_timer{io};
    net::signal_set signals{io, SIGINT, SIGTERM, SIGHUP};

    void accept_next() {
        acceptor.async_accept([this](boost::system::error_code error, tcp::socket socket) {
            // Returning without another accept ends this chain, which run() needs in order to
            // return.
            if (stopping) return;
            if (!error) {
                // The peer may already have gone, so the address is read with an error code
                // instead of a throw that would leave io.run().
                const boost::asio::ip::address client = socket.remote_endpoint(error).address();
                if (!error && make_room_for(client)) {
                    auto session = std::make_shared<http_session>(*this, std::move(socket));
                    session->client = client;
                    session->start();
                } else {
                    socket.close(error);
                }
            }
            accept_next();
        });
    }

    // Whether a connection from CLIENT may come in, after dropping the
    // oldest idle one that stands in its way.
    bool make_room_for(const boost::asio::ip::address& client) {
        size_t all = 0;
        size_t mine = 0;
        connection* oldest_mine = nullptr;
        connection* oldest = nullptr;
        for (connection* c : connections) {
            // A connection already told to go may still be in the set; counting it could evict a
            // second one for the same place.
            if (c->dropped) continue;
            ++all;
            const bool same = c->client == client;
            mine += same ? 1 : 0;
            if (!c->idle()) continue;
            if (!oldest || c->order < oldest->order) oldest = c;
            if (same && (!oldest_mine || c->order < oldest_mine->order)) oldest_mine = c;
        }
        connection* victim = nullptr;
        // At its own bound a client can displace only its own connections. With a bound of 64 and
        // 64 open, idle ones of order 5 and 9 among them, the one of order 5 goes.
        if (mine >= options.max_client_connections)
            victim = oldest_mine;
        else if (all >= options.max_connections)
            victim = oldest_mine ? oldest_mine : oldest;
        else
            return true;
        if (!victim) return false;
        victim->dropped = true;
        victim->drop();
        return true;
    }

    // Feeds are read before the pages run, so the pages work on what was just read.
    void tick() {
        const double now = clock_ms();
        for (auto it = feeds.begin(); it != feeds.end();) {
            // The lock keeps the feed alive while it is read; an entry whose last owner has gone
            // is erased here.
            if (const std::shared_ptr<stream_feed> feed = it->second.lock()) {
                feed->read_new(now);
                ++it;
            } else {
                it = feeds.erase(it);
            }
        }
        // A page may be dropped while it is sent to.
        for (const std::shared_ptr<page_session>& page : std::vector(pages.begin(), pages.end())) page->tick(now);
        // Armed after the work, so a slow tick delays the next one instead of letting ticks pile
        // up.
        tick_timer.expires_after(TICK);
        tick_timer.async_wait([this](boost::system::error_code error) {
            // Cancelling the timer reports an error, but a handler already queued when stop() ran
            // gets none, hence the test of stopping as well.
            if (!error && !stopping) tick();
        });
    }

    void look() {
        std::vector<stream_listing> listing = options.list_streams();
        nlohmann::json streams = nlohmann::json::array();
        offered.clear();
        for (const stream_listing& s : listing) {
            const std::string key = stream_key(s.name);
            // The key leads back to the exact name, which the repaired one sent to the page may
            // not.
            offered[key] = s.name;
            nlohmann::json entry = {{"name", utf8_repaired(s.name)},
                                    {"key", key},
                                    {"rate", optional_json(s.rate)},
                                    {"items", optional_json(s.items)},
                                    {"live", s.live},
                                    {"dead", s.dead},
                                    {"writer_lock", s.writer_lock},
                                    {"latest_number", s.latest_number},
                                    {"shown", 0},
                                    {"lost", nullptr},
                                    {"torn", nullptr},
                                    {"other_layout", nullptr},
                                    {"type", s.type},
                                    {"marker_stream", s.marker_stream},
                                    {"start_shown", options.start_shown},
                                    {"channels", channels_json(s.channels)},
                                    {"events", events_json(s.events)},
                                    {"error", s.error.empty() ? nlohmann::json(nullptr) : nlohmann::json(s.error)}};
            const auto it = feeds.find(s.name);
            if (const std::shared_ptr<stream_feed> feed = it == feeds.end() ? nullptr : it->second.lock()) {
                // Every request that shows it holds it once, and so do we here.
                entry["shown"] = feed.use_count() - 1;
                entry["lost"] = feed->lost();
                entry["torn"] = feed->torn();
                entry["other_layout"] = feed->other_layout();
                // Either case replaces the listing's own error; gone() is tested first and so
                // wins.
                if (feed->gone())
                    entry["error"] =
                        "removed: what it wrote stays shown, and a stream made anew under this name is read on";
                else if (!feed->error().empty())
                    entry["error"] = feed->error();
            }
            streams.push_back(std::move(entry));
        }
        const nlohmann::json message = {{"now_ms", clock_ms()}, {"streams", std::move(streams)}};
        // Text that is not valid UTF-8 is replaced, where the default handler would throw. One
        // shared string serves all pages, and the function's name is qualified because the member
        // list_frame hides it.
        list_frame = std::make_shared<const std::string>(
            viewer::list_frame(message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)));
        for (const std::shared_ptr<page_session>& page : std::vector(pages.begin(), pages.end()))
            page->send(list_frame);
        list_timer.expires_after(LIST_PERIOD);
        list_timer.async_wait([this](boost::system::error_code error) {
            if (!error && !stopping) look();
        });
    }

    void stop() {
        if (stopping) return;
        stopping = true;
        boost::system::error_code ignored;
        acceptor.close(ignored);
        tick_timer.cancel();
        list_timer.cancel();
        signals.cancel();
        for (connection* c : std::vector(connections.begin(), connections.end())) c->drop();
    }
};

view_server::view_server(server_options options) : state_(std::make_shared<state>(std::move(options))) {
    // Needs a numeric address, not a host name, and reads it from state_ because options has been
    // moved from.
    const tcp::endpoint endpoint(net::ip::make_address(state_->options.address), state_->options.port);
    state_->acceptor.open(endpoint.protocol());
    // Has to be set before bind(); on Linux it lets a restart take the port while connections of
    // the previous run linger in TIME_WAIT.
    state_->acceptor.set_option(net::socket_base::reuse_address(true));
    state_->acceptor.bind(endpoint);
    state_->acceptor.listen();
}

view_server::~view_server() = default;

uint16_t view_server::port() const { return state_->acceptor.local_endpoint().port(); }

void view_server::run() {
    state& s = *state_;
    s.signals.async_wait([&s](boost::system::error_code error, int) {
        if (!error) s.stop();
    });
    // Comes before the first accept, so offered and list_frame are filled by the time a page
    // connects.
    s.look();
    s.tick();
    s.accept_next();
    // Returns once stop() has closed everything and the last handler ran,
    // so that every page and every feed is gone with its slot.
    s.io.run();
}

void view_server::stop() {
    // Posted, so that the state changes on the thread inside run(), whichever thread calls this; a
    // call made before run() takes effect once run() processes handlers.
    net::post(state_->io, [s = state_.get()] { s->stop(); });
}

}  // namespace quorvel::viewer
