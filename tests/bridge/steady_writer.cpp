// A writer for the bridge's process tests: writes COUNT marker samples into
// the stream NAME, events FIRST, FIRST + 1, ..., at RATE samples a second
// on a fixed schedule (one that falls behind catches up at once), then
// ends. Prints "started" once the stream is open.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "marker_sample.h"
#include "uadrtl.h"

int main(int argc, char** argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: steady_writer NAME COUNT RATE FIRST\n");
        return 2;
    }
    const long count = std::strtol(argv[2], nullptr, 10);
    const double rate = std::strtod(argv[3], nullptr);
    const long first = std::strtol(argv[4], nullptr, 10);
    if (count < 0 || !(rate > 0)) return 2;
    auto handle = quorvel::open_writer(argv[1]);
    std::printf("started\n");
    std::fflush(stdout);
    const auto start = std::chrono::steady_clock::now();
    for (long i = 0; i < count; ++i) {
        std::this_thread::sleep_until(start + std::chrono::duration<double>(static_cast<double>(i) / rate));
        const TSTREAMSAMPLE sample = quorvel::marker_sample(static_cast<int32_t>(first + i), quorvel::timestamp_ms());
        if (handle->write(&sample, sizeof sample) == 0) return 1;
    }
    return 0;
}
