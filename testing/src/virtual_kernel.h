// The virtual kernel behind VirtualTime: three clocks that move only when
// told, and the descriptors the library makes while it lives (timer
// descriptors, event-wait descriptors, wake-up eventfds), each backed by a
// real descriptor that is never armed, so that numbers are the kernel's own.
// One mutex guards it all; workers are counted busy or idle under it.
#ifndef FINGERPRINT_TIMER_TESTING_VIRTUAL_KERNEL_H
#define FINGERPRINT_TIMER_TESTING_VIRTUAL_KERNEL_H

#include <stddef.h>
#include <stdint.h>
#include <time.h>

#include <chrono>

#include "library_binding.h"

namespace fpt_virtual {

constexpr int64_t kNsPerMs = 1000000;

// How much real time the kit gives the library before it takes it for hung:
// a callback that does not return, a call that never returns, a worker that
// does not end, firings that never let the clocks move, a controlled thread
// blocked where no sync point is. Far longer than any of them legitimately
// takes on a loaded machine or under emulation, far shorter than a test's
// time-out, so that the abort names the cause.
constexpr std::chrono::seconds kHungAfter{10};

// Prints "VirtualTime: <message>" and aborts.
[[noreturn]] __attribute__((format(printf, 1, 2))) void fail(const char* format, ...);

// The library's imports that the kit replaces, for bindLibraryImports.
const Import* imports(size_t* count);

// The first definition of `name` in the process, as the library's own
// references would bind (a test's interposed calls or a sanitizer's
// interceptors come first); aborts if there is none.
void* firstDefinition(const char* name);

// Resolves the calls the kit forwards to, each its firstDefinition. Once per
// process.
void resolveForwarding();

// Starts virtual time afresh (the clocks at their first readings, no
// descriptor) and turns it on; turns it off. VirtualTime's thread only.
void begin();
void end();

// Timers made on virtual time that still exist: their event-wait
// descriptors are still open.
size_t openTimers();
// Waits, up to `limit` of real time, until no worker started on virtual time
// is left; false if one still is.
bool waitForWorkersToEnd(std::chrono::seconds limit);
// Whether the calling thread is a worker started on virtual time.
bool onWorker();

// A thread other than a worker enters and leaves a call of the library:
// while one is inside, time does not move. Any thread but a worker; they take
// the kernel's lock only.
void enterLibraryCall();
void leaveLibraryCall();

// Moving time; see VirtualTime. Each waits for the workers to be idle first
// and again after every firing.
void advance(uint64_t ms);
void suspend(uint64_t ms);
bool advanceToNextExpiry();

// A virtual clock in milliseconds, as the library computes it.
uint64_t clockMs(clockid_t clock);

}  // namespace fpt_virtual

#endif
