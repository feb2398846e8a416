// One HTTP connection: serves the page's files, and hands a request to
// upgrade at /ws over to a page_session. Only GET and HEAD of the page's own
// files are answered; the Host and Origin a request names are checked, so
// that another web site a browser shows can neither read the page's data
// through a name that resolves to this machine nor open its WebSocket.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include "server_state.h"

namespace quorvel::viewer {

class http_session : public connection, public std::enable_shared_from_this<http_session> {
public:
    http_session(server_state& server, boost::asio::ip::tcp::socket socket);
    void start();
    void drop() override;
    // Waiting for a request, not answering one.
    bool idle() const override { return !response_; }

private:
    void read_next();
    void on_read(boost::beast::error_code error);
    void respond(boost::beast::http::status status, std::string_view type, std::string body);

    boost::beast::tcp_stream stream_;
    boost::beast::flat_buffer incoming_;
    std::optional<boost::beast::http::request_parser<boost::beast::http::empty_body>> parser_;
    std::shared_ptr<boost::beast::http::response<boost::beast::http::string_body>> response_;
};

// Whether HOST (a request's Host field) names this server: the address the
// connection came to and, on loopback, a loopback name or address, with the
// port it listens on; or one of ALLOWED (names given with --allow-host),
// with the port or, on port 80, without. Any other name is a page of
// another site that a name resolving to this machine led here (DNS
// rebinding), on a LAN address as on loopback.
bool host_allowed(std::string_view host, const boost::asio::ip::address& local, uint16_t port,
                  const std::vector<std::string>& allowed);

}  // namespace quorvel::viewer
