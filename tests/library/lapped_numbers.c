/* quorvel_numbers.h against writers that lap its reader, in C99 as a C
 * caller builds it: qv_read and the zero-copy qv_read_ptr/qv_check_ptr hand
 * out numbers that only rise, none twice, never a torn record and never a
 * number 0 in a numbered stream, and count exactly every sample between two
 * handed out.
 *
 * The table runs each case through both readers: a reader paused while the
 * writer laps it by 1, 4095, 4096 or several rings; a writer that, right
 * after the library handed out a node (this program's own ds_PeekPtr and
 * ds_ReadPtr stand in front of the library's and let it act there), pushes
 * 1, 4095, 4096, 4097 or several rings of samples, or stops at each step of
 * a push. Then a writer flat out in another process while the reader pauses
 * 1 ms every 256 samples, on rings of 4096, 16 and 4 nodes.
 *
 * Usage: lapped_numbers DIRECTORY [SECONDS]  (the flat-out runs' length;
 * 0 skips them). Exit 0 when all holds; each failure is printed. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "quorvel_numbers.h"

static int failures = 0;

static void check(int condition, const char *what, const char *detail) {
    if (!condition) {
        fprintf(stderr, "lapped_numbers: %s: %s\n", what, detail);
        ++failures;
    }
}

/* --- The library's read exports, with a hook after each ------------------ */

typedef uint32_t (*take_export)(QVHANDLE, PQVHANDLE);
static take_export real_peek_ptr, real_read_ptr;

enum hook_at { HOOK_NONE, HOOK_AFTER_PEEK, HOOK_AFTER_READ };
static enum hook_at hook_where = HOOK_NONE;
static void (*hook_action)(void);

static void fire(enum hook_at where) {
    if (hook_where == where && hook_action != NULL) {
        void (*action)(void) = hook_action;
        hook_action = NULL; /* once */
        action();
    }
}

static take_export bind_export(const char *name) {
    take_export f;
    void *address = dlsym(RTLD_NEXT, name);
    if (address == NULL) {
        fprintf(stderr, "lapped_numbers: no %s behind this program\n", name);
        exit(2);
    }
    memcpy(&f, &address, sizeof f);
    return f;
}

uint32_t ds_PeekPtr(QVHANDLE HD, PQVHANDLE BUFADDR) {
    uint32_t size;
    if (real_peek_ptr == NULL) real_peek_ptr = bind_export("_ds_PeekPtr");
    size = real_peek_ptr(HD, BUFADDR);
    if (size != 0) fire(HOOK_AFTER_PEEK);
    return size;
}

uint32_t ds_ReadPtr(QVHANDLE HD, PQVHANDLE BUFADDR) {
    uint32_t size;
    if (real_read_ptr == NULL) real_read_ptr = bind_export("_ds_ReadPtr");
    size = real_read_ptr(HD, BUFADDR);
    if (size != 0) fire(HOOK_AFTER_READ);
    return size;
}

/* --- Records that tell their own number ---------------------------------- */

static uint32_t mix(uint64_t number, uint32_t k) {
    return (uint32_t)(number * 2654435761u) ^ (k * 40503u) ^ 0x5a5a5a5au;
}

static void fill(TSTREAMSAMPLE *s, uint64_t number) {
    uint32_t k;
    memset(s, 0, sizeof *s);
    s->NMAXITEMS = MAXITEMS;
    s->NSTREAMS = 1;
    s->EVENT = (int32_t)(uint32_t)number;
    s->TIMESTAMPSENT = (int32_t)(uint32_t)(number >> 32);
    s->NITEMS = MAXITEMS;
    s->BUF.ITEM_SIZE = 4;
    for (k = 0; k < MAXITEMS; ++k) s->BUF.BUFL[k] = (int32_t)mix(number, k);
}

/* The number a record was written as, or 0 when it is no whole record. */
static uint64_t record_number(const TSTREAMSAMPLE *s, uint32_t size) {
    uint64_t number;
    uint32_t k;
    if (size != sizeof *s) return 0;
    number = ((uint64_t)(uint32_t)s->TIMESTAMPSENT << 32) | (uint32_t)s->EVENT;
    for (k = 0; k < MAXITEMS; ++k)
        if ((uint32_t)s->BUF.BUFL[k] != mix(number, k)) return 0;
    return number;
}

/* --- A writer in this process, and one stopped inside its push ----------- */

static QVHANDLE writer;
static uint64_t written; /* the stream's newest sample number */

static void push(uint32_t n) {
    TSTREAMSAMPLE s;
    uint32_t k;
    for (k = 0; k < n; ++k) {
        fill(&s, written + 1);
        if (ds_Write(writer, &s, (int32_t)sizeof s) == 0) {
            check(0, "ds_Write", strerror(errno));
            return;
        }
        ++written;
    }
}

/* The region's words, as the stream format lays them out: the XML area
 * begins 128 bytes into the region. */
static uint8_t *region_of(QVHANDLE h) { return (uint8_t *)ds_XMLHeader(h) - 128; }
static uint32_t *region_word(QVHANDLE h, uint32_t offset) { return (uint32_t *)(void *)(region_of(h) + offset); }

/* Steps of a push done by hand, as the library's writer does them; a
 * writer stopped (or killed) after step N leaves the node so. */
enum { STEP_ZEROED = 1, STEP_HALF_PAYLOAD, STEP_PAYLOAD, STEP_NUMBERED, STEP_HEAD_MOVED };
static int stop_after;

static void push_by_hand(void) {
    TSTREAMSAMPLE s;
    const uint32_t head = __atomic_load_n(region_word(writer, 0), __ATOMIC_ACQUIRE);
    const uint32_t first = *region_word(writer, 4), nodes = *region_word(writer, 8), size = *region_word(writer, 80);
    uint8_t *node = region_of(writer) + head;
    uint32_t *low = (uint32_t *)(void *)(node + 4), *high = (uint32_t *)(void *)(node + 8);
    const uint64_t number = qv_next_number(written);
    uint32_t next = head + size;
    if (next >= first + nodes * size) next = first;
    fill(&s, number);
    __atomic_store_n(low, 0, __ATOMIC_RELAXED);
    __atomic_thread_fence(__ATOMIC_RELEASE);
    if (stop_after == STEP_ZEROED) return;
    __atomic_store_n(high, (uint32_t)(number >> 32), __ATOMIC_RELAXED);
    __atomic_store_n((uint32_t *)(void *)node, (uint32_t)sizeof s, __ATOMIC_RELAXED);
    memcpy(node + 16, &s, sizeof s / 2);
    if (stop_after == STEP_HALF_PAYLOAD) return;
    memcpy(node + 16, &s, sizeof s);
    if (stop_after == STEP_PAYLOAD) return;
    __atomic_store_n(low, (uint32_t)number, __ATOMIC_RELEASE);
    if (stop_after == STEP_NUMBERED) return;
    __atomic_store_n(region_word(writer, 0), next, __ATOMIC_RELEASE);
    written = number;
}

/* What the writer that takes over the lock of one stopped after its number
 * does: the node is published, and the head moves past it. */
static void finish_numbered_push(void) {
    const uint32_t head = __atomic_load_n(region_word(writer, 0), __ATOMIC_ACQUIRE);
    const uint32_t first = *region_word(writer, 4), nodes = *region_word(writer, 8), size = *region_word(writer, 80);
    uint32_t next = head + size;
    if (next >= first + nodes * size) next = first;
    __atomic_store_n(region_word(writer, 0), next, __ATOMIC_RELEASE);
    written = qv_next_number(written);
}

static uint32_t pushes_in_hook;
static void push_in_hook(void) { push(pushes_in_hook); }

/* --- What a reader was handed -------------------------------------------- */

struct tally {
    uint64_t reads, handed, lost_told, backward, twice, torn, unnumbered, out_of_step, dropped;
    uint64_t last;              /* the last number told */
    uint64_t first, first_lost; /* the first number told, and the loss told with it */
};

/* One sample through qv_read (ZERO_COPY 0) or qv_read_ptr and qv_check_ptr
 * (1), tallied; 0 when there was nothing. */
static int take_one(QVHANDLE h, qv_reader *r, int zero_copy, struct tally *t) {
    TSTREAMSAMPLE s;
    uint64_t number = 0, lost = 0;
    uint32_t size;
    if (zero_copy) {
        void *p = NULL;
        size = qv_read_ptr(h, r, &p, &number, &lost);
        if (size == 0) return 0;
        memcpy(&s, p, size < sizeof s ? size : sizeof s);
        if (t->first == 0) {
            t->first = number;
            t->first_lost = lost;
        }
        if (!qv_check_ptr(r, p, number)) {
            /* Told, then found overwritten: dropped by the caller. */
            ++t->dropped;
            t->lost_told += lost;
            t->last = number;
            return 1;
        }
    } else {
        size = qv_read(h, r, &s, &number, &lost);
        if (size == 0) return 0;
        if (t->first == 0) {
            t->first = number;
            t->first_lost = lost;
        }
    }
    ++t->reads;
    ++t->handed;
    t->lost_told += lost;
    if (number == 0) {
        ++t->unnumbered;
    } else {
        if (t->last != 0 && number < t->last) ++t->backward;
        if (t->last != 0 && number == t->last) ++t->twice;
        if (t->last != 0 && number > t->last && qv_samples_between(qv_next_number(t->last), number) != lost)
            ++t->out_of_step;
        t->last = number;
    }
    if (record_number(&s, size) != number || number == 0) ++t->torn;
    return 1;
}

static void expect_sound(const struct tally *t, const qv_reader *r, const char *what) {
    char detail[200];
    snprintf(detail, sizeof detail,
             "%llu backward, %llu twice, %llu torn or not their number, %llu unnumbered, %llu not "
             "following the one before with their loss",
             (unsigned long long)t->backward, (unsigned long long)t->twice, (unsigned long long)t->torn,
             (unsigned long long)t->unnumbered, (unsigned long long)t->out_of_step);
    check(t->backward == 0 && t->twice == 0 && t->torn == 0 && t->unnumbered == 0 && t->out_of_step == 0, what, detail);
    snprintf(detail, sizeof detail, "told %llu lost and %llu dropped by the caller, the totals say %llu",
             (unsigned long long)t->lost_told, (unsigned long long)t->dropped, (unsigned long long)r->lost);
    check(r->lost == t->lost_told + t->dropped, what, detail);
}

/* --- The table ----------------------------------------------------------- */

struct lap_case {
    const char *what;
    uint32_t paused;    /* written while the reader stood still */
    enum hook_at where; /* where a writer acts, inside the reads */
    uint32_t pushes;    /* ... pushing so many whole samples */
    int stop;           /* ... or stopping after this step of a push */
};

static const struct lap_case CASES[] = {
    {"caught up", 5, HOOK_NONE, 0, 0},
    {"4095 behind, not lapped", 4095, HOOK_NONE, 0, 0},
    {"exactly a ring behind", 4096, HOOK_NONE, 0, 0},
    {"lapped by 1", 4097, HOOK_NONE, 0, 0},
    {"lapped by 4095", 4096 + 4095, HOOK_NONE, 0, 0},
    {"lapped by 4096", 4096 + 4096, HOOK_NONE, 0, 0},
    {"lapped by 3 rings and 7", 3 * 4096 + 7, HOOK_NONE, 0, 0},
    {"1 pushed after the node is handed out", 5, HOOK_AFTER_READ, 1, 0},
    {"4095 pushed after the node is handed out", 5, HOOK_AFTER_READ, 4095, 0},
    {"4096 pushed after the node is handed out: rewritten whole", 5, HOOK_AFTER_READ, 4096, 0},
    {"4097 pushed after the node is handed out", 5, HOOK_AFTER_READ, 4097, 0},
    {"3 rings pushed after the node is handed out", 5, HOOK_AFTER_READ, 3 * 4096, 0},
    {"a ring behind, 1 pushed after the node is handed out", 4095, HOOK_AFTER_READ, 1, 0},
    {"a ring behind, 4096 pushed after the node is handed out", 4000, HOOK_AFTER_READ, 4096, 0},
    {"4096 pushed between the peek and the read", 5, HOOK_AFTER_PEEK, 4096, 0},
    {"lapped by 1, 1 pushed between the peek and the read", 4097, HOOK_AFTER_PEEK, 1, 0},
    {"lapped, 4096 pushed between the peek and the read", 4097, HOOK_AFTER_PEEK, 4096, 0},
    {"a ring behind, its node's rewrite stopped after the low half is zeroed", 4096, HOOK_AFTER_READ, 0, STEP_ZEROED},
    {"a ring behind, its node's rewrite stopped in the payload", 4096, HOOK_AFTER_READ, 0, STEP_HALF_PAYLOAD},
    {"a ring behind, its node's rewrite stopped after the payload", 4096, HOOK_AFTER_READ, 0, STEP_PAYLOAD},
    {"a ring behind, its node's rewrite stopped after the number", 4096, HOOK_AFTER_READ, 0, STEP_NUMBERED},
    {"a ring behind, its node rewritten by hand to the end", 4096, HOOK_AFTER_READ, 0, STEP_HEAD_MOVED},
    {"a ring behind, rewrite stopped after zeroing, between peek and read", 4096, HOOK_AFTER_PEEK, 0, STEP_ZEROED},
    {"a ring behind, rewrite stopped in the payload, between peek and read", 4096, HOOK_AFTER_PEEK, 0,
     STEP_HALF_PAYLOAD},
    {"a ring behind, rewrite numbered, head not moved, between peek and read", 4096, HOOK_AFTER_PEEK, 0, STEP_NUMBERED},
    {"caught up, the next push stopped after zeroing", 0, HOOK_NONE, 0, STEP_ZEROED},
    {"caught up, the next push stopped in the payload", 0, HOOK_NONE, 0, STEP_HALF_PAYLOAD},
    {"caught up, the next push numbered, head not moved", 0, HOOK_NONE, 0, STEP_NUMBERED},
};

static void drain(QVHANDLE h, qv_reader *r, int zero_copy, struct tally *t) {
    int k;
    for (k = 0; k < 5 * 4096 && take_one(h, r, zero_copy, t); ++k) {
    }
}

/* FIRST_READ: the reader takes nothing before the case (its first sample
 * is then one the case hands it); otherwise it reads 10 first. */
static void run_case(const char *dir, const struct lap_case *c, int zero_copy, int first_read, int index) {
    char name[600], what[400];
    QVHANDLE h;
    qv_reader r = QV_READER_INIT;
    struct tally t;
    uint64_t before;
    memset(&t, 0, sizeof t);
    snprintf(name, sizeof name, "%s/lapped%d", dir, index);
    snprintf(what, sizeof what, "%s, %s%s", zero_copy ? "qv_read_ptr" : "qv_read", c->what,
             first_read ? ", as the first read" : "");
    writer = ds_Open(name);
    h = ds_Open(name);
    if (writer == NULL || h == NULL) {
        check(0, what, "the stream opens");
        return;
    }
    written = 0;
    if (!first_read) {
        push(10);
        drain(h, &r, zero_copy, &t);
        check(t.handed == 10 && t.last == 10 && r.lost == 0, what, "the first 10 read");
    }
    before = t.handed;
    push(c->paused);
    stop_after = c->stop;
    pushes_in_hook = c->pushes;
    hook_where = c->where;
    hook_action = c->where == HOOK_NONE ? NULL : c->stop != 0 ? push_by_hand : push_in_hook;
    if (c->where == HOOK_NONE && c->stop != 0) push_by_hand();
    drain(h, &r, zero_copy, &t);
    hook_where = HOOK_NONE;
    hook_action = NULL;
    if (c->stop == STEP_NUMBERED) {
        /* Its number stored, the node is published, head or no head, to a
         * reader that knows the stream's writers store numbers: one that has
         * seen none yet waits for the head. */
        if (first_read && c->paused == 0)
            check(t.last < written + 1, what, "nothing handed out before the head moves");
        else
            check(t.last == qv_next_number(written), what, "the stopped push's numbered node handed out");
        finish_numbered_push();
        drain(h, &r, zero_copy, &t);
        check(t.last == written, what, "handed out once, the head moved past it");
        push(1);
        drain(h, &r, zero_copy, &t);
    } else if (c->stop != 0 && c->stop != STEP_HEAD_MOVED) {
        /* The next writer pushes where the stopped one left off. */
        check(t.last < written + 1, what, "nothing of the stopped push handed out");
        push(1);
        drain(h, &r, zero_copy, &t);
    }
    expect_sound(&t, &r, what);
    {
        /* Every sample from the first told on is handed out or counted lost
         * (the loss told with the first sample is of nodes before it). */
        char detail[240];
        const uint64_t accounted = t.handed + r.lost, due = written - t.first + 1 + t.first_lost;
        snprintf(detail, sizeof detail, "ends with %llu of %llu written; %llu handed out and %llu lost from %llu on",
                 (unsigned long long)t.last, (unsigned long long)written, (unsigned long long)t.handed,
                 (unsigned long long)r.lost, (unsigned long long)t.first);
        check(t.last == written, what, detail);
        check(t.first != 0 && accounted == due, what, detail);
        /* Nothing lost that the ring still held when the reads began, where
         * no writer came between. */
        if (c->where == HOOK_NONE && c->stop == 0)
            check(t.handed - before == (c->paused < 4096 ? c->paused : 4096), what, detail);
    }
    /* Caught up: the next sample follows without a loss. */
    {
        uint64_t lost_before = t.lost_told;
        push(1);
        check(take_one(h, &r, zero_copy, &t) == 1 && t.last == written && t.lost_told == lost_before, what,
              "the next sample follows without a loss");
    }
    ds_Close(h);
    ds_Close(writer);
    {
        char file[610];
        snprintf(file, sizeof file, "%s.#", name);
        unlink(file);
    }
}

/* --- Flat out ------------------------------------------------------------ */

static double seconds_now(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec + ts.tv_nsec / 1e9;
}

/* A stream of NODES nodes: made standard, then its stored node count set. */
static int make_ring(const char *name, int32_t nodes) {
    char file[620];
    QVHANDLE h = ds_Open(name);
    int fd;
    if (h == NULL) return 0;
    ds_Close(h);
    if (nodes == 4096) return 1;
    snprintf(file, sizeof file, "%s.#", name);
    fd = open(file, O_WRONLY);
    if (fd < 0) return 0;
    if (pwrite(fd, &nodes, sizeof nodes, 8) != (ssize_t)sizeof nodes) nodes = 0;
    close(fd);
    return nodes != 0;
}

static void flat_out(const char *dir, int32_t nodes, int zero_copy, double seconds) {
    char name[600], what[200], detail[400];
    QVHANDLE h;
    qv_reader r = QV_READER_INIT;
    struct tally t;
    pid_t child;
    int status = 0;
    double start;
    uint64_t newest, takes = 0;
    memset(&t, 0, sizeof t);
    snprintf(name, sizeof name, "%s/flat%d_%d", dir, (int)nodes, zero_copy);
    snprintf(what, sizeof what, "flat out on %d nodes through %s, a 1 ms pause every 256", (int)nodes,
             zero_copy ? "qv_read_ptr" : "qv_read");
    if (!make_ring(name, nodes)) {
        check(0, what, "the ring is made");
        return;
    }
    h = ds_Open(name);
    if (h == NULL) {
        check(0, what, "the reader opens");
        return;
    }
    child = fork();
    if (child == 0) {
        const double end = seconds_now() + seconds;
        uint32_t k = 0;
        writer = ds_Open(name);
        written = 0;
        if (writer == NULL) _exit(3);
        while ((++k & 255) != 0 || seconds_now() < end) push(1);
        _exit(0);
    }
    start = seconds_now();
    for (;;) {
        int got = take_one(h, &r, zero_copy, &t);
        if (got && ++takes % 256 == 0) {
            struct timespec pause = {0, 1000000};
            nanosleep(&pause, NULL);
        }
        if (!got) {
            if (waitpid(child, &status, WNOHANG) == child) break;
            if (seconds_now() > start + seconds + 120) {
                kill(child, SIGKILL);
                waitpid(child, &status, 0);
                break;
            }
        }
    }
    drain(h, &r, zero_copy, &t);
    newest = 0;
    {
        /* The newest number: the node before the head. */
        const uint32_t head = __atomic_load_n(region_word(h, 0), __ATOMIC_ACQUIRE);
        const uint32_t first = *region_word(h, 4), size = *region_word(h, 80);
        const uint32_t before = head == first ? first + ((uint32_t)nodes - 1) * size : head - size;
        newest = qv_sample_number(region_of(h) + before + 16);
    }
    printf(
        "%s: %.1f s, %llu written, %llu read, %llu backward steps, %llu twice, %llu torn, %llu numbered 0, "
        "%llu told lost (%llu overwritten while taken), %llu dropped by the caller\n",
        what, seconds_now() - start, (unsigned long long)newest, (unsigned long long)t.reads,
        (unsigned long long)t.backward, (unsigned long long)t.twice, (unsigned long long)t.torn,
        (unsigned long long)t.unnumbered, (unsigned long long)r.lost, (unsigned long long)r.overwritten,
        (unsigned long long)t.dropped);
    check(WIFEXITED(status) && WEXITSTATUS(status) == 0, what, "the writer ran to its end");
    expect_sound(&t, &r, what);
    snprintf(detail, sizeof detail, "ends with %llu of %llu; %llu handed out and %llu lost from %llu on",
             (unsigned long long)t.last, (unsigned long long)newest, (unsigned long long)t.handed,
             (unsigned long long)r.lost, (unsigned long long)t.first);
    check(t.last == newest, what, detail);
    check(t.first != 0 && t.handed + r.lost == newest - t.first + 1 + t.first_lost, what, detail);
    ds_Close(h);
}

int main(int argc, char **argv) {
    double seconds = 2;
    size_t k;
    int index = 0, zero_copy, first_read;
    if (argc < 2 || argc > 3) {
        fprintf(stderr, "usage: lapped_numbers DIRECTORY [SECONDS]\n");
        return 2;
    }
    if (argc == 3) seconds = atof(argv[2]);
    for (zero_copy = 0; zero_copy <= 1; ++zero_copy)
        for (first_read = 0; first_read <= 1; ++first_read)
            for (k = 0; k < sizeof CASES / sizeof CASES[0]; ++k)
                run_case(argv[1], &CASES[k], zero_copy, first_read, index++);
    if (seconds > 0) {
        static const int32_t RINGS[] = {4096, 16, 4};
        for (k = 0; k < sizeof RINGS / sizeof RINGS[0]; ++k)
            for (zero_copy = 0; zero_copy <= 1; ++zero_copy) flat_out(argv[1], RINGS[k], zero_copy, seconds);
    }
    if (failures == 0) printf("lapped_numbers: all held\n");
    return failures == 0 ? 0 : 1;
}
