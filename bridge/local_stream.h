// The stream a subscriber writes on this machine: opened (created when
// missing) on the first description of its remote stream, refused when it
// is that remote stream itself or has a feed already, its header kept equal
// to the publisher's with a note of where it comes from, and every received
// sample written through the writer lock like any writer's.
//
// The feed's claim is a lock on the backing file's FEED_LOCK_BYTE, held
// while this object lives and released by the kernel when its process ends.
//
// Where the feed stands is kept in the same note, so that a subscriber that
// starts again resumes where the last one stopped: the publisher run, the
// publisher's file and the remote and local numbers of the first sample of
// the last unbroken run of samples written (from_run, from_file,
// from_remote, from_local), noted before that sample is written. The local stream's newest number then tells the
// remote number of the last sample written, whenever its writer stopped.
// A subscriber's sink unless it is given another.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "messages.h"
#include "sample_sink.h"
#include "stamp_mapping.h"

#include "uadmmf.h"

namespace quorvel {
struct TMMFHANDLE;
}

namespace quorvel::bridge {

class local_stream final : public sample_sink {
public:
    // NAME: the local stream; ORIGIN_HOST: where its data comes from (the
    // publisher's endpoint as given), noted in its header.
    local_stream(std::string name, std::string origin_host);
    ~local_stream();
    local_stream(const local_stream&) = delete;
    local_stream& operator=(const local_stream&) = delete;

    const std::string& name() const override { return name_; }
    bool is_open() const override { return handle_ != nullptr; }

    // Opens the stream on first use and gives it the header of ANSWER, the
    // description of REMOTE_NAME. Throws bridge_error when it cannot be
    // opened, is the published stream itself, is fed by another subscriber
    // or has nodes too small for a sample; SAY tells of a header set or refused.
    void take_description(const std::string& remote_name, const describe_answer& answer,
                          const std::function<void(const std::string&)>& say) override;

    // Writes the sample received as PAYLOAD, of RECORD_SIZE bytes as its
    // writer wrote it, TIMESTAMPORIG moved by OFFSET_NS (never below the
    // last one written, while the origin stamps do not go back),
    // TIMESTAMPRECV RECEIVED_MS.
    void write(std::string_view payload, uint32_t record_size, int64_t offset_ns, uint32_t received_ms);
    // The same, for SAMPLE: its offset's.
    // The same, for SAMPLE: its offset's; its run and number noted first
    // when they do not follow the last sample written.
    void write(const received_sample& sample) override;
    // A new clock epoch: the next stamp is taken as it maps.
    void restart_stamps() override { stamps_.restart(); }
    // From the note found in the stream's header when it was first opened,
    // and its newest sample: nothing when the note is of another origin,
    // does not fit the stream, or there is none.
    std::optional<kept_position> kept() const override { return kept_; }

private:
    void claim_feed();
    std::string with_origin(const std::string& header, const std::string& remote_name, uint64_t run_id) const;
    // Reads the note of an earlier feed in the stored header TEXT.
    void take_kept(const std::string& text, const std::string& remote_name);
    // Notes that the sample of RUN_ID numbered NUMBER, of the publisher's
    // file FILE_KEY, begins an unbroken run (0: the stream's writer numbers
    // none, nothing to note), before it is written.
    void note_segment(uint64_t run_id, uint64_t number, uint64_t file_key);

    std::string name_;
    std::string origin_host_;
    std::unique_ptr<TMMFHANDLE> handle_;
    stream_stamps stamps_;
    int feed_lock_ = -1;  // the descriptor holding the feed's lock
    // The last description, for noting the segment in its header.
    std::string remote_name_;
    std::string remote_header_;
    uint64_t described_run_ = 0;
    // The unbroken run of samples being written: its run and first numbers
    // (0: none noted), and the remote run and number of the last written.
    uint64_t from_run_ = 0;
    uint64_t from_file_ = 0;
    uint64_t from_remote_ = 0;
    uint64_t from_local_ = 0;
    uint64_t last_run_ = 0;
    uint64_t last_remote_ = 0;
    uint64_t last_file_ = 0;
    std::optional<kept_position> kept_;
    // What this feed left zero in the nodes it wrote.
    TUSEMMAPRINGBUF::zero_notes zeros_;
};

}  // namespace quorvel::bridge
