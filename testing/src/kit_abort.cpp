// The kit's abort: the one place its messages are printed.
#include "kit_abort.h"

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>

#include <atomic>

namespace fpt_virtual {

namespace {
std::atomic<FailPreface> gPreface{nullptr};
}  // namespace

void setFailPreface(FailPreface preface) { gPreface.store(preface); }

// Variadic and printf-like, so that the compiler checks each message's
// arguments against its format.
// NOLINTNEXTLINE(cert-dcl50-cpp)
void fail(const char* format, ...) {
    char message[4096];
    va_list args;
    va_start(args, format);
    // Cut at the buffer's end if longer; the process ends either way.
    static_cast<void>(vsnprintf(message, sizeof(message), format, args));
    va_end(args);
    if (const FailPreface preface = gPreface.load(); preface != nullptr) preface();
    static_cast<void>(fprintf(stderr, "VirtualTime: %s\n", message));
    static_cast<void>(fflush(stderr));
    abort();
}

void failNotVirtual(const char* call, const char* kind, int fd) {
    fail("%s on %s %d, which was not made on virtual time: a timer built before the VirtualTime "
         "is used under it, or one whose own code made it",
         call, kind, fd);
}

}  // namespace fpt_virtual
