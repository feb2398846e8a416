// quorvel.Reader: one reader slot of a stream, seen from Python.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include "dataformat.h"
#include "python_types.h"
#include "stream_layout.h"
#include "uadrtl.h"
#include "waiting.h"

namespace quorvel::python {

namespace py = pybind11;

// Samples read_chunk takes from the ring in one batch read.
inline constexpr size_t CHUNK_BATCH = 64;

class reader {
public:
    // NAME: str, bytes or os.PathLike; CREATE: a flag (flag_argument).
    reader(const py::object& name, const py::object& create);
    ~reader();

    // A Sample, or None at the timeout (seconds; None waits without end) or
    // when another thread closed the reader meanwhile.
    py::object read(const py::object& timeout);
    // A Chunk of up to MAX_SAMPLES (None: all there are); waits up to
    // TIMEOUT seconds (None: no end) for the first one, and is empty when
    // none came.
    py::object read_chunk(const py::object& max_samples, const py::object& timeout);
    // The next (origin_ms, event) with an event other than 0; None when
    // TIMEOUT (seconds, negative: no end) passes without one.
    py::object next_marker(double timeout);

    void close();
    bool closed() const { return !handle_; }
    const std::string& name() const { return name_; }
    // The header the next sample is read by: the current one (follow_header).
    const py::object& header() {
        follow_header();
        return header_;
    }
    int32_t slot() const { return slot_; }
    uint64_t lost() const;
    uint64_t torn() const;

private:
    // One sample taken from the ring (or given back after a warning raised).
    struct taken {
        uint64_t number = 0;
        uint32_t receive_ms = 0;
        uint32_t origin_ms = 0;
        int32_t event = 0;
        const uint8_t* items = nullptr;  // COUNT items of TYPE
        int32_t count = 0;
        item_type type = item_type::int32;
        // The sample's stored item count or size is not the header's (it is
        // then read by its own where that fits): a LayoutWarning is due.
        bool other_layout = false;
        uint64_t lost = 0;
        uint64_t torn = 0;
    };
    // A sample whose warning raised: handed out first by the next read, as
    // it was read then, without the warning again.
    struct kept {
        uint64_t number;
        uint32_t receive_ms;
        uint32_t origin_ms;
        int32_t event;
        item_type type;
        int32_t count;
        std::vector<uint8_t> items;
    };

    // The next sample if there is one now; false when there is none or the
    // reader is closed. FOLLOW: read the header again first if it was
    // edited. WHOLE: copy the whole record, so that a sample stored with
    // more items than the header says is read by its own count; otherwise
    // only the bytes the header lays out.
    bool take(taken& sample, bool follow = true, bool whole = false);
    // How SAMPLE (its record in RECORD, SIZE bytes of it copied) is read:
    // by the header, or by its own stored count and size when they differ
    // and fit in what was copied.
    void read_layout_of(taken& sample, const uint8_t* record, uint32_t size) const;
    // SAMPLE as the ring handed it out (R) in RECORD, COPIED bytes of it
    // asked for: its fields, and its items read by read_layout_of. The bytes
    // a short sample lacks of the header's layout read as 0.
    void decode(taken& sample, uint8_t* record, const sample_read& r, uint32_t copied) const;
    // Waits by W until HANDLE has something to read (a copy the caller
    // holds: close() from another thread may drop the reader's meanwhile).
    wait_outcome wait_for_sample(waiter& w, TMMFHANDLE& handle);
    // Takes the next sample, waiting up to TIMEOUT (seconds; negative: no
    // end) when there is none yet; false at the timeout or on close.
    bool take_waiting(double timeout, taken& sample, bool whole);
    // Raises LossWarning for SAMPLES' losses (LOST, of them TORN, before
    // sample NUMBER), then LayoutWarning for MISMATCHED samples read by
    // another layout than the header's (the first numbered FIRST_OTHER); if
    // either raised, keeps SAMPLES for the next read and throws.
    void report(uint64_t lost, uint64_t torn, uint64_t number, uint64_t mismatched, uint64_t first_other,
                const std::vector<kept>& samples);
    py::object items_of(const taken& sample) const;

    // The arrays of a chunk being filled, row by row, and what its rows
    // are to be warned of.
    struct chunk_rows {
        chunk_rows(size_t capacity, const py::dtype& type, int32_t items);
        // The Chunk of the rows filled.
        py::object chunk() const;
        py::array_t<uint64_t> numbers;
        py::array_t<uint32_t> receive, origin;
        py::array_t<int32_t> events;
        py::array items;  // capacity rows of the header's items
        size_t capacity;
        size_t filled = 0;
        uint64_t first_lost = 0;                   // the number of the first row after a loss
        uint64_t mismatched = 0, first_other = 0;  // rows of another layout than the header's
    };
    // Waits up to TIMEOUT (seconds; negative: no end) for a first sample;
    // how many of up to LIMIT the chunk takes, 0 when none came.
    size_t wait_for_chunk(size_t limit, double timeout);
    // Fills ROWS: the samples given back after a warning first, then
    // batches straight from the ring.
    void take_rows(chunk_rows& rows);
    // Puts SAMPLE into the next row, its items as the row's type and width.
    void add_row(chunk_rows& rows, const taken& sample) const;
    // The rows filled, kept for the next read when a warning raised.
    std::vector<kept> kept_rows(const chunk_rows& rows) const;
    void use_layout(stream_layout layout);
    // Reads the header again when it was edited since the layout was read
    // (its generation word moved): every read calls it before it takes a
    // sample, so that samples are read by the header as it is now.
    void follow_header();
    // The stream's file was made anew: opens the new one, reads it from its
    // oldest sample and warns (raising when the filter says so). False,
    // changing nothing, when it cannot be opened (gone again, no slot).
    bool reopen_replaced();
    kept keep(const taken& sample) const;

    std::string name_;
    std::shared_ptr<TMMFHANDLE> handle_;  // null once closed; a waiting call holds its own copy
    std::atomic<bool> closing_{false};
    stream_layout layout_;
    py::object header_;
    item_type items_as_ = item_type::int32;
    py::dtype item_type_;
    int32_t slot_ = -1;
    uint64_t lost_at_close_ = 0;
    uint64_t torn_at_close_ = 0;
    uint64_t lost_before_ = 0;  // by handles of files replaced since
    uint64_t torn_before_ = 0;
    std::deque<kept> kept_;
    std::vector<uint8_t> batch_rows_;  // read_chunk's rows, as the ring hands them out
    alignas(8) uint8_t record_[sizeof(TSTREAMSAMPLE)] = {};
};

// What Reader.markers() returns: an iterator over (origin_ms, event).
class marker_iterator {
public:
    marker_iterator(py::object owner, reader& source, double timeout)
        : owner_(std::move(owner)), source_(source), timeout_(timeout) {}
    py::object next();

private:
    py::object owner_;  // keeps the reader alive
    reader& source_;
    double timeout_;
};

}  // namespace quorvel::python
