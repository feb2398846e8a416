/*
 * quorvel32.h: the C interface of the Quorvel stream library.
 *
 * A stream is a named, file-backed shared-memory region holding a ring of
 * 4096 nodes. Writers append 2604-byte sample records at the head, one at a
 * time through the stream's writer lock; up to sixteen readers, usually in
 * other processes, consume them at their own tails. No writer ever waits for
 * a reader: a reader that falls a whole ring behind loses the oldest data.
 * Every node carries a sample number, so a reader knows what it missed
 * (quorvel_numbers.h), and the library never hands out a record that a
 * writer overwrote while it was being copied (see ds_Read).
 *
 * The stream name "/tmp/MarkerStream" is backed by the file
 * "/tmp/MarkerStream.#". Backslashes in names are taken as slashes.
 *
 * Backing files: only a regular file is used, never through a symbolic link.
 * In a directory that others may write to (such as /tmp) only a file of the
 * effective user is used, and a new one gets mode 0600. In a directory that
 * others may not write to, a file of another user is used too when the
 * directory's group is one of the caller's groups and the file belongs to
 * that group with read and write permission for it; where that group may
 * also write to the directory (a shared directory, e.g. mode 2770), a new
 * file gets mode 0660 and the directory's group, so the group can share it.
 * Every byte of a region is treated as hostile input: a shared stream can
 * feed a reader wrong data, never make it misbehave.
 *
 * Files changed under a running stream: a backing file that another program
 * shrinks (cp over it, truncate, "> file") kills every process that maps it
 * with SIGBUS at its next access of a page that is gone; the library cannot
 * prevent that. Remove a stream by unlinking its file ("quorvel rm NAME"):
 * processes that still map it keep the old file, unharmed, and the next
 * ds_Open makes a new stream. ds_Open refuses a file shorter than the
 * region.
 *
 * Every function is exported under its name with one leading underscore
 * ("_ds_Open", ...); the declarations below bind to those symbols, so a caller
 * simply writes ds_Open(...). Programs that load the library at run time use
 * dlsym(lib, "_ds_Open").
 *
 * Conventions:
 *  - A result of 0 means "nothing": no payload, no unread node. Only ds_Open
 *    has a failure result, the null handle.
 *  - A null handle is harmless in every function (result 0 or null, nothing
 *    written). A handle that was already passed to ds_Close is undefined.
 *  - The library starts no thread. Any number of writers, in any processes
 *    and threads, may write one stream at once: ds_Write takes the stream's
 *    writer lock (a word in the region) for each write, so writes never mix,
 *    and writers that find it taken take turns, each waiting about one write
 *    of each other writer. A writer that dies holding it holds the others up
 *    for about a millisecond; one that lives and keeps it for 2 s (stopped
 *    inside its write) makes the others' ds_Write give up (see ds_Write).
 *    Each handle is read by one thread at a time.
 *  - All layouts are little-endian with no padding.
 */
#ifndef QUORVEL32_H
#define QUORVEL32_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__) || defined(__clang__)
#define QV_EXPORT_AS(sym) __asm__(sym)
#define QV_ANON_UNION __extension__ union
#else
#error "quorvel32.h needs GCC or Clang (symbol labels bind the underscored exports)"
#endif

/* A stream handle: made by ds_Open, invalid after ds_Close. */
typedef void *QVHANDLE;
/* The address of a QVHANDLE variable; ds_ReadPtr and ds_PeekPtr store a
 * payload address through it. */
typedef QVHANDLE *PQVHANDLE;

enum {
    MAXITEMS = 640,      /* 4-byte items the data area holds */
    SZRESERVED = 24,     /* bytes of the reserved block (record bytes 0-23) */
    SZSTREAM = 16,       /* a stream's fixed part: timestamp, event, items, item size */
    SZFILESAMPLE = 20,   /* stream count plus one stream's fixed part */
    SZSTREAMSAMPLE = 44  /* bytes before the data area of a one-stream sample */
};

/* Item size and data area: 2564 bytes. The three views share the 2560 bytes. */
typedef struct TDATA {
    int32_t ITEM_SIZE; /* bytes per data item */
    QV_ANON_UNION {
        int32_t BUFL[MAXITEMS];
        int16_t BUFS[MAXITEMS * 2];
        char BUFC[MAXITEMS * 4];
    };
} TDATA;

/* One stream of a sample: 2576 bytes. */
typedef struct TSTREAM {
    int32_t TIMESTAMPORIG; /* origin time stamp, a ds_TimestampMs value */
    int32_t EVENT;         /* event code; markers are non-zero */
    int32_t NITEMS;        /* data items in use */
    TDATA BUF;
} TSTREAM;

/* The sample record every stream carries: 2604 bytes, one per ring node.
 * Bytes 28 onwards have exactly the layout of a TSTREAM. */
typedef struct TSTREAMSAMPLE {
    int32_t TIMESTAMPRECV; /* receive time stamp: ds_TimestampMs bit pattern */
    int32_t TIMESTAMPSENT; /* send time stamp; unused by the library */
    int32_t RESERVED[3];
    int32_t NMAXITEMS;     /* 640 for 4-byte items */
    int32_t NSTREAMS;      /* 1 */
    int32_t TIMESTAMPORIG;
    int32_t EVENT;
    int32_t NITEMS;
    TDATA BUF;             /* ITEM_SIZE at byte 40, data from byte 44 */
} TSTREAMSAMPLE;

/* Byte offsets, from the start of a sample, of one stream's fields: 20 bytes. */
typedef struct TSAMPLEOFFSETS {
    int32_t _TIMESTAMP;
    int32_t _EVENT;
    int32_t _DATA_ITEMS;
    int32_t _ITEM_TYPE;
    int32_t _DATA;
} TSAMPLEOFFSETS;

/* The offset table ds_XMLFillOffsets fills from the stream header: 212 bytes. */
typedef struct TQVOFFSETS {
    int32_t OFFSET;         /* after filling: the sample size the header declares */
    int32_t _RESERVED;      /* always 0 */
    int32_t _STREAM_COUNT;
    TSAMPLEOFFSETS _SAMPLE[10];
} TQVOFFSETS;

typedef TDATA *PDATA;
typedef TSTREAMSAMPLE *PSTREAMSAMPLE;
typedef TSTREAM *PSTREAM;

/* Records for programs that keep samples in their own memory; no function of
 * the library takes or gives one. */
typedef PSTREAM TPSTREAMARRAY[11];  /* the streams of a sample, indexed 0 to 10 */
typedef struct TQUORVEL {
    TSTREAMSAMPLE DS;
    TPSTREAMARRAY STREAMPTR;
} TQUORVEL;
typedef struct TDATAPACK {
    int32_t N;
    char BUF[65537];
} TDATAPACK;
typedef TSTREAMSAMPLE TARRAYDA[1000]; /* its first users index it 1 to 1000 */
typedef char TPARLABEL[6];
typedef TARRAYDA *PARRAYDA;
typedef TPARLABEL *PPARLABEL;

/* Opens the stream MMFID, creating its backing file if there is none, and
 * claims the lowest free reader slot with its tail at the head. Writes the
 * default stream header (sampling rate 50, the name after the last '/' or
 * '\') into a region that has none. When all sixteen slots are held by live
 * handles the handle holds slot -1: it writes, and reads nothing. A slot left
 * taken by a process that died is reclaimed only when no slot is free. The
 * handle keeps a descriptor of the backing file; a child made by fork()
 * shares the parent's slot (see docs/design.md).
 *
 * Names: the backing file is MMFID with ".#" appended, which must fit in
 * 255 bytes: a name of 254 bytes or more is refused (ENAMETOOLONG), and no
 * file is made.
 *
 * Returns null, with errno saying why and nothing created or claimed:
 *   EINVAL        MMFID is null or empty; the file is not a regular file or
 *                 is shorter than a region; its stored ring geometry is
 *                 impossible, or its nodes are larger than 2620 bytes (they
 *                 could hold payloads larger than the 2604-byte record)
 *   EPERM         the file belongs to another user and is not shared with
 *                 the caller (see "Backing files" above)
 *   EACCES        the file or its directory may not be opened or written
 *   ELOOP         the name is a symbolic link (never followed)
 *   EISDIR        the name is a directory
 *   ENOENT        the stream's directory does not exist
 *   ENOSPC        no room to create the backing file
 *   ENAMETOOLONG  the name is 254 bytes or longer, or a part of it is too
 *                 long for the file system
 *   ENOMEM        out of memory, or no address space for the mapping
 *   other         the errno of the file or mapping call that failed */
QVHANDLE ds_Open(const char *MMFID) QV_EXPORT_AS("_ds_Open");

/* Releases the handle's reader slot, unmaps the region and frees the handle.
 * The region and its backing file stay. */
void ds_Close(QVHANDLE HD) QV_EXPORT_AS("_ds_Close");

/* Appends SIZE bytes (0 to 2604) as one node at the head, overwriting the
 * oldest node, and numbers it one above the node before it (the first sample
 * of a stream is number 1). Returns the node number written (3 to 4098), or 0
 * with nothing written and errno set:
 *   EINVAL     SIZE out of range, DATA null with SIZE above 0 (DATA may be
 *              null for an empty node), or a stored head that names no node
 *   ETIMEDOUT  another live writer held the writer lock for 2 s without
 *              finishing its write; while that holder keeps it and nothing
 *              was written since, the next ds_Write gives up after 1 ms
 *   other      the writer identity could not be taken (the backing file
 *              could not be opened again): that open's errno */
uint32_t ds_Write(QVHANDLE H, const void *DATA, int32_t SIZE) QV_EXPORT_AS("_ds_Write");

/* Copies the next unread payload into BUF (room for 2604 bytes) and advances
 * the tail. Returns its length, or 0 when there is nothing to read (also for
 * a null BUF, and for a node claiming more than 2604 bytes, which stays
 * unread). A reader the writer lapped (a ring or more behind) goes on with
 * the oldest sample still in the ring; a copy that a writer overwrote while
 * it was being taken is never returned, and the next sample is read
 * instead; BUF may then hold its bytes even when the result is 0. What was
 * lost shows in the sample numbers: quorvel_numbers.h reads with them and
 * tells a C caller each sample's number and exactly how many samples it lost:
 *
 *     #include "quorvel_numbers.h"
 *     QVHANDLE h = qv_open_existing("/tmp/MarkerStream");  // NULL, ENOENT: no such stream
 *     qv_reader r = QV_READER_INIT;
 *     TSTREAMSAMPLE s;
 *     uint64_t number, lost;
 *     for (;;) {
 *         if (qv_read(h, &r, &s, &number, &lost) == 0) { usleep(1000); continue; }
 *         if (lost != 0) fprintf(stderr, "lost %llu before sample %llu\n",
 *                                (unsigned long long)lost, (unsigned long long)number);
 *         ... store s ...
 *     }
 */
uint32_t ds_Read(QVHANDLE HD, void *BUF) QV_EXPORT_AS("_ds_Read");

/* As ds_Read, but the tail stays where it is: the next ds_Read returns the
 * same record, unless a writer overwrote it meanwhile. */
uint32_t ds_Peek(QVHANDLE HD, void *BUF) QV_EXPORT_AS("_ds_Peek");

/* Stores the address of the next unread payload, inside the region, through
 * BUFADDR and advances the tail. Returns its length, or 0 with nothing
 * stored (also for a null BUFADDR). The bytes stay intact until a writer
 * reuses the node 4096 writes later; the address stays valid until ds_Close.
 *
 * A reader that may fall that far behind must know which sample it was
 * handed and that the bytes stayed that sample's while it used them. The
 * node's sample number lies before the payload: its low 32 bits 12 bytes
 * before it (node bytes 4..7), the high half 8 bytes before it. A writer sets
 * the low half to 0 before it rewrites a node and to the new number after.
 * The number read after ds_ReadPtr returns is not enough: a writer a ring
 * ahead may have rewritten the node in between, whole, with a newer sample.
 * This is sound (quorvel_numbers.h's qv_read_ptr and qv_check_ptr do it):
 *
 *     ds_PeekPtr(h, &peeked);
 *     before = qv_sample_number(peeked);     // both halves; 0 while rewritten
 *     ds_ReadPtr(h, &p);
 *     handed out: p == peeked && qv_sample_number(p) == before && before != 0
 *     ... use the payload at p ...
 *     __atomic_thread_fence(__ATOMIC_ACQUIRE);
 *     intact: __atomic_load_n((const uint32_t *)((const uint8_t *)p - 12), __ATOMIC_RELAXED)
 *             == (uint32_t)before
 *
 * Anything else is a node the writer reached meanwhile: not to be used, and
 * the numbers of the next sample handed out tell what was lost. */
uint32_t ds_ReadPtr(QVHANDLE HD, PQVHANDLE BUFADDR) QV_EXPORT_AS("_ds_ReadPtr");

/* As ds_ReadPtr, but the tail stays. */
uint32_t ds_PeekPtr(QVHANDLE HD, PQVHANDLE BUFADDR) QV_EXPORT_AS("_ds_PeekPtr");

/* Unread nodes between the handle's tail and the head, modulo 4096: a reader
 * exactly 4096 nodes behind reads 0. The handle's tail is exact at every
 * call. A sample is published by its number, which its writer stores just
 * before it moves the head: ds_Read may take it a moment before the head
 * counts it (ds_NodesToRead then reads 0, not 4095).
 *
 * The tail word in the region, which other processes see (quorvel info's
 * lag), is stored lazily: while a reader reads, at least every 64 samples,
 * so it lags the reader by fewer than 64; exactly once the reader has found
 * nothing to read for a few thousand looks in a row (ds_Read, ds_NodesToRead
 * or a wait finding nothing), and when the handle is closed. A reader that
 * stops reading with samples left unread shows the lag its word last held. */
uint32_t ds_NodesToRead(QVHANDLE HD) QV_EXPORT_AS("_ds_NodesToRead");

/* ITEM_SIZE (byte 40) of the next unread sample, or 0 when there is none. */
int32_t ds_GetItemsize(QVHANDLE HR) QV_EXPORT_AS("_ds_GetItemsize");

/* Node number at the handle's tail (the head's for slot -1): its own
 * position, exact at every call (see ds_NodesToRead for the tail word). */
uint32_t ds_TailPos(QVHANDLE HD) QV_EXPORT_AS("_ds_TailPos");

/* Node number at the head: the node the next ds_Write writes. */
uint32_t ds_HeadPos(QVHANDLE HD) QV_EXPORT_AS("_ds_HeadPos");

/* Skips everything unread: the tail moves to the head. */
void ds_ResetTail(QVHANDLE HD) QV_EXPORT_AS("_ds_ResetTail");

/* The handle's reader slot, 0 to 15, or -1 when it holds none. */
int32_t ds_TailIs(QVHANDLE HR) QV_EXPORT_AS("_ds_TailIs");

/* The stream header: zero-terminated UTF-8 XML inside the region (at most
 * 8063 bytes), valid until ds_Close. Another process may rewrite the text
 * while the caller reads it here, and a copy taken then can be a mix of two
 * texts. The three functions below never see such a mix: every edit of this
 * library counts itself in region word 88 (odd while it writes, even after),
 * and they retry until the count was the same even value before and after
 * their copy. A caller that parses the text itself can do the same. */
char *ds_XMLHeader(QVHANDLE H) QV_EXPORT_AS("_ds_XMLHeader");

/* Declares ITEMS data items of ITEM_SIZE bytes per sample in the header.
 * The three header functions set errno to 0 on success. On failure they set
 * errno and the stored header is unchanged:
 *   EINVAL   a null handle or record, or no header yet (empty text)
 *   EBADMSG  text that is not well-formed XML 1.0 (as a conforming parser
 *            decides: a duplicate attribute, a second root, an undefined
 *            entity, bytes that are not UTF-8, ...), a document type
 *            declaration, a missing element, a "bytes" value that is not a
 *            decimal 32-bit integer
 *   ENOSPC   an edited text that would not fit in the header area
 *   EAGAIN   another process kept the header under edit for over a second
 * An edit that gives the text already stored writes nothing. Edits from
 * several processes are serialised, so none is lost. */
void ds_XMLSetDatasize(QVHANDLE HW, int32_t ITEMS, int32_t ITEM_SIZE) QV_EXPORT_AS("_ds_XMLSetDatasize");

/* Declares the sampling rate in the header; errno as ds_XMLSetDatasize. */
void ds_XMLSetSamplerate(QVHANDLE HW, int32_t RATE) QV_EXPORT_AS("_ds_XMLSetSamplerate");

/* Fills QVOFFSETS with the field offsets the header declares, for at most
 * ten streams (OFFSET still counts every stream). errno as ds_XMLSetDatasize;
 * after a failure the fields already filled keep their new values. */
void ds_XMLFillOffsets(QVHANDLE HWDRIVER, TQVOFFSETS *QVOFFSETS) QV_EXPORT_AS("_ds_XMLFillOffsets");

/* Milliseconds of CLOCK_MONOTONIC, truncated, low 32 bits: the same clock in
 * every process on the machine. Wraps after 2^32 ms. */
uint32_t ds_TimestampMs(void) QV_EXPORT_AS("_ds_TimestampMs");

#undef QV_ANON_UNION

#ifdef __cplusplus
}
#endif

#endif /* QUORVEL32_H */
