/* A writer process and a reader process exchanging sample records through a
 * stream in a temporary directory. The reader prints what it received and
 * whether anything was lost. */
#define _POSIX_C_SOURCE 200809L
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "quorvel32.h"

enum { SAMPLES = 20000 };

/* US must stay below 1,000,000, because nanosleep rejects a nanosecond field of a full second or
   more. A signal can end the pause early, and the remainder is not slept. */
static void pause_us(long us) {
    struct timespec t = {0, us * 1000L};
    nanosleep(&t, NULL);
}

int main(void) {
    char dir[] = "/tmp/quorvel-demo-XXXXXX";
    if (mkdtemp(dir) == NULL) {
        perror("mkdtemp");
        return 1;
    }
    char name[64];
    snprintf(name, sizeof name, "%s/DemoStream", dir);

    /* The reader joins first, so it sees every sample from the start. */
    QVHANDLE reader = ds_Open(name);
    if (reader == NULL) {
        fprintf(stderr, "cannot open %s\n", name);
        return 1;
    }
    printf("stream %s, reader slot %d\nheader: %s\n", name, ds_TailIs(reader), ds_XMLHeader(reader));
    /* Emptied before the fork, so the child does not inherit a copy of buffered text. */
    fflush(stdout);

    pid_t writer = fork();
    if (writer == 0) {
        QVHANDLE out = ds_Open(name);
        ds_XMLSetDatasize(out, 1, 4);
        TSTREAMSAMPLE s;
        memset(&s, 0, sizeof s);
        s.NMAXITEMS = MAXITEMS;
        s.NSTREAMS = 1;
        s.NITEMS = 1;
        s.BUF.ITEM_SIZE = 4;
        for (int32_t seq = 0; seq < SAMPLES; ++seq) {
            s.TIMESTAMPRECV = s.TIMESTAMPORIG = (int32_t)ds_TimestampMs();
            /* Sequences 0, 1000, ... 19000 carry events 1 to 20 and the rest carry 0, so a
               complete run shows 20 markers. */
            s.EVENT = seq % 1000 == 0 ? seq / 1000 + 1 : 0;
            s.BUF.BUFL[0] = seq;
            ds_Write(out, &s, (int32_t)sizeof s);
            if (seq % 64 == 0) pause_us(100);
        }
        ds_Close(out);
        /* Leaves without running the exit handlers or flushing the stdio buffers copied from the
           parent. */
        _exit(0);
    }

    int32_t expected = 0, lost = 0, markers = 0, received = 0;
    uint32_t first = 0, last = 0;
    while (expected < SAMPLES) {
        TSTREAMSAMPLE *s = NULL;
        if (ds_ReadPtr(reader, (PQVHANDLE)&s) == 0) {
            int status;
            if (waitpid(writer, &status, WNOHANG) == writer && ds_NodesToRead(reader) == 0) break;
            pause_us(50);
            continue;
        }
        if (received++ == 0) first = (uint32_t)s->TIMESTAMPRECV;
        last = (uint32_t)s->TIMESTAMPRECV;
        /* A jump in sequence counts as loss: expecting 5 and getting 8 adds 3, and 9 is expected
           next. */
        if (s->BUF.BUFL[0] != expected) lost += s->BUF.BUFL[0] - expected;
        expected = s->BUF.BUFL[0] + 1;
        if (s->EVENT != 0) ++markers;
    }
    waitpid(writer, NULL, 0);
    /* The unsigned difference stays right even if the 32-bit millisecond stamp wraps during the
       run. */
    printf("received %d samples (%d markers) over %u ms; lost %d\n", received, markers, last - first, lost);
    ds_Close(reader);

    char file[80];
    snprintf(file, sizeof file, "%s.#", name);
    /* The backing file has to go first, since rmdir removes only an empty directory. */
    unlink(file);
    rmdir(dir);
    /* Samples missing at the very end leave no later sequence to reveal a gap, so the received
       total is checked too. */
    return lost == 0 && received == SAMPLES ? 0 : 1;
}
