/* A clock that runs fast, for tests: loaded with LD_PRELOAD, it makes
 * CLOCK_MONOTONIC (and its coarse, raw and boot-time kin) of the process run
 * QUORVEL_CLOCK_PPM parts per million fast from the moment
 * QUORVEL_CLOCK_ANCHOR_NS of the real clock:
 *
 *     shown = real + (real - anchor) * ppm / 1e6
 *
 * Every process given the same two values reads the same clock, as the
 * programs of one machine do. Without QUORVEL_CLOCK_PPM it changes nothing. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

typedef int (*clock_gettime_fn)(clockid_t, struct timespec*);

/* dlsym returns an object pointer; POSIX guarantees it converts. */
static clock_gettime_fn next_clock_gettime(void) {
    clock_gettime_fn f;
    void* symbol = dlsym(RTLD_NEXT, "clock_gettime");
    memcpy(&f, &symbol, sizeof f);
    return f;
}

static clock_gettime_fn real_clock_gettime;
static double ppm;
static int64_t anchor_ns;
static int scaling;

__attribute__((constructor)) static void read_settings(void) {
    real_clock_gettime = next_clock_gettime();
    const char* rate = getenv("QUORVEL_CLOCK_PPM");
    const char* anchor = getenv("QUORVEL_CLOCK_ANCHOR_NS");
    if (rate == NULL) return;
    ppm = strtod(rate, NULL);
    anchor_ns = anchor != NULL ? strtoll(anchor, NULL, 10) : 0;
    scaling = 1;
}

static int scaled(clockid_t id) {
    return id == CLOCK_MONOTONIC || id == CLOCK_MONOTONIC_COARSE || id == CLOCK_MONOTONIC_RAW || id == CLOCK_BOOTTIME;
}

int clock_gettime(clockid_t id, struct timespec* ts) {
    if (real_clock_gettime == NULL) real_clock_gettime = next_clock_gettime();
    const int result = real_clock_gettime(id, ts);
    if (result != 0 || !scaling || !scaled(id)) return result;
    const int64_t real = (int64_t)ts->tv_sec * 1000000000 + ts->tv_nsec;
    const int64_t shown = real + (int64_t)((double)(real - anchor_ns) * ppm * 1e-6);
    ts->tv_sec = shown / 1000000000;
    ts->tv_nsec = shown % 1000000000;
    return result;
}
