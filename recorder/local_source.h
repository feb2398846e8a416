// One local stream being recorded: a reader slot of its own, batch reads on a
// thread of its own, and the chunks of its XDF streams pushed to the queue.
// It follows the stream's file: a stream that does not exist yet is recorded
// from its first sample once a writer makes it, and one removed and made
// anew goes on as a new XDF stream, from the new file's oldest sample, once
// every sample of the old file is taken.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "recorded_source.h"
#include "stream_segment.h"
#include "uadrtl.h"

namespace quorvel::recorder {

// Where the recording of a stream that exists begins.
enum class start_point {
    now,     // the next sample written
    oldest,  // the oldest sample its ring still holds: a stream that appeared while recording
};

class local_source final : public recorded_source {
public:
    // Opens STREAM and claims a reader slot; throws, holding nothing, when
    // the stream has no free slot, or does not exist and the options do not
    // say to wait for it (a stream waited for is said once through the
    // context's on_event).
    local_source(const std::string& stream, recording_context& context, start_point start = start_point::now);
    ~local_source() override;
    local_source(const local_source&) = delete;
    local_source& operator=(const local_source&) = delete;

    void run() noexcept override;
    void progress(std::vector<stream_progress>& out) const override;
    const std::string& stream() const { return stream_; }

private:
    void read_loop();
    std::unique_ptr<stream_segment> new_segment(source_layout layout);
    // Takes up the stream's next file, read from its oldest sample: the
    // first one held since it was made, else the one under the name now;
    // false (said once) while there is none or it has no free slot.
    bool open_new_file();
    // Files made under the stream's name are told by inotify on its
    // directory as they appear, and each is opened at once and held until
    // the files before it are read out, so that one removed again within
    // the library's one-second check of the name is recorded too. One that
    // is gone before it could be opened is counted and said. Without a
    // watch (no inotify, no directory) only that check tells.
    void watch_for_new_files();
    void hold_new_files();
    void say(const std::string& line);
    // Once the stream is first open, in an append: whether the file's last
    // stream of it goes on (the same file, its number known), from the
    // sample after the last one recorded; the file's stream is otherwise
    // ended with its footer, and a file made anew since is taken from its
    // oldest sample.
    void take_up_appended();
    // Of a batch read while resuming: drops the samples recorded already
    // and counts the gap before the first one that was not.
    size_t skip_recorded(std::vector<uint8_t>& rows, std::vector<batch_sample>& info, size_t got);

    std::string stream_;
    recording_context& context_;
    std::unique_ptr<TMMFHANDLE> handle_;  // null while the stream does not exist
    // A file of the stream, as file_identity tells it, and whether its
    // making has been seen (an inotify event matched to it).
    struct held_file {
        std::unique_ptr<TMMFHANDLE> handle;
        std::string identity;
        bool making_seen = false;
    };
    held_file current_file_;            // handle_'s identity; its handle stays in handle_
    std::deque<held_file> next_files_;  // made since, in order, each with a slot from its oldest sample
    int new_files_fd_ = -1;             // inotify on the directory, or -1
    std::string file_base_name_;        // the backing file's name in that directory
    uint64_t files_never_opened_ = 0;   // made and removed again before they could be opened
    stream_counters counters_;
    uint64_t lost_at_start_ = 0, torn_at_start_ = 0;  // of the current segment
    double offset_written_at_ = 0;                    // the current segment's last clock offset
    uint64_t lost_in_earlier_files_ = 0;
    bool replaced_ = false;  // the file was made anew, and the new one is not open yet
    bool opened_before_ = false;
    std::optional<resumed_stream> resumed_;  // for the first segment
    bool resuming_ = false;                  // the first reads skip samples up to resume_after_
    uint64_t resume_after_ = 0;
    uint64_t lost_not_lost_ = 0;  // of the handle's count: samples before the resumed one, recorded already
    std::chrono::steady_clock::time_point next_open_{};
    std::string said_;  // the last line said of the file, said once
};

}  // namespace quorvel::recorder
