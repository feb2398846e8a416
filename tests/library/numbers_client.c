/* A plain C99 caller of quorvel_numbers.h: a recorder that reads with
 * qv_read knows the number of each sample and exactly what it lost, a
 * zero-copy reader checks its node with qv_sample_number and qv_still_holds,
 * and qv_open_existing refuses a missing stream, creating nothing. The
 * first argument is a directory of its own for the streams. Exit 0 when all
 * holds; otherwise it prints what did not. */
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

#include "quorvel_numbers.h"

static int failures = 0;

static void check(int condition, const char *what) {
    if (!condition) {
        fprintf(stderr, "numbers_client: %s\n", what);
        ++failures;
    }
}

static void write_marked(QVHANDLE w, uint32_t count, uint32_t *event) {
    TSTREAMSAMPLE s;
    uint32_t k;
    memset(&s, 0, sizeof s);
    s.NSTREAMS = 1;
    s.NITEMS = 1;
    s.BUF.ITEM_SIZE = 4;
    for (k = 0; k < count; ++k) {
        s.EVENT = (int32_t)++ * event;
        ds_Write(w, &s, (int32_t)sizeof s);
    }
}

int main(int argc, char **argv) {
    char name[512], file[520];
    struct stat st;
    QVHANDLE missing, w, h;
    qv_reader r = QV_READER_INIT;
    TSTREAMSAMPLE s;
    uint64_t number = 0, lost = 0, total = 0, expected;
    uint32_t event = 0, size, k;
    void *payload = NULL;
    if (argc != 2) return 2;
    snprintf(name, sizeof name, "%s/Recorded", argv[1]);
    snprintf(file, sizeof file, "%s.#", name);

    errno = 0;
    missing = qv_open_existing(name);
    check(missing == NULL && errno == ENOENT, "a missing stream is refused with ENOENT");
    check(stat(file, &st) != 0, "refusing a missing stream creates nothing");

    {
        /* A name whose backing file, NAME and ".#", would not fit in 255 bytes. */
        char long_name[300];
        size_t used = (size_t)snprintf(long_name, sizeof long_name, "%s/", argv[1]);
        memset(long_name + used, 'n', 254 - used);
        long_name[254] = 0;
        errno = 0;
        check(used < 200 && qv_open_existing(long_name) == NULL && errno == ENAMETOOLONG,
              "a name of 254 bytes is refused with ENAMETOOLONG");
        errno = 0;
        check(ds_Open(long_name) == NULL && errno == ENAMETOOLONG, "ds_Open refuses it too");
        long_name[253] = 0;
        check(stat(long_name, &st) != 0, "and makes nothing");
    }

    w = ds_Open(name);
    check(w != NULL, "the writer opens");
    h = qv_open_existing(name);
    check(h != NULL, "an existing stream opens");
    if (w == NULL || h == NULL) return 1;

    /* Caught up: numbers one after another, nothing lost. */
    write_marked(w, 10, &event);
    for (k = 1; k <= 10; ++k) {
        size = qv_read(h, &r, &s, &number, &lost);
        check(size == sizeof s && number == k && lost == 0 && s.EVENT == (int32_t)k, "samples 1..10 in order");
    }
    check(qv_read(h, &r, &s, &number, &lost) == 0, "nothing more to read");

    /* Paused while 5000 were written: the 4096 still in the ring are read,
     * the 904 overwritten counted, exactly. */
    write_marked(w, 5000, &event);
    expected = 10 + 5000 - 4096 + 1;
    for (k = 0; k < 4096; ++k) {
        size = qv_read(h, &r, &s, &number, &lost);
        check(size == sizeof s, "every sample still in the ring is read");
        check(number == expected + k && (uint64_t)s.EVENT == number, "numbers and records in order");
        check(lost == (k == 0 ? 5000 - 4096 : 0), "lost is told once, exactly, before the oldest sample kept");
        total += lost;
    }
    check(total == 5000 - 4096 && r.lost == total, "the totals agree");
    check(qv_read(h, &r, &s, &number, &lost) == 0, "caught up");

    /* Zero-copy: the number of the node handed out, and whether it still
     * holds that sample after a lap of writes. */
    write_marked(w, 1, &event);
    size = ds_PeekPtr(h, &payload);
    check(size == sizeof s && qv_sample_number(payload) == 5011, "ds_PeekPtr's node carries its number");
    check(qv_still_holds(payload, 5011), "an untouched node still holds its sample");
    write_marked(w, 4096, &event);
    check(!qv_still_holds(payload, 5011), "a node rewritten a lap later no longer does");
    check(qv_samples_between(0xFFFFFFFFu, 0x100000001ull) == 1 && qv_next_number(0xFFFFFFFFu) == 0x100000001ull,
          "numbers skip a low half of 0");

    ds_Close(h);
    ds_Close(w);
    if (failures == 0) printf("numbers_client: all held\n");
    return failures == 0 ? 0 : 1;
}
