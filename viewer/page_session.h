// One page's WebSocket: its request, the columns each stream it shows has
// for it, and the frames on their way to it.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "decimator.h"
#include "request.h"
#include "spectrum.h"
#include "server_state.h"

namespace quorvel::viewer {

class page_session : public connection, public std::enable_shared_from_this<page_session> {
public:
    page_session(server_state& server, boost::asio::ip::tcp::socket socket);

    // Completes the WebSocket handshake that REQUEST asked for, then serves.
    void start(boost::beast::http::request<boost::beast::http::empty_body> request);
    // Sends what the streams shown brought since the last tick.
    void tick(double now_ms);
    // Queues FRAME, or drops the page when its queue would pass the bound.
    void send(std::shared_ptr<const std::string> frame);
    // Closes the connection at once, whatever is queued.
    void drop() override;
    // Connected, and has asked for nothing yet.
    bool idle() const override { return !asked_; }

private:
    struct watch {
        std::shared_ptr<stream_feed> feed;
        column_decimator columns;
        uint64_t markers_sent = 0;                // sequence of the last marker sent
        std::optional<welch_estimator> spectrum;  // when the page shows the stream's spectrum
    };
    void send_spectra(double now_ms);
    double spectrum_sent_ms_ = -1e300;

    void read_next();
    void on_read(boost::beast::error_code error);
    void apply(page_request request, double now_ms);
    void send_data(double now_ms, bool force);
    void write_next();
    void close_refusing(const std::string& reason);
    void leave();

    boost::beast::websocket::stream<boost::beast::tcp_stream> socket_;
    boost::beast::flat_buffer incoming_;
    std::deque<std::shared_ptr<const std::string>> queue_;
    size_t queued_bytes_ = 0;
    bool writing_ = false;
    bool closed_ = false;
    bool asked_ = false;  // it sent a request
    double opened_ms_ = 0;

    uint32_t request_ = 0;
    double window_ms_ = 0;
    double span_end_ms_ = 0;                     // a zoomed page's columns end here; else +inf
    std::vector<std::optional<watch>> watches_;  // one per stream of the request
    bool reset_ = false;                         // the next frame is the first of a new request
    bool behind_ = false;          // columns wait: they did not fit in the last frame, or the page had enough
    uint32_t untaken_ = 0;         // DATA frames sent that the page has not said it took
    double stalled_since_ms_ = 0;  // when untaken_ last stood below the limit
    double last_sent_ms_ = 0;
};

}  // namespace quorvel::viewer
