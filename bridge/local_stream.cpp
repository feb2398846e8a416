#include "local_stream.h"

#include "bridge_error.h"
#include "record_bytes.h"
#include "stream_identity.h"
#include "uadrtl.h"
#include "uxmlheader.h"

namespace quorvel::bridge {

local_stream::local_stream(std::string name) : name_(std::move(name)) {}

local_stream::~local_stream() = default;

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
    }
    if (answer.header.empty()) return;
    const header_area area = header_of(*handle_->H);
    if (parse_stream_header(area).text == answer.header) return;
    try {
        replace_header(area, answer.header);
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
