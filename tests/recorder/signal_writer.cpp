// A writer process for the recorder's tests: declares ITEMS items of
// ITEM_SIZE bytes and RATE on the stream NAME, then writes COUNT samples
// whose content follows from their index alone, so that a test knows every
// value the recording must hold:
//   TIMESTAMPORIG  BASE + i (ms), BASE printed first as "base BASE"
//   EVENT          i + 1 for every 10th sample (i % 10 == 0), else 0
//   item j         (i * 7 + j) % 100, as an integer of ITEM_SIZE bytes
// Samples go out in bursts of BURST (default all at once), PAUSE_MS apart.
// With FORMAT and TYPE the header also gets a description: that item format
// (float32 items hold the same numbers as floats), TYPE, the source id
// "signal_writer", and channels labelled ch0, ch1, ... in uV.
// Prints "done" when everything is written.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "marker_sample.h"
#include "uadrtl.h"
#include "uxmlheader.h"

int main(int argc, char** argv) {
    if (argc < 6) {
        std::fprintf(stderr, "usage: signal_writer NAME ITEMS ITEM_SIZE RATE COUNT [BURST PAUSE_MS]\n");
        return 2;
    }
    const int items = std::atoi(argv[2]), item_size = std::atoi(argv[3]), rate = std::atoi(argv[4]);
    const long count = std::atol(argv[5]);
    const long burst = argc > 6 ? std::atol(argv[6]) : count;
    const int pause_ms = argc > 7 ? std::atoi(argv[7]) : 0;
    const bool floats = argc > 9 && std::strcmp(argv[8], "float32") == 0;
    auto handle = quorvel::open_writer(argv[1]);
    if (argc > 9) {
        quorvel::stream_details details;
        details.format = quorvel::format_named(argv[8]).value_or(quorvel::item_format::unknown);
        details.type = argv[9];
        details.source_id = "signal_writer";
        for (int j = 0; j < items; ++j) details.channels.push_back({"ch" + std::to_string(j), "uV"});
        quorvel::set_stream_header(quorvel::header_of(*handle->H), items, item_size, rate, details);
    } else {
        quorvel::set_datasize(quorvel::header_of(*handle->H), items, item_size);
        quorvel::set_samplerate(quorvel::header_of(*handle->H), rate);
    }
    const uint32_t base = quorvel::timestamp_ms();
    std::printf("base %u\n", base);
    std::fflush(stdout);
    for (long i = 0; i < count; ++i) {
        TSTREAMSAMPLE sample{};
        sample.NMAXITEMS = MAXITEMS;
        sample.NSTREAMS = 1;
        sample.TIMESTAMPRECV = static_cast<int32_t>(base + i);
        sample.TIMESTAMPORIG = static_cast<int32_t>(base + i);
        sample.EVENT = i % 10 == 0 ? static_cast<int32_t>(i + 1) : 0;
        sample.NITEMS = items;
        sample.BUF.ITEM_SIZE = item_size;
        for (int j = 0; j < items; ++j) {
            const int32_t value = static_cast<int32_t>((i * 7 + j) % 100);
            const float as_float = static_cast<float>(value);
            std::memcpy(sample.BUF.BUFC + j * item_size, floats ? static_cast<const void*>(&as_float) : &value,
                        static_cast<size_t>(item_size));
        }
        if (handle->write(&sample, sizeof sample) == 0) return 1;
        if (pause_ms > 0 && (i + 1) % burst == 0) std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms));
    }
    std::printf("done\n");
    return 0;
}
