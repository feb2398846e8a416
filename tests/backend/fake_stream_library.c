/*
 * A stand-in for the stream library, for the marker module's tests: it exports
 * the six entries the module calls, and no other, and records every call.
 * Built once whole and once without each of the six (FAKE_WITHOUT_<entry>).
 *
 * Each call appends one line to the file named by QVFAKE_LOG:
 *   open <name>
 *   datasize <items> <item size>
 *   samplerate <rate>
 *   write <caller> <size> <EVENT> <TIMESTAMPRECV> <TIMESTAMPORIG> <clock at return>
 *   close
 *   stall                    (a write that QVFAKE_STALL_OTHER_WRITE holds up begins)
 * where <caller> is "opener" for the thread that called ds_Open and "other"
 * for any other thread. A write through a handle other than the one ds_Open
 * gave is logged as "write-bad-handle".
 *
 * Knobs, in milliseconds:
 *   QVFAKE_STALL_OTHER_WRITE=<n>:<ms>  the n-th write from another thread after the
 *                                      opener's first write sleeps
 *   QVFAKE_OPENER_CLOCK_DELAY=<ms>     each clock read by the opener returns late
 *   QVFAKE_OPENER_WRITE_DELAY=<ms>     each write by the opener sleeps
 * Other knobs:
 *   QVFAKE_REFUSE_WRITES=<caller>      writes by that caller ("opener" or "other")
 *                                      return 0, the library's refusal, after logging
 *                                      "refused <caller> <EVENT>" instead of "write ..."
 *   QVFAKE_LOG_PER_PROCESS=1           each process logs to QVFAKE_LOG.<pid>, so that
 *                                      a child made by fork() keeps a log of its own
 * ds_Close sleeps 30 ms after logging, so that a writer that is wrongly still
 * running shows up as a write after "close".
 */
#define _GNU_SOURCE
#include <fcntl.h>
#include <stdarg.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include "quorvel32.h"

#define FAKE_API __attribute__((visibility("default")))

static int log_fd = -1;
static pid_t log_owner; /* the process that opened log_fd */
static atomic_long opener_tid;
static int stream_object; /* its address is the handle */

static long current_tid(void) { return (long)syscall(SYS_gettid); }

static int is_opener(void) { return current_tid() == atomic_load(&opener_tid); }

static uint32_t now_ms(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (uint32_t)((uint64_t)t.tv_sec * 1000u + (uint64_t)t.tv_nsec / 1000000u);
}

static void nap_ms(long ms) {
    struct timespec t = {ms / 1000, (ms % 1000) * 1000000L};
    while (nanosleep(&t, &t) != 0) {
    }
}

static long knob(const char *name) {
    const char *value = getenv(name);
    return value != NULL ? atol(value) : 0;
}

__attribute__((format(printf, 1, 2))) static void record(const char *format, ...) {
    char line[256];
    va_list args;
    va_start(args, format);
    int length = vsnprintf(line, sizeof line - 1, format, args);
    va_end(args);
    const char *path = getenv("QVFAKE_LOG");
    const int per_process = knob("QVFAKE_LOG_PER_PROCESS") != 0;
    if (log_fd >= 0 && per_process && log_owner != getpid()) {
        close(log_fd);
        log_fd = -1;
    }
    if (log_fd < 0 && path != NULL) {
        char own_path[4096];
        if (per_process) {
            snprintf(own_path, sizeof own_path, "%s.%ld", path, (long)getpid());
            path = own_path;
        }
        log_fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        log_owner = getpid();
    }
    if (length < 0 || log_fd < 0) return;
    if (length > (int)sizeof line - 2) length = (int)sizeof line - 2;
    line[length] = '\n';
    (void)!write(log_fd, line, (size_t)length + 1);
}

#ifndef FAKE_WITHOUT_ds_Open
FAKE_API QVHANDLE ds_Open(const char *MMFID) {
    atomic_store(&opener_tid, current_tid());
    record("open %s", MMFID);
    return &stream_object;
}
#endif

#ifndef FAKE_WITHOUT_ds_Close
FAKE_API void ds_Close(QVHANDLE HD) {
    record(HD == &stream_object ? "close" : "close-bad-handle");
    nap_ms(30);
}
#endif

#ifndef FAKE_WITHOUT_ds_Write
FAKE_API uint32_t ds_Write(QVHANDLE H, const void *DATA, int32_t SIZE) {
    if (H != &stream_object) {
        record("write-bad-handle");
        return 0;
    }
    TSTREAMSAMPLE sample;
    memset(&sample, 0, sizeof sample);
    memcpy(&sample, DATA, SIZE > 0 && (size_t)SIZE <= sizeof sample ? (size_t)SIZE : 0);
    static atomic_int opener_writes;
    const int opener = is_opener();
    if (opener) {
        nap_ms(knob("QVFAKE_OPENER_WRITE_DELAY"));
        atomic_fetch_add(&opener_writes, 1);
    } else if (atomic_load(&opener_writes) > 0) {
        static atomic_int other_writes;
        const int n = atomic_fetch_add(&other_writes, 1) + 1;
        long stall_at = 0, stall_ms = 0;
        const char *stall = getenv("QVFAKE_STALL_OTHER_WRITE");
        if (stall != NULL && sscanf(stall, "%ld:%ld", &stall_at, &stall_ms) == 2 && n == stall_at) {
            record("stall");
            nap_ms(stall_ms);
        }
    }
    const char *refused = getenv("QVFAKE_REFUSE_WRITES");
    if (refused != NULL && strcmp(refused, opener ? "opener" : "other") == 0) {
        record("refused %s %d", refused, sample.EVENT);
        return 0;
    }
    record("write %s %d %d %u %u %u", opener ? "opener" : "other", SIZE, sample.EVENT, (uint32_t)sample.TIMESTAMPRECV,
           (uint32_t)sample.TIMESTAMPORIG, now_ms());
    return 3;
}
#endif

#ifndef FAKE_WITHOUT_ds_XMLSetDatasize
FAKE_API void ds_XMLSetDatasize(QVHANDLE HW, int32_t ITEMS, int32_t ITEM_SIZE) {
    record(HW == &stream_object ? "datasize %d %d" : "datasize-bad-handle %d %d", ITEMS, ITEM_SIZE);
}
#endif

#ifndef FAKE_WITHOUT_ds_XMLSetSamplerate
FAKE_API void ds_XMLSetSamplerate(QVHANDLE HW, int32_t RATE) {
    record(HW == &stream_object ? "samplerate %d" : "samplerate-bad-handle %d", RATE);
}
#endif

#ifndef FAKE_WITHOUT_ds_TimestampMs
FAKE_API uint32_t ds_TimestampMs(void) {
    const uint32_t now = now_ms();
    if (is_opener()) nap_ms(knob("QVFAKE_OPENER_CLOCK_DELAY"));
    return now;
}
#endif
