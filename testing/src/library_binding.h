// Rebinding the imports of libfingerprint_timer.so, and of nothing else: the
// library's own references to a libc or pthread call are pointed at a
// replacement, while every other caller in the process keeps the real one.
#ifndef FINGERPRINT_TIMER_TESTING_LIBRARY_BINDING_H
#define FINGERPRINT_TIMER_TESTING_LIBRARY_BINDING_H

#include <stddef.h>

namespace fpt_virtual {

struct Import {
    const char* name;   // the symbol the library imports, e.g. "clock_gettime"
    void* replacement;  // what the library's references to it should call
};

// Points every reference the loaded libfingerprint_timer makes to one of
// `imports` (its PLT and GOT slots) at the replacement, remembering what each
// held. Returns the number of slots rebound, or -1 (with a reason in `why`)
// when the library is not loaded or its relocations cannot be read.
int bindLibraryImports(const Import* imports, size_t count, const char** why);

// Puts back what bindLibraryImports replaced.
void restoreLibraryImports();

// Forgets what bindLibraryImports replaced, so that those slots stay bound
// for the life of the process: a later restore puts back what the next
// binding found there.
void keepLibraryImports();

}  // namespace fpt_virtual

#endif
