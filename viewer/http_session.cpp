/*
 * Runs one HTTP connection as a chain of asynchronous steps: read_next waits for a request,
 * on_read checks it and picks the answer, and respond writes it and either returns to read_next or
 * shuts the socket down. Handlers hold a shared_ptr to the session, so it must be owned by one
 * before start and lives while an operation is pending. An upgrade moves the socket to a
 * page_session and ends the chain here.
 */
#include "http_session.h"

#include <algorithm>
#include <cctype>
#include <chrono>

#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

#include "page_files.h"
#include "page_session.h"

namespace quorvel::viewer {

namespace beast = boost::beast;
namespace http = beast::http;
using tcp = boost::asio::ip::tcp;

namespace {

// A request's header comes within this long, or the connection is closed.
constexpr auto REQUEST_TIME_LIMIT = std::chrono::seconds(10);
// In bytes; bounds both the parsed header and the buffer incoming_.
constexpr size_t REQUEST_HEADER_LIMIT = 8192;

// The lambda takes unsigned char because tolower is undefined for negative char values.
std::string lower(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
    return out;
}

}  // namespace

// Compares whole strings, port included, ignoring case: on a loopback connection to port 8080,
// "LocalHost:8080" passes and "localhost:9090" does not.
bool host_allowed(std::string_view host, const boost::asio::ip::address& local, uint16_t port,
                  const std::vector<std::string>& allowed) {
    const std::string name = lower(host);
    const std::string suffix = ":" + std::to_string(port);
    // An IPv4 connection to a socket listening on IPv6 any comes as ::ffff:a.b.c.d.
    const boost::asio::ip::address bound =
        local.is_v6() && local.to_v6().is_v4_mapped()
            ? boost::asio::ip::address(boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, local.to_v6()))
            : local;
    // A Host field writes IPv6 in brackets, to tell its colons from the one before the port.
    const std::string address = bound.is_v6() ? "[" + bound.to_string() + "]" : bound.to_string();
    std::vector<std::string> names{address};
    if (bound.is_loopback()) names.insert(names.end(), {"127.0.0.1", "localhost", "[::1]"});
    for (const std::string& n : names) {
        if (name == n + suffix) return true;
    }
    for (const std::string& n : allowed) {
        if (name == lower(n) + suffix || (port == 80 && name == lower(n))) return true;
    }
    return false;
}

http_session::http_session(server_state& server, tcp::socket socket)
    : connection(server), stream_(std::move(socket)), incoming_(REQUEST_HEADER_LIMIT) {}

void http_session::start() { read_next(); }

// Closing cancels a pending read or write, whose handler then runs with an error and lets go of
// the session.
void http_session::drop() {
    // Once handed to a page, the socket is the page's.
    beast::error_code ignored;
    if (stream_.socket().is_open()) stream_.socket().close(ignored);
}

void http_session::read_next() {
    // A parser takes one message, so each request gets a new one; incoming_ is kept, as it may
    // already hold bytes of the next request.
    parser_.emplace();
    parser_->header_limit(REQUEST_HEADER_LIMIT);
    // The deadline is not renewed in respond, so it covers writing the answer too, and it also
    // ends a kept-alive connection that sends nothing more.
    stream_.expires_after(REQUEST_TIME_LIMIT);
    http::async_read(stream_, incoming_, *parser_,
                     [self = shared_from_this()](beast::error_code error, size_t) { self->on_read(error); });
}

void http_session::on_read(beast::error_code error) {
    if (error || server_.stopping) {
        stream_.socket().shutdown(tcp::socket::shutdown_both, error);
        return;
    }
    const http::request<http::empty_body>& request = parser_->get();
    // The address the client actually reached, even when the server listens on any address. The
    // host check comes first so that it covers upgrades and files alike.
    const tcp::endpoint local = stream_.socket().local_endpoint(error);
    if (error ||
        !host_allowed(request[http::field::host], local.address(), local.port(), server_.options.allowed_hosts))
        return respond(http::status::forbidden, "text/plain; charset=utf-8",
                       "this server answers only to its own address\n");
    const std::string_view target(request.target().data(), request.target().size());
    // "/viewer.js?v=2" becomes "/viewer.js"; without a '?', find gives npos and substr keeps the
    // whole target.
    const std::string_view path = target.substr(0, target.find('?'));

    if (beast::websocket::is_upgrade(request)) {
        // A browser names the page that opens a WebSocket; only this
        // server's own page may open one.
        const auto origin = request.find(http::field::origin);
        if (path != "/ws" ||
            (origin != request.end() && origin->value() != "http://" + std::string(request[http::field::host])))
            return respond(http::status::forbidden, "text/plain; charset=utf-8",
                           "only the viewer's page may connect here\n");
        // From here stream_ has no socket and the parser's request is moved out, so neither may be
        // used again.
        auto page = std::make_shared<page_session>(server_, stream_.release_socket());
        page->start(parser_->release());
        return;
    }
    if (request.method() != http::verb::get && request.method() != http::verb::head)
        return respond(http::status::method_not_allowed, "text/plain; charset=utf-8", "only GET and HEAD\n");
    // Paths are matched exactly against the built-in list and never reach a file system.
    for (const page_file& file : page_files()) {
        if (file.path == path)
            return respond(http::status::ok, std::string(file.content_type) + "; charset=utf-8",
                           std::string(file.body));
    }
    respond(http::status::not_found, "text/plain; charset=utf-8", "no such file\n");
}

void http_session::respond(http::status status, std::string_view type, std::string body) {
    const http::request<http::empty_body>& request = parser_->get();
    // Held in a member because async_write keeps just a reference to it; while set, it also makes
    // idle() false.
    response_ = std::make_shared<http::response<http::string_body>>(status, request.version());
    http::response<http::string_body>& r = *response_;
    r.set(http::field::server, "quorvel view");
    r.set(http::field::content_type, type);
    r.set(http::field::cache_control, "no-store");
    r.set("X-Content-Type-Options", "nosniff");
    r.set("X-Frame-Options", "DENY");
    r.set("Referrer-Policy", "no-referrer");
    r.set("Content-Security-Policy",
          "default-src 'none'; script-src 'self'; connect-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' "
          "data:");
    // Any status but 200 ends the connection, even if the client asked to keep it.
    const bool keep_alive = request.keep_alive() && status == http::status::ok;
    r.keep_alive(keep_alive);
    r.body() = std::move(body);
    r.prepare_payload();
    // Cleared after prepare_payload, so a HEAD answer still carries the Content-Length a GET would
    // get.
    if (request.method() == http::verb::head) r.body().clear();
    http::async_write(stream_, r, [self = shared_from_this(), keep_alive](beast::error_code error, size_t) {
        // Reset before the next read, so that the session counts as idle while it waits.
        self->response_.reset();
        if (!error && keep_alive && !self->server_.stopping) return self->read_next();
        self->stream_.socket().shutdown(tcp::socket::shutdown_both, error);
    });
}

}  // namespace quorvel::viewer
