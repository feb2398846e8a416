// The stream library as the marker module sees it: loaded at run time by file
// name, never linked, and reached only through the entry-point table below.
#pragma once

#include "quorvel32.h"

// Stands for the one name no library of this system exports; never called.
using ds_TimestampAdjust_entry = void *;

// Every name the library may export, in the order init_qvlib looks them up:
// X(entry, type, needed), where needed says whether the marker streamer calls
// the entry (a library without one of those cannot carry the marker stream).
#define QVLIB_ENTRIES(X)                                           \
    X(ds_Open, decltype(&::ds_Open), true)                         \
    X(ds_Close, decltype(&::ds_Close), true)                       \
    X(ds_Read, decltype(&::ds_Read), false)                        \
    X(ds_Write, decltype(&::ds_Write), true)                       \
    X(ds_Peek, decltype(&::ds_Peek), false)                        \
    X(ds_ReadPtr, decltype(&::ds_ReadPtr), false)                  \
    X(ds_PeekPtr, decltype(&::ds_PeekPtr), false)                  \
    X(ds_TailIs, decltype(&::ds_TailIs), false)                    \
    X(ds_ResetTail, decltype(&::ds_ResetTail), false)              \
    X(ds_NodesToRead, decltype(&::ds_NodesToRead), false)          \
    X(ds_TailPos, decltype(&::ds_TailPos), false)                  \
    X(ds_HeadPos, decltype(&::ds_HeadPos), false)                  \
    X(ds_GetItemsize, decltype(&::ds_GetItemsize), false)          \
    X(ds_XMLHeader, decltype(&::ds_XMLHeader), false)              \
    X(ds_XMLSetDatasize, decltype(&::ds_XMLSetDatasize), true)     \
    X(ds_XMLSetSamplerate, decltype(&::ds_XMLSetSamplerate), true) \
    X(ds_XMLFillOffsets, decltype(&::ds_XMLFillOffsets), false)    \
    X(ds_TimestampMs, decltype(&::ds_TimestampMs), true)           \
    X(ds_TimestampAdjust, ds_TimestampAdjust_entry, false)

// One entry per name above, holding the library's address for that name, or
// null. Written only by init_qvlib, which runs before the writer thread
// exists; read without a lock afterwards.
struct qvlib_entries {
#define QVLIB_DECLARE_ENTRY(entry, type, needed) type entry;
    QVLIB_ENTRIES(QVLIB_DECLARE_ENTRY)
#undef QVLIB_DECLARE_ENTRY
};

extern qvlib_entries qvlib;

// Loads "libquorvel32alt.so", or else "libquorvel32.so", and fills qvlib.
// Returns 1 when a library is loaded and offers every entry the marker
// streamer calls. Returns 0 when neither file loads, after printing the
// loader's reason for the second failure and a line break to standard output,
// and also when the loaded library lacks one of the entries the streamer calls
// (then nothing is printed). The library is never unloaded.
int init_qvlib();
