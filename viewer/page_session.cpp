#include "page_session.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include <malloc.h>

#include <boost/asio/buffer.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

#include "frames.h"

namespace quorvel::viewer {

namespace beast = boost::beast;
namespace websocket = beast::websocket;

namespace {
constexpr int SEND_BUFFER_BYTES = 1 << 20;
constexpr double IDLE_PAGE_MS = 10000;
constexpr size_t RETURNED_BYTES = size_t{1} << 20;
}  // namespace

page_session::page_session(server_state& server, boost::asio::ip::tcp::socket socket)
    : connection(server), socket_(std::move(socket)) {
    beast::error_code ignored;
    client = beast::get_lowest_layer(socket_).socket().remote_endpoint(ignored).address();
}

void page_session::start(beast::http::request<beast::http::empty_body> request) {
    // A fixed send buffer: what a page that stopped reading holds up in the
    // kernel stays bounded too, and the queue's bound is reached soon.
    beast::error_code ignored;
    beast::get_lowest_layer(socket_).socket().set_option(boost::asio::socket_base::send_buffer_size(SEND_BUFFER_BYTES),
                                                         ignored);
    // The handshake and the close have time limits; an idle page does not.
    beast::get_lowest_layer(socket_).expires_never();
    socket_.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
    socket_.read_message_max(MAX_REQUEST_BYTES);
    socket_.binary(true);
    socket_.async_accept(request, [self = shared_from_this()](beast::error_code error) {
        if (error || self->server_.stopping) return self->leave();
        self->server_.pages.insert(self);
        if (self->server_.list_frame) self->send(self->server_.list_frame);
        self->read_next();
    });
}

void page_session::read_next() {
    socket_.async_read(incoming_,
                       [self = shared_from_this()](beast::error_code error, size_t) { self->on_read(error); });
}

void page_session::on_read(beast::error_code error) {
    if (closed_) return;
    // A closed page, a broken connection, and a message over the limit or
    // breaking the protocol (which the stream answers with a close of its
    // own) all end the page.
    if (error) return leave();
    if (!socket_.got_text()) return close_refusing("pages send text requests only");
    const std::string text = beast::buffers_to_string(incoming_.data());
    incoming_.consume(incoming_.size());
    try {
        page_message message = parse_message(text);
        const double now = clock_ms();
        if (message.request) {
            asked_ = true;
            apply(std::move(*message.request), now);
        } else {
            untaken_ -= std::min(untaken_, message.taken);
            send_data(now, false);
        }
    } catch (const bad_request& e) {
        return close_refusing(e.what());
    }
    read_next();
}

void page_session::apply(page_request request, double now_ms) {
    // The new request's watches are made before the old ones go, so that a
    // stream both show keeps its reader slot.
    std::vector<std::optional<watch>> watches;
    for (stream_request& asked : request.streams) {
        const auto offered = server_.offered.find(asked.name);
        if (offered == server_.offered.end()) {
            watches.emplace_back();
            continue;
        }
        watch w{server_.feed_for(offered->second, now_ms),
                column_decimator(request.column_ms(), std::move(asked.channels)), 0, std::nullopt};
        if (asked.spectrum) w.spectrum.emplace(w.columns.channels());
        // The window the page asks for, or its span, from what the feed
        // holds: binned where it no longer has the samples.
        const double from =
            request.span ? request.span->from_ms : std::max(w.feed->newest_ms(), now_ms) - request.window_ms;
        const double to = request.span ? request.span->to_ms : INFINITY;
        const binned_history& older = w.feed->older();
        for (size_t i = 0; i < older.size(); ++i) {
            const binned_history::bin b = older.at(i);
            if (b.time_ms >= from && b.time_ms < to) w.columns.add_bounds(b.time_ms, b.bounds, older.items());
        }
        for (const sample_point& s : w.feed->history()) {
            if (s.time_ms >= from && s.time_ms < to)
                w.columns.add(s.time_ms, s.values.data(), static_cast<uint32_t>(s.values.size()));
        }
        for (const marker& m : w.feed->markers()) {
            if (m.time_ms < from) w.markers_sent = m.sequence;
        }
        watches.push_back(std::move(w));
    }
    watches_ = std::move(watches);
    // Frames that answer the request being replaced and have not gone out
    // yet never will: the page would only drop them.
    for (auto it = queue_.begin() + (writing_ ? 1 : 0); it != queue_.end();) {
        uint32_t kind = 0;
        std::memcpy(&kind, (*it)->data(), sizeof kind);
        if (kind != FRAME_DATA) {
            ++it;
            continue;
        }
        queued_bytes_ -= (*it)->size();
        untaken_ -= std::min(untaken_, 1u);
        it = queue_.erase(it);
    }
    request_ = request.number;
    window_ms_ = request.window_ms;
    span_end_ms_ = request.span ? request.span->to_ms : INFINITY;
    reset_ = true;
    send_data(now_ms, true);
    spectrum_sent_ms_ = -1e300;
    send_spectra(now_ms);
}

void page_session::tick(double now_ms) {
    if (closed_) return;
    // A page asks for what it shows as soon as it is connected; one that
    // has asked nothing for this long holds a connection for nothing.
    if (opened_ms_ == 0) opened_ms_ = now_ms;
    if (!asked_ && now_ms - opened_ms_ > IDLE_PAGE_MS) return drop();
    if (untaken_ < MAX_UNTAKEN_FRAMES) {
        stalled_since_ms_ = now_ms;
    } else if (now_ms - stalled_since_ms_ > STALLED_PAGE_MS) {
        return drop();
    }
    bool changed = false;
    for (std::optional<watch>& w : watches_) {
        if (!w) continue;
        const auto& history = w->feed->history();
        const size_t fresh = w->feed->fresh();
        for (size_t i = history.size() - fresh; i < history.size(); ++i) {
            const sample_point& s = history[i];
            if (s.time_ms < span_end_ms_)
                w->columns.add(s.time_ms, s.values.data(), static_cast<uint32_t>(s.values.size()));
        }
        changed |= fresh > 0;
    }
    send_data(now_ms, changed);
    send_spectra(now_ms);
}

void page_session::send_spectra(double now_ms) {
    if (closed_ || now_ms - spectrum_sent_ms_ < SPECTRUM_PERIOD_MS) return;
    spectrum_sent_ms_ = now_ms;
    for (size_t i = 0; i < watches_.size(); ++i) {
        std::optional<watch>& w = watches_[i];
        if (!w || !w->spectrum) continue;
        const stream_feed& feed = *w->feed;
        const spectrum s = w->spectrum->estimate(feed, feed.newest_ms() - SPECTRUM_MS);
        const spectrum_frame_header header{
            FRAME_SPECTRUM, request_, static_cast<uint32_t>(i), w->columns.channel_count(), s.bins, 0, s.bin_hz};
        std::string frame(reinterpret_cast<const char*>(&header), sizeof header);
        frame.append(reinterpret_cast<const char*>(s.density.data()), s.density.size() * sizeof(float));
        send(std::make_shared<const std::string>(std::move(frame)));
    }
}

void page_session::send_data(double now_ms, bool force) {
    const bool reset = reset_;
    if (!reset && (watches_.empty() || (!force && !behind_ && now_ms - last_sent_ms_ < DATA_HEARTBEAT_MS))) return;
    if (untaken_ >= MAX_UNTAKEN_FRAMES) {
        // The columns and markers wait, merged, until the page takes a frame.
        behind_ = true;
        return;
    }
    reset_ = false;
    behind_ = false;
    data_frame frame(request_, reset ? DATA_RESET : 0, now_ms);
    for (size_t i = 0; i < watches_.size(); ++i) {
        std::optional<watch>& w = watches_[i];
        if (!w) continue;
        const size_t bytes = sizeof(stream_block_header) + w->columns.pending() * (8 + 8 * w->columns.channel_count());
        if (frame.blocks() > 0 && frame.size() + bytes > DATA_FRAME_BUDGET) {
            behind_ = true;  // its columns wait in its decimator for the next frame
            continue;
        }
        const stream_feed& feed = *w->feed;
        column_decimator::columns columns = w->columns.take();
        std::vector<marker_record> markers;
        std::vector<std::string> texts;
        for (const marker& m : feed.markers()) {
            if (m.sequence <= w->markers_sent) continue;
            markers.push_back({m.time_ms, m.code, static_cast<uint32_t>(m.text.size()), m.number});
            texts.push_back(m.text);
            w->markers_sent = m.sequence;
        }
        stream_block_header header{};
        header.stream = static_cast<uint32_t>(i);
        header.channels = w->columns.channel_count();
        header.columns = static_cast<uint32_t>(columns.numbers.size());
        header.markers = static_cast<uint32_t>(markers.size());
        header.column_ms = w->columns.column_ms();
        header.rate = feed.rate(now_ms);
        header.samples = feed.samples();
        header.lost = feed.lost();
        header.torn = feed.torn();
        header.newest_ms = feed.newest_ms();
        header.items = feed.items();
        header.status = feed.gone() ? STATUS_GONE : feed.readable() ? STATUS_READING : STATUS_UNREADABLE;
        frame.add_block(header, columns.numbers, columns.values, markers, texts);
    }
    last_sent_ms_ = now_ms;
    ++untaken_;
    send(std::make_shared<const std::string>(frame.finish()));
}

void page_session::send(std::shared_ptr<const std::string> frame) {
    if (closed_) return;
    // However big a frame, a page that has taken everything gets it.
    if (!queue_.empty() && queued_bytes_ + frame->size() > server_.options.queue_limit) return drop();
    queued_bytes_ += frame->size();
    queue_.push_back(std::move(frame));
    if (!writing_) write_next();
}

void page_session::write_next() {
    if (closed_ || queue_.empty()) return;
    writing_ = true;
    // The frame stays alive with the write, whatever becomes of the queue.
    std::shared_ptr<const std::string> frame = queue_.front();
    socket_.async_write(boost::asio::buffer(*frame),
                        [self = shared_from_this(), frame](beast::error_code error, size_t) {
                            self->writing_ = false;
                            if (self->closed_) return;
                            if (error) return self->leave();
                            self->queued_bytes_ -= frame->size();
                            self->queue_.pop_front();
                            self->write_next();
                        });
}

void page_session::close_refusing(const std::string& reason) {
    leave();
    // What the page sent is no request: it gets a close saying why (cut to
    // what a close frame carries), and nothing more.
    websocket::close_reason why(websocket::close_code::policy_error, reason.substr(0, 120));
    socket_.async_close(why, [self = shared_from_this()](beast::error_code) {
        beast::error_code ignored;
        beast::get_lowest_layer(self->socket_).socket().close(ignored);
    });
}

void page_session::drop() {
    leave();
    beast::error_code ignored;
    beast::get_lowest_layer(socket_).socket().close(ignored);
}

void page_session::leave() {
    if (closed_) return;
    closed_ = true;
    const bool large = queued_bytes_ > RETURNED_BYTES;
    queue_.clear();
    queued_bytes_ = 0;
    // What a page that stopped reading held goes back to the system, not
    // only to the allocator.
    if (large) ::malloc_trim(0);
    watches_.clear();
    server_.pages.erase(shared_from_this());
}

}  // namespace quorvel::viewer
