/*
 * Reads samples of one stream for Python, singly, as markers or as chunks of arrays. A sample
 * comes first from kept_, the queue of samples given back when a warning became an error, and then
 * from the ring through handle_; decode() splits its bytes by the current header. When the
 * stream's file is replaced, reopen_replaced() swaps handle and layout and carries the loss totals
 * over. Waits hold their own copy of the handle, because close() may drop handle_ from another
 * thread. Samples point into buffers that the next read overwrites, so they are copied before
 * that.
 */
#include "reader.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>

#include "arguments.h"
#include "opening.h"
#include "python_types.h"

namespace quorvel::python {

namespace {

// Copies the bytes because an offset taken from a header need not be aligned for a 32-bit load.
// The four bytes must lie inside the record.
uint32_t word_at(const uint8_t* record, uint32_t offset) {
    uint32_t word;
    std::memcpy(&word, record + offset, sizeof word);
    return word;
}

}  // namespace

reader::reader(const py::object& name, const py::object& create) : name_(stream_name_of(name, "name")) {
    const bool may_create = flag_argument(create, "create");
    handle_ = open_handle(name_, !may_create, handle_use::reading);
    // Belongs to the handle, so reopen_replaced() sets it again for the new one.
    slot_ = handle_->TAILN;
    use_layout(layout_of(*handle_));
}

// The one place where the layout changes. Header object, item type and numpy type are all derived
// from layout_, so they have to be replaced together, after it.
void reader::use_layout(stream_layout layout) {
    layout_ = std::move(layout);
    header_ = make_header(layout_);
    items_as_ = item_type_of(layout_.format, layout_.item_size);
    item_type_ = item_dtype(items_as_);
}

// Must not run while a chunk is being filled: its arrays have the width of the header seen before
// the first row.
void reader::follow_header() {
    // [HEADER_PUBLISH] one acquire load per read; only an edit costs a parse.
    if (handle_ && header_generation(header_of(*handle_->H)) != layout_.generation) use_layout(layout_of(*handle_));
}

reader::~reader() { closing_.store(true, std::memory_order_release); }

void reader::close() {
    if (!handle_) return;
    // Both totals are saved while the handle still exists, since lost() and torn() ask it. A
    // second close() returns above and leaves them as they are.
    lost_at_close_ = lost();
    torn_at_close_ = torn();
    // Pairs with the acquire load in a wait another thread is in: it stops
    // and lets go of its copy of the handle, which releases the slot last.
    closing_.store(true, std::memory_order_release);
    // Comes after the flag is set, so a thread woken by it finds closing_ true.
    handle_->H->wake_sleepers();
    handle_.reset();
}

// Adds the losses of streams since replaced to those of the current one: 5 before a replacement
// and 2 after it give 7. After close() the saved total is returned.
uint64_t reader::lost() const { return handle_ ? lost_before_ + handle_->lost() : lost_at_close_; }

uint64_t reader::torn() const { return handle_ ? torn_before_ + handle_->torn() : torn_at_close_; }

// Gets one sample without waiting; false means there is none now. The sample's items point into
// record_ and hold until the next call.
bool reader::take(taken& sample, bool follow, bool whole) {
    if (!kept_.empty()) {
        const kept& k = kept_.front();
        std::memcpy(record_, k.items.data(), k.items.size());
        // Loss and layout are passed as unremarkable, because the warning for this sample has
        // already been raised.
        sample = {k.number, k.receive_ms, k.origin_ms, k.event, record_, k.count, k.type, false, 0, 0};
        kept_.pop_front();
        return true;
    }
    if (!handle_) return false;
    if (follow) follow_header();
    // The whole record is needed to read a sample by a layout of its own; otherwise the bytes the
    // header lays out are enough.
    const uint32_t copied = whole ? static_cast<uint32_t>(sizeof record_) : layout_.bytes_needed();
    sample_read r;
    if (handle_->read_records(record_, sizeof record_, copied, 1, &r) == 0) {
        // Polled without a wait, a reader looks at the file now and then too.
        if (!handle_->file_replaced_lately() || !reopen_replaced()) return false;
        // Tries once more on the new handle, which was set to its oldest sample.
        return take(sample, follow, whole);
    }
    decode(sample, record_, r, copied);
    return true;
}

void reader::decode(taken& sample, uint8_t* record, const sample_read& r, uint32_t copied) const {
    // A writer that sends less than the header declares: the rest reads as 0.
    const uint32_t needed = layout_.bytes_needed();
    // The buffer is reused, so without this the tail would show an earlier sample's bytes. With 40
    // bytes needed and 24 stored, bytes 24 to 39 become 0. It must precede the field reads below.
    if (r.size < needed) std::memset(record + r.size, 0, needed - r.size);
    sample.number = r.number;
    sample.receive_ms = word_at(record, layout_.receive_time);
    sample.origin_ms = word_at(record, layout_.origin_time);
    sample.event = static_cast<int32_t>(word_at(record, layout_.event));
    // Limits the decoder to bytes that are both stored and copied: a stored size of 100 with 40
    // copied gives 40.
    read_layout_of(sample, record, std::min(r.size, copied));
    sample.lost = r.lost;
    sample.torn = r.torn;
}

void reader::read_layout_of(taken& sample, const uint8_t* record, uint32_t size) const {
    const sample_items items = layout_.decoder.decode(record, size);
    // Points into the record and copies nothing.
    sample.items = items.data;
    sample.other_layout = !items.of_stream();
    if (items.layout == record_layout::unreadable) {
        // Read as the header says, and warned of.
        sample.count = layout_.items;
        sample.type = items_as_;
    } else {
        sample.count = items.count;
        sample.type = items.type;
    }
}

// The handle is a plain reference, so the caller must hold a shared copy for as long as the wait
// lasts.
wait_outcome reader::wait_for_sample(waiter& w, TMMFHANDLE& handle) {
    return w.wait([&](std::chrono::nanoseconds ns) { return handle.wait_for_data(ns, &closing_); });
}

bool reader::take_waiting(double timeout, taken& sample, bool whole) {
    if (take(sample, true, whole)) return true;
    // Built only for a wait: it reads the clock.
    waiter w(timeout);
    // Takes again after each wake-up, since being woken does not prove that a sample can be read.
    while (!take(sample, true, whole)) {
        if (!handle_) return false;
        // Keeps the mapping alive if another thread calls close() during the wait.
        const std::shared_ptr<TMMFHANDLE> handle = handle_;
        const wait_outcome outcome = wait_for_sample(w, *handle);
        if (outcome == wait_outcome::replaced && reopen_replaced()) continue;
        if (outcome != wait_outcome::ready) return false;
    }
    return true;
}

// Switches to the stream now found under the same name. Handle and layout are first built in
// locals, so a failed attempt leaves the reader as it was.
bool reader::reopen_replaced() {
    std::shared_ptr<TMMFHANDLE> fresh;
    stream_layout layout;
    try {
        // The true asks for an existing stream: a replacement is never created here, whatever the
        // constructor allowed.
        fresh = open_handle(name_, true, handle_use::reading);
        layout = layout_of(*fresh);
    } catch (const py::error_already_set&) {
        return false;  // gone again, no slot, no header yet: the next look tries again
    }
    fresh->read_from_start();
    // Must be added before the old handle is dropped on the next lines, or its counts would be
    // gone.
    lost_before_ += handle_->lost();
    torn_before_ += handle_->torn();
    handle_ = std::move(fresh);
    slot_ = handle_->TAILN;
    use_layout(std::move(layout));
    // Comes last: even if the filter makes this an exception, the reader already stands on the new
    // stream and the next call goes on from there.
    if (!warn_replaced(name_)) throw py::error_already_set();
    return true;
}

// Copies the items out of the shared buffer; 8 items of int16 take 16 bytes.
reader::kept reader::keep(const taken& sample) const {
    const size_t bytes = static_cast<size_t>(sample.count) * static_cast<size_t>(item_dtype(sample.type).itemsize());
    return {sample.number,
            sample.receive_ms,
            sample.origin_ms,
            sample.event,
            sample.type,
            sample.count,
            std::vector<uint8_t>(sample.items, sample.items + bytes)};
}

// Issues the warnings for samples about to be handed out. The layout warning is skipped once the
// loss warning has raised, as an exception is then already pending.
void reader::report(uint64_t lost, uint64_t torn, uint64_t number, uint64_t mismatched, uint64_t first_other,
                    const std::vector<kept>& samples) {
    bool raised = lost != 0 && !warn_loss(name_, lost, torn, number);
    if (!raised && mismatched != 0) {
        std::string message = std::to_string(mismatched) + (mismatched == 1 ? " sample" : " samples") + " of " + name_ +
                              ", the first numbered " + std::to_string(first_other) +
                              ", stored another item count or size than the header's " + std::to_string(layout_.items) +
                              " items of " + std::to_string(layout_.item_size) +
                              " bytes: read() reads such a sample by its own count where that fits in the "
                              "record, read_chunk() into rows of the header's width";
        raised = !warn_layout(message);
    }
    if (!raised) return;
    // The filter made a warning an error: the samples are not lost too.
    kept_.insert(kept_.begin(), samples.begin(), samples.end());
    throw py::error_already_set();
}

py::object reader::items_of(const taken& sample) const {
    if (sample.type == item_type::text) {
        sample_items items;
        items.type = item_type::text;
        items.data = sample.items;
        items.count = static_cast<int32_t>(sample.count);
        const std::string_view text = items.text();
        if (utf8_valid(text)) return py::str(text.data(), text.size());
        const std::string message = "sample " + std::to_string(sample.number) + " of " + name_ +
                                    " holds a text that is not UTF-8: its ill-formed bytes read as U+FFFD";
        if (PyErr_WarnEx(PyExc_UnicodeWarning, message.c_str(), 1) != 0) throw py::error_already_set();
        const std::string repaired = utf8_repaired(text);
        return py::str(repaired.data(), repaired.size());
    }
    // Spares an allocation for each sample without items.
    if (sample.count == 0) return empty_items(sample.type);
    // No base object: numpy copies the items into an array of its own.
    return py::array(sample.type == items_as_ ? item_type_ : item_dtype(sample.type),
                     std::vector<py::ssize_t>{sample.count}, sample.items);
}

py::object reader::read(const py::object& timeout) {
    const double seconds = seconds_argument(timeout, "timeout");
    check_open(handle_, "the reader", name_);
    taken s;
    if (!take_waiting(seconds, s, true)) return py::none();
    // Has to come before the sample is built: if it throws, the copy made by keep() is what the
    // next read returns.
    if (s.lost != 0 || s.other_layout) report(s.lost, s.torn, s.number, s.other_layout ? 1 : 0, s.number, {keep(s)});
    return make_sample(s.number, s.receive_ms, s.origin_ms, s.event, items_of(s));
}

py::object reader::next_marker(double timeout) {
    check_open(handle_, "the reader", name_);
    // One deadline for the whole search, however many keep-alives pass.
    const auto start = std::chrono::steady_clock::now();
    taken s;
    for (;;) {
        double left = timeout;
        if (timeout > 0) {
            // With a timeout of 2 seconds and 1.5 already spent on unmarked samples, the next wait
            // gets 0.5. Timeouts of 0 or below skip this and pass unchanged.
            left -= std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            // An overrun must not go negative, since a negative timeout is treated differently
            // from 0.
            if (left < 0) left = 0;
        }
        if (!take_waiting(left, s, false)) break;
        // Markers carry no items: their layout does not matter here.
        if (s.lost != 0) report(s.lost, s.torn, s.number, 0, 0, {keep(s)});
        if (s.event != 0) return py::make_tuple(s.origin_ms, s.event);
    }
    return py::none();
}

py::object reader::read_chunk(const py::object& max_samples, const py::object& timeout_seconds) {
    const size_t limit = max_samples.is_none() ? SIZE_MAX : count_argument(max_samples, "max_samples");
    const double timeout = seconds_argument(timeout_seconds, "timeout");
    check_open(handle_, "the reader", name_);
    // A limit of 0 waits for nothing and gives an empty chunk.
    const size_t count = limit > 0 ? wait_for_chunk(limit, timeout) : 0;
    // The chunk's width is the header's as it is now, before its first row.
    follow_header();
    chunk_rows rows(count, item_type_, layout_.items);
    // Everything the handle counts during this call is this chunk's loss,
    // also a torn copy skipped after its last row.
    const uint64_t lost_before = lost();
    const uint64_t torn_before = torn();
    take_rows(rows);
    const uint64_t lost = this->lost() - lost_before;
    const uint64_t torn = this->torn() - torn_before;
    py::object chunk = rows.chunk();
    // first_lost is still 0 when the loss came after the last row; the warning then names no
    // sample.
    if (lost != 0 || rows.mismatched != 0)
        report(lost, torn, rows.first_lost, rows.mismatched, rows.first_other, kept_rows(rows));
    return chunk;
}

// Returns how many rows to allocate, an upper bound that take_rows() may not reach. Samples
// already kept make waiting needless.
size_t reader::wait_for_chunk(size_t limit, double timeout) {
    waiter w(timeout);
    std::shared_ptr<TMMFHANDLE> handle = handle_;
    wait_outcome outcome = kept_.empty() ? wait_for_sample(w, *handle) : wait_outcome::ready;
    if (outcome == wait_outcome::replaced && reopen_replaced()) {
        handle = handle_;
        // Does not wait a second time: a new stream without data gives an empty chunk.
        outcome = handle->has_data() ? wait_outcome::ready : wait_outcome::timed_out;
    }
    if (outcome != wait_outcome::ready) return 0;
    // A reader exactly a ring behind sees 0 unread nodes and still has one
    // to read.
    return std::min(limit, std::max<size_t>(kept_.size() + nodes_to_read(*handle), 1));
}

reader::chunk_rows::chunk_rows(size_t capacity, const py::dtype& type, int32_t items)
    : numbers(static_cast<py::ssize_t>(capacity)),
      receive(static_cast<py::ssize_t>(capacity)),
      origin(static_cast<py::ssize_t>(capacity)),
      events(static_cast<py::ssize_t>(capacity)),
      items(type, std::vector<py::ssize_t>{static_cast<py::ssize_t>(capacity), items}),
      capacity(capacity) {}

py::object reader::chunk_rows::chunk() const {
    // Full arrays are handed over as they are. Otherwise slices are: 5 rows filled of 7 give views
    // of rows 0 to 4.
    if (filled == capacity) return make_chunk(numbers, receive, origin, events, items);
    const py::slice head(0, static_cast<py::ssize_t>(filled), 1);
    return make_chunk(numbers[head], receive[head], origin[head], events[head], items[head]);
}

void reader::take_rows(chunk_rows& rows) {
    // Samples given back after a warning raised come first.
    taken s;
    while (rows.filled < rows.capacity && !kept_.empty() && take(s, false)) add_row(rows, s);
    // Then batches straight from the ring, only the bytes the header lays
    // out of each sample.
    const uint32_t needed = layout_.bytes_needed();
    // A member, so its memory is reused by later chunks.
    batch_rows_.resize(static_cast<size_t>(CHUNK_BATCH) * needed);
    std::array<sample_read, CHUNK_BATCH> info;
    while (rows.filled < rows.capacity && handle_) {
        const size_t got = handle_->read_records(batch_rows_.data(), needed, needed,
                                                 std::min(rows.capacity - rows.filled, CHUNK_BATCH), info.data());
        if (got == 0) break;
        for (size_t i = 0; i < got; ++i) {
            // Each row must be copied out before the next batch overwrites this buffer.
            decode(s, batch_rows_.data() + i * needed, info[i], needed);
            add_row(rows, s);
        }
    }
}

// The caller makes sure that a row is free. Rows start as uninitialised memory, so every byte of
// one has to be written here.
void reader::add_row(chunk_rows& rows, const taken& s) const {
    const size_t n = rows.filled++;
    rows.numbers.mutable_data()[n] = s.number;
    rows.receive.mutable_data()[n] = s.receive_ms;
    rows.origin.mutable_data()[n] = s.origin_ms;
    rows.events.mutable_data()[n] = s.event;
    const size_t row_bytes = layout_.data_bytes();
    // Rows lie one after another: with 4 items of 2 bytes, row 3 starts at byte 24.
    uint8_t* row = static_cast<uint8_t*>(rows.items.mutable_data()) + n * row_bytes;
    if (s.type == items_as_ && s.count == layout_.items) {
        std::memcpy(row, s.items, row_bytes);
    } else {
        // Another layout: its items as far as the row holds them, when they
        // are of the row's type; the rest of the row 0.
        const size_t fits =
            s.type == items_as_ ? std::min(s.count, layout_.items) * static_cast<size_t>(layout_.item_size) : 0;
        // For a header of 8 int16 items and a sample of 3, 6 bytes are copied and 10 set to 0;
        // with another item type all 16 become 0.
        std::memcpy(row, s.items, fits);
        std::memset(row + fits, 0, row_bytes - fits);
    }
    // Only the first such sample sets the number, as the count is 0 just once.
    if (s.other_layout && rows.mismatched++ == 0) rows.first_other = s.number;
    if (s.lost != 0 && rows.first_lost == 0) rows.first_lost = s.number;
}

// Rebuilds samples from the finished rows, so they come back in the header's type and width, not
// with a count of their own.
std::vector<reader::kept> reader::kept_rows(const chunk_rows& rows) const {
    const size_t row_bytes = layout_.data_bytes();
    const auto* items = static_cast<const uint8_t*>(rows.items.data());
    std::vector<kept> out;
    for (size_t i = 0; i < rows.filled; ++i)
        out.push_back({rows.numbers.data()[i], rows.receive.data()[i], rows.origin.data()[i], rows.events.data()[i],
                       items_as_, layout_.items,
                       std::vector<uint8_t>(items + i * row_bytes, items + (i + 1) * row_bytes)});
    return out;
}

py::object marker_iterator::next() {
    py::object marker = source_.next_marker(timeout_);
    // No marker within the timeout ends the Python loop. Nothing records that end, so calling next
    // again starts a new search.
    if (marker.is_none()) throw py::stop_iteration();
    return marker;
}

}  // namespace quorvel::python
