// Interposed kernel and thread calls. The test executable defines
// timerfd_create, timerfd_settime, timerfd_gettime, epoll_create, epoll_ctl,
// epoll_wait, read, clock_gettime and pthread_create; the library's calls bind
// to these, which forward to the real ones unless a failure is armed. It also
// defines pthread_join and pthread_mutex_unlock, which always forward: they
// count the library's joins under way and run a hook after an unlock; and
// mprotect, which runs a hook before a request for a writable page and fails
// every such request from the start of a program run with
// kNoWritablePagesVariable set until the first reset().
#ifndef FINGERPRINT_TIMER_TEST_FAULT_INJECTION_H
#define FINGERPRINT_TIMER_TEST_FAULT_INJECTION_H

#include <stdint.h>

namespace fault {

enum Call {
    kTimerfdCreate,   // matched by clock id
    kTimerfdSettime,  // matched by descriptor
    kTimerfdGettime,  // matched by descriptor
    kEpollCreate,
    kEpollCtl,      // matched by the descriptor being added
    kEpollWait,     // matched by the event-wait descriptor
    kRead,          // matched by descriptor
    kClockGettime,  // matched by clock id
    kPthreadCreate,
    kCallKinds
};

constexpr long kAnyArg = -1000000;

// Set in a child's environment before it runs the program afresh: no page can
// be made writable there from its start (the kit's binding at load) until
// reset() (in a death test's child, whose test starts unannounced, the
// test's own call).
constexpr char kNoWritablePagesVariable[] = "FPT_TEST_NO_WRITABLE_PAGES";

// The next `times` calls of `call` whose matched argument equals `match`
// (kAnyArg: any) fail with `error` (pthread_create returns it; the others
// return -1 and set errno).
void failNext(Call call, int error, int times = 1, long match = kAnyArg);
// Who a random failure may hit.
enum Origin {
    kAnyCaller,      // every call
    kLibraryCaller,  // only calls made from libfingerprint_timer's own code:
                     // the tests' own clock reads, thread starts and reads,
                     // and those of the C++ runtime, go through unharmed
};

// Every call of `call` whose matched argument equals `match` (kAnyArg: any)
// and whose caller is of `origin` fails with `error` with probability
// permille/1000, until reset(). For fault storms.
void failRandomly(Call call, int error, unsigned permille, long match = kAnyArg,
                  Origin origin = kAnyCaller);
// Whether a return address lies in libfingerprint_timer's own code.
bool calledFromLibrary(const void* returnAddress);
// An address inside libfingerprint_timer, taken for a caller there.
const void* libraryAddress();

// The library's own reads of CLOCK_REALTIME read `ns` off the machine's
// clock, as after a wall-clock step (forward or back) on a device; the
// machine's clock and every other reader's stay as they are. Until reset().
void stepRealTimeForLibrary(int64_t ns);
// The library's own clock reads, of any clock, since the last
// stepRealTimeForLibrary() (counted only while one is in force).
uint64_t libraryClockReads();

// Disarms every failure, the unlock hook, the page hook, the pages kept
// read-only and the clock step.
void reset();

// Calls made of `call` since the start of the process, failed ones included.
uint64_t calls(Call call);
// How many threads are inside epoll_wait right now.
int waiting();

// Failures injected into `call` since the start of the process.
uint64_t injected(Call call);

// The event mask and descriptor of the latest EPOLL_CTL_ADD.
uint32_t lastAddedEvents();
int lastAddedFd();
// Runs `hook` once, on the waiting thread, right after the next epoll_wait
// that returns events and before the caller sees them. Null clears it.
void afterNextWait(void (*hook)(void* arg), void* arg);

// Runs `hook` once, right after the next unlock of `mutex` that the library's
// own code makes on a thread other than the caller's, on that thread, before
// the library's code goes on: for a test that must act in the gap after a
// lock is released. Null clears it.
void afterNextUnlock(const void* mutex, void (*hook)(void* arg), void* arg);
// How many threads are inside a pthread_join the library's own code called.
int joining();

// Runs `hook` once, on the calling thread, at the next request in the process
// to make a page writable, before the page is changed: for a test that must
// act while the testing kit rebinds the library's import slots (the first
// rebinding of a VirtualTime's constructor). Null clears it.
void beforeNextWritablePage(void (*hook)(void* arg), void* arg);

// The latest descriptors timerfd_create and epoll_create returned.
int lastCreatedTimerFd();
int lastCreatedEpollFd();

}  // namespace fault

#endif
