// Rebinding the imports of libfingerprint_timer.so, and of nothing else: the
// library's own references to a libc or pthread call are pointed at a
// replacement, while every other caller in the process keeps the real one.
#ifndef FINGERPRINT_TIMER_TESTING_LIBRARY_BINDING_H
#define FINGERPRINT_TIMER_TESTING_LIBRARY_BINDING_H

#include <stddef.h>

namespace fpt_virtual {

// A handle on the loaded libfingerprint_timer.so, for dlsym of its own
// definitions (dlclose it after), or null if it is not loaded.
void* openLibrary();

struct Import {
    const char* name;   // the symbol the library imports, e.g. "clock_gettime"
    void* replacement;  // what the library's references to it should call
};

// Points every reference the loaded libfingerprint_timer makes to one of
// `imports` (its PLT and GOT slots) at the replacement, remembering what each
// held. Returns the number of slots rebound, or -1 (with a reason in `why`)
// when the library is not loaded or its relocations cannot be read.
int bindLibraryImports(const Import* imports, size_t count, const char** why);

// Points the references that every other loaded module (the test program,
// the libraries it loads) makes to one of the library's definitions `entries`
// (PLT slots, GOT slots, absolute data slots such as a derived class's vtable)
// at the replacement; `original` is each definition's address, looked up and
// filled in here. And in each vtable of the library named in `vtables`, the
// first `vtableSlots` entries that hold one of the originals. Returns the
// number of slots rebound, or -1 with a reason in `why`. Like the others
// here: one thread at a time (VirtualTime's, or the program's load); calls
// in progress meanwhile go on through the old value, later ones the new.
struct Entry {
    const char* name;   // the mangled name the library exports
    void* replacement;  // what callers should reach instead
    void* original;     // filled in: the library's definition, or null if none
};
int bindLibraryEntries(Entry* entries, size_t count, const char* const* vtables, size_t vtableCount,
                       size_t vtableSlots, const char** why);

// Puts back what bindLibraryImports and bindLibraryEntries replaced.
void restoreLibraryImports();

// Forgets what bindLibraryImports replaced, so that those slots stay bound
// for the life of the process: a later restore puts back what the next
// binding found there. At load, before any other binding.
void keepLibraryImports();

}  // namespace fpt_virtual

#endif
