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

// What every abort of the kit prints before its message (an exploration's
// seed and replay line), or null for nothing. Set by one thread at a time.
using FailPreface = void (*)();
void setFailPreface(FailPreface preface);

// Prints "VirtualTime: <message>" and aborts. Any thread.
[[noreturn]] __attribute__((format(printf, 1, 2))) void fail(const char* format, ...);

// What failNotVirtual adds where the kit runs under explore() (that the
// timer was made outside its body), or null. Set by one thread at a time,
// while no seed runs.
void setNotVirtualHint(const char* hint);

// Aborts because `call` was given descriptor `fd` (a `kind`: "descriptor",
// "event-wait descriptor"), which virtual time does not know: made before
// the VirtualTime, or by code of the test's own. Names the call of the
// library the calling thread is inside. Any thread.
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

// The call of the library a thread is inside, as a message names it: written
// by the entry wrappers at the thread's outermost call, read by another
// thread only once the call has lasted for kHungAfter.
struct CallInside {
    const char* what = "a call of the library";  // "dump()", "the destructor of AlarmTimer"
    const void* timer = nullptr;
    bool whole = false;  // the timer is neither being built nor destroyed
};
// The calling thread's. Any thread.
CallInside* callInside();
// "dump() on NonAlarmTimer 0x5581c2a0 (single mode)", the timer named
// through TimerName only while it is whole.
struct CallName {
    explicit CallName(const CallInside& call);
    char text[160] = "?";
};

}  // namespace fpt_virtual

#endif
