// How the kit gives up: one message format, one bound on hangs, and how a
// message names a thread and a timer. Every file of the kit may include
// this; it includes nothing of the kit's (the names come from
// report_names.h, behind these types).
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

// What every abort prints after its message (an exploration's trace of the
// steps that led to it), or null for nothing. Set by one thread at a time.
using FailAppendix = void (*)();
void setFailAppendix(FailAppendix appendix);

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

// A thread's name, as every report gives it (report_names.h): the test's
// name for it, else a stable one. Symbolises: for a report only. Any thread;
// `thread` alive or announced to the kit.
struct ThreadName {
    explicit ThreadName(pthread_t thread);
    char text[256] = "?";
};

// A timer as the abort messages name it: the test's name for it, else where
// it was made, with its clock variant and mode, e.g. "heartbeat
// (NonAlarmTimer, single mode)". Made cheaply at an event (it reads the
// timer's type and mode: made where a virtual call on it would be sound, by
// a thread inside one of its calls or its worker's creator, never on one
// being built or destroyed); text() makes the name, for a report only.
class TimerName {
  public:
    explicit TimerName(const void* timer);
    TimerName() = default;
    const char* text() const;

  private:
    const void* mTimer = nullptr;
    const char* mVariant = "Timer";
    bool mSingle = false;
    mutable char mText[256] = "?";
};

// The call of the library a thread is inside, as a message names it: written
// by the entry wrappers at the thread's outermost call, read by another
// thread only once the call has lasted for kHungAfter.
struct CallInside {
    const char* what = "a call of the library";  // "dump()", "the destructor of AlarmTimer"
    const void* timer = nullptr;
    bool whole = false;          // the timer is neither being built nor destroyed
    const void* site = nullptr;  // the return address into the caller's code
    bool inside = false;         // the thread is inside it now
};
// The calling thread's. Any thread.
CallInside* callInside();
// "dump() on heartbeat (NonAlarmTimer, single mode), called at
// Service::dump() (service.cpp:80)", the timer named through TimerName
// only while it is whole. Symbolises: for a report only.
struct CallName {
    explicit CallName(const CallInside& call);
    char text[640] = "?";
};

}  // namespace fpt_virtual

#endif
