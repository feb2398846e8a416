#include "local_source.h"

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>
#include <thread>
#include <utility>
#include <vector>

#include "regionlayout.h"
#include "stream_error.h"
#include "uadrtl.h"
#include "uxmlheader.h"

namespace quorvel::recorder {

namespace {

// Samples taken per read, and the pause after a read that found fewer: at
// 1 kHz a pause gathers about ten samples, and a ring of 4096 nodes holds
// everything written in a pause up to some 400 000 samples a second (a
// full batch is followed by the next read at once).
constexpr size_t BATCH = 256;
constexpr auto SHORT_PAUSE = std::chrono::milliseconds(10);
// An idle stream waits for data this long at most before it looks at the
// stop flag and pushes what has gathered.
constexpr auto IDLE_WAIT = std::chrono::milliseconds(50);
// How often a stream waited for (or its new file) is looked for: a look is
// one open attempt, and a new file's ring keeps what its writer wrote
// meanwhile (a second of it up to 4096 samples a second).
constexpr auto OPEN_RETRY = std::chrono::milliseconds(20);

source_layout read_layout(const TUSEMMAPRINGBUF& ring, const std::string& stream) {
    return layout_of(parse_stream_header(header_of(ring)), base_name(stream.c_str()));
}

// STREAM opened with a reader slot; null when there is no such stream.
std::unique_ptr<TMMFHANDLE> open_existing(const std::string& stream) {
    try {
        return open_stream(stream.c_str(), open_mode::must_exist);
    } catch (const stream_error& e) {
        if (e.code == ENOENT) return nullptr;
        throw;
    }
}

// The backing file HANDLE maps, as boot id, device, inode and, where the
// file system keeps it, the time the file was made: another file by the
// name (made anew), or the same numbers on another boot, is another. (Some
// file systems give a removed file's inode to the next one made.)
std::string file_identity(const TMMFHANDLE& handle) {
    struct statx st {};
    if (::statx(handle.H->backing_fd(), "", AT_EMPTY_PATH, STATX_INO | STATX_BTIME, &st) != 0) return "";
    // (Appended part by part: GCC 12 takes "text" + a string for an
    // overlapping copy, -Wrestrict.)
    std::string identity;
    std::ifstream("/proc/sys/kernel/random/boot_id") >> identity;
    for (const std::string& part :
         {std::to_string(makedev(st.stx_dev_major, st.stx_dev_minor)), std::to_string(st.stx_ino)})
        identity.append(1, ':').append(part);
    if (st.stx_mask & STATX_BTIME)
        identity.append(1, ':')
            .append(std::to_string(st.stx_btime.tv_sec))
            .append(1, '.')
            .append(std::to_string(st.stx_btime.tv_nsec));
    return identity;
}

// Whether HANDLE's ring agrees with the file on its last stored sample:
// sample NUMBER has the stamp STAMP (seconds) there too. true when the ring
// no longer holds it (nothing to tell by).
bool ring_agrees(const TMMFHANDLE& handle, uint64_t number, std::optional<double> stamp) {
    if (number == 0 || !stamp) return true;
    const std::unique_ptr<TMMFHANDLE> beside = TMMFHANDLE::reader_beside(handle);
    if (!beside->read_from(number)) return true;
    std::vector<uint8_t> row(MAX_SAMPLE_BYTES);
    const sample_read got = beside->read_sample(row.data());
    if (got.size < offsetof(TSTREAMSAMPLE, TIMESTAMPORIG) + sizeof(int32_t) || got.number != number) return true;
    int32_t origin = 0;
    std::memcpy(&origin, row.data() + offsetof(TSTREAMSAMPLE, TIMESTAMPORIG), sizeof origin);
    return static_cast<uint32_t>(origin) == static_cast<uint32_t>(std::llround(*stamp * 1000.0));
}

resumed_stream resumed_from(const xdf::file_contents& contents, const xdf::stream_contents& s) {
    resumed_stream r;
    r.id = s.id;
    r.facts = xdf::recorded_facts(s);
    r.last_number = s.last_number().value_or(0);
    r.last_stored = s.recorded_last_number().value_or(0);
    for (const xdf::stream_contents& e : contents.streams)
        if (e.events_of == s.id) {
            r.events_id = e.id;
            r.event_facts = xdf::recorded_facts(e);
        }
    return r;
}

std::string no_slot(const TMMFHANDLE& handle, const std::string& stream) {
    return "no reader slot for " + handle.H->file_name() + ": all sixteen are held by live readers (quorvel info " +
           stream + " shows them)";
}

}  // namespace

local_source::local_source(const std::string& stream, recording_context& context, start_point start)
    : stream_(stream), context_(context) {
    watch_for_new_files();  // first: a file made after the look below is told
    handle_ =
        context.options.wait_for_streams ? open_existing(stream) : open_stream(stream.c_str(), open_mode::must_exist);
    if (handle_) current_file_ = {nullptr, file_identity(*handle_), false};
    if (!handle_) {
        const std::string file = TUSEMMAPRINGBUF::backing_file_of(TUSEMMAPRINGBUF::stream_name(stream.c_str()));
        say("waiting for " + stream + ": there is no such stream yet (no file " + file +
            "); it is recorded from its first sample once a writer creates it");
        return;
    }
    if (handle_->TAILN < 0) throw std::runtime_error(no_slot(*handle_, stream));
    if (start == start_point::oldest) handle_->read_from_start();
    take_up_appended();
}

void local_source::take_up_appended() {
    if (std::exchange(opened_before_, true) || context_.appending == nullptr) return;
    const xdf::stream_contents* last = nullptr;
    for (const xdf::stream_contents& s : context_.appending->streams)
        if (s.recorded_stream == stream_ && s.events_of == 0) last = &s;
    if (last == nullptr) return;
    resumed_stream r = resumed_from(*context_.appending, *last);
    const bool same_file = !last->recorded_file.empty() && last->recorded_file == file_identity(*handle_) &&
                           r.last_number != 0 && handle_->H->latest_sample_number() >= r.last_number &&
                           ring_agrees(*handle_, r.last_stored, r.facts.last_stamp);
    const bool same_header = last->recorded_header == read_layout(*handle_->H, stream_).header_text;
    if (same_file && same_header) {
        resumed_ = std::move(r);
    } else if (!last->has_footer && context_.ended_streams.count(last->id) == 0) {
        // Ended where the file ends: its footer now, a new stream after it.
        stream_segment ended(context_, {}, {}, counters_, &r);
        ended.finish(0, 0);
    }
    // A file recorded before files were told apart: taken from now, as
    // any new recording, for nothing tells what of its ring is in the file.
    if (last->recorded_file.empty()) return;
    // What the file holds is not taken again; what the ring holds since is
    // (the whole of a file made anew).
    handle_->read_from_start();
    if (same_file) {
        resuming_ = true;
        resume_after_ = r.last_number;
    }
}

size_t local_source::skip_recorded(std::vector<uint8_t>& rows, std::vector<batch_sample>& info, size_t got) {
    size_t kept = 0;
    for (size_t i = 0; i < got; ++i) {
        batch_sample row = info[i];
        if (resuming_ && row.number != 0 && row.number <= resume_after_) {
            lost_not_lost_ += row.lost;
            continue;
        }
        if (resuming_) {
            // The ring's oldest began after it: exactly these are gone.
            const uint64_t gone = row.number > resume_after_ + 1 ? samples_between(resume_after_ + 1, row.number) : 0;
            lost_not_lost_ += row.lost - std::min(row.lost, gone);
            row.lost = std::min(row.lost, gone);
            resuming_ = false;
        }
        if (kept != i)
            std::memcpy(rows.data() + kept * MAX_SAMPLE_BYTES, rows.data() + i * MAX_SAMPLE_BYTES, MAX_SAMPLE_BYTES);
        info[kept++] = row;
    }
    return kept;
}

local_source::~local_source() {
    if (new_files_fd_ >= 0) ::close(new_files_fd_);
}

void local_source::watch_for_new_files() {
    const std::string file = TUSEMMAPRINGBUF::backing_file_of(TUSEMMAPRINGBUF::stream_name(stream_.c_str()));
    const size_t slash = file.rfind('/');
    const std::string directory = slash == std::string::npos ? "." : slash == 0 ? "/" : file.substr(0, slash);
    file_base_name_ = slash == std::string::npos ? file : file.substr(slash + 1);
    const auto unwatched = [&](int error) {
        say("cannot watch " + directory + " for new files of " + stream_ + " (" + std::strerror(error) +
            "): a file made anew under its name and removed again within a second may go unseen");
    };
    const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd < 0) return unwatched(errno);
    // A new backing file is linked under its name whole (IN_CREATE), or
    // renamed there. Its removals are watched too, though not counted: the
    // kernel merges an event into the one before it while they are alike
    // and unread, and a removal between two makings keeps them apart.
    constexpr uint32_t EVENTS = IN_CREATE | IN_MOVED_TO | IN_DELETE | IN_MOVED_FROM | IN_ONLYDIR;
    if (::inotify_add_watch(fd, directory.c_str(), EVENTS) < 0) {
        const int error = errno;
        ::close(fd);
        if (error != ENOENT) unwatched(error);  // a directory not there yet: nothing made in it can be missed
        return;
    }
    new_files_fd_ = fd;
}

void local_source::hold_new_files() {
    if (new_files_fd_ < 0) return;
    uint64_t made = 0;
    alignas(inotify_event) char events[4096];
    for (;;) {
        const ssize_t got = ::read(new_files_fd_, events, sizeof events);
        if (got <= 0) break;  // EAGAIN: no more
        for (ssize_t at = 0; at + ssize_t(sizeof(inotify_event)) <= got;) {
            const auto* e = reinterpret_cast<const inotify_event*>(events + at);
            if ((e->mask & (IN_CREATE | IN_MOVED_TO)) != 0 && e->len > 0 && file_base_name_ == e->name) ++made;
            if (e->mask & IN_Q_OVERFLOW)
                say("more files were made beside " + stream_ +
                    " than could be told: one made anew under its name "
                    "and removed again may go unseen");
            at += ssize_t(sizeof(inotify_event) + e->len);
        }
    }
    const uint64_t never_opened_before = files_never_opened_;
    // One look under the name for each file made there: a look that finds a
    // file whose making was seen already (or none) tells of one made and
    // removed again before it could be opened.
    for (; made > 0; --made) {
        std::unique_ptr<TMMFHANDLE> fresh;
        try {
            fresh = open_existing(stream_);
        } catch (const std::exception&) {
            // Not a stream the recorder can read: taken up (and said) by
            // the look under the name once the files before it are read.
            continue;
        }
        if (!fresh) {
            ++files_never_opened_;
            continue;
        }
        std::string identity = file_identity(*fresh);
        held_file* known = handle_ && identity == current_file_.identity ? &current_file_ : nullptr;
        for (held_file& f : next_files_)
            if (f.identity == identity) known = &f;
        if (known != nullptr) {
            if (known->making_seen)
                ++files_never_opened_;
            else
                known->making_seen = true;
            continue;
        }
        if (fresh->TAILN < 0) {
            say(no_slot(*fresh, stream_) + "; tried again");
            continue;
        }
        fresh->read_from_start();
        next_files_.push_back({std::move(fresh), std::move(identity), true});
    }
    if (files_never_opened_ != never_opened_before)
        say(stream_ + ": " + std::to_string(files_never_opened_) + (files_never_opened_ == 1 ? " file" : " files") +
            " made under the name and removed again before the recorder could open it: what was written into it "
            "is not recorded");
}

void local_source::say(const std::string& line) {
    if (line == said_) return;
    said_ = line;
    if (context_.options.on_event) context_.options.on_event(line);
}

void local_source::progress(std::vector<stream_progress>& out) const {
    out.push_back(
        {stream_, counters_.samples.load(std::memory_order_relaxed), counters_.lost.load(std::memory_order_relaxed),
         counters_.keep_alives.load(std::memory_order_relaxed), counters_.events.load(std::memory_order_relaxed),
         counters_.other_layout.load(std::memory_order_relaxed)});
}

void local_source::run() noexcept {
    try {
        read_loop();
    } catch (const std::exception& e) {
        fail(stream_ + ": " + e.what());
    }
}

std::unique_ptr<stream_segment> local_source::new_segment(source_layout layout) {
    lost_at_start_ = handle_->lost() - lost_not_lost_;
    torn_at_start_ = handle_->torn();
    segment_origin origin{stream_,
                          context_.anchor.host + ":" + TUSEMMAPRINGBUF::backing_file_of(stream_),
                          "seconds of the writer's CLOCK_MONOTONIC (TIMESTAMPORIG / 1000)",
                          "",
                          "",
                          file_identity(*handle_),
                          context_.anchor.host,
                          monotonic_seconds()};
    std::optional<resumed_stream> resumed = std::exchange(resumed_, std::nullopt);
    return std::make_unique<stream_segment>(context_, std::move(origin), std::move(layout), counters_,
                                            resumed ? &*resumed : nullptr);
}

bool local_source::open_new_file() {
    hold_new_files();
    held_file next;
    if (!next_files_.empty()) {
        next = std::move(next_files_.front());
        next_files_.pop_front();
    } else {
        const auto now = std::chrono::steady_clock::now();
        if (now < next_open_) return false;
        next_open_ = now + OPEN_RETRY;
        next.handle = open_existing(stream_);
        if (!next.handle) return false;
        if (next.handle->TAILN < 0) {
            say(no_slot(*next.handle, stream_) + "; tried again");
            return false;
        }
        // Everything its writers wrote before this look at it; what its
        // ring no longer holds counts as lost.
        next.handle->read_from_start();
        next.identity = file_identity(*next.handle);
    }
    std::unique_ptr<TMMFHANDLE> fresh = std::move(next.handle);
    current_file_ = std::move(next);
    const bool first = !opened_before_;
    say(handle_ ? stream_ + " was removed and made anew: recording the new stream from its oldest sample"
                : stream_ + " exists now: recording it from its oldest sample");
    if (handle_) lost_in_earlier_files_ += handle_->lost() - lost_not_lost_;
    handle_ = std::move(fresh);
    lost_not_lost_ = 0;
    replaced_ = false;
    said_.clear();
    if (first) take_up_appended();
    return true;
}

void local_source::read_loop() {
    std::vector<uint8_t> rows(BATCH * MAX_SAMPLE_BYTES);
    std::vector<batch_sample> info(BATCH);
    std::unique_ptr<stream_segment> current;
    uint32_t generation = 0;
    const auto start_segment = [&] {
        current = new_segment(read_layout(*handle_->H, stream_));
        generation = current->layout().generation;
    };
    // The writers stamp with the recorder's own clock: every offset is 0,
    // collected at the recorder's time. One with the first samples stored,
    // then one every offset interval, and the last at the end, so that
    // every reader sees the stream's clock as known throughout. A quarter
    // second early (a fifth of a short interval): this loop comes round at
    // least every IDLE_WAIT, later on a busy machine.
    const double interval = context_.options.offset_interval;
    const double due_after = std::max(interval * 0.8, interval - 0.25);
    const auto write_offset = [&](stream_segment& segment, bool always) {
        const double now = monotonic_seconds();
        if (!segment.has_samples()) return;
        if (always || !segment.has_clock_offsets() || now - offset_written_at_ >= due_after) {
            segment.add_clock_offset(now, 0.0, 0.0);
            offset_written_at_ = now;
        }
    };
    const auto finish = [&] {
        if (!current) return;
        write_offset(*current, true);
        const uint64_t torn = handle_->torn() - torn_at_start_;
        current->finish(handle_->lost() - lost_not_lost_ - lost_at_start_ - torn, torn);
        current.reset();
    };
    if (handle_) start_segment();
    bool stopping = false;
    // After the stop, what the ring holds is read, up to a ring of it.
    size_t drain_rounds = 0;
    while (true) {
        if (!stopping && context_.stop.load(std::memory_order_relaxed)) stopping = true;
        if (!handle_) {
            if (stopping) {
                say(stream_ + " never appeared: nothing of it is recorded");
                break;
            }
            if (open_new_file()) {
                start_segment();
            } else {
                std::this_thread::sleep_for(OPEN_RETRY);
                continue;
            }
        }
        hold_new_files();
        TMMFHANDLE& handle = *handle_;
        TUSEMMAPRINGBUF& ring = *handle.H;
        size_t got = handle.read_records(rows.data(), MAX_SAMPLE_BYTES, MAX_SAMPLE_BYTES, BATCH, info.data());
        const size_t read = got;
        if (resuming_) got = skip_recorded(rows, info, got);
        // A header edited since: a new layout is a new stream of the file.
        // Looked at after the batch, so that samples a writer wrote after its
        // edit, which the batch may hold, go under the new layout: a writer
        // declares its layout before it writes by it.
        if (header_generation(header_of(ring)) != generation) {
            source_layout layout = read_layout(ring, stream_);
            generation = layout.generation;
            if (!layout.same_layout(current->layout())) {
                finish();
                current = new_segment(std::move(layout));
            } else {
                current->set_header_text(std::move(layout.header_text));
            }
        }
        const uint64_t now = monotonic_ms();
        for (size_t i = 0; i < got; ++i) {
            auto* row = rows.data() + i * MAX_SAMPLE_BYTES;
            // A payload shorter than a record reads as zeros past its end.
            if (info[i].size < MAX_SAMPLE_BYTES) std::memset(row + info[i].size, 0, MAX_SAMPLE_BYTES - info[i].size);
            int32_t origin = 0;
            std::memcpy(&origin, row + offsetof(TSTREAMSAMPLE, TIMESTAMPORIG), sizeof origin);
            current->add(row, info[i].size, info[i].number, info[i].lost,
                         double(unwrap_ms(static_cast<uint32_t>(origin), now)) / 1000.0);
        }
        counters_.lost.store(lost_in_earlier_files_ + handle.lost() - lost_not_lost_, std::memory_order_relaxed);
        write_offset(*current, false);
        if (stopping) {
            if (read == 0 || ++drain_rounds > size_t(ring.ITEMS) / BATCH + 1) break;
            continue;
        }
        current->push(false);
        if (read == BATCH) continue;
        if (read == 0) {
            // Removed and made anew: the old file's writers are gone, and
            // once its ring is read out the new file is taken up.
            if (!replaced_ && (!next_files_.empty() || handle.file_replaced_lately())) replaced_ = true;
            if (replaced_ && !handle.has_data()) {
                std::unique_ptr<stream_segment> old = std::move(current);
                const uint64_t torn = handle.torn() - torn_at_start_,
                               lost = handle.lost() - lost_not_lost_ - lost_at_start_ - torn;
                if (open_new_file()) {
                    write_offset(*old, true);
                    old->finish(lost, torn);
                    start_segment();
                } else {
                    current = std::move(old);
                    std::this_thread::sleep_for(OPEN_RETRY);
                }
                continue;
            }
            if (handle.wait_for_data(IDLE_WAIT, &context_.stop) == data_wait::replaced) replaced_ = true;
        } else {
            std::this_thread::sleep_for(SHORT_PAUSE);
        }
    }
    finish();
}

}  // namespace quorvel::recorder
