// How the kit gives up: one message format, one bound on hangs. Every file
// of the kit may include this; it includes nothing of the kit's.
#ifndef FINGERPRINT_TIMER_TESTING_KIT_ABORT_H
#define FINGERPRINT_TIMER_TESTING_KIT_ABORT_H

#include <pthread.h>

#include <chrono>

namespace fpt_virtual {

// How much real time the kit gives the library before it takes it for hung:
// a callback that does not return, a call that never returns, a worker that
// does not end, firings that never let the clocks move, a controlled thread
// blocked where no sync point is. Far longer than any of them legitimately
// takes on a loaded machine or under emulation, far shorter than a test's
// time-out, so that the abort names the cause.
constexpr std::chrono::seconds kHungAfter{10};

// What every abort of the kit prints before its message (an exploration's
// seed and replay line), or null for nothing. Set by one thread at a time.
using FailPreface = void (*)();
void setFailPreface(FailPreface preface);

// Prints "VirtualTime: <message>" and aborts. Any thread.
[[noreturn]] __attribute__((format(printf, 1, 2))) void fail(const char* format, ...);

// Aborts because `call` was given descriptor `fd` (a `kind`: "descriptor",
// "event-wait descriptor"), which virtual time does not know: made before
// the VirtualTime, or by code of the test's own. Any thread.
[[noreturn]] void failNotVirtual(const char* call, const char* kind, int fd);

// A thread's name, as the abort messages give it.
struct ThreadName {
    explicit ThreadName(pthread_t thread) { pthread_getname_np(thread, text, sizeof(text)); }
    char text[32] = "?";
};

}  // namespace fpt_virtual

#endif
