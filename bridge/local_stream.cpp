#include "local_stream.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "bridge_error.h"
#include "record_bytes.h"
#include "stream_identity.h"
#include "posix/mapped_file.h"
#include "regionlayout.h"
#include "uadrtl.h"
#include "uxmlheader.h"

namespace quorvel::bridge {

namespace {

// TEXT as an XML attribute value.
std::string attribute(std::string_view text) {
    std::string escaped;
    for (const char c : text) {
        switch (c) {
            case '&': escaped += "&amp;"; break;
            case '<': escaped += "&lt;"; break;
            case '>': escaped += "&gt;"; break;
            case '"': escaped += "&quot;"; break;
            default:
                // Control characters XML cannot carry: a visible stand-in.
                escaped += (static_cast<unsigned char>(c) < 0x20) ? '?' : c;
        }
    }
    return escaped;
}

std::string hex(uint64_t value) {
    char text[19];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(value));
    return text;
}

constexpr std::string_view ORIGIN_NOTE = "<bridge_origin ";

// The value of attribute NAME in NOTE (one element's text), as written.
std::optional<std::string_view> attribute_in(std::string_view note, std::string_view name) {
    const std::string key = " " + std::string(name) + "=\"";
    const size_t at = note.find(key);
    if (at == std::string_view::npos) return std::nullopt;
    const size_t begin = at + key.size();
    const size_t end = note.find('"', begin);
    if (end == std::string_view::npos) return std::nullopt;
    return note.substr(begin, end - begin);
}

// A number of at most 20 digits in BASE, all of TEXT; 0 for anything else.
uint64_t number_in(std::optional<std::string_view> text, int base) {
    if (!text || text->empty() || text->size() > 20) return 0;
    uint64_t value = 0;
    for (const char c : *text) {
        const int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : base;
        if (digit >= base || value > (UINT64_MAX - static_cast<uint64_t>(digit)) / static_cast<uint64_t>(base))
            return 0;
        value = value * static_cast<uint64_t>(base) + static_cast<uint64_t>(digit);
    }
    return value;
}

// The number a writer gives the sample COUNT samples after sample FROM.
uint64_t number_after(uint64_t from, uint64_t count) {
    uint64_t number = from + count;
    while (samples_between(from, number) < count) ++number;
    return static_cast<uint32_t>(number) == 0 ? number + 1 : number;
}

}  // namespace

local_stream::local_stream(std::string name, std::string origin_host)
    : name_(std::move(name)), origin_host_(std::move(origin_host)) {}

local_stream::~local_stream() {
    if (feed_lock_ >= 0) ::close(feed_lock_);
}

std::string local_stream::with_origin(const std::string& header, const std::string& remote_name,
                                      uint64_t run_id) const {
    // Into the root element, as its last child: <bridge_origin .../>.
    const size_t end = header.rfind("</");
    if (end == std::string::npos) return header;
    std::string note = std::string(ORIGIN_NOTE) + "host=\"" + attribute(origin_host_) + "\" stream=\"" +
                       attribute(remote_name) + "\" run=\"" + hex(run_id) + "\"";
    if (from_run_ != 0) {
        note += " from_run=\"" + hex(from_run_) + "\"";
        if (from_file_ != 0) note += " from_file=\"" + hex(from_file_) + "\"";
        note +=
            " from_remote=\"" + std::to_string(from_remote_) + "\" from_local=\"" + std::to_string(from_local_) + "\"";
    }
    return header.substr(0, end) + note + "/>" + header.substr(end);
}

void local_stream::take_kept(const std::string& text, const std::string& remote_name) {
    const size_t at = text.rfind(ORIGIN_NOTE);
    if (at == std::string::npos) return;
    const size_t end = text.find("/>", at);
    if (end == std::string::npos) return;
    const std::string_view note = std::string_view(text).substr(at, end - at);
    // Of this feed only: the same publisher endpoint and remote stream.
    if (attribute_in(note, "host") != attribute(origin_host_) || attribute_in(note, "stream") != attribute(remote_name))
        return;
    const uint64_t run = number_in(attribute_in(note, "from_run"), 16);
    const uint64_t file = number_in(attribute_in(note, "from_file"), 16);
    const uint64_t remote = number_in(attribute_in(note, "from_remote"), 10);
    const uint64_t local = number_in(attribute_in(note, "from_local"), 10);
    const uint64_t newest = handle_->H->latest_sample_number();
    // Numbers a writer uses, and a first sample the stream holds (a stream
    // made anew, or one the note is older than, has its own numbers).
    if (run == 0 || static_cast<uint32_t>(remote) == 0 || static_cast<uint32_t>(local) == 0 || newest < local) return;
    from_run_ = run;
    from_file_ = file;
    from_remote_ = remote;
    from_local_ = local;
    last_run_ = run;
    last_file_ = file;
    last_remote_ = number_after(remote, samples_between(local, newest));
    kept_ = kept_position{run, last_remote_, file};
}

void local_stream::note_segment(uint64_t run_id, uint64_t number, uint64_t file_key) {
    from_run_ = number != 0 ? run_id : 0;
    from_file_ = number != 0 ? file_key : 0;
    from_remote_ = number;
    from_local_ = number != 0 ? next_sample_number(handle_->H->latest_sample_number()) : 0;
    if (remote_header_.empty()) return;
    const std::string header = with_origin(remote_header_, remote_name_, described_run_);
    try {
        replace_header(header_of(*handle_->H), header);
    } catch (const header_error&) {
        // No room for the note: nothing kept, so nothing trusted later.
        from_run_ = 0;
    }
}

void local_stream::claim_feed() {
    // A descriptor of its own: an open file description apart from the
    // handle's, whose lock nothing else in this process can drop.
    const std::string self = "/proc/self/fd/" + std::to_string(handle_->H->backing_fd());
    const int fd = ::open(self.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) throw bridge_error("cannot open the local stream " + name_ + " again: " + std::strerror(errno));
    if (!try_lock_byte(fd, FEED_LOCK_BYTE)) {
        ::close(fd);
        throw bridge_error("the local stream " + name_ +
                           " has a feed already: another quorvel subscribe writes it (its header's bridge_origin says "
                           "from where); name another with --as or --prefix");
    }
    feed_lock_ = fd;
}

void local_stream::take_description(const std::string& remote_name, const describe_answer& answer,
                                    const std::function<void(const std::string&)>& say) {
    if (!handle_) {
        std::unique_ptr<TMMFHANDLE> opened;
        try {
            // A writer only: a slot it never reads from would look like a
            // reader that fell behind.
            opened = open_writer(name_.c_str());
        } catch (const std::exception& e) {
            throw bridge_error("cannot open the local stream " + name_ + ": " + e.what());
        }
        const stream_identity remote{answer.boot_id, answer.fixed.device, answer.fixed.inode};
        if (identity_of(opened->H->backing_fd()).same_file_as(remote))
            throw bridge_error("the local stream " + name_ + " is the published stream " + remote_name +
                               " itself; name another with --as");
        if (opened->H->capacity() < MAX_RECORD_BYTES)
            throw bridge_error("the local stream " + name_ + " has nodes of " + std::to_string(opened->H->capacity()) +
                               " payload bytes, too few for a sample record");
        handle_ = std::move(opened);
        try {
            claim_feed();
        } catch (...) {
            handle_.reset();
            throw;
        }
        // Claimed: no other feed can change the note while it is read.
        take_kept(parse_stream_header(header_of(*handle_->H)).text, remote_name);
    }
    remote_name_ = remote_name;
    remote_header_ = answer.header;
    described_run_ = answer.fixed.run_id;
    if (answer.header.empty()) return;
    const std::string header = with_origin(answer.header, remote_name, answer.fixed.run_id);
    const header_area area = header_of(*handle_->H);
    const std::string stored = parse_stream_header(area).text;
    if (stored == header || stored == answer.header) return;
    try {
        try {
            replace_header(area, header);
        } catch (const header_error&) {
            // No room for the note, or a root it does not fit into: the header as it came.
            if (header == answer.header) throw;
            replace_header(area, answer.header);
        }
        say("header of " + name_ + " set from " + remote_name);
    } catch (const header_error& e) {
        say("header of " + remote_name + " refused, the local one kept: " + e.what());
    }
}

void local_stream::write(const received_sample& sample) {
    const bool follows = sample.sample_number != 0 && sample.run_id == last_run_ && sample.file_key == last_file_ &&
                         sample.sample_number == next_sample_number(last_remote_);
    if (!follows && (sample.sample_number != 0 || from_run_ != 0))
        note_segment(sample.run_id, sample.sample_number, sample.file_key);
    last_run_ = sample.run_id;
    last_file_ = sample.file_key;
    last_remote_ = sample.sample_number;
    write(sample.payload, sample.record_size, sample.offset.offset_ns, sample.received_ms);
}

void local_stream::write(std::string_view payload, uint32_t record_size, int64_t offset_ns, uint32_t received_ms) {
    TSTREAMSAMPLE record;
    const uint32_t used = rebuild_prefix(payload, record_size, stamps_, offset_ns, received_ms, record);
    // Through the writer lock, like every writer of the stream; the zeros
    // after the used bytes only where the node does not hold them already.
    handle_->write_zeroed(&record, used, static_cast<int32_t>(std::min<uint32_t>(record_size, sizeof record)), zeros_);
}

}  // namespace quorvel::bridge
