/*
 * quorvel_numbers.h: sample numbers for C readers, on the exports of
 * quorvel32.h alone (header only; nothing more to link).
 *
 * Every node of a stream carries the number of its sample: 1 for the first
 * sample pushed into the stream, one more for each push (numbers whose low
 * 32 bits would be 0 are skipped). A reader that compares the numbers it
 * takes learns exactly how many samples it lost: those the writer overwrote
 * before the reader came to them. The library hands out the oldest sample
 * still in the ring to a reader that was lapped, so the gap is exactly what
 * was overwritten.
 *
 * A recorder's loop:
 *
 *     QVHANDLE h = qv_open_existing("/tmp/MarkerStream");
 *     if (h == NULL) { perror("/tmp/MarkerStream"); return 1; }
 *     qv_reader r = QV_READER_INIT;
 *     TSTREAMSAMPLE s;
 *     uint64_t number, lost;
 *     for (;;) {
 *         uint32_t size = qv_read(h, &r, &s, &number, &lost);
 *         if (size == 0) { usleep(1000); continue; }
 *         if (lost != 0) fprintf(stderr, "lost %llu samples before %llu\n",
 *                                (unsigned long long)lost, (unsigned long long)number);
 *         ... store s ...
 *     }
 *
 * All functions are static inline and use only ds_Open, ds_ReadPtr and the
 * node layout quorvel32.h documents (the number's low half 12 bytes before a
 * payload, its high half 8 bytes before it). C99 or later, with GCC's or
 * Clang's __atomic built-ins.
 */
#ifndef QUORVEL_NUMBERS_H
#define QUORVEL_NUMBERS_H

#include <errno.h>
#include <stdint.h>
#include <string.h>
#include <sys/stat.h>

#include "quorvel32.h"

#ifdef __cplusplus
extern "C" {
#endif

/* What qv_read keeps between calls: the number of the sample it expects
 * next (0: none taken yet) and the totals since the first. */
typedef struct qv_reader {
    uint64_t expected;    /* the number after the last sample handed out; 0 before the first */
    uint64_t lost;        /* samples lost since the first sample taken */
    uint64_t overwritten; /* of lost, copies a writer overwrote while qv_read took them */
} qv_reader;

#define QV_READER_INIT {0, 0, 0}

/* Samples pushed from number FROM up to, not including, number TO (TO >=
 * FROM): numbers whose low half is 0 are never used and do not count. */
static inline uint64_t qv_samples_between(uint64_t from, uint64_t to) {
    return (to - from) - ((to >> 32) - (from >> 32));
}

/* The number after N, as a writer numbers its next sample. */
static inline uint64_t qv_next_number(uint64_t n) {
    uint64_t next = n + 1;
    return (uint32_t)next == 0 ? next + 1 : next;
}

/* The sample number of the node whose payload PAYLOAD ds_ReadPtr or
 * ds_PeekPtr handed out, read now and checked whole (both halves of one
 * write). 0 when a writer is rewriting the node, or when the stream's
 * writer stores no numbers (older writers): in a stream whose samples carry
 * numbers, take 0 as overwritten. Call it before using the payload, and
 * qv_still_holds after. */
static inline uint64_t qv_sample_number(const void *payload) {
    const uint32_t *low = (const uint32_t *)((const uint8_t *)payload - 12);
    const uint32_t *high = (const uint32_t *)((const uint8_t *)payload - 8);
    /* Pairs with the writer's release store of the low half, its last. */
    uint32_t before = __atomic_load_n(low, __ATOMIC_ACQUIRE);
    uint32_t top = __atomic_load_n(high, __ATOMIC_RELAXED);
    __atomic_thread_fence(__ATOMIC_ACQUIRE);
    if (before == 0 || __atomic_load_n(low, __ATOMIC_RELAXED) != before) return 0;
    return ((uint64_t)top << 32) | before;
}

/* Whether the node at PAYLOAD still holds sample NUMBER, checked after the
 * caller's own use of its bytes: 1 when no writer touched it before that
 * use ended. A NUMBER of 0 cannot be checked: the result is then 1. */
static inline int qv_still_holds(const void *payload, uint64_t number) {
    const uint32_t *low = (const uint32_t *)((const uint8_t *)payload - 12);
    if (number == 0) return 1;
    /* The caller's reads of the payload come before the load below; a
     * writer zeroes the low half before it touches a byte of the node. */
    __atomic_thread_fence(__ATOMIC_ACQUIRE);
    return __atomic_load_n(low, __ATOMIC_RELAXED) == (uint32_t)number;
}

/* Copies the next sample into BUF (room for 2604 bytes) and advances, as
 * ds_Read does, and tells its number (0: the stream stores none) through
 * NUMBER and the samples lost since the previous call through LOST (either
 * may be null). A copy that a writer overwrote while it was being taken is
 * never handed out: it counts as lost, and the next sample is taken. Returns
 * the sample's length; 0, with nothing stored, when there is nothing to
 * read (the loss is then told with the next sample). Losses before the first
 * sample a reader takes are not counted: ds_Open starts at the head. */
static inline uint32_t qv_read(QVHANDLE h, qv_reader *r, void *buf, uint64_t *number, uint64_t *lost) {
    uint64_t dropped = 0;
    int tries;
    if (h == NULL || r == NULL || buf == NULL) return 0;
    /* Each try takes one node: at most a ring of them. */
    for (tries = 0; tries < 4096; ++tries) {
        void *payload = NULL;
        uint32_t size = ds_ReadPtr(h, &payload);
        uint64_t n;
        if (size == 0) break;
        n = qv_sample_number(payload);
        memcpy(buf, payload, size);
        if (n == 0 && r->expected != 0) {
            /* Rewritten under us in a numbered stream. */
            ++dropped;
            continue;
        }
        if (!qv_still_holds(payload, n)) {
            ++dropped;
            continue;
        }
        {
            /* The numbers tell how many were lost, the copies dropped
             * above among them; a stream without numbers, only those. */
            uint64_t gap = dropped;
            if (n != 0 && r->expected != 0 && n > r->expected) gap = qv_samples_between(r->expected, n);
            if (gap < dropped) gap = dropped;
            r->lost += gap;
            r->overwritten += dropped;
            r->expected = n != 0 ? qv_next_number(n) : r->expected;
            if (number != NULL) *number = n;
            if (lost != NULL) *lost = gap;
            return size;
        }
    }
    /* Copies dropped with no sample after them: counted now, told never. */
    r->lost += dropped;
    r->overwritten += dropped;
    return 0;
}

/* ds_Open for a stream that must exist already: NULL, with errno ENOENT and
 * nothing created, when there is no backing file (NAME + ".#", backslashes
 * taken as slashes) — a mistyped name otherwise makes a new, empty stream
 * that nobody writes. Other failures as ds_Open's. */
static inline QVHANDLE qv_open_existing(const char *name) {
    char file[256];
    size_t length, i;
    struct stat st;
    if (name == NULL || name[0] == 0) {
        errno = EINVAL;
        return NULL;
    }
    /* As the library names the file: the name cut to 255 bytes, ".#"
     * added, and the whole cut to 255 again. */
    length = strlen(name);
    if (length > 255) length = 255;
    memcpy(file, name, length);
    for (i = 0; i < length; ++i)
        if (file[i] == '\\') file[i] = '/';
    if (length < 255) file[length++] = '.';
    if (length < 255) file[length++] = '#';
    file[length] = 0;
    if (stat(file, &st) != 0 && errno == ENOENT) return NULL;
    return ds_Open(name);
}

#ifdef __cplusplus
}
#endif

#endif /* QUORVEL_NUMBERS_H */
