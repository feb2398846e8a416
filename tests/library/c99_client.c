/* A plain C99 caller of the public header: opens a stream, writes a sample
 * and reads it back. The stream name is the first argument. */
#include <stdio.h>
#include <string.h>

#include "quorvel32.h"

int main(int argc, char **argv) {
    if (argc != 2) return 2;
    QVHANDLE h = ds_Open(argv[1]);
    if (h == NULL) return 3;
    TSTREAMSAMPLE out, in;
    memset(&out, 0, sizeof out);
    out.NSTREAMS = 1;
    out.EVENT = 42;
    out.BUF.ITEM_SIZE = 4;
    out.BUF.BUFL[0] = (int32_t)ds_TimestampMs();
    if (ds_Write(h, &out, (int32_t)sizeof out) != 3) return 4;
    if (ds_Read(h, &in) != sizeof in || memcmp(&in, &out, sizeof in) != 0) return 5;
    TQVOFFSETS offsets;
    ds_XMLFillOffsets(h, &offsets);
    if (offsets._SAMPLE[0]._EVENT != 32) return 6;
    printf("%s\n", ds_XMLHeader(h));
    ds_Close(h);
    return 0;
}
