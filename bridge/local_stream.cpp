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

}  // namespace

local_stream::local_stream(std::string name, std::string origin_host)
    : name_(std::move(name)), origin_host_(std::move(origin_host)) {}

local_stream::~local_stream() {
    if (feed_lock_ >= 0) ::close(feed_lock_);
}

std::string local_stream::with_origin(const std::string& header, const std::string& remote_name, uint64_t run_id) const {
    // Into the root element, as its last child: <bridge_origin .../>.
    const size_t end = header.rfind("</");
    if (end == std::string::npos) return header;
    return header.substr(0, end) + "<bridge_origin host=\"" + attribute(origin_host_) + "\" stream=\"" +
           attribute(remote_name) + "\" run=\"" + hex(run_id) + "\"/>" + header.substr(end);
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
            throw bridge_error("the local stream " + name_ + " has nodes of " +
                               std::to_string(opened->H->capacity()) + " payload bytes, too few for a sample record");
        handle_ = std::move(opened);
        try {
            claim_feed();
        } catch (...) {
            handle_.reset();
            throw;
        }
    }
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

void local_stream::write(std::string_view payload, uint32_t record_size, int64_t offset_ns, uint32_t received_ms) {
    TSTREAMSAMPLE record;
    rebuild_record(payload, record_size, stamps_, offset_ns, received_ms, record);
    // Through the writer lock, like every writer of the stream.
    handle_->write(&record, record_size);
}

}  // namespace quorvel::bridge
