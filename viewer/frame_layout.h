// What the viewer's server and its page say to each other over the
// WebSocket: the one place that knows the frames the server writes, their
// byte layouts and the limits of what a page may ask. page/viewer.js reads
// these frames (readListFrame, readDataFrame) field for field; a change here
// is a change there.
//
// Server -> page: binary messages, little-endian, no padding, every field at
// the offset given.
//
// LIST, once a second: the streams the server offers.
//    0 u32 kind     FRAME_LIST
//    4 u32 bytes    of the text that follows
//    8 UTF-8 JSON   {"now_ms": server clock, "streams": [{"name" (ill-formed
//                   UTF-8 shown as U+FFFD), "key" (what a request names the
//                   stream by: server_state.h's stream_key), "rate",
//                   "items", "live", "dead", "writer_lock", "latest_number",
//                   "shown", "lost", "torn", "other_layout", "error",
//                   "type", "marker_stream", "start_shown", "channels": [{"label",
//                   "unit"}] (one per item, or none), "events": {"code":
//                   "label"} (the event codes the description labels)}]}
//
// DATA, after a tick that brought anything, and at least every
// DATA_HEARTBEAT_MS: what the streams a page shows brought since the last.
//    0 u32 kind          FRAME_DATA
//    4 u32 request       the page's number for the request it answers
//    8 u32 blocks        stream blocks that follow
//   12 u32 flags         DATA_RESET: the first frame of this request; the
//                        page drops what it holds and starts from it (the
//                        blocks of some streams may come in later frames)
//   16 f64 now_ms        the server's clock (CLOCK_MONOTONIC, ms), the clock
//                        every time in the frame is on
//   then `blocks` stream blocks:
//    0 u32 stream        index of the stream in the request
//    4 u32 channels      values per column: the channels the request chose
//    8 u32 columns
//   12 u32 markers
//   16 f64 column_ms     width of a column; column k spans [k, k+1) * column_ms
//   24 f64 rate          samples per second measured over the last second
//   32 u64 samples       read since the stream was opened for viewing
//   40 u64 lost          samples lost to this reader (lapped or torn)
//   48 u64 torn          of those, torn copies
//   56 f64 newest_ms     time of the newest sample, -1 none yet
//   64 u32 items         items of the newest sample
//   68 u32 status        STATUS_*
//   72 columns x i64     column numbers k, increasing
//      columns x channels x (f32 min, f32 max)   NaN where a column saw none
//      markers x (f64 time_ms, i32 code, u32 text_bytes, u64 sample number,
//                 then text_bytes of UTF-8: a text marker's text, none
//                 for a code)
//   A marker goes to a page once per request: the DATA_RESET answer
//   carries those of the window, later frames only new ones.
//
// SPECTRUM, every SPECTRUM_PERIOD_MS for each stream whose request entry
// asks for it: the power spectral density of the last SPECTRUM_MS of each
// channel the request chose (Welch; see spectrum.h).
//    0 u32 kind     FRAME_SPECTRUM
//    4 u32 request
//    8 u32 stream   index of the stream in the request
//   12 u32 channels
//   16 u32 bins     0: too few samples yet, or an irregular stream
//   20 u32 0
//   24 f64 bin_hz   bin k is at k * bin_hz
//   32 channels x bins x f32, channel by channel, in squared units per Hz
//
// Page -> server: text messages of at most MAX_REQUEST_BYTES, one JSON
// object each. A request, which replaces the page's previous one:
//   {"request": u32, "window_ms": WINDOW_MS range, "columns": COLUMNS range,
//    "streams": [{"name": a key from the last LIST, "channels": [item
//    indexes], optionally "spectrum": true}],
//    optionally "span_ms": [from, to]}
// The columns are those of the window up to now, and then of what comes;
// with "span_ms" (a page zoomed in), those of [from, to) on the server's
// clock alone, MIN_SPAN_MS to MAX_WINDOW_MS long, as finely as the columns
// ask where the server has the samples.
// and, for every DATA frame the page has taken in (of any request):
//   {"taken": u32 count}
// The server sends a page at most MAX_UNTAKEN_FRAMES DATA frames it has not
// said it took; meanwhile the columns gather at the server, merged, so a
// page that draws slowly gets fewer, larger frames instead of a backlog.
// Anything else (a binary message, text that is no such message, a message
// over the limit) closes that page's connection.
#pragma once

#include <cstddef>
#include <cstdint>

namespace quorvel::viewer {

inline constexpr uint32_t FRAME_LIST = 1;
inline constexpr uint32_t FRAME_DATA = 2;
inline constexpr uint32_t FRAME_SPECTRUM = 3;

inline constexpr uint32_t DATA_RESET = 1;

inline constexpr uint32_t STATUS_READING = 0;
// The stream cannot be read: no reader slot free, or the file is gone or no
// stream; the LIST entry's "error" says why.
inline constexpr uint32_t STATUS_UNREADABLE = 1;
// The stream's file was removed; a stream made anew under the name is read
// on from its first sample.
inline constexpr uint32_t STATUS_GONE = 2;

struct list_frame_header {
    uint32_t kind;
    uint32_t bytes;
};
static_assert(offsetof(list_frame_header, kind) == 0);
static_assert(offsetof(list_frame_header, bytes) == 4);
static_assert(sizeof(list_frame_header) == 8);

struct data_frame_header {
    uint32_t kind;
    uint32_t request;
    uint32_t blocks;
    uint32_t flags;
    double now_ms;
};
static_assert(offsetof(data_frame_header, request) == 4);
static_assert(offsetof(data_frame_header, blocks) == 8);
static_assert(offsetof(data_frame_header, flags) == 12);
static_assert(offsetof(data_frame_header, now_ms) == 16);
static_assert(sizeof(data_frame_header) == 24);

struct stream_block_header {
    uint32_t stream;
    uint32_t channels;
    uint32_t columns;
    uint32_t markers;
    double column_ms;
    double rate;
    uint64_t samples;
    uint64_t lost;
    uint64_t torn;
    double newest_ms;
    uint32_t items;
    uint32_t status;
};
static_assert(offsetof(stream_block_header, channels) == 4);
static_assert(offsetof(stream_block_header, columns) == 8);
static_assert(offsetof(stream_block_header, markers) == 12);
static_assert(offsetof(stream_block_header, column_ms) == 16);
static_assert(offsetof(stream_block_header, rate) == 24);
static_assert(offsetof(stream_block_header, samples) == 32);
static_assert(offsetof(stream_block_header, lost) == 40);
static_assert(offsetof(stream_block_header, torn) == 48);
static_assert(offsetof(stream_block_header, newest_ms) == 56);
static_assert(offsetof(stream_block_header, items) == 64);
static_assert(offsetof(stream_block_header, status) == 68);
static_assert(sizeof(stream_block_header) == 72);

struct marker_record {
    double time_ms;
    int32_t code;
    uint32_t text_bytes;
    uint64_t number;
};
static_assert(offsetof(marker_record, code) == 8);
static_assert(offsetof(marker_record, text_bytes) == 12);
static_assert(offsetof(marker_record, number) == 16);
static_assert(sizeof(marker_record) == 24);

// Limits of a request.
inline constexpr size_t MAX_REQUEST_BYTES = 16384;
inline constexpr size_t MAX_REQUEST_STREAMS = 32;
inline constexpr size_t MAX_REQUEST_CHANNELS = 64;
inline constexpr uint32_t MIN_WINDOW_MS = 1000;
inline constexpr uint32_t MAX_WINDOW_MS = 60000;
inline constexpr uint32_t MIN_COLUMNS = 16;
inline constexpr uint32_t MAX_COLUMNS = 4096;
inline constexpr double MIN_SPAN_MS = 10;
// Past any clock of a machine that ran for thirty thousand years; keeps
// column numbers within an i64.
inline constexpr double MAX_SPAN_END_MS = 1e15;

// A DATA frame goes out at least this often while a page shows anything, so
// that ages and rates stay current on a quiet stream.
inline constexpr double DATA_HEARTBEAT_MS = 250;
// A DATA frame carries the blocks of as many streams as fit in this many
// bytes (and at least one); the others come in the next frames. The answer
// to a new request (every column of the window of every stream) thus goes
// out in pieces, never as one frame of up to 32 x 64 x 4096 x 8 bytes, and
// what is on its way to a page stays small.
inline constexpr size_t DATA_FRAME_BUDGET = size_t{512} << 10;

inline constexpr double SPECTRUM_PERIOD_MS = 1000;
inline constexpr double SPECTRUM_MS = 4000;

struct spectrum_frame_header {
    uint32_t kind;
    uint32_t request;
    uint32_t stream;
    uint32_t channels;
    uint32_t bins;
    uint32_t zero;
    double bin_hz;
};
static_assert(offsetof(spectrum_frame_header, bins) == 16);
static_assert(offsetof(spectrum_frame_header, bin_hz) == 24);
static_assert(sizeof(spectrum_frame_header) == 32);

inline constexpr uint32_t MAX_UNTAKEN_FRAMES = 16;
// A page that takes none of its frames for this long has stopped reading,
// and is dropped.
inline constexpr double STALLED_PAGE_MS = 10000;

}  // namespace quorvel::viewer
