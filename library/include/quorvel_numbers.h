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
 * qv_read and qv_read_ptr hand out numbers that only rise, none twice, and
 * never a copy a writer overwrote while it was taken; every sample between
 * two handed out is counted lost once. A reader that needs no copy reads
 * with qv_read_ptr and checks with qv_check_ptr after its use of the bytes.
 *
 * All functions are static inline and use only ds_Open, ds_PeekPtr,
 * ds_ReadPtr and the node layout quorvel32.h documents (the number's low half
 * 12 bytes before a payload, its high half 8 bytes before it). C99 or later,
 * with GCC's or Clang's __atomic built-ins.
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

/* What qv_read and qv_read_ptr keep between calls: the number of the sample
 * expected next (0: none handed out yet) and the totals since the first.
 * One per handle, made with QV_READER_INIT. */
typedef struct qv_reader {
    uint64_t expected;    /* the number after the last sample handed out; 0 before the first */
    uint64_t lost;        /* samples lost since the first sample handed out, as told */
    uint64_t overwritten; /* of lost, copies a writer overwrote while they were taken */
    uint64_t passed;      /* nodes taken since the last sample handed out and not handed
                           * out (overwritten while taken): told with the next sample */
    int numbered;         /* a number was seen: the stream's writer numbers its samples */
} qv_reader;

#define QV_READER_INIT {0, 0, 0, 0, 0}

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

/* The sample number the node at PAYLOAD (an address ds_ReadPtr or ds_PeekPtr
 * handed out) holds now, both halves of one write. 0 while a writer rewrites
 * the node, and in a stream whose writer stores no numbers (older writers).
 *
 * It says what the node holds now, not what the library handed out: between
 * ds_ReadPtr's return and this call a writer a ring ahead may have rewritten
 * the node with a newer sample, whole. Only qv_read_ptr knows which sample
 * it handed out. */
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
 * caller's own use of its bytes: 1 when no writer touched it before that use
 * ended. For NUMBER 0 (a stream that stores no numbers): 1 while the node
 * still carries no number. NUMBER must be the one qv_read_ptr told. */
static inline int qv_still_holds(const void *payload, uint64_t number) {
    const uint32_t *low = (const uint32_t *)((const uint8_t *)payload - 12);
    /* The caller's reads of the payload come before the load below; a
     * writer zeroes the low half before it touches a byte of the node. */
    __atomic_thread_fence(__ATOMIC_ACQUIRE);
    return __atomic_load_n(low, __ATOMIC_RELAXED) == (uint32_t)number;
}

/* Tells a sample handed out: its loss since the sample before (the numbers
 * skipped, or for a stream without numbers the nodes passed), and moves the
 * totals on. */
static inline void qv_hand_out(qv_reader *r, uint64_t n, uint64_t *number, uint64_t *lost) {
    uint64_t gap = r->passed;
    /* Every node passed since the last sample handed out held a number
     * between the two: the numbers count them. A number below the one
     * expected is a numbering begun again (a writer that stores no numbers
     * came between): nothing more is known to be lost. */
    if (n != 0 && r->expected != 0 && n >= r->expected) gap = qv_samples_between(r->expected, n);
    if (gap < r->passed) gap = r->passed;
    r->lost += gap;
    r->overwritten += r->passed;
    r->passed = 0;
    if (n != 0) r->expected = qv_next_number(n);
    if (number != NULL) *number = n;
    if (lost != NULL) *lost = gap;
}

/* Each try takes one node: at most a ring of them per call. */
#define QV_READ_TRIES 4096

/* Takes the next node as ds_ReadPtr does and tells whether its number N is
 * the sample the library handed out: -1 nothing to read, 0 taken but not
 * known (passed, to be counted), 1 known. The library checks a node whole
 * before it hands it out, but its number is read here later, when the node
 * may hold a newer sample already. So the number is read once before the
 * library looks (at the node ds_PeekPtr names) and once after: the library
 * handed out that very write when ds_ReadPtr gives the same node and both
 * reads the same non-zero number (a node's numbers only grow, so whatever
 * the library saw between two equal ones was that number too). */
static inline int qv_take_node(QVHANDLE h, qv_reader *r, void **payload, uint32_t *size, uint64_t *n) {
    void *peeked = NULL, *at = NULL;
    uint64_t before, after;
    if (ds_PeekPtr(h, &peeked) == 0) return -1;
    before = qv_sample_number(peeked);
    *size = ds_ReadPtr(h, &at);
    if (*size == 0) return -1;
    after = qv_sample_number(at);
    if (before != 0 || after != 0) r->numbered = 1;
    *payload = at;
    *n = after;
    if (at != peeked || after != before) return 0;
    if (after != 0) return 1;
    /* No number, before and after. In a stream whose samples carry numbers
     * that is a node being rewritten (the writer's head stands on it, and the
     * node after it holds a number): not handed out. */
    if (r->numbered) return 0;
    if (ds_PeekPtr(h, &peeked) != 0 && qv_sample_number(peeked) != 0) r->numbered = 1;
    if (qv_sample_number(at) != 0) r->numbered = 1;
    return r->numbered ? 0 : 1;
}

/* Takes the next sample handed out whole: copied into BUF and checked
 * after the copy, or with BUF null left in place at *PAYLOAD. */
static inline uint32_t qv_take_sample(QVHANDLE h, qv_reader *r, void *buf, void **payload, uint64_t *number,
                                      uint64_t *lost) {
    int tries;
    for (tries = 0; tries < QV_READ_TRIES; ++tries) {
        void *at = NULL;
        uint32_t size = 0;
        uint64_t n = 0;
        int known = qv_take_node(h, r, &at, &size, &n);
        if (known < 0) break;
        if (known > 0 && buf != NULL) {
            memcpy(buf, at, size);
            known = qv_still_holds(at, n);
        }
        if (known == 0) {
            ++r->passed;
            continue;
        }
        qv_hand_out(r, n, number, lost);
        if (payload != NULL) *payload = at;
        return size;
    }
    return 0;
}

/* The zero-copy read: stores the address of the next sample inside the
 * region through PAYLOAD and advances, as ds_ReadPtr does, and tells its
 * number (0: the stream stores none) through NUMBER and the samples lost
 * since the sample before through LOST (either may be null). Returns the
 * sample's length; 0, with nothing stored, when there is nothing to read
 * (a loss is then told with the next sample).
 *
 * Numbers only rise, and none is handed out twice. The bytes stay the
 * sample's until a writer a ring ahead rewrites the node: after using them,
 * the caller asks qv_check_ptr, and on 0 drops what it made of them.
 *
 *     void *p;
 *     uint64_t number, lost;
 *     uint32_t size = qv_read_ptr(h, &r, &p, &number, &lost);
 *     if (size != 0) {
 *         ... use the size bytes at p ...
 *         if (!qv_check_ptr(&r, p, number)) ... overwritten meanwhile: drop it ...
 *     }
 *
 * Losses before the first sample a reader takes are not counted: ds_Open
 * starts at the head. */
static inline uint32_t qv_read_ptr(QVHANDLE h, qv_reader *r, void **payload, uint64_t *number, uint64_t *lost) {
    if (h == NULL || r == NULL || payload == NULL) return 0;
    return qv_take_sample(h, r, NULL, payload, number, lost);
}

/* After the caller's use of the bytes qv_read_ptr handed out as sample
 * NUMBER: 1 when they were that sample's, whole; 0 when a writer rewrote the
 * node meanwhile. The sample then counts as lost and overwritten in R's
 * totals (the caller drops it; it was told already). */
static inline int qv_check_ptr(qv_reader *r, const void *payload, uint64_t number) {
    if (qv_still_holds(payload, number)) return 1;
    if (r != NULL) {
        ++r->lost;
        ++r->overwritten;
    }
    return 0;
}

/* Copies the next sample into BUF (room for 2604 bytes) and advances, as
 * ds_Read does, and tells its number (0: the stream stores none) through
 * NUMBER and the samples lost since the sample before through LOST (either
 * may be null). Numbers only rise, none is handed out twice, and a copy
 * that a writer overwrote while it was taken is never handed out: it counts
 * as lost. Returns the sample's length; 0, with nothing stored, when there
 * is nothing to read (a loss is then told with the next sample). Losses
 * before the first sample a reader takes are not counted: ds_Open starts at
 * the head. BUF may hold a dropped copy's bytes when the result is 0. */
static inline uint32_t qv_read(QVHANDLE h, qv_reader *r, void *buf, uint64_t *number, uint64_t *lost) {
    if (h == NULL || r == NULL || buf == NULL) return 0;
    return qv_take_sample(h, r, buf, NULL, number, lost);
}

/* ds_Open for a stream that must exist already: NULL, with errno ENOENT and
 * nothing created, when there is no backing file (NAME + ".#", backslashes
 * taken as slashes) — a mistyped name otherwise makes a new, empty stream
 * that nobody writes. Other failures as ds_Open's (ENAMETOOLONG for a name
 * of 254 bytes or more). */
static inline QVHANDLE qv_open_existing(const char *name) {
    char file[256];
    size_t length, i;
    struct stat st;
    if (name == NULL || name[0] == 0) {
        errno = EINVAL;
        return NULL;
    }
    length = strlen(name);
    if (length + 2 > 255) {
        errno = ENAMETOOLONG;
        return NULL;
    }
    memcpy(file, name, length);
    for (i = 0; i < length; ++i)
        if (file[i] == '\\') file[i] = '/';
    memcpy(file + length, ".#", 3);
    if (stat(file, &st) != 0 && errno == ENOENT) return NULL;
    return ds_Open(name);
}

#ifdef __cplusplus
}
#endif

#endif /* QUORVEL_NUMBERS_H */
