// Moving virtual time: each moving call waits for the workers to be idle and
// for every hold on time to go, then steps through the expiries on its way,
// firing each at its moment and waiting again after every firing. Calls the
// clocks and the descriptors, and reports moves to the sync-event stream.
#ifndef FINGERPRINT_TIMER_TESTING_VIRTUAL_STEPPING_H
#define FINGERPRINT_TIMER_TESTING_VIRTUAL_STEPPING_H

#include <pthread.h>
#include <stdint.h>
#include <sys/types.h>
#include <time.h>

#include <chrono>

#include "kit_abort.h"

namespace fpt_virtual {

// Starts virtual time afresh (the clocks at their first readings, no
// descriptor) and turns it on; turns it off. VirtualTime's thread only.
void begin();
void end();

// A thread that time waits for while it holds (a call of the library in
// flight): linked in place, so that holding allocates nothing. `call` names
// what it is inside if it lasts for kHungAfter.
struct Hold {
    const CallInside* call;
    pthread_t thread;
    pid_t tid;
    std::chrono::steady_clock::time_point since;
    Hold* next;
};
// The calling thread holds time still with `hold` (its own, alive until the
// release) until it releases it. Any thread but a worker; they take the
// kernel's lock only.
void holdTime(Hold* hold);
void releaseTime(Hold* hold);

// The calling thread, not a worker, has left its outermost call of the
// library: waits until every worker that call made busy is idle again,
// aborting, naming it, if one stays busy for kHungAfter. Not while threads
// are controlled: the scheduler runs the workers there, and the caller may
// hold the only turn. Blocks.
void settleWhatCallerWoke();

// Moving time; see VirtualTime. The test's thread; block until done.
void advance(uint64_t ms);
void suspend(uint64_t ms);
bool advanceToNextExpiry();

// A suspend of `ns` between two steps of the controlled threads, none of
// which runs meanwhile: the boot and real clocks jump, monotonic time stands
// still, the alarms due meanwhile fire at their moments and the boot and
// real timers at the wake, their workers woken to run after it. The thread
// at the sync point, the kernel's lock not held; does not block.
void suspendBetweenSteps(int64_t ns);
// Moves time to the earliest deadline of a controlled thread's timed wait or
// sleep as advance() would, and returns once no controlled thread runs; does
// nothing if none waits so. The controlled scheduler's time mover, on the
// thread that runs its session; blocks.
void moveToNextDeadline();

// A virtual clock in milliseconds, as the library computes it. Any thread.
uint64_t clockMs(clockid_t clock);

}  // namespace fpt_virtual

#endif
