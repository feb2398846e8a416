/* A program from outside the project, built against an installed Quorvel:
 * it writes three samples into a stream in DIR through one handle and reads
 * them back, with their numbers, through another (the installed
 * quorvel_numbers.h). The stream stays for the caller to look at. */
#define _POSIX_C_SOURCE 200809L
#include <stdio.h>
#include <string.h>

#include <quorvel32.h>
#include <quorvel_numbers.h>

int main(int argc, char **argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: consumer DIR\n");
        return 2;
    }
    char name[512];
    snprintf(name, sizeof name, "%s/Consumer", argv[1]);
    QVHANDLE writer = ds_Open(name), reader = qv_open_existing(name);
    if (writer == NULL || reader == NULL) {
        fprintf(stderr, "consumer: cannot open %s\n", name);
        return 1;
    }
    TSTREAMSAMPLE sample;
    memset(&sample, 0, sizeof sample);
    sample.NMAXITEMS = MAXITEMS;
    sample.NSTREAMS = 1;
    sample.NITEMS = 1;
    sample.BUF.ITEM_SIZE = 4;
    for (int32_t event = 1; event <= 3; ++event) {
        sample.TIMESTAMPRECV = sample.TIMESTAMPORIG = (int32_t)ds_TimestampMs();
        sample.EVENT = event;
        ds_Write(writer, &sample, (int32_t)sizeof sample);
    }
    int failures = 0;
    /* The stream may hold samples of earlier runs: numbers follow on. */
    qv_reader numbers = QV_READER_INIT;
    uint64_t first = 0;
    for (int32_t event = 1; event <= 3; ++event) {
        TSTREAMSAMPLE got;
        uint64_t number = 0, lost = 0;
        if (qv_read(reader, &numbers, &got, &number, &lost) != sizeof got || got.EVENT != event || lost != 0)
            ++failures;
        if (event == 1) first = number;
        if (number == 0 || number != first + (uint64_t)(event - 1)) ++failures;
    }
    TSTREAMSAMPLE none;
    if (ds_Read(reader, &none) != 0) ++failures;
    if (strstr(ds_XMLHeader(reader), "name=\"Consumer\"") == NULL) ++failures;
    ds_Close(reader);
    ds_Close(writer);
    printf("consumer: %s\n", failures == 0 ? "read back what it wrote" : "FAILED");
    return failures == 0 ? 0 : 1;
}
