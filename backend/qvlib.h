// The stream library as the marker module sees it: loaded at run time by file
// name, never linked, and reached only through the entry-point table below.
#pragma once

#include "quorvel32.h"

// One entry per name the library may export, in the order init_qvlib looks
// them up. Each holds the library's address for that name, or null. Written
// only by init_qvlib, which runs before the writer thread exists; read without
// a lock afterwards.
struct qvlib_entries {
    decltype(&::ds_Open) ds_Open;
    decltype(&::ds_Close) ds_Close;
    decltype(&::ds_Read) ds_Read;
    decltype(&::ds_Write) ds_Write;
    decltype(&::ds_Peek) ds_Peek;
    decltype(&::ds_ReadPtr) ds_ReadPtr;
    decltype(&::ds_PeekPtr) ds_PeekPtr;
    decltype(&::ds_TailIs) ds_TailIs;
    decltype(&::ds_ResetTail) ds_ResetTail;
    decltype(&::ds_NodesToRead) ds_NodesToRead;
    decltype(&::ds_TailPos) ds_TailPos;
    decltype(&::ds_HeadPos) ds_HeadPos;
    decltype(&::ds_GetItemsize) ds_GetItemsize;
    decltype(&::ds_XMLHeader) ds_XMLHeader;
    decltype(&::ds_XMLSetDatasize) ds_XMLSetDatasize;
    decltype(&::ds_XMLSetSamplerate) ds_XMLSetSamplerate;
    decltype(&::ds_XMLFillOffsets) ds_XMLFillOffsets;
    decltype(&::ds_TimestampMs) ds_TimestampMs;
    void *ds_TimestampAdjust;  // no library of this system exports it; never called
};

extern qvlib_entries qvlib;

// Loads "libquorvel32alt.so", or else "libquorvel32.so", and fills qvlib.
// Returns 1 when a library is loaded and offers every entry the marker
// streamer calls (open, close, write, the two header edits and the clock).
// Returns 0 when neither file loads, after printing the loader's reason for
// the second failure and a line break to standard output, and also when the
// loaded library lacks one of those six entries (then nothing is printed).
// The library is never unloaded.
int init_qvlib();
