// How the kit gives up: one message format, one bound on hangs, and how a
// message names a thread and a timer. Every file of the kit may include
// this; it includes nothing of the kit's.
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

// A timer as the abort messages name it: its clock variant, its address and
// its mode, e.g. "NonAlarmTimer 0x5581c2a0 (single mode)". Reads the timer's
// type and mode: made where a virtual call on it would be sound (by a
// thread inside one of its calls, or its worker's creator), never on one
// being built or destroyed.
struct TimerName {
    explicit TimerName(const void* timer);
    TimerName() = default;
    char text[64] = "?";
};

}  // namespace fpt_virtual

#endif
