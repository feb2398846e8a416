// The stream library as its callers bind it: loaded by file name, every
// entry point looked up by its exported "_ds_..." name.
#pragma once

#include <dlfcn.h>

#include <stdexcept>
#include <string>

#include "quorvel32.h"

namespace quorvel::test {

// Constructing one loads the library and resolves every entry point below or throws, so code
// holding a finished object can call through its members without null checks. Tests share one
// instance through library().
struct Library {
    // RTLD_NOW makes unresolved symbols fail here rather than at a later call; RTLD_LOCAL keeps
    // the library's symbols out of the lookup of objects loaded afterwards.
    explicit Library(const std::string& path) : handle(::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL)) {
        if (handle == nullptr) throw std::runtime_error(::dlerror());
        bind(Open, "_ds_Open");
        bind(Close, "_ds_Close");
        bind(Write, "_ds_Write");
        bind(Read, "_ds_Read");
        bind(Peek, "_ds_Peek");
        bind(ReadPtr, "_ds_ReadPtr");
        bind(PeekPtr, "_ds_PeekPtr");
        bind(NodesToRead, "_ds_NodesToRead");
        bind(GetItemsize, "_ds_GetItemsize");
        bind(TailPos, "_ds_TailPos");
        bind(HeadPos, "_ds_HeadPos");
        bind(ResetTail, "_ds_ResetTail");
        bind(TailIs, "_ds_TailIs");
        bind(XMLHeader, "_ds_XMLHeader");
        bind(XMLSetDatasize, "_ds_XMLSetDatasize");
        bind(XMLSetSamplerate, "_ds_XMLSetSamplerate");
        bind(XMLFillOffsets, "_ds_XMLFillOffsets");
        bind(TimestampMs, "_ds_TimestampMs");
    }
    Library(const Library&) = delete;
    Library& operator=(const Library&) = delete;

    // F is deduced from the member, so for Open it is the function type of ds_Open. The cast
    // checks nothing: a name paired with the wrong member still compiles.
    template <class F>
    void bind(F*& entry, const char* name) {
        entry = reinterpret_cast<F*>(::dlsym(handle, name));
        if (entry == nullptr) throw std::runtime_error(std::string("missing export ") + name);
    }

    void* handle;
    // decltype only reads the header's declaration, so these members create no link-time reference
    // to the ds_ functions.
    decltype(ds_Open)* Open;
    decltype(ds_Close)* Close;
    decltype(ds_Write)* Write;
    decltype(ds_Read)* Read;
    decltype(ds_Peek)* Peek;
    decltype(ds_ReadPtr)* ReadPtr;
    decltype(ds_PeekPtr)* PeekPtr;
    decltype(ds_NodesToRead)* NodesToRead;
    decltype(ds_GetItemsize)* GetItemsize;
    decltype(ds_TailPos)* TailPos;
    decltype(ds_HeadPos)* HeadPos;
    decltype(ds_ResetTail)* ResetTail;
    decltype(ds_TailIs)* TailIs;
    decltype(ds_XMLHeader)* XMLHeader;
    decltype(ds_XMLSetDatasize)* XMLSetDatasize;
    decltype(ds_XMLSetSamplerate)* XMLSetSamplerate;
    decltype(ds_XMLFillOffsets)* XMLFillOffsets;
    decltype(ds_TimestampMs)* TimestampMs;
};

// The library under test; its path comes from the build.
inline Library& library() {
    // Loaded on the first call; if that throws, the next call tries again.
    static Library lib(QUORVEL_LIBRARY_PATH);
    return lib;
}

}  // namespace quorvel::test
