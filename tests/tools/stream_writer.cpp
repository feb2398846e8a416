// A writer process for the tool's tests: opens the stream NAME, writes COUNT
// marker samples with the events FIRST, FIRST + 1, ..., then, with --hold,
// keeps its handle (its reader slot and its writer identity) until SIGTERM.
// Prints "ready" once everything is written.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "marker_sample.h"
#include "uadrtl.h"

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: stream_writer NAME COUNT FIRST [--hold]\n");
        return 2;
    }
    const long count = std::strtol(argv[2], nullptr, 10);
    const long first = std::strtol(argv[3], nullptr, 10);
    const bool hold = argc > 4 && std::strcmp(argv[4], "--hold") == 0;
    sigset_t term;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    sigprocmask(SIG_BLOCK, &term, nullptr);
    auto handle = quorvel::open_stream(argv[1]);
    for (long i = 0; i < count; ++i) {
        const TSTREAMSAMPLE sample = quorvel::marker_sample(static_cast<int32_t>(first + i), quorvel::timestamp_ms());
        if (handle->write(&sample, sizeof sample) == 0) return 1;
    }
    std::printf("ready\n");
    std::fflush(stdout);
    if (hold) {
        int signal = 0;
        sigwait(&term, &signal);
    }
    return 0;
}
