// The recording engine in this process: however a recording is left, its
// sources' threads have ended and their reader slots are given back, and the
// file holds every chunk written before.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "posix/ummfposix.h"
#include "recording.h"
#include "regionlayout.h"
#include "support.h"
#include "uadrtl.h"
#include "uxmlheader.h"
#include "xdf_reader.h"

namespace quorvel {
namespace {

// Writes samples of two items to STREAM, one a millisecond, until stopped.
class paced_writer {
public:
    explicit paced_writer(const std::string& stream) : handle_(open_writer(stream.c_str())) {
        set_datasize(header_of(*handle_->H), 2, 4);
        set_samplerate(header_of(*handle_->H), 1000);
        thread_ = std::thread([this] {
            for (int32_t i = 0; !stop_.load(std::memory_order_relaxed); ++i) {
                TSTREAMSAMPLE s{};
                s.NMAXITEMS = MAXITEMS;
                s.NSTREAMS = 1;
                s.TIMESTAMPORIG = s.TIMESTAMPRECV = static_cast<int32_t>(timestamp_ms());
                s.NITEMS = 2;
                s.BUF.ITEM_SIZE = 4;
                s.BUF.BUFL[0] = i;
                handle_->write(&s, sizeof s);
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        });
    }
    ~paced_writer() {
        stop_.store(true, std::memory_order_relaxed);
        thread_.join();
    }

private:
    std::unique_ptr<TMMFHANDLE> handle_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

struct progress_failed : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The progress callback is the caller's code, run on the writer thread: an
// exception of its own leaves the recording with every source's thread
// joined (a joinable thread left behind would end the process).
TEST(Recording, AnExceptionOfTheProgressCallbackLeavesEveryThreadJoined) {
    test::TempDir dir;
    const std::vector<std::string> streams{dir.stream("first"), dir.stream("second")};
    paced_writer first(streams[0]), second(streams[1]);
    recorder::record_options options;
    options.path = dir.path() + "/left.xdf";
    options.streams = streams;
    options.duration = 300;  // a bound, should the callback never throw
    int calls = 0;
    // Thrown once the file holds samples of both streams.
    options.progress = [&](const std::vector<recorder::stream_progress>& progress, uint64_t, double) {
        ++calls;
        if (progress.size() == 2 && progress[0].samples > 0 && progress[1].samples > 0)
            throw progress_failed("the progress line could not be shown");
    };
    const std::atomic<bool> stop{false};
    EXPECT_THROW(recorder::record(options, stop), progress_failed);
    EXPECT_GE(calls, 1);

    for (const std::string& stream : streams) {
        // Every slot free again: the recorder's was given back.
        std::vector<std::unique_ptr<TMMFHANDLE>> readers;
        for (int k = 0; k < MAX_READERS; ++k) {
            readers.push_back(open_stream(stream.c_str(), open_mode::must_exist));
            EXPECT_GE(readers.back()->TAILN, 0) << stream << ": reader " << k << " got no slot";
        }
    }
    // The file as a killed recorder leaves it: its whole chunks, with both
    // streams' samples.
    const xdf::file_contents file = xdf::read_file(options.path);
    std::vector<uint64_t> samples;
    for (const xdf::stream_contents& s : file.streams) samples.push_back(s.sample_count);
    EXPECT_EQ(samples.size(), 2u);
    for (uint64_t n : samples) EXPECT_GT(n, 0u);
}

}  // namespace
}  // namespace quorvel
