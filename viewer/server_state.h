// What the parts of the viewer's server share: the network's one thread,
// the streams being read, the pages connected and what the last look at the
// streams found. Used from the server's thread only.
#pragma once

#include <map>
#include <memory>
#include <set>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>

#include "stream_feed.h"
#include "view_server.h"

namespace quorvel::viewer {

class page_session;
struct server_state;

// A connection registers itself with the server for its lifetime.
class connection {
public:
    explicit connection(server_state& server);
    virtual ~connection();
    connection(const connection&) = delete;
    connection& operator=(const connection&) = delete;
    // Closes the socket at once; the handlers still pending then end it.
    virtual void drop() = 0;
    // Whether it may give its place to a newcomer: it waits for a request
    // that may never come.
    virtual bool idle() const = 0;

    boost::asio::ip::address client;  // the address it comes from
    uint64_t order = 0;               // increasing: the oldest has the least
    bool dropped = false;             // dropped for a newcomer; its handlers end it

protected:
    server_state& server_;
};

struct server_state {
    explicit server_state(server_options o) : options(std::move(o)) {}

    server_options options;
    boost::asio::io_context io{1};
    bool stopping = false;

    // Every connection, HTTP or WebSocket, for as long as it lives: what a
    // stop closes, and what the limit on connections counts.
    std::set<class connection*> connections;
    uint64_t connections_made = 0;

    // Pages that hold an open WebSocket, each until it closes or is dropped.
    std::set<std::shared_ptr<page_session>> pages;

    // The streams read now, by name, each for as long as some page's
    // request holds it.
    std::map<std::string, std::weak_ptr<stream_feed>> feeds;
    std::shared_ptr<stream_feed> feed_for(const std::string& name, double now_ms) {
        if (auto feed = feeds[name].lock()) return feed;
        auto feed = std::make_shared<stream_feed>(name, now_ms);
        feeds[name] = feed;
        return feed;
    }

    // What the last look found: the names a page may ask for, by the key a
    // page names each by (stream_key), and the LIST frame every page gets.
    std::map<std::string, std::string> offered;
    std::shared_ptr<const std::string> list_frame;
};

// What a page names a stream by: its name, when that is UTF-8 (as JSON
// text must be) and does not begin with U+FFFE; else U+FFFE and the name's
// bytes in hex. One key to each name, and back.
inline std::string stream_key(const std::string& name) {
    static constexpr std::string_view MARK = "\xEF\xBF\xBE";
    if (utf8_valid(name) && !name.starts_with(MARK)) return name;
    std::string key(MARK);
    static constexpr char HEX[] = "0123456789abcdef";
    for (const unsigned char c : name) {
        key += HEX[c >> 4];
        key += HEX[c & 15];
    }
    return key;
}

inline connection::connection(server_state& server) : order(++server.connections_made), server_(server) {
    server_.connections.insert(this);
}
inline connection::~connection() { server_.connections.erase(this); }

}  // namespace quorvel::viewer
